// WorklistQuery: the keys of a worklist request identifier become one
// SELECT on table Worklist (only SCHEDULED entries, ordered by patient name).
//
// Every value that comes from the modality or from wlfilter.txt enters the
// statement only as a bound value. "*" and "?" of a key are its wildcards
// wherever they stand; "%", "_" and "[" of a value match themselves.
#include "scp/WorklistQuery.h"

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/RequestMemory.h"
#include "common/TextEncoding.h"
#include "common/Util.h"
#include "db/SQLQuote.h"
#include "db/SQLdb.h"
#include "dicom/BufData.h"
#include "dicom/DcmObj.h"
#include "dicom/DcmTag.h"
#include "platform/Charset.h"
#include "scp/WorklistRows.h"

namespace {

std::string CutAtNul(const std::string& s) { return s.substr(0, s.find('\0')); }

// The value of a key as sent: up to the first NUL, trimmed of blanks.
std::string SentValue(const DcmTag& tag) {
  if (tag.Length == 0 || tag.Length == UndefinedLength || tag.Data.empty()) return "";
  return Trim(CutAtNul(std::string(tag.Data.begin(), tag.Data.end())));
}

// The value without its padding blank and one or two trailing asterisks,
// trimmed: what a date key is matched on, and what the step lines show.
std::string KeyValue(const DcmTag& tag) {
  std::string value = SentValue(tag);
  for (int i = 0; i < 2 && !value.empty() && value.back() == '*'; ++i) value.pop_back();
  return Trim(value);
}

bool HasWildcard(const std::string& value) {
  return value.find_first_of("*?") != std::string::npos;
}

// Only asterisks: the key matches every entry.
bool IsUniversal(const std::string& value) {
  return !value.empty() && value.find_first_not_of('*') == std::string::npos;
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
    {0x0038, 0x0500, "PatientState, ", "", Match::None},
    {0x0040, 0x0001, "ScheduledStation, ", "", Match::None},
    {0x0040, 0x0002, "SPSDate, ", "SPSDate", Match::Date},
    {0x0040, 0x0003, "SPSTime, ", "", Match::None},
    {0x0040, 0x0006, "PerformingPhysician, ", "", Match::None},
    {0x0040, 0x0007, "SPSDescription, ", "", Match::None},
    {0x0040, 0x0009, "SPSID, ", "", Match::None},
    {0x0040, 0x0020, "SPSStatus, ", "", Match::None},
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
  // A value bound as it is, for a pattern made here.
  void Pattern(std::string pattern) {
    out.sql += '?';
    out.text += SQLQuote(pattern);
    out.values.push_back(std::move(pattern));
  }
};

// A prefix LIKE pattern (ESCAPE '\'): "*" and "?" become "%" and "_",
// "%", "_" and "\" of the value match themselves; trailing asterisks are
// the "%" every pattern ends with.
std::string PrefixPattern(const std::string& value) {
  std::string text = CutAtNul(value);
  while (!text.empty() && text.back() == '*') text.pop_back();
  std::string pattern;
  for (char c : text) {
    if (c == '*') {
      pattern += '%';
    } else if (c == '?') {
      pattern += '_';
    } else {
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += c;
    }
  }
  pattern += '%';
  return pattern;
}

// A GLOB pattern (case-sensitive, as the exact matches are): "*" and "?"
// are its own wildcards; "[" of the value matches itself.
std::string GlobPattern(const std::string& value) {
  std::string pattern;
  for (char c : CutAtNul(value)) {
    if (c == '[')
      pattern += "[[]";
    else
      pattern += c;
  }
  return pattern;
}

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

// One comparison of `column` with `value` by the key's kind of match.
void Compare(Builder& b, Match match, const std::string& column, const std::string& value) {
  switch (match) {
    case Match::Exact:
      if (HasWildcard(value)) {
        b.Text(column + " GLOB ");
        b.Pattern(GlobPattern(value));
      } else {
        b.Text(column + " = ");
        b.Value(value);
      }
      return;
    case Match::Prefix:
      b.Text(column + " LIKE ");
      b.Pattern(PrefixPattern(value));
      b.Text(" ESCAPE '\\'");
      return;
    case Match::Date:
    case Match::None:
      return;
  }
}

void Condition(Builder& b, const KeyEntry& key, const DcmTag& tag) {
  if (key.match == Match::Date) {
    DateCondition(b, KeyValue(tag));
    return;
  }
  const std::string value = SentValue(tag);
  // Rows written by older versions hold Windows-1252 bytes: either form
  // of a name matches.
  const std::string legacy = StoredLegacyForm(value);
  if (legacy.empty()) {
    Compare(b, key.match, key.column, value);
    return;
  }
  if (key.match == Match::Prefix || HasWildcard(value))
    b.out.rechecks.push_back({key.column, value, key.match == Match::Prefix});
  b.Text("(");
  Compare(b, key.match, key.column, value);
  b.Text(" OR ");
  Compare(b, key.match, key.column, legacy);
  b.Text(")");
}

// Whether `tag` of `key` adds a condition: a matching key with a value
// that does not match every entry.
bool Restricts(const KeyEntry& key, const DcmTag& tag) {
  if (key.match == Match::None) return false;
  if (key.match == Match::Date) return !KeyValue(tag).empty();
  const std::string value = SentValue(tag);
  return !value.empty() && !IsUniversal(value);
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
    if (LogLevel > 1 && !KeyValue(tag).empty()) WriteLog("INFO, " + tag.ToString(0));
    const KeyEntry* key = FindKey(tag.Group, tag.Element);
    if (key == nullptr) continue;
    columns += key->columns;
    ++count;
    if (!Restricts(*key, tag)) continue;
    conditions.Text(whereFlag ? " AND " : " WHERE ");
    whereFlag = true;
    Condition(conditions, *key, tag);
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
  statement.rechecks = std::move(conditions.rechecks);
  statement.columns = columns;
  // The conditions begin with " WHERE " (or "WHERE " when the status is
  // the only one).
  const size_t where = conditions.sql.find("WHERE ");
  statement.conditions = conditions.sql.substr(where + 6);
  return statement;
}

std::string BuildWLQuery(DcmObj& identifier, const std::string& filter, std::string& columns,
                         int& count) {
  return BuildWLStatement(identifier, filter, columns, count).text;
}

namespace {

// The characters of UTF-8 text (a byte that starts no valid sequence
// stands for itself).
std::u32string CodePoints(const std::string& utf8) {
  std::u32string out;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  for (size_t i = 0; i < utf8.size();) {
    unsigned cp = p[i];
    const size_t n = Utf8Sequence(p + i, utf8.size() - i, cp);
    out.push_back(n == 0 ? p[i] : cp);
    i += n == 0 ? 1 : n;
  }
  return out;
}

char32_t Folded(char32_t c, bool foldCase) {
  return foldCase && c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

// Whether `text` matches `pattern`, "*" any run of characters and "?" one.
bool WildcardMatch(const std::u32string& text, const std::u32string& pattern, bool foldCase) {
  size_t t = 0, p = 0;
  size_t star = std::u32string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() &&
        (pattern[p] == U'?' ||
         (pattern[p] != U'*' && Folded(pattern[p], foldCase) == Folded(text[t], foldCase)))) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      resume = t;
    } else if (star != std::u32string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

// The value of `column` in `row`, found by its place in `columns`
// ("A, B, ..."), trimmed.
std::string ColumnOf(const SQLRow& row, const std::string& columns, const std::string& column) {
  for (int i = 1;; ++i) {
    const std::string name = Trim(GetField(i, ",", columns));
    if (name.empty()) return "";
    if (name == column) return static_cast<size_t>(i) <= row.size() ? Trim(row[i - 1]) : "";
  }
}

}  // namespace

void KeepMatches(std::vector<SQLRow>& rows, const std::string& columns,
                 const std::vector<WLStatement::Recheck>& rechecks) {
  std::vector<std::u32string> patterns;
  for (const WLStatement::Recheck& r : rechecks)
    patterns.push_back(CodePoints(r.prefix ? r.key + "*" : r.key));
  std::erase_if(rows, [&](const SQLRow& row) {
    for (size_t i = 0; i < rechecks.size(); ++i) {
      const std::string value = StoredTextToUtf8(ColumnOf(row, columns, rechecks[i].column));
      if (!WildcardMatch(CodePoints(value), patterns[i], rechecks[i].prefix)) return true;
    }
    return false;
  });
}

bool WLQuery(DcmObj& identifier, std::vector<SQLRow>& rows, std::string& columns, int& count,
             const std::string& filter) {
  MemoryCharge charge;
  WorklistRows found(charge);
  if (found.Open(identifier, filter, columns, count) != WorklistRows::Result::Read) return false;
  if (LogLevel > 0) WriteLog("INFO, WLQuery=" + found.StatementText());
  for (std::vector<SQLRow> batch;;) {
    if (found.Next(batch) != WorklistRows::Result::Read) return false;
    if (batch.empty()) break;
    std::move(batch.begin(), batch.end(), std::back_inserter(rows));
  }
  if (LogLevel > 0) WriteLog("INFO, WLQuery Count=" + std::to_string(rows.size()));
  return true;
}

namespace {

// Plain ASCII without escape sequences: the same bytes in every set read.
bool IsPlainAscii(const std::vector<uint8_t>& bytes) {
  for (uint8_t c : bytes)
    if (c >= 0x80 || c == 0x1B) return false;
  return true;
}

bool TextToUtf8(DcmObj& set, const std::string& characterSet, std::string& failed) {
  for (DcmItem& item : set.Items) {
    if (item.Obj) {
      if (!TextToUtf8(*item.Obj, characterSet, failed)) return false;
      continue;
    }
    DcmTag& tag = *item.Tag;
    if (tag.Data.empty() || !IsCharacterSetText(tag.VR) || IsPlainAscii(tag.Data)) continue;
    std::string utf8;
    if (!DicomTextToUtf8(std::string(tag.Data.begin(), tag.Data.end()), characterSet, utf8)) {
      failed = tag.Key();
      return false;
    }
    if (utf8.size() % 2 != 0) utf8 += ' ';
    tag.Data.assign(utf8.begin(), utf8.end());
    if (tag.Length != UndefinedLength) tag.Length = static_cast<uint32_t>(tag.Data.size());
  }
  return true;
}

bool IsTag(const DcmTag& tag, uint16_t group, uint16_t element) {
  return tag.Group == group && tag.Element == element;
}
bool IsItem(const DcmTag& tag) { return IsTag(tag, 0xFFFE, 0xE000); }
bool IsItemEnd(const DcmTag& tag) { return IsTag(tag, 0xFFFE, 0xE00D); }
bool IsSequenceEnd(const DcmTag& tag) { return IsTag(tag, 0xFFFE, 0xE0DD); }

// Items of a sequence that hold no element: an item of length 0, or one of
// undefined length closed at once. True when `items` holds nothing else.
bool OnlyEmptyItems(const std::vector<DcmItem>& items, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (items[i].Obj) {
      if (!items[i].Obj->Items.empty()) return false;
      continue;
    }
    const DcmTag& tag = *items[i].Tag;
    if (IsItem(tag) && (tag.Length == 0 || tag.Length == UndefinedLength)) continue;
    if (IsItemEnd(tag)) continue;
    return false;
  }
  return true;
}

// The Scheduled Procedure Step attributes the worklist holds, as empty
// return keys in one item.
std::unique_ptr<DcmObj> WholeStepSequence(bool explicitVR) {
  static constexpr uint16_t kStepKeys[][2] = {
      {0x0008, 0x0060}, {0x0040, 0x0001}, {0x0040, 0x0002}, {0x0040, 0x0003}, {0x0040, 0x0006},
      {0x0040, 0x0007}, {0x0040, 0x0009}, {0x0040, 0x0010}, {0x0040, 0x0020},
  };
  auto item = std::make_unique<DcmObj>();
  item->ExplicitVR = explicitVR;
  for (const auto& key : kStepKeys) item->AppendTag(key[0], key[1], "");
  item->Header.Length = item->Length();
  auto sequence = std::make_unique<DcmObj>();
  sequence->ExplicitVR = explicitVR;
  sequence->AddSequence(0xFFFE, 0xE000, std::move(item));
  sequence->Header.Group = 0x0040;
  sequence->Header.Element = 0x0100;
  sequence->Header.VR = "SQ";
  sequence->Header.Length = sequence->Length();
  return sequence;
}

}  // namespace

bool IdentifierTextToUtf8(DcmObj& identifier, std::string& failed) {
  const std::string characterSet = identifier.GetString(0x0008, 0x0005);
  return TextToUtf8(identifier, characterSet, failed);
}

bool ExpandEmptyStepSequence(DcmObj& identifier) {
  std::vector<DcmItem>& items = identifier.Items;
  for (size_t i = 0; i < items.size(); ++i) {
    const DcmTag& here = items[i].Element();
    if (!IsTag(here, 0x0040, 0x0100)) continue;
    size_t end = i + 1;  // one past what the sequence holds in this list
    if (items[i].Obj) {
      // Defined length: its items are inside.
      if (!OnlyEmptyItems(items[i].Obj->Items, 0, items[i].Obj->Items.size())) return false;
    } else if (here.Length == UndefinedLength) {
      // Undefined length: its items follow it, up to its delimiter.
      while (end < items.size() && !(items[end].Tag && IsSequenceEnd(*items[end].Tag))) ++end;
      if (end == items.size() || !OnlyEmptyItems(items, i + 1, end)) return false;
      ++end;
    } else if (here.Length != 0) {
      return false;
    }
    DcmItem whole;
    whole.Key = here.Key();
    whole.Obj = WholeStepSequence(identifier.ExplicitVR);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i + 1),
                items.begin() + static_cast<std::ptrdiff_t>(end));
    items[i] = std::move(whole);
    return true;
  }
  return false;
}
