// Worklistscp: answers Modality Worklist C-FIND requests. The keys of the
// request identifier become one SELECT on table Worklist (only SCHEDULED
// entries, ordered by patient name); every entry found goes back as one
// pending response whose elements are filled from the entry's columns.
//
// Every value that comes from the modality or from wlfilter.txt enters the
// statement only as an escaped literal. In the prefix matches a "%" or "_"
// of the value matches itself: the only wildcard is the one the key's own
// trailing asterisk stands for.
#include "server/Worklistscp.h"

#include <exception>
#include <fstream>

#include "common/Log.h"
#include "common/Util.h"
#include "dicom/DcmObj.h"
#include "dicom/DcmTag.h"
#include "net/Dimse.h"
#include "net/PDU_Service.h"
#include "server/SQLdb.h"
#include "server/ServiceSettings.h"

namespace {

// Every byte up to and including space counts as blank, control characters among them; the
// unsigned cast keeps bytes of 128 and above from counting.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string TrimLeft(const std::string& s) {
  size_t b = 0;
  while (b < s.size() && IsBlank(s[b])) ++b;
  return s.substr(b);
}

std::string TrimRight(const std::string& s) {
  size_t e = s.size();
  while (e > 0 && IsBlank(s[e - 1])) --e;
  return s.substr(0, e);
}

std::string Trim(const std::string& s) { return TrimLeft(TrimRight(s)); }

// Without a NUL the whole text is kept, since substr with npos takes the rest.
std::string CutAtNul(const std::string& s) { return s.substr(0, s.find('\0')); }

// The matching value of a key: up to the first NUL, without its padding
// blank and one or two trailing asterisks, trimmed. An asterisk elsewhere
// in the value stays and is matched literally.
std::string KeyValue(const DcmTag& tag) {
  // Length 0 or an undefined length gives an empty value, so such a key only asks for its column.
  if (tag.Length == 0 || tag.Length == UndefinedLength || tag.Data.empty()) return "";
  std::string value = TrimRight(CutAtNul(std::string(tag.Data.begin(), tag.Data.end())));
  // For example "SMI* " becomes "SMI*" after TrimRight and "SMI" here, while "A*B" keeps its
  // asterisk.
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

// FindKey looks up each request element here. Only entries whose match is not None put a condition
// on their column, and 0032,1060 selects two columns for one key.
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

// The SPSDate condition for the forms d, -d, d- and d1-d2.
std::string DateCondition(const std::string& value) {
  // Only the first dash splits the value; the text on each side is trimmed of blanks before it
  // becomes a literal.
  size_t dash = value.find('-');
  if (dash == std::string::npos) return " SPSDate = " + SqlLiteral(value);
  // The form -d: every date up to and including d.
  if (dash == 0) return " SPSDate <= " + SqlLiteral(TrimLeft(value.substr(1)));
  std::string second = GetField(2, "-", value);
  // The form d-: d and every later date.
  if (second.empty()) return " SPSDate >= " + SqlLiteral(TrimRight(value.substr(0, dash)));
  // The form d1-d2: the inclusive range between the two fields.
  return " SPSDate >= " + SqlLiteral(TrimRight(GetField(1, "-", value))) +
         " AND SPSDate <= " + SqlLiteral(TrimLeft(second));
}

std::string Condition(const KeyEntry& key, const std::string& value) {
  std::string column = key.column;
  switch (key.match) {
    case Match::Exact:
      return column + " = " + SqlLiteral(value);
    case Match::Prefix:
      // Matches any value that starts with the key's text; ESCAPE makes the backslashes written by
      // SqlPrefixPattern count.
      return column + " LIKE " + SqlPrefixPattern(value) + " ESCAPE '\\'";
    case Match::Date:
      return DateCondition(value);
    case Match::None:
      break;
  }
  return "";
}

// The response value of one request element for the current row.
std::string ResponseValue(uint16_t group, uint16_t element, const std::string& row,
                          const std::string& columns, int count) {
  auto col = [&](const char* name) { return GetColumnValue(name, row, columns, count); };
  // Group and element are packed into one 32-bit key, so 0040,0007 becomes 0x00400007.
  switch ((static_cast<uint32_t>(group) << 16) | element) {
    // This tag has no entry in kKeyMap and so no column: its answer is fixed.
    case 0x00080005: return "ISO_IR 100";
    case 0x00080050: return col("AccessionNumber");
    case 0x00080060: return col("Modality");
    case 0x00080090: return col("ReferringPhysician");
    case 0x00100010: return col("PatientName");
    case 0x00100020: return col("PatientID");
    case 0x00100030: return col("PatientBD");
    case 0x00100040: return col("PatientSex");
    case 0x00102000: return col("MedicalAlerts");
    case 0x00104000: return col("PatientState");
    case 0x0020000D: return col("StudyInstanceUID");
    // RequestedProcedureDescription comes first, and SPSDescription stands in when it is empty;
    // this key selects both columns.
    case 0x00321060: {
      std::string v = col("RequestedProcedureDescription");
      return v.empty() ? col("SPSDescription") : v;
    }
    case 0x00400001: return col("ScheduledStation");
    case 0x00400002: return col("SPSDate");
    case 0x00400003: return col("SPSTime");
    case 0x00400006: return col("PerformingPhysician");
    case 0x00400007: {
      std::string v = col("SPSDescription");
      // A value with '^' answers its fourth component, or its second when the fourth is empty:
      // "a^b^c^d" gives "d", "a^b" gives "b".
      if (v.find('^') == std::string::npos) return v;
      std::string fourth = GetField(4, "^", v);
      return fourth.empty() ? GetField(2, "^", v) : fourth;
    }
    case 0x00400009: return col("SPSID");
    // 0040,0010 has no kKeyMap entry of its own, so ScheduledStation has a value here only when
    // the request also holds 0040,0001; otherwise GetColumnValue finds no such column.
    case 0x00400010: return col("ScheduledStation");
    case 0x00401001: return col("RequestedProcedureID");
    case 0x00401003: return col("RequestedProcedurePriority");
    case 0x00401004: return col("PatientTransport");
    // An empty answer makes CreateWLResponse echo the request element.
    default: return "";
  }
}

}  // namespace

// The value ends at its first NUL before it is quoted.
std::string SqlLiteral(const std::string& value) { return SQLQuote(CutAtNul(value)); }

std::string SqlPrefixPattern(const std::string& value) {
  std::string pattern;
  for (char c : CutAtNul(value)) {
    // The backslash keeps the value's own "%", "_" and "\" literal: "10%_a" becomes "10\%\_a%"
    // before quoting.
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return SQLQuote(pattern + "%");
}

void CreateWLQuery(DcmObj& dataset, std::string& columns, std::string& conditions,
                   bool& whereFlag, int& count) {
  // Items of sequences share the same column list, conditions and whereFlag, so keys inside a
  // sequence join the one flat SELECT.
  for (DcmItem& item : dataset.Items) {
    if (item.Obj) {
      CreateWLQuery(*item.Obj, columns, conditions, whereFlag, count);
      continue;
    }
    DcmTag& tag = *item.Tag;
    std::string value = KeyValue(tag);
    if (!value.empty() && LogLevel > 1) WriteLog("INFO, " + tag.ToString(0));
    const KeyEntry* key = FindKey(tag.Group, tag.Element);
    // Elements without a kKeyMap entry are neither selected nor matched, yet CreateWLResponse
    // still answers them.
    if (key == nullptr) continue;
    columns += key->columns;
    // count counts the keys found, not the columns.
    ++count;
    if (key->match == Match::None || value.empty()) continue;
    // whereFlag carries through the recursion, so only the first condition of the whole identifier
    // opens with WHERE.
    conditions += whereFlag ? " AND " : " WHERE ";
    whereFlag = true;
    conditions += Condition(*key, value);
  }
}

std::string BuildWLQuery(DcmObj& identifier, const std::string& filter,
                         std::string& columns, int& count) {
  std::string conditions;
  bool whereFlag = false;
  // columns is rebuilt from empty, but count is only added to and relies on the caller starting it
  // at 0.
  columns.clear();
  CreateWLQuery(identifier, columns, conditions, whereFlag, count);
  // Drops the ", " left by the last kKeyMap columns text.
  if (columns.size() >= 2) columns.resize(columns.size() - 2);
  if (conditions.empty())
    conditions = "WHERE SPSStatus='SCHEDULED'";
  else
    conditions += " AND SPSStatus='SCHEDULED'";
  // filter is the whole wlfilter.txt line for the calling AE. Its first field, the calling AE
  // title itself, restricts ScheduledStation, and its second field restricts Modality: a line
  // "CT1|CT" asks for ScheduledStation CT1 and Modality CT.
  if (!filter.empty()) {
    conditions += " AND ScheduledStation=" + SqlLiteral(GetField(1, "|", filter));
    conditions += " AND Modality=" + SqlLiteral(GetField(2, "|", filter));
  }
  // With no known key in the request every column is selected; GetColumnValue then finds no names
  // in "*", and the response echoes the request elements, apart from 0008,0005.
  if (columns.empty()) columns = "*";
  return "SELECT " + columns + " from Worklist " + conditions + " ORDER BY PatientName";
}

bool WLQuery(DcmObj& identifier, std::vector<std::string>& rows, std::string& columns,
             int& count, const std::string& filter) {
  // The database is opened read-only: answering a query never changes the worklist.
  SQLdb db("quillon", kOpenReadOnly);
  if (!db.isOpen) {
    WriteLog("ERROR, Couldn't open quillon database");
    return false;
  }
  std::string statement = BuildWLQuery(identifier, filter, columns, count);
  if (LogLevel > 0) WriteLog("INFO, WLQuery=" + statement);
  // Any non-zero result counts as failure, and rows are not used.
  int result = db.Query(statement, rows);
  if (result != 0) {
    WriteLog("ERROR, WLQuery, " + db.errorText);
    return false;
  }
  if (LogLevel > 0) WriteLog("INFO, WLQuery Count=" + std::to_string(rows.size()));
  return true;
}

std::string GetWLFilter(const std::string& callingAET) {
  // The file is read in binary mode, so a CRLF file leaves "\r" at each line end, removed below; a
  // missing file means no filter.
  std::ifstream in(ServiceSettings::BaseDir + "wlfilter.txt", std::ios::binary);
  if (!in) return "";
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first line whose first field equals the calling AE title wins.
    if (GetField(1, "|", line) == callingAET) return line;
  }
  return "";
}

std::string GetColumnValue(const std::string& name, const std::string& row,
                           const std::string& columns, int /*count*/) {
  // Every column of the list is looked at: a request may name the
  // two-column key more than once. One pass over the list: this runs for
  // every returned attribute of every row.
  size_t start = 0;
  // i numbers the column names from 1 and matches the i-th ";" field of row: with columns "A, B,
  // C" and row "x;y;z", the name "C" gives "z".
  for (int i = 1;; ++i) {
    size_t end = columns.find(',', start);
    size_t length = (end == std::string::npos ? columns.size() : end) - start;
    if (Trim(columns.substr(start, length)) == name) return Trim(GetField(i, ";", row));
    // A name not in the list answers empty.
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

void CreateWLResponse(DcmObj& request, DcmObj& response, const std::string& row,
                      const std::string& columns, int count) {
  for (DcmItem& item : request.Items) {
    if (item.Obj) {
      // A request sequence becomes a response sequence with the same tag, filled from the same
      // row, so nested elements are answered like top-level ones.
      DcmObj& nestedRequest = *item.Obj;
      auto nested = std::make_unique<DcmObj>();
      nested->ExplicitVR = response.ExplicitVR;
      nested->Header.Group = nestedRequest.Header.Group;
      nested->Header.Element = nestedRequest.Header.Element;
      try {
        CreateWLResponse(nestedRequest, *nested, row, columns, count);
      } catch (const std::exception& e) {
        WriteLog(std::string("ERROR, CreateWLResponse, ") + e.what());
      }
      // The length is set after filling, once the nested elements are known.
      nested->Header.Length = nested->Length();
      uint16_t group = nested->Header.Group;
      uint16_t element = nested->Header.Element;
      response.AddSequence(group, element, std::move(nested));
      continue;
    }
    const DcmTag& tag = *item.Tag;
    std::string value = ResponseValue(tag.Group, tag.Element, row, columns, count);
    if (!value.empty()) {
      response.AppendTag(tag.Group, tag.Element, value);
      if (tag.Group == 0x0010 && tag.Element == 0x0010 && LogLevel > 0)
        WriteLog("INFO, CreateWLResponse, Patient=" + value);
    } else if (tag.Element != 0) {
      uint32_t length = tag.Length;
      if (length != UndefinedLength && length > tag.Data.size())
        length = static_cast<uint32_t>(tag.Data.size());
      response.Append(std::make_unique<DcmTag>(tag.Group, tag.Element, length,
                                               tag.Data.empty() ? nullptr : tag.Data.data()));
    }
  }
}

namespace {

// Sends one pending response per row; false when one could not be sent or
// building it failed.
bool SendRows(PDU_Service& association, DcmObj& command, DcmObj& identifier,
              DcmObj& response, const std::vector<std::string>& rows,
              const std::string& columns, int count) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    try {
      if (LogLevel > 1) WriteLog("INFO, Start WL Response #" + number);
      // Puts 0008,0005 into the request, so CreateWLResponse answers it with "ISO_IR 100" like any
      // other element.
      identifier.AddTag(0x0008, 0x0005, "ISO_IR 100");
      CreateWLResponse(identifier, response, rows[i], columns, count);
      if (LogLevel > 1) WriteLog("INFO, Start cfind.WriteRSP");
      // 0xFF00 marks each row's response as pending.
      bool sent = CFind::WriteRSP(&association, &command, &response, 0xFF00);
      if (!sent)
        WriteLog("ERROR, Worklist RSP: Failed!");
      else if (LogLevel > 1)
        WriteLog("INFO, Worklist RSP: Ok!");
      if (LogLevel > 1) WriteLog("INFO, Finish cfind.WriteRSP");
      // Cleared each round, so one row's elements do not carry into the next response.
      response.Clear();
      if (LogLevel > 1) WriteLog("INFO, Finish WL Response #" + number);
      if (!sent) return false;
    } catch (const std::exception& e) {
      WriteLog(std::string("ERROR, Exception at CreateWLResponse, ") + e.what());
      return false;
    } catch (...) {
      WriteLog("ERROR, Exception at CreateWLResponse");
      return false;
    }
  }
  return true;
}

}  // namespace

bool ProcessWorklistFind(PDU_Service& association, DcmObj& command) {
  DcmObj identifier;
  if (!CFind::ReadRQ(&association, &command, &identifier)) {
    WriteLog("ERROR, cfind.ReadRQ failed!");
    return false;
  }
  DcmObj response;
  std::vector<std::string> rows;
  std::string columns;
  int count = 0;

  std::string transferSyntax;
  // The presentation context's transfer syntax is preferred; the identifier's own is used when
  // that lookup fails.
  if (!association.GetTransferSyntaxUID(association.pdata.PresentationContextID,
                                        transferSyntax))
    transferSyntax = identifier.TransferSyntax;
  // The calling AE title is trimmed, so padding blanks do not stop it from matching a wlfilter.txt
  // line.
  std::string filter = GetWLFilter(Trim(association.assocRQ.CallingApTitle));
  if (!WLQuery(identifier, rows, columns, count, filter)) {
    WriteLog("ERROR, Querying Database");
    return false;
  }
  response.TransferSyntax = transferSyntax;
  // Only implicit VR little endian, "1.2.840.10008.1.2", is written with implicit VR; every other
  // syntax uses explicit VR.
  response.ExplicitVR = transferSyntax != "1.2.840.10008.1.2";

  // The pending responses and the final one go out together rather than
  // one send per row.
  association.HoldMessages();
  bool ok = SendRows(association, command, identifier, response, rows, columns, count);
  // The rows are dropped before the held messages are sent.
  rows.clear();
  if (!ok) {
    // The responses already held still go out, but without a final response.
    association.SendHeldMessages();
    return false;
  }
  // Status 0 with no data set is the final response that ends the C-FIND.
  CFind::WriteRSP(&association, &command, nullptr, 0);
  association.SendHeldMessages();
  if (LogLevel > 1) WriteLog("INFO, Finish Worklist RSP");
  return true;
}
