// WorklistFind: answers Modality Worklist C-FIND requests. Every entry that
// the query finds goes back as one pending response whose elements are
// filled from the entry's columns, then the final response.
#include "scp/WorklistFind.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/Log.h"
#include "common/Util.h"
#include "dicom/BufData.h"
#include "dicom/DcmObj.h"
#include "dicom/DcmTag.h"
#include "dicom/WellKnownUIDs.h"
#include "net/Dimse.h"
#include "net/PDU_Service.h"
#include "platform/SmallFile.h"
#include "scp/WorklistQuery.h"
#include "settings/ServiceSettings.h"

namespace {

// One row's values by column name. The column list and the row are split
// once per row, not once per element: GetColumnValue's rule (the first
// column of that name, the field at its place, blanks trimmed) on views.
class RowValues {
 public:
  RowValues(const std::string& row, const std::string& columns) {
    size_t column = 0;
    size_t field = 0;  // npos once the row has no more fields
    for (;;) {
      const size_t columnEnd = columns.find(',', column);
      std::string_view value;
      if (field != std::string::npos) {
        const size_t fieldEnd = row.find(';', field);
        value = Trimmed(row, field, fieldEnd);
        field = fieldEnd == std::string::npos ? std::string::npos : fieldEnd + 1;
      }
      fields_.emplace_back(Trimmed(columns, column, columnEnd), value);
      if (columnEnd == std::string::npos) break;
      column = columnEnd + 1;
    }
  }

  std::string_view Get(std::string_view name) const {
    for (const auto& [column, value] : fields_)
      if (column == name) return value;
    return {};
  }

 private:
  static std::string_view Trimmed(const std::string& text, size_t start, size_t end) {
    if (end == std::string::npos) end = text.size();
    while (start < end && static_cast<unsigned char>(text[start]) <= 32) ++start;
    while (end > start && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
    return std::string_view(text).substr(start, end - start);
  }

  std::vector<std::pair<std::string_view, std::string_view>> fields_;
};

// The response value of one request element for the current row.
std::string ResponseValue(uint16_t group, uint16_t element, const RowValues& row) {
  auto col = [&](const char* name) { return std::string(row.Get(name)); };
  switch ((static_cast<uint32_t>(group) << 16) | element) {
    case 0x00080005:
      return "ISO_IR 100";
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
      return col("PatientState");
    case 0x0020000D:
      return col("StudyInstanceUID");
    case 0x00321060: {
      std::string v = col("RequestedProcedureDescription");
      return v.empty() ? col("SPSDescription") : v;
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
      std::string v = col("SPSDescription");
      if (v.find('^') == std::string::npos) return v;
      std::string fourth = GetField(4, "^", v);
      return fourth.empty() ? GetField(2, "^", v) : fourth;
    }
    case 0x00400009:
      return col("SPSID");
    case 0x00400010:
      return col("ScheduledStation");
    case 0x00401001:
      return col("RequestedProcedureID");
    case 0x00401003:
      return col("RequestedProcedurePriority");
    case 0x00401004:
      return col("PatientTransport");
    default:
      return "";
  }
}

// CreateWLResponse for a row already split. The "Patient=" lines go to
// `patientLines` when given (the caller writes them), else to the log.
void FillResponse(DcmObj& request, DcmObj& response, const RowValues& row,
                  std::vector<std::string>* patientLines) {
  for (DcmItem& item : request.Items) {
    if (item.Obj) {
      DcmObj& nestedRequest = *item.Obj;
      auto nested = std::make_unique<DcmObj>();
      nested->ExplicitVR = response.ExplicitVR;
      nested->Header.Group = nestedRequest.Header.Group;
      nested->Header.Element = nestedRequest.Header.Element;
      try {
        FillResponse(nestedRequest, *nested, row, patientLines);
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
    std::string value = ResponseValue(tag.Group, tag.Element, row);
    if (!value.empty()) {
      response.AppendTag(tag.Group, tag.Element, value);
      if (tag.Group == 0x0010 && tag.Element == 0x0010 && LogLevel > 0) {
        std::string line = "INFO, CreateWLResponse, Patient=" + value;
        if (patientLines)
          patientLines->push_back(std::move(line));
        else
          WriteLog(line);
      }
    } else if (tag.Element != 0) {
      uint32_t length = tag.Length;
      if (length != UndefinedLength && length > tag.Data.size())
        length = static_cast<uint32_t>(tag.Data.size());
      response.Append(std::make_unique<DcmTag>(tag.Group, tag.Element, length,
                                               tag.Data.empty() ? nullptr : tag.Data.data()));
    }
  }
}

// The responses to one request all have the same layout: the same
// elements in the same order, each filled from the same column or copied
// from the request. The layout is worked out once per request, and each
// row is then encoded straight into bytes: the bytes FillResponse's set
// would encode to, without building that set for every row.
class ResponseLayout {
 public:
  // `request` as FillResponse reads it, `columns` the query's column list.
  ResponseLayout(DcmObj& request, const std::string& columns, bool explicitVR)
      : explicitVR_(explicitVR) {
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
  void Encode(const std::string& row, std::vector<uint8_t>& out,
              std::vector<std::string>* patientLines) {
    fields_.clear();
    size_t start = 0;
    while (fields_.size() < columnNames_.size() && start != std::string::npos) {
      const size_t end = row.find(';', start);
      fields_.push_back(Trimmed(row, start, end));
      start = end == std::string::npos ? end : end + 1;
    }
    out.clear();
    EncodeSet(root_, out, patientLines);
  }

 private:
  // Where an element's value comes from.
  enum class Source : uint8_t {
    Request,    // never filled: always the request's own element
    Charset,    // "ISO_IR 100"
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
    std::string vr;             // the dictionary's, for a filled value
    std::vector<uint8_t> copy;  // the request's element as the response encodes it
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
      if (e.source == Source::Request && tag.Element == 0) continue;  // group lengths
      if (tag.Element != 0) {
        // What FillResponse appends when the row has nothing.
        uint32_t length = tag.Length;
        if (length != UndefinedLength && length > tag.Data.size())
          length = static_cast<uint32_t>(tag.Data.size());
        const DcmTag copy(tag.Group, tag.Element, length,
                          tag.Data.empty() ? nullptr : tag.Data.data());
        e.undefinedSequence = copy.VR == "SQ" && copy.Length == UndefinedLength;
        BufData coder;
        coder.WriteTag(copy, explicitVR_);
        e.copy = std::move(coder.Stream.Bytes);
      }
      if (e.source != Source::Request) {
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

  // ResponseValue for the current row; `scratch` holds a value made here.
  std::string_view Value(const Entry& e, std::string& scratch) const {
    switch (e.source) {
      case Source::Request:
        return {};
      case Source::Charset:
        return "ISO_IR 100";
      case Source::Column:
        return Field(e.column);
      case Source::Procedure: {
        std::string_view v = Field(e.column);
        return v.empty() ? Field(e.column2) : v;
      }
      case Source::Step: {
        std::string_view v = Field(e.column);
        if (v.find('^') == std::string_view::npos) return v;
        const std::string text(v);
        scratch = GetField(4, "^", text);
        if (scratch.empty()) scratch = GetField(2, "^", text);
        return scratch;
      }
    }
    return {};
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
      const std::string_view value = Value(e, scratch);
      if (value.empty()) {
        out.insert(out.end(), e.copy.begin(), e.copy.end());
        continue;
      }
      const auto padded = static_cast<uint32_t>((value.size() + 1) & ~size_t{1});
      bool shortLength = false;
      (void)PutHeader(out, e.group, e.element, e.vr, padded, shortLength);
      out.insert(out.end(), value.begin(), value.end());
      if (padded != value.size()) out.push_back(e.vr == "UI" ? '\0' : ' ');
      if (patientLines && e.group == 0x0010 && e.element == 0x0010)
        patientLines->push_back("INFO, CreateWLResponse, Patient=" + std::string(value));
    }
  }

  bool explicitVR_;
  std::vector<std::string_view> columnNames_;  // views into the caller's column list
  std::vector<Entry> root_;
  std::vector<std::string_view> fields_;  // of the row being encoded
};

}  // namespace

namespace {

// wlfilter.txt is a short list kept by hand; anything larger is no filter
// list, and reading it would hold up the query.
constexpr size_t kMaxFilterBytes = 1 << 20;

// The filter file as last read: the stamp of what was at the path, and
// its lines. Read again only when the stamp changes, so a query costs one
// stat of the path.
struct FilterFile {
  std::mutex lock;
  std::string path;                // the path `stamp` and `lines` describe
  std::optional<FileStamp> stamp;  // none: no file at the path
  std::vector<std::string> lines;
};

FilterFile& Filter() {
  static FilterFile* const filter = new FilterFile;  // outlives every thread
  return *filter;
}

std::vector<std::string> FilterLines(const std::string& path, FileStamp& stamp) {
  std::string content;
  switch (ReadSmallFile(path, kMaxFilterBytes, content, stamp)) {
    case SmallFileResult::Read:
      break;
    case SmallFileResult::Missing:
      return {};
    case SmallFileResult::NotRegular:
      WriteLog("WARNING, GetWLFilter, " + path + " is not a regular file: not read, no filter");
      return {};
    case SmallFileResult::TooLarge:
      WriteLog("WARNING, GetWLFilter, " + path + " is larger than " +
               std::to_string(kMaxFilterBytes) + " bytes: not read, no filter");
      return {};
    case SmallFileResult::Failed:
      WriteLog("WARNING, GetWLFilter, " + path + " cannot be read: no filter");
      return {};
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // edited on Windows
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string GetWLFilter(const std::string& callingAET) {
  const std::string path = ServiceSettings::BaseDir + "wlfilter.txt";
  std::optional<FileStamp> now = StampPath(path);
  FilterFile& filter = Filter();
  std::lock_guard<std::mutex> hold(filter.lock);
  if (filter.path != path || now != filter.stamp) {
    FileStamp read;
    filter.lines = now ? FilterLines(path, read) : std::vector<std::string>{};
    // The file may have changed since it was stamped: keep the stamp of
    // what the lines came from, so that a later change is still seen.
    filter.stamp = read == FileStamp{} ? now : std::optional<FileStamp>(read);
    filter.path = path;
  }
  for (const std::string& line : filter.lines)
    if (GetField(1, "|", line) == callingAET) return line;
  return "";
}

std::string GetColumnValue(const std::string& name, const std::string& row,
                           const std::string& columns, int /*count*/) {
  // Every column of the list is looked at: a request may name the
  // two-column key more than once.
  return std::string(RowValues(row, columns).Get(name));
}

void CreateWLResponse(DcmObj& request, DcmObj& response, const std::string& row,
                      const std::string& columns, int /*count*/) {
  FillResponse(request, response, RowValues(row, columns), nullptr);
}

void EncodeWLResponse(DcmObj& request, const std::string& row, const std::string& columns,
                      bool explicitVR, std::vector<uint8_t>& out) {
  ResponseLayout(request, columns, explicitVR).Encode(row, out, nullptr);
}

namespace {

// Held responses leave once this many bytes wait, and the send's outcome
// is checked then: a peer that has gone stops the work at the next send.
// Well below what the association sends on its own while holding.
constexpr uint32_t kSendEvery = 64 * 1024;

// What the responses to one request may copy of it in all: the request's
// elements go back in every response, so a large identifier times many
// entries would cost time and traffic out of all proportion.
constexpr uint64_t kMaxCopiedBytes = 128ull << 20;

// Sends what is held; false (logged) when the peer could not be reached.
bool SendHeld(PDU_Service& association) {
  if (association.SendHeldMessages()) return true;
  WriteLog("ERROR, Worklist RSP: Failed!");
  return false;
}

// "Patient=" lines waiting to be written together, at most this many.
constexpr size_t kPatientLinesAtOnce = 64;

// Sends one response per row through sendRow(i, batch, flush), which
// builds and sends row i and answers false (having logged why) when its
// response could not be sent. Around it: the "Patient=" lines, the held
// responses going out every kSendEvery bytes, and an exception ending the
// rows. Stops at the first send that fails.
// With only the ordinary lines on, one line per row is the whole log of a
// row: those lines are written a batch at a time, in their order, before
// any later line. With the step lines on, each goes at once.
template <typename SendRow>
bool SendEachRow(PDU_Service& association, size_t count, SendRow sendRow) {
  std::vector<std::string> patientLines;
  std::vector<std::string>* batch = LogLevel == 1 ? &patientLines : nullptr;
  auto flush = [&] {
    WriteLogLines(patientLines);
    patientLines.clear();
  };
  for (size_t i = 0; i < count; ++i) {
    try {
      if (!sendRow(i, batch, flush)) return false;
      if (patientLines.size() >= kPatientLinesAtOnce) flush();
      if (association.Link.OutgoingCount >= kSendEvery) {
        flush();
        if (!SendHeld(association)) return false;
        association.HoldMessages();
      }
    } catch (const std::exception& e) {
      flush();
      WriteLog(std::string("ERROR, Exception at CreateWLResponse, ") + e.what());
      return false;
    } catch (...) {
      flush();
      WriteLog("ERROR, Exception at CreateWLResponse");
      return false;
    }
  }
  flush();
  return true;
}

// One pending response per row, each built as a data set.
bool SendRows(PDU_Service& association, DcmObj& command, DcmObj& identifier, DcmObj& response,
              const std::vector<std::string>& rows, const std::string& columns) {
  return SendEachRow(association, rows.size(), [&](size_t i, auto* batch, auto& flush) {
    const std::string number = std::to_string(i + 1);
    if (LogLevel > 1) WriteLog("INFO, Start WL Response #" + number);
    identifier.AddTag(0x0008, 0x0005, "ISO_IR 100");
    FillResponse(identifier, response, RowValues(rows[i], columns), batch);
    if (LogLevel > 1) WriteLog("INFO, Start cfind.WriteRSP");
    bool sent = CFind::WriteRSP(&association, &command, &response,
                                static_cast<uint16_t>(FindStatus::Pending));
    if (!sent) {
      flush();
      WriteLog("ERROR, Worklist RSP: Failed!");
    } else if (LogLevel > 1) {
      WriteLog("INFO, Worklist RSP: Ok!");
    }
    if (LogLevel > 1) WriteLog("INFO, Finish cfind.WriteRSP");
    response.Clear();
    if (LogLevel > 1) WriteLog("INFO, Finish WL Response #" + number);
    return sent;
  });
}

// SendRows for responses encoded straight from the layout, each after
// the same `pending` command; the same sends, lines and checks.
bool SendEncodedRows(PDU_Service& association, const std::vector<uint8_t>& pending,
                     ResponseLayout& layout, const std::vector<std::string>& rows) {
  std::vector<uint8_t> identifier;
  return SendEachRow(association, rows.size(), [&](size_t i, auto* batch, auto& flush) {
    layout.Encode(rows[i], identifier, batch);
    if (CFind::WriteEncodedRSP(&association, pending, identifier)) return true;
    flush();
    WriteLog("ERROR, Worklist RSP: Failed!");
    return false;
  });
}

// The rows' responses encoded straight into bytes when nothing asks for
// the sets themselves (no dump, no step lines) and the transfer syntax is
// little-endian; nullopt when SendRows has to build them.
std::optional<bool> TrySendEncodedRows(PDU_Service& association, DcmObj& command,
                                       DcmObj& identifier, const DcmObj& response,
                                       const std::vector<std::string>& rows,
                                       const std::string& columns) {
  if (rows.empty() || LogLevel > 1 || association.DumpEnabled) return std::nullopt;
  if (response.TransferSyntax != ImplicitLittleEndian &&
      response.TransferSyntax != ExplicitLittleEndian)
    return std::nullopt;
  std::optional<ResponseLayout> layout;
  std::vector<uint8_t> pending;
  try {
    identifier.AddTag(0x0008, 0x0005, "ISO_IR 100");  // as SendRows does for every row
    layout.emplace(identifier, columns, response.ExplicitVR);
    if (!CFind::EncodeRSP(&command, !layout->Empty(), static_cast<uint16_t>(FindStatus::Pending),
                          pending))
      return std::nullopt;  // SendRows logs why it cannot answer
  } catch (const std::exception& e) {
    WriteLog(std::string("ERROR, Exception at CreateWLResponse, ") + e.what());
    return false;
  }
  return SendEncodedRows(association, pending, *layout, rows);
}

// Answers a request that is not worked on with a final failure status.
bool Refuse(PDU_Service& association, DcmObj& command, const std::string& why) {
  WriteLog("ERROR, Worklist request refused, " + why);
  return CFind::WriteRSP(&association, &command, nullptr,
                         static_cast<uint16_t>(FindStatus::OutOfResources));
}

}  // namespace

bool ProcessWorklistFind(PDU_Service& association, DcmObj& command) {
  DcmObj identifier;
  if (!CFind::ReadRQ(&association, &command, &identifier)) {
    WriteLog("ERROR, cfind.ReadRQ failed!");
    return false;
  }
  if (identifier.TooManyElements)
    return Refuse(association, command,
                  "more than " + std::to_string(kMaxMessageElements) + " elements");
  DcmObj response;
  std::vector<std::string> rows;
  std::string columns;
  int count = 0;

  std::string transferSyntax;
  if (!association.GetTransferSyntaxUID(association.pdata.PresentationContextID, transferSyntax))
    transferSyntax = identifier.TransferSyntax;
  std::string filter = GetWLFilter(Trim(association.assocRQ.CallingApTitle));
  if (!WLQuery(identifier, rows, columns, count, filter)) {
    WriteLog("ERROR, Querying Database");
    return false;
  }
  const uint64_t copied = uint64_t{identifier.Length()} * rows.size();
  if (copied > kMaxCopiedBytes)
    return Refuse(association, command,
                  std::to_string(rows.size()) + " entries would copy " + std::to_string(copied) +
                      " bytes of the request");
  response.TransferSyntax = transferSyntax;
  response.ExplicitVR = transferSyntax != ImplicitLittleEndian;

  // The pending responses and the final one go out together, a few sends
  // for the whole answer rather than one per row.
  association.HoldMessages();
  std::optional<bool> encoded =
      TrySendEncodedRows(association, command, identifier, response, rows, columns);
  bool ok =
      encoded ? *encoded : SendRows(association, command, identifier, response, rows, columns);
  rows.clear();
  if (!ok) {
    // Whatever is still held goes nowhere useful; its outcome adds nothing.
    (void)association.SendHeldMessages();
    return false;
  }
  if (!CFind::WriteRSP(&association, &command, nullptr,
                       static_cast<uint16_t>(FindStatus::Success)) ||
      !SendHeld(association))
    return false;
  if (LogLevel > 1) WriteLog("INFO, Finish Worklist RSP");
  return true;
}
