// WorklistQuery: the keys of a worklist request identifier become one
// SELECT on table Worklist (only SCHEDULED entries, ordered by patient name).
//
// Every value that comes from the modality or from wlfilter.txt enters the
// statement only as an escaped literal. In the prefix matches a "%" or "_"
// of the value matches itself: the only wildcard is the one the key's own
// trailing asterisk stands for.
#include "scp/WorklistQuery.h"

#include "common/Log.h"
#include "common/Util.h"
#include "db/SQLQuote.h"
#include "db/SQLdb.h"
#include "dicom/DcmObj.h"
#include "dicom/DcmTag.h"

namespace {

std::string CutAtNul(const std::string& s) { return s.substr(0, s.find('\0')); }

// The matching value of a key: up to the first NUL, without its padding
// blank and one or two trailing asterisks, trimmed. An asterisk elsewhere
// in the value stays and is matched literally.
std::string KeyValue(const DcmTag& tag) {
  if (tag.Length == 0 || tag.Length == UndefinedLength || tag.Data.empty()) return "";
  std::string value = TrimRight(CutAtNul(std::string(tag.Data.begin(), tag.Data.end())));
  for (int i = 0; i < 2 && !value.empty() && value.back() == '*'; ++i) value.pop_back();
  return Trim(value);
}

enum class Match { None, Exact, Prefix, Date };

struct KeyEntry {
  uint16_t group;
  uint16_t element;
  const char* columns;  // as appended to the column list
  const char* column;   // the column a condition is on
  Match match;
};

constexpr KeyEntry kKeyMap[] = {
    {0x0008, 0x0050, "AccessionNumber, ", "AccessionNumber", Match::Exact},
    {0x0008, 0x0060, "Modality, ", "Modality", Match::Exact},
    {0x0008, 0x0090, "ReferringPhysician, ", "ReferringPhysician", Match::Prefix},
    {0x0010, 0x0010, "PatientName, ", "PatientName", Match::Prefix},
    {0x0010, 0x0020, "PatientID, ", "PatientID", Match::Prefix},
    {0x0010, 0x0030, "PatientBD, ", "", Match::None},
    {0x0010, 0x0040, "PatientSex, ", "", Match::None},
    {0x0010, 0x2000, "MedicalAlerts, ", "", Match::None},
    {0x0010, 0x4000, "PatientState, ", "", Match::None},
    {0x0020, 0x000D, "StudyInstanceUID, ", "StudyInstanceUID", Match::Exact},
    {0x0032, 0x1060, "SPSDescription, RequestedProcedureDescription, ", "", Match::None},
    {0x0040, 0x0001, "ScheduledStation, ", "", Match::None},
    {0x0040, 0x0002, "SPSDate, ", "SPSDate", Match::Date},
    {0x0040, 0x0003, "SPSTime, ", "", Match::None},
    {0x0040, 0x0006, "PerformingPhysician, ", "", Match::None},
    {0x0040, 0x0007, "SPSDescription, ", "", Match::None},
    {0x0040, 0x0009, "SPSID, ", "", Match::None},
    {0x0040, 0x1001, "RequestedProcedureID, ", "", Match::None},
    {0x0040, 0x1003, "RequestedProcedurePriority, ", "", Match::None},
    {0x0040, 0x1004, "PatientTransport, ", "", Match::None},
};

const KeyEntry* FindKey(uint16_t group, uint16_t element) {
  for (const KeyEntry& k : kKeyMap)
    if (k.group == group && k.element == element) return &k;
  return nullptr;
}

// A statement being built in both forms at once: `sql` with a ? for each
// value, `text` with each value as an escaped literal.
struct Builder {
  WLStatement& out;
  void Text(const std::string& piece) {
    out.sql += piece;
    out.text += piece;
  }
  // A value compared as it is (up to a NUL, as its literal shows it).
  void Value(const std::string& value) {
    out.sql += '?';
    out.text += SqlLiteral(value);
    out.values.push_back(CutAtNul(value));
  }
  // A prefix match: "%", "_" and "\" of the value match themselves.
  void Prefix(const std::string& value) {
    std::string pattern;
    for (char c : CutAtNul(value)) {
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += c;
    }
    pattern += '%';
    out.sql += '?';
    out.text += SQLQuote(pattern);
    out.values.push_back(std::move(pattern));
  }
};

// The SPSDate condition for the forms d, -d, d- and d1-d2.
void DateCondition(Builder& b, const std::string& value) {
  size_t dash = value.find('-');
  if (dash == std::string::npos) {
    b.Text(" SPSDate = ");
    b.Value(value);
  } else if (dash == 0) {
    b.Text(" SPSDate <= ");
    b.Value(TrimLeft(value.substr(1)));
  } else if (std::string second = GetField(2, "-", value); second.empty()) {
    b.Text(" SPSDate >= ");
    b.Value(TrimRight(value.substr(0, dash)));
  } else {
    b.Text(" SPSDate >= ");
    b.Value(TrimRight(GetField(1, "-", value)));
    b.Text(" AND SPSDate <= ");
    b.Value(TrimLeft(second));
  }
}

void Condition(Builder& b, const KeyEntry& key, const std::string& value) {
  const std::string column = key.column;
  switch (key.match) {
    case Match::Exact:
      b.Text(column + " = ");
      b.Value(value);
      return;
    case Match::Prefix:
      b.Text(column + " LIKE ");
      b.Prefix(value);
      b.Text(" ESCAPE '\\'");
      return;
    case Match::Date:
      DateCondition(b, value);
      return;
    case Match::None:
      return;
  }
}

// CreateWLQuery on a builder: the conditions go to both forms.
void WalkKeys(DcmObj& dataset, std::string& columns, Builder& conditions, bool& whereFlag,
              int& count) {
  for (DcmItem& item : dataset.Items) {
    if (item.Obj) {
      WalkKeys(*item.Obj, columns, conditions, whereFlag, count);
      continue;
    }
    DcmTag& tag = *item.Tag;
    std::string value = KeyValue(tag);
    if (!value.empty() && LogLevel > 1) WriteLog("INFO, " + tag.ToString(0));
    const KeyEntry* key = FindKey(tag.Group, tag.Element);
    if (key == nullptr) continue;
    columns += key->columns;
    ++count;
    if (key->match == Match::None || value.empty()) continue;
    conditions.Text(whereFlag ? " AND " : " WHERE ");
    whereFlag = true;
    Condition(conditions, *key, value);
  }
}

}  // namespace

void CreateWLQuery(DcmObj& dataset, std::string& columns, std::string& conditions, bool& whereFlag,
                   int& count) {
  WLStatement walked;
  Builder b{walked};
  WalkKeys(dataset, columns, b, whereFlag, count);
  conditions += walked.text;
}

WLStatement BuildWLStatement(DcmObj& identifier, const std::string& filter, std::string& columns,
                             int& count) {
  WLStatement conditions;
  Builder b{conditions};
  bool whereFlag = false;
  columns.clear();
  WalkKeys(identifier, columns, b, whereFlag, count);
  if (columns.size() >= 2) columns.resize(columns.size() - 2);
  if (conditions.text.empty())
    b.Text("WHERE SPSStatus='SCHEDULED'");
  else
    b.Text(" AND SPSStatus='SCHEDULED'");
  if (!filter.empty()) {
    b.Text(" AND ScheduledStation=");
    b.Value(GetField(1, "|", filter));
    b.Text(" AND Modality=");
    b.Value(GetField(2, "|", filter));
  }
  // Not `columns = "*"`: GCC 12 at -O3 warns falsely (-Wrestrict) on it.
  if (columns.empty()) columns.push_back('*');
  const std::string head = "SELECT " + columns + " from Worklist ";
  const std::string tail = " ORDER BY PatientName";
  WLStatement statement;
  statement.sql = head + conditions.sql + tail;
  statement.text = head + conditions.text + tail;
  statement.values = std::move(conditions.values);
  return statement;
}

std::string BuildWLQuery(DcmObj& identifier, const std::string& filter, std::string& columns,
                         int& count) {
  return BuildWLStatement(identifier, filter, columns, count).text;
}

bool WLQuery(DcmObj& identifier, std::vector<std::string>& rows, std::string& columns, int& count,
             const std::string& filter) {
  SQLdb db(kDatabaseName, kOpenReadOnly);
  if (!db.isOpen) {
    WriteLog("ERROR, Couldn't open quillon database");
    return false;
  }
  const WLStatement statement = BuildWLStatement(identifier, filter, columns, count);
  if (LogLevel > 0) WriteLog("INFO, WLQuery=" + statement.text);
  // The values are bound, so every request of one shape runs the statement
  // the connection compiled for the first.
  if (db.QueryPrepared(statement.sql, statement.values, rows) != 0) {
    WriteLog("ERROR, WLQuery, " + db.errorText);
    return false;
  }
  if (LogLevel > 0) WriteLog("INFO, WLQuery Count=" + std::to_string(rows.size()));
  return true;
}
