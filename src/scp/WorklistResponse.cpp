// WorklistResponse: the response data set of one worklist entry, built as
// a set or encoded straight into bytes from the request's layout.
#include "scp/WorklistResponse.h"

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/Log.h"
#include "common/TextEncoding.h"
#include "common/Util.h"
#include "dicom/BufData.h"
#include "dicom/DcmObj.h"
#include "dicom/DcmTag.h"

namespace {

// Whether every value of the row is plain ASCII.
bool RowIsAscii(const SQLRow& row) {
  for (const std::string& value : row)
    if (!IsAscii(value)) return false;
  return true;
}

// One row's values by column name. The column list is split once per row,
// not once per element: GetColumnValue's rule (the first column of that
// name, the value at its place, blanks trimmed) on views.
class RowValues {
 public:
  RowValues(const SQLRow& row, const std::string& columns) {
    size_t column = 0;
    for (size_t field = 0;; ++field) {
      const size_t columnEnd = columns.find(',', column);
      std::string_view value;
      if (field < row.size()) value = Trimmed(row[field], 0, std::string::npos);
      fields_.emplace_back(Trimmed(columns, column, columnEnd), value);
      if (columnEnd == std::string::npos) break;
      column = columnEnd + 1;
    }
  }

  // The value of the column; nullopt when the query did not select it.
  std::optional<std::string_view> Find(std::string_view name) const {
    for (const auto& [column, value] : fields_)
      if (column == name) return value;
    return std::nullopt;
  }
  std::string_view Get(std::string_view name) const { return Find(name).value_or(""); }

 private:
  static std::string_view Trimmed(const std::string& text, size_t start, size_t end) {
    if (end == std::string::npos) end = text.size();
    while (start < end && static_cast<unsigned char>(text[start]) <= 32) ++start;
    while (end > start && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
    return std::string_view(text).substr(start, end - start);
  }

  std::vector<std::pair<std::string_view, std::string_view>> fields_;
};

// The character set an answer is written in. Stored text is UTF-8 (older
// rows Windows-1252): an answer carries ISO 8859-1 when all its values fit
// there, which modalities read most widely, and UTF-8 otherwise.
enum class AnswerSet { Latin1, Utf8 };

const char* DeclaredSet(AnswerSet set) {
  return set == AnswerSet::Latin1 ? "ISO_IR 100" : "ISO_IR 192";
}

// A stored value in the answer's set; false when it does not fit ISO 8859-1.
bool AnswerText(std::string_view stored, AnswerSet set, std::string& out) {
  if (set == AnswerSet::Latin1) return StoredTextToDicom(stored, out);
  out = StoredTextToUtf8(stored);
  return true;
}

// The "Patient=" line shows the name as UTF-8 whatever the row holds.
// A name longer than any real one is cut, so one line stays short.
std::string PatientLine(std::string_view stored) {
  constexpr size_t kNameShown = 128;
  return "INFO, CreateWLResponse, Patient=" +
         LogPiece(IsAscii(stored) ? std::string(stored) : StoredTextToUtf8(stored), kNameShown);
}

// The step description rule: the fourth "^" component, else the second;
// the whole text when it has no "^".
std::string_view StepDescription(std::string_view text, std::string& scratch) {
  if (text.find('^') == std::string_view::npos) return text;
  const std::string whole(text);
  scratch = GetField(4, "^", whole);
  if (scratch.empty()) scratch = GetField(2, "^", whole);
  return scratch;
}

// The response value of one request element for the current row, as
// stored: nullopt when the row does not answer it (an element the map does
// not know, or whose column the query did not select); the request's own
// element then goes back.
std::optional<std::string> ResponseValue(uint16_t group, uint16_t element, const RowValues& row,
                                         AnswerSet set) {
  auto col = [&](const char* name) -> std::optional<std::string> {
    if (auto v = row.Find(name)) return std::string(*v);
    return std::nullopt;
  };
  switch ((static_cast<uint32_t>(group) << 16) | element) {
    case 0x00080005:
      return DeclaredSet(set);
    case 0x00080050:
      return col("AccessionNumber");
    case 0x00080060:
      return col("Modality");
    case 0x00080090:
      return col("ReferringPhysician");
    case 0x00100010:
      return col("PatientName");
    case 0x00100020:
      return col("PatientID");
    case 0x00100030:
      return col("PatientBD");
    case 0x00100040:
      return col("PatientSex");
    case 0x00102000:
      return col("MedicalAlerts");
    case 0x00104000:
    case 0x00380500:
      return col("PatientState");
    case 0x0020000D:
      return col("StudyInstanceUID");
    case 0x00321060: {
      std::optional<std::string> v = col("RequestedProcedureDescription");
      return v && !v->empty() ? v : col("SPSDescription");
    }
    case 0x00400001:
      return col("ScheduledStation");
    case 0x00400002:
      return col("SPSDate");
    case 0x00400003:
      return col("SPSTime");
    case 0x00400006:
      return col("PerformingPhysician");
    case 0x00400007: {
      std::optional<std::string> v = col("SPSDescription");
      if (!v) return v;
      std::string scratch;
      return std::string(StepDescription(*v, scratch));
    }
    case 0x00400009:
      return col("SPSID");
    case 0x00400010:
      return col("ScheduledStation");
    case 0x00400020:
      return col("SPSStatus");
    case 0x00401001:
      return col("RequestedProcedureID");
    case 0x00401003:
      return col("RequestedProcedurePriority");
    case 0x00401004:
      return col("PatientTransport");
    default:
      return std::nullopt;
  }
}

// Value representations written as text, where "*" and "?" are wildcards.
bool IsTextVR(std::string_view vr) {
  static constexpr std::string_view kText[] = {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "LT",
                                               "PN", "SH", "ST", "TM", "UC", "UI", "UR", "UT"};
  for (std::string_view t : kText)
    if (vr == t) return true;
  return false;
}

// A value of only wildcards: a return key that asks for anything.
bool OnlyWildcards(const std::vector<uint8_t>& data) {
  std::string_view v(reinterpret_cast<const char*>(data.data()), data.size());
  v = v.substr(0, v.find('\0'));
  bool any = false;
  for (char c : v) {
    if (c == '*' || c == '?')
      any = true;
    else if (static_cast<unsigned char>(c) > 32)
      return false;
  }
  return any;
}

// The element an answer carries for a request element that the row does
// not answer: the request's own (its text, UTF-8 in a converted request,
// in the answer's set), empty when it held only wildcards. `fits` is
// cleared when its text does not fit ISO 8859-1.
DcmTag AnswerCopy(const DcmTag& tag, AnswerSet set, bool& fits) {
  uint32_t length = tag.Length;
  if (length != UndefinedLength && length > tag.Data.size())
    length = static_cast<uint32_t>(tag.Data.size());
  DcmTag copy(tag.Group, tag.Element, length, tag.Data.empty() ? nullptr : tag.Data.data());
  if (copy.Data.empty() || !IsTextVR(copy.VR)) return copy;
  if (OnlyWildcards(copy.Data)) {
    copy.Length = 0;
    copy.Data.clear();
    return copy;
  }
  const std::string_view text(reinterpret_cast<const char*>(copy.Data.data()), copy.Data.size());
  if (set == AnswerSet::Utf8 || !IsCharacterSetText(copy.VR) || IsAscii(text)) return copy;
  std::string latin1;
  if (!Utf8ToLatin1(text, latin1)) {
    fits = false;
    return copy;
  }
  if (latin1.size() % 2 != 0) latin1 += ' ';
  copy.Data.assign(latin1.begin(), latin1.end());
  if (copy.Length != UndefinedLength) copy.Length = static_cast<uint32_t>(copy.Data.size());
  return copy;
}

// Whether the answers to `request` must be in UTF-8 whatever the row: an
// element that goes back as it came holds text outside ISO 8859-1.
bool AnyCopyNeedsUtf8(const DcmObj& request) {
  for (const DcmItem& item : request.Items) {
    if (item.Obj) {
      if (AnyCopyNeedsUtf8(*item.Obj)) return true;
      continue;
    }
    bool fits = true;
    (void)AnswerCopy(*item.Tag, AnswerSet::Latin1, fits);
    if (!fits) return true;
  }
  return false;
}

// Whether every value the row gives `request` fits ISO 8859-1.
bool RowFitsLatin1(const DcmObj& request, const RowValues& row) {
  std::string converted;
  for (const DcmItem& item : request.Items) {
    if (item.Obj) {
      if (!RowFitsLatin1(*item.Obj, row)) return false;
      continue;
    }
    std::optional<std::string> value =
        ResponseValue(item.Tag->Group, item.Tag->Element, row, AnswerSet::Latin1);
    if (value && !IsAscii(*value) && !StoredTextToDicom(*value, converted)) return false;
  }
  return true;
}

// CreateWLResponse for a row already split, in the answer's set. The
// "Patient=" lines go to `patientLines` when given (the caller writes
// them).
void FillResponse(DcmObj& request, DcmObj& response, const RowValues& row, AnswerSet set,
                  std::vector<std::string>* patientLines) {
  std::string converted;
  for (DcmItem& item : request.Items) {
    if (item.Obj) {
      DcmObj& nestedRequest = *item.Obj;
      auto nested = std::make_unique<DcmObj>();
      nested->ExplicitVR = response.ExplicitVR;
      nested->Header.Group = nestedRequest.Header.Group;
      nested->Header.Element = nestedRequest.Header.Element;
      try {
        FillResponse(nestedRequest, *nested, row, set, patientLines);
      } catch (const std::exception& e) {
        WriteLog(std::string("ERROR, CreateWLResponse, ") + e.what());
      }
      nested->Header.Length = nested->Length();
      uint16_t group = nested->Header.Group;
      uint16_t element = nested->Header.Element;
      response.AddSequence(group, element, std::move(nested));
      continue;
    }
    const DcmTag& tag = *item.Tag;
    std::optional<std::string> value = ResponseValue(tag.Group, tag.Element, row, set);
    if (value) {
      // An empty column answers an empty value.
      const bool plain = IsAscii(*value);
      if (!plain) (void)AnswerText(*value, set, converted);
      response.AppendTag(tag.Group, tag.Element, plain ? *value : converted);
      if (patientLines && tag.Group == 0x0010 && tag.Element == 0x0010 && !value->empty() &&
          LogLevel > 0)
        patientLines->push_back(PatientLine(*value));
    } else if (tag.Element != 0) {
      bool fits = true;
      response.Append(std::make_unique<DcmTag>(AnswerCopy(tag, set, fits)));
    }
  }
}

// The set the answer to `row` is written in; `copiesNeedUtf8` from
// AnyCopyNeedsUtf8(request).
AnswerSet SetFor(const DcmObj& request, bool copiesNeedUtf8, const RowValues& row,
                 const SQLRow& rowText) {
  if (copiesNeedUtf8) return AnswerSet::Utf8;
  if (RowIsAscii(rowText) || RowFitsLatin1(request, row)) return AnswerSet::Latin1;
  return AnswerSet::Utf8;
}

}  // namespace

// The responses to one request all have the same layout: the same
// elements in the same order, each filled from the same column or copied
// from the request. The layout is worked out once per request, and each
// row is then encoded straight into bytes: the bytes FillResponse's set
// would encode to, without building that set for every row.
class ResponseLayout::Impl {
 public:
  Impl(DcmObj& request, const std::string& columns, bool explicitVR) : explicitVR_(explicitVR) {
    for (size_t start = 0;;) {
      const size_t end = columns.find(',', start);
      columnNames_.push_back(Trimmed(columns, start, end));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    Build(request, root_);
  }

  // True when the responses hold no element (none is then sent).
  bool Empty() const { return root_.empty(); }

  // The response to `row` into `out`; one "Patient=" line per patient
  // name filled in goes to `patientLines` when given.
  void Encode(const SQLRow& row, std::vector<uint8_t>& out,
              std::vector<std::string>* patientLines) {
    fields_.clear();
    for (size_t i = 0; i < row.size() && fields_.size() < columnNames_.size(); ++i)
      fields_.push_back(Trimmed(row[i], 0, std::string::npos));
    // Rows of plain ASCII, nearly all of them, need no look at their values.
    plain_ = !copiesNeedUtf8_ && RowIsAscii(row);
    set_ =
        (plain_ || (!copiesNeedUtf8_ && FitsLatin1(root_))) ? AnswerSet::Latin1 : AnswerSet::Utf8;
    out.clear();
    EncodeSet(root_, out, patientLines);
  }

 private:
  // Where an element's value comes from.
  enum class Source : uint8_t {
    Request,    // never filled: always the request's own element
    Charset,    // the answer's character set
    Column,     // the column `column`
    Procedure,  // `column`, or `column2` when that is empty
    Step,       // `column` with the step description rule
  };

  struct Entry {
    uint16_t group = 0;
    uint16_t element = 0;
    bool nested = false;
    // A plain element.
    Source source = Source::Request;
    int column = -1;
    int column2 = -1;
    std::string vr;                 // the dictionary's, for a filled value
    std::vector<uint8_t> copy;      // the request's element as a Latin-1 answer encodes it
    std::vector<uint8_t> copyUtf8;  // the same in a UTF-8 answer, when it differs
    bool undefinedSequence = false;
    // A nested set.
    std::string headerVR;
    std::vector<Entry> children;
  };

  static std::string_view Trimmed(const std::string& text, size_t start, size_t end) {
    if (end == std::string::npos) end = text.size();
    while (start < end && static_cast<unsigned char>(text[start]) <= 32) ++start;
    while (end > start && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
    return std::string_view(text).substr(start, end - start);
  }

  int ColumnIndex(std::string_view name) const {
    for (size_t i = 0; i < columnNames_.size(); ++i)
      if (columnNames_[i] == name) return static_cast<int>(i);
    return -1;
  }

  // ResponseValue's map, as a source and its columns.
  void MapSource(Entry& e) const {
    auto column = [&](const char* name) {
      e.source = Source::Column;
      e.column = ColumnIndex(name);
    };
    switch ((static_cast<uint32_t>(e.group) << 16) | e.element) {
      case 0x00080005:
        e.source = Source::Charset;
        return;
      case 0x00080050:
        return column("AccessionNumber");
      case 0x00080060:
        return column("Modality");
      case 0x00080090:
        return column("ReferringPhysician");
      case 0x00100010:
        return column("PatientName");
      case 0x00100020:
        return column("PatientID");
      case 0x00100030:
        return column("PatientBD");
      case 0x00100040:
        return column("PatientSex");
      case 0x00102000:
        return column("MedicalAlerts");
      case 0x00104000:
      case 0x00380500:
        return column("PatientState");
      case 0x0020000D:
        return column("StudyInstanceUID");
      case 0x00321060:
        e.source = Source::Procedure;
        e.column = ColumnIndex("RequestedProcedureDescription");
        e.column2 = ColumnIndex("SPSDescription");
        return;
      case 0x00400001:
        return column("ScheduledStation");
      case 0x00400002:
        return column("SPSDate");
      case 0x00400003:
        return column("SPSTime");
      case 0x00400006:
        return column("PerformingPhysician");
      case 0x00400007:
        e.source = Source::Step;
        e.column = ColumnIndex("SPSDescription");
        return;
      case 0x00400009:
        return column("SPSID");
      case 0x00400010:
        return column("ScheduledStation");
      case 0x00400020:
        return column("SPSStatus");
      case 0x00401001:
        return column("RequestedProcedureID");
      case 0x00401003:
        return column("RequestedProcedurePriority");
      case 0x00401004:
        return column("PatientTransport");
      default:
        return;
    }
  }

  // Whether the row answers the element (else the request's own goes back).
  static bool Answered(const Entry& e) {
    switch (e.source) {
      case Source::Request:
        return false;
      case Source::Charset:
        return true;
      case Source::Procedure:
        return e.column >= 0 || e.column2 >= 0;
      case Source::Column:
      case Source::Step:
        return e.column >= 0;
    }
    return false;
  }

  static bool IsDelimiter(const Entry& e) { return e.group == 0xFFFE && e.element == 0xE0DD; }

  // DcmObj::AddSequence's place for a nested set among `list`.
  static size_t SequencePlace(const std::vector<Entry>& list, uint16_t group, uint16_t element) {
    bool inSequence = false;
    for (size_t i = 0; i < list.size(); ++i) {
      const Entry& here = list[i];
      if (!here.nested && here.undefinedSequence) inSequence = true;
      if (!inSequence && ((here.group == group && element < here.element) || group < here.group))
        return i;
      if (IsDelimiter(here)) inSequence = false;
    }
    return list.size();
  }

  std::vector<uint8_t> Encoded(const DcmTag& tag) const {
    BufData coder;
    coder.WriteTag(tag, explicitVR_);
    return std::move(coder.Stream.Bytes);
  }

  // FillResponse's walk, recording what it would append where.
  void Build(DcmObj& request, std::vector<Entry>& list) {
    for (DcmItem& item : request.Items) {
      if (item.Obj) {
        Entry e;
        e.nested = true;
        e.group = item.Obj->Header.Group;
        e.element = item.Obj->Header.Element;
        if (e.group != 0xFFFE && e.element != 0xE000) e.headerVR = "SQ";
        Build(*item.Obj, e.children);
        const size_t at = SequencePlace(list, e.group, e.element);
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(e));
        continue;
      }
      const DcmTag& tag = *item.Tag;
      Entry e;
      e.group = tag.Group;
      e.element = tag.Element;
      MapSource(e);
      if (!Answered(e)) {
        if (tag.Element == 0) continue;  // group lengths
        // What FillResponse appends when the row has nothing.
        bool fits = true;
        const DcmTag latin1 = AnswerCopy(tag, AnswerSet::Latin1, fits);
        const DcmTag utf8 = AnswerCopy(tag, AnswerSet::Utf8, fits);
        if (!fits) copiesNeedUtf8_ = true;
        e.undefinedSequence = latin1.VR == "SQ" && latin1.Length == UndefinedLength;
        e.copy = Encoded(latin1);
        if (utf8.Data != latin1.Data) e.copyUtf8 = Encoded(utf8);
      } else {
        DcmTag lookup;
        lookup.Group = e.group;
        lookup.Element = e.element;
        lookup.LookupVR();
        e.vr = lookup.VR;
      }
      list.push_back(std::move(e));
    }
  }

  std::string_view Field(int column) const {
    return column >= 0 && static_cast<size_t>(column) < fields_.size() ? fields_[column]
                                                                       : std::string_view();
  }

  // ResponseValue for the current row, as stored; `scratch` holds a value
  // made here.
  std::string_view Value(const Entry& e, std::string& scratch) const {
    switch (e.source) {
      case Source::Request:
        return {};
      case Source::Charset:
        return DeclaredSet(set_);
      case Source::Column:
        return Field(e.column);
      case Source::Procedure: {
        std::string_view v = Field(e.column);
        return v.empty() ? Field(e.column2) : v;
      }
      case Source::Step:
        return StepDescription(Field(e.column), scratch);
    }
    return {};
  }

  // Whether every value the row gives fits ISO 8859-1.
  bool FitsLatin1(const std::vector<Entry>& list) const {
    std::string scratch;
    std::string converted;
    for (const Entry& e : list) {
      if (e.nested) {
        if (!FitsLatin1(e.children)) return false;
        continue;
      }
      if (!Answered(e)) continue;
      const std::string_view value = Value(e, scratch);
      if (!IsAscii(value) && !StoredTextToDicom(value, converted)) return false;
    }
    return true;
  }

  static void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  static void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  // BufData::WriteElement's header (little-endian); the offset of its
  // length field, and whether that is 16 bits wide.
  size_t PutHeader(std::vector<uint8_t>& out, uint16_t group, uint16_t element, std::string_view vr,
                   uint32_t length, bool& shortLength) const {
    PutU16(out, group);
    PutU16(out, element);
    shortLength = false;
    if (explicitVR_ && group != 0x0000 && group != 0xFFFE) {
      out.push_back(vr.size() > 0 ? static_cast<uint8_t>(vr[0]) : 0);
      out.push_back(vr.size() > 1 ? static_cast<uint8_t>(vr[1]) : 0);
      if (IsLongFormVR(vr)) {
        PutU16(out, 0);
      } else {
        const size_t at = out.size();
        PutU16(out, static_cast<uint16_t>(length & 0xFFFF));
        shortLength = true;
        return at;
      }
    }
    const size_t at = out.size();
    PutU32(out, length);
    return at;
  }

  void EncodeSet(const std::vector<Entry>& list, std::vector<uint8_t>& out,
                 std::vector<std::string>* patientLines) {
    std::string scratch;
    std::string converted;
    for (const Entry& e : list) {
      if (e.nested) {
        bool shortLength = false;
        const size_t at = PutHeader(out, e.group, e.element, e.headerVR, 0, shortLength);
        const size_t begin = out.size();
        EncodeSet(e.children, out, patientLines);
        const auto length = static_cast<uint32_t>(out.size() - begin);
        const size_t width = shortLength ? 2 : 4;
        for (size_t i = 0; i < width; ++i) out[at + i] = static_cast<uint8_t>(length >> (8 * i));
        continue;
      }
      if (!Answered(e)) {
        const std::vector<uint8_t>& copy =
            set_ == AnswerSet::Utf8 && !e.copyUtf8.empty() ? e.copyUtf8 : e.copy;
        out.insert(out.end(), copy.begin(), copy.end());
        continue;
      }
      const std::string_view stored = Value(e, scratch);
      std::string_view value = stored;
      if (!plain_ && !IsAscii(stored)) {
        (void)AnswerText(stored, set_, converted);
        value = converted;
      }
      const auto padded = static_cast<uint32_t>((value.size() + 1) & ~size_t{1});
      bool shortLength = false;
      (void)PutHeader(out, e.group, e.element, e.vr, padded, shortLength);
      out.insert(out.end(), value.begin(), value.end());
      if (padded != value.size()) out.push_back(e.vr == "UI" ? '\0' : ' ');
      if (patientLines && e.group == 0x0010 && e.element == 0x0010 && !stored.empty())
        patientLines->push_back(PatientLine(stored));
    }
  }

  bool explicitVR_;
  bool copiesNeedUtf8_ = false;                // a copied element holds text outside ISO 8859-1
  std::vector<std::string_view> columnNames_;  // views into the caller's column list
  std::vector<Entry> root_;
  std::vector<std::string_view> fields_;  // of the row being encoded
  bool plain_ = true;                     // the row is ASCII and so are the copies
  AnswerSet set_ = AnswerSet::Latin1;     // of the row being encoded
};

std::string GetColumnValue(const std::string& name, const SQLRow& row, const std::string& columns,
                           int /*count*/) {
  // Every column of the list is looked at: a request may name the
  // two-column key more than once.
  return std::string(RowValues(row, columns).Get(name));
}

void CreateWLResponse(DcmObj& request, DcmObj& response, const SQLRow& row,
                      const std::string& columns, int /*count*/) {
  const RowValues values(row, columns);
  std::vector<std::string> patientLines;
  FillResponse(request, response, values, SetFor(request, AnyCopyNeedsUtf8(request), values, row),
               &patientLines);
  WriteLogLines(patientLines);
}

void EncodeWLResponse(DcmObj& request, const SQLRow& row, const std::string& columns,
                      bool explicitVR, std::vector<uint8_t>& out) {
  ResponseLayout(request, columns, explicitVR).Encode(row, out, nullptr);
}

ResponseLayout::ResponseLayout(DcmObj& request, const std::string& columns, bool explicitVR)
    : impl_(std::make_unique<Impl>(request, columns, explicitVR)) {}

ResponseLayout::~ResponseLayout() = default;

bool ResponseLayout::Empty() const { return impl_->Empty(); }

void ResponseLayout::Encode(const SQLRow& row, std::vector<uint8_t>& out,
                            std::vector<std::string>* patientLines) {
  impl_->Encode(row, out, patientLines);
}

bool CopiesNeedUtf8(const DcmObj& request) { return AnyCopyNeedsUtf8(request); }

void FillWLResponse(DcmObj& request, DcmObj& response, const SQLRow& row,
                    const std::string& columns, bool copiesNeedUtf8,
                    std::vector<std::string>* patientLines) {
  const RowValues values(row, columns);
  FillResponse(request, response, values, SetFor(request, copiesNeedUtf8, values, row),
               patientLines);
}
