// HL7Parser: turns an HL7 ORM^O01 order message into changes of the worklist
// table. Orders reach it over TCP and from dropped order files.
//
// Every value is taken as HL7 means it: with the message's own delimiters,
// its escape sequences decoded and its text read in the character set that
// MSH-18 names, then stored as UTF-8. A name, ID, UID or code that a
// worklist answer could not carry to a modality as it was sent (bytes not
// valid in the set, a control character, a separator inside one value)
// refuses its order, with a reason that names the field; nothing is stored
// changed. A description is no patient's identity: a separator in it is
// carried with a stand-in, and a line says so.
#include "hl7/HL7Parser.h"

#include <string_view>
#include <utility>
#include <vector>

#include "common/Log.h"
#include "common/TextEncoding.h"
#include "common/UID.h"
#include "db/SQLdb.h"
#include "db/WorklistDB.h"
#include "hl7/HL7Fields.h"
#include "hl7/OrderText.h"
#include "platform/Clock.h"

namespace {

using Column = std::string WorklistDB::*;

// A field of the message, as a refusal names it.
struct FieldRef {
  const char* id;
  const char* name;
};

constexpr FieldRef kMSH18{"MSH-18", "Character Set"};
constexpr FieldRef kPID3{"PID-3", "Patient ID"};
constexpr FieldRef kPID5{"PID-5", "Patient Name"};
constexpr FieldRef kPID7{"PID-7", "Date of Birth"};
constexpr FieldRef kPID8{"PID-8", "Sex"};
constexpr FieldRef kZDS1{"ZDS-1", "Study Instance UID"};
constexpr FieldRef kORC7{"ORC-7", "Start Date/Time"};
constexpr FieldRef kPV18{"PV1-8", "Referring Doctor"};
constexpr FieldRef kOBR2{"OBR-2", "Accession Number"};
constexpr FieldRef kOBR4{"OBR-4", "Procedure Description"};
constexpr FieldRef kOBR6{"OBR-6", "Requested Date/Time"};
constexpr FieldRef kOBR10{"OBR-10", "Scheduled Station"};
constexpr FieldRef kOBR12{"OBR-12", "Patient State"};
constexpr FieldRef kOBR13{"OBR-13", "Medical Alerts"};
constexpr FieldRef kOBR16{"OBR-16", "Referring Doctor"};
constexpr FieldRef kOBR18{"OBR-18", "Accession Number"};
constexpr FieldRef kOBR20{"OBR-20", "Requested Procedure ID"};
constexpr FieldRef kOBR21{"OBR-21", "Scheduled Station"};
constexpr FieldRef kOBR24{"OBR-24", "Modality"};
constexpr FieldRef kOBR44{"OBR-44", "Procedure Description"};

std::string Describe(const FieldRef& f, const std::string& why) {
  return std::string(f.id) + " (" + f.name + ") " + why;
}

bool IsOrderControl(std::string_view code) { return code == "NW" || code == "XO" || code == "CA"; }

// Which fields of the record the defaults filled for the current order.
struct Defaulted {
  bool spsID = false, procedureID = false, station = false, date = false, time = false,
       studyUID = false, status = false;
};

// A change order keeps the study UID that its entry has: the modality may
// already have written images under it.
Defaulted ApplyDefaults(WorklistDB& wl, bool change) {
  Defaulted d;
  ClockTime now = ClockNow();
  if (wl.SPSID.empty()) wl.SPSID = wl.AccessionNumber, d.spsID = true;
  if (wl.RequestedProcedureID.empty())
    wl.RequestedProcedureID = wl.AccessionNumber, d.procedureID = true;
  if (wl.ScheduledStation.empty()) wl.ScheduledStation = "UNKNOWN", d.station = true;
  if (wl.SPSDate.empty()) wl.SPSDate = FormatClockTime("%Y%m%d", now), d.date = true;
  if (wl.SPSTime.empty()) wl.SPSTime = FormatClockTime("%H%M%S", now), d.time = true;
  if (wl.StudyInstanceUID.empty() && !change)
    wl.StudyInstanceUID = NewUniqueUID(), d.studyUID = true;
  if (wl.SPSStatus.empty()) wl.SPSStatus = "SCHEDULED", d.status = true;
  return d;
}

// Values that a default made up for one order must not pass to the next
// order of the same message: two entries would share a generated study UID
// and the first order's step ID.
void ForgetDefaults(WorklistDB& wl, const Defaulted& d) {
  if (d.spsID) wl.SPSID.clear();
  if (d.procedureID) wl.RequestedProcedureID.clear();
  if (d.station) wl.ScheduledStation.clear();
  if (d.date) wl.SPSDate.clear();
  if (d.time) wl.SPSTime.clear();
  if (d.studyUID) wl.StudyInstanceUID.clear();
  if (d.status) wl.SPSStatus.clear();
}

// The columns an order did not carry itself: what an order file imported
// again may find changed in its stored entry without being another order.
// The status is not among them: a new order asks for a scheduled step, and
// one since started or done is no longer what the file asks.
std::vector<Column> NotCarried(const Defaulted& d) {
  std::vector<Column> skip = {&WorklistDB::SOPInstanceUID};
  if (d.spsID) skip.push_back(&WorklistDB::SPSID);
  if (d.procedureID) skip.push_back(&WorklistDB::RequestedProcedureID);
  if (d.station) skip.push_back(&WorklistDB::ScheduledStation);
  if (d.date) skip.push_back(&WorklistDB::SPSDate);
  if (d.time) skip.push_back(&WorklistDB::SPSTime);
  if (d.studyUID) skip.push_back(&WorklistDB::StudyInstanceUID);
  return skip;
}

// Reads the values of one message.
class MessageReader {
 public:
  MessageReader(const HL7Delimiters& d, const OrderCharset& charset) : d_(d), charset_(charset) {}
  const HL7Delimiters& Delimiters() const { return d_; }

  // A component's text as the worklist stores it; false with `why`.
  // `stoodIn` tells that separators of a free text were replaced.
  bool Decode(std::string_view raw, ValueKind kind, std::string& out, std::string& why,
              bool* stoodIn = nullptr) const {
    std::string bytes;
    if (!DecodeEscapes(raw, d_, bytes, why)) return false;
    if (!OrderTextToUtf8(bytes, charset_, out, why)) return false;
    BlanksForLineBreaks(out, kind);
    const bool replaced = StandInForSeparators(out, kind);
    if (stoodIn) *stoodIn = replaced;
    why = ValueProblem(out, kind);
    return why.empty();
  }

  // Text of the message for a log line: in UTF-8, cut.
  std::string ForLog(std::string_view raw) const {
    return LogPiece(OrderTextForLog(raw, charset_));
  }

  // The first repetition of a name field as a DICOM person name. The HL7
  // name starts at component `family` (1 for a patient's name, 2 for a
  // doctor's, whose first component is an ID) and runs family, given,
  // middle, suffix, prefix, degree; DICOM has family, given, middle, prefix,
  // suffix. Empty components at the end are left out.
  bool PersonName(std::string_view field, int family, std::string& out, std::string& why) const {
    std::string_view name = FirstRepetition(field, d_);
    static constexpr int kFromHL7[] = {0, 1, 2, 4, 3};
    std::string parts[5];
    for (int i = 0; i < 5; ++i) {
      if (!Decode(Component(name, family + kFromHL7[i], d_), ValueKind::NameComponent, parts[i],
                  why))
        return false;
    }
    int last = 4;
    while (last >= 0 && parts[last].empty()) --last;
    out.clear();
    for (int i = 0; i <= last; ++i) out += (i ? "^" : "") + parts[i];
    return true;
  }

  // A doctor's name: an ID first when the field has components, else the
  // family name alone.
  bool DoctorName(std::string_view field, std::string& out, std::string& why) const {
    bool split = FirstRepetition(field, d_).find(d_.component) != std::string_view::npos;
    return PersonName(field, split ? 2 : 1, out, why);
  }

  // The field as it is, or its n-th component when it has components.
  std::string_view ComponentIfSplit(std::string_view field, int n) const {
    return field.find(d_.component) == std::string_view::npos ? field : Component(field, n, d_);
  }

 private:
  HL7Delimiters d_;
  OrderCharset charset_;
};

class OrderParser {
 public:
  OrderParser(SQLdb& db, OrderSource source, const MessageReader& reader)
      : db_(db), source_(source), reader_(reader), inTransaction_(db.InTransaction()) {}

  // False when the parse must end (the caller's transaction ended).
  bool Segment(std::string_view line) {
    const HL7Delimiters& d = reader_.Delimiters();
    std::string_view segment = SegmentName(line, d);
    // These segments begin what belongs to the next order: the order met
    // before them is complete.
    if (segment == "MSH" || segment == "PID" || segment == "PV1" || segment == "ORC") {
      if (!Flush()) return false;
    }
    if (segment == "PID") {
      ReadPID(line);
    } else if (segment == "ZDS") {
      ReadZDS(line);
    } else if (segment == "ORC") {
      orderControl_ = std::string(Field(line, 1, d));
      if (IsOrderControl(orderControl_)) armed_ = true;
      ReadORC7(line);
    } else if (segment == "PV1") {
      TakeName(&WorklistDB::ReferringPhysician, kPV18, Field(line, 8, d));
    } else if (segment == "OBR" && armed_) {
      ReadOBR(line);
      pending_ = true;
      pendingControl_ = orderControl_;
      armed_ = false;
    }
    return true;
  }

  OrderOutcome Finish() {
    if (!Flush()) outcome_ = {WorklistResult::Failed, ""};
    return outcome_;
  }

 private:
  void Assign(Column field, std::string value) {
    wl_.*field = std::move(value);
    for (auto it = refused_.begin(); it != refused_.end(); ++it) {
      if (it->first == field) {
        refused_.erase(it);
        break;
      }
    }
  }

  bool IsRefused(Column field) const {
    for (const auto& r : refused_)
      if (r.first == field) return true;
    return false;
  }

  void Refuse(Column field, const FieldRef& ref, const std::string& why, std::string_view raw) {
    Assign(field, "");
    refused_.emplace_back(field, Describe(ref, why));
    WriteLog("ERROR, ParseORM, " + Describe(ref, why) + ": " + reader_.ForLog(raw));
  }

  bool Take(Column field, const FieldRef& ref, std::string_view raw,
            ValueKind kind = ValueKind::Text) {
    std::string value, why;
    bool stoodIn = false;
    if (!reader_.Decode(raw, kind, value, why, &stoodIn)) {
      Refuse(field, ref, why, raw);
      return false;
    }
    if (stoodIn)
      WriteLog("WARNING, ParseORM, " + Describe(ref, kStandInNote) + ": " + reader_.ForLog(raw));
    Assign(field, std::move(value));
    return true;
  }

  void TakeName(Column field, const FieldRef& ref, std::string_view raw) {
    std::string value, why;
    bool ok = field == &WorklistDB::PatientName ? reader_.PersonName(raw, 1, value, why)
                                                : reader_.DoctorName(raw, value, why);
    if (ok) {
      Assign(field, std::move(value));
    } else {
      Refuse(field, ref, why, raw);
    }
  }

  // A date and time field (an HL7 TS) whose day and time of day exist;
  // else its order is refused, naming the field. `text` gets the decoded
  // text. An empty field is no refusal: the default stands.
  bool TakeTimestamp(Column field, const FieldRef& ref, std::string_view raw, std::string& text,
                     HL7Timestamp& ts) {
    std::string why;
    if (reader_.Decode(raw, ValueKind::Text, text, why) &&
        (text.empty() || (why = ReadHL7Timestamp(text, ts)).empty()))
      return true;
    Refuse(field, ref, why, raw);
    return false;
  }

  // A TS as a field or component holds it: its degree of precision, which
  // may follow it in the next component (or subcomponent), cut off.
  std::string_view TimestampOf(std::string_view raw, char separator) const {
    return Piece(FirstRepetition(raw, reader_.Delimiters()), separator, 1);
  }

  void ReadPID(std::string_view line) {
    const HL7Delimiters& d = reader_.Delimiters();
    Take(&WorklistDB::PatientID, kPID3, Component(FirstRepetition(Field(line, 3, d), d), 1, d));
    TakeName(&WorklistDB::PatientName, kPID5, Field(line, 5, d));
    // The birth date as the RIS knows it (a year alone, a zero date for
    // one not known): it never hides the exam, so it is not refused.
    if (Take(&WorklistDB::PatientBD, kPID7, Field(line, 7, d)))
      Assign(&WorklistDB::PatientBD, wl_.PatientBD.substr(0, 8));
    Take(&WorklistDB::PatientSex, kPID8, Field(line, 8, d));
  }

  void ReadZDS(std::string_view line) {
    const HL7Delimiters& d = reader_.Delimiters();
    // A reference pointer: the UID, then the application that holds it.
    std::string_view raw = Component(FirstRepetition(Field(line, 1, d), d), 1, d);
    if (!Take(&WorklistDB::StudyInstanceUID, kZDS1, raw)) return;
    if (!wl_.StudyInstanceUID.empty() && !IsValidUID(wl_.StudyInstanceUID))
      Refuse(&WorklistDB::StudyInstanceUID, kZDS1,
             "is not a valid DICOM UID (digits and dots, at most 64 characters)", raw);
  }

  void ReadORC7(std::string_view line) {
    const HL7Delimiters& d = reader_.Delimiters();
    std::string_view raw =
        TimestampOf(Component(FirstRepetition(Field(line, 7, d), d), 4, d), d.subcomponent);
    std::string start;
    HL7Timestamp ts;
    if (raw.empty() || !TakeTimestamp(&WorklistDB::SPSDate, kORC7, raw, start, ts) || start.empty())
      return;
    Assign(&WorklistDB::SPSDate, ts.date);
    // The time only from a start to the minute or the second, as it stands.
    if (start.size() == 14 || start.size() == 12) wl_.SPSTime = ts.time;
  }

  void ReadOBR(std::string_view line) {
    const HL7Delimiters& d = reader_.Delimiters();
    auto field = [&](int n) { return Field(line, n, d); };
    // A refused start date is not replaced by another field's.
    if (wl_.SPSDate.empty() && !IsRefused(&WorklistDB::SPSDate)) {
      std::string obr6;
      HL7Timestamp ts;
      if (TakeTimestamp(&WorklistDB::SPSDate, kOBR6, TimestampOf(field(6), d.component), obr6,
                        ts)) {
        Assign(&WorklistDB::SPSDate, ts.date);
        wl_.SPSTime = ts.time;
      }
    }
    Take(&WorklistDB::PatientState, kOBR12, field(12), ValueKind::FreeText);
    Take(&WorklistDB::MedicalAlerts, kOBR13, field(13), ValueKind::FreeText);
    if (wl_.ReferringPhysician.empty() && !IsRefused(&WorklistDB::ReferringPhysician))
      TakeName(&WorklistDB::ReferringPhysician, kOBR16, field(16));
    const FieldRef& accession = field(18).empty() ? kOBR2 : kOBR18;
    std::string_view rawAccession = field(18).empty() ? field(2) : field(18);
    Take(&WorklistDB::AccessionNumber, accession, rawAccession, ValueKind::AccessionNumber);
    Take(&WorklistDB::RequestedProcedureID, kOBR20, field(20));
    if (field(21).empty()) {
      Take(&WorklistDB::ScheduledStation, kOBR10, field(10));
    } else {
      Take(&WorklistDB::ScheduledStation, kOBR21, field(21));
    }
    Take(&WorklistDB::Modality, kOBR24, field(24));
    if (Take(&WorklistDB::SPSDescription, kOBR44, reader_.ComponentIfSplit(field(44), 2),
             ValueKind::Description) &&
        wl_.SPSDescription.empty())
      Take(&WorklistDB::SPSDescription, kOBR4, reader_.ComponentIfSplit(field(4), 2),
           ValueKind::Description);
  }

  // Runs the order whose OBR was met, now that its segments are read.
  bool Flush() {
    if (!pending_) return true;
    pending_ = false;
    if (!refused_.empty()) {
      const std::string& why = refused_.front().second;
      WriteLog("ERROR, ParseORM, order for AccessionNumber=" + LogPiece(wl_.AccessionNumber) +
               " refused: " + why);
      // Kept whatever later orders of the message do: the sender must
      // learn that this one was not stored.
      if (outcome_.refusal.empty()) outcome_ = {WorklistResult::Failed, why};
      return true;
    }
    if (wl_.AccessionNumber.empty()) {
      WriteLog("ERROR, ParseORM, AccessionNumber is Empty");
      return true;
    }
    if (inTransaction_ && !db_.InTransaction()) {
      // The caller's transaction was rolled back: what this message
      // stored is gone, and a change now would escape the transaction.
      WriteLog("ERROR, ParseORM, the transaction ended: " + db_.errorText);
      return false;
    }
    const bool change = pendingControl_ == "XO";
    Defaulted defaulted = ApplyDefaults(wl_, change);
    Run(defaulted);
    ForgetDefaults(wl_, defaulted);
    return true;
  }

  void Run(const Defaulted& defaulted) {
    WorklistResult result;
    if (pendingControl_ == "NW") {
      result = wl_.Insert(db_);
      // An order file imported again after a crash between the store and
      // the removal of the file: its order is there already.
      if (result == WorklistResult::AccessionUsed && source_ == OrderSource::File &&
          wl_.IsStored(db_, NotCarried(defaulted))) {
        WriteLog("INFO, ParseORM, order for AccessionNumber=" + LogPiece(wl_.AccessionNumber) +
                 " is stored already, unchanged");
        result = WorklistResult::Done;
      }
    } else if (pendingControl_ == "XO") {
      result = wl_.Update(db_, WorklistDB::StatusRule::KeepReported);
    } else if (pendingControl_ == "CA") {
      result = wl_.Delete(db_);
    } else {
      WriteLog("ERROR, ParseORM, Unknown Command: " + reader_.ForLog(pendingControl_));
      return;
    }
    if (outcome_.refusal.empty()) outcome_ = {result, ""};
  }

  SQLdb& db_;
  OrderSource source_;
  const MessageReader& reader_;
  const bool inTransaction_;
  WorklistDB wl_;
  std::vector<std::pair<Column, std::string>> refused_;  // fields whose value was refused
  std::string orderControl_;
  bool armed_ = false;
  bool pending_ = false;  // an OBR was read; its order runs when its segments end
  std::string pendingControl_;
  OrderOutcome outcome_;
};

}  // namespace

WorklistResult ParseORM(const std::string& text) {
  SQLdb db(kDatabaseName, kOpenReadWrite);
  if (!db.isOpen) {
    WriteLog("EROR, ParseORM, couldn't open database");
    return WorklistResult::Failed;
  }
  return ParseORM(text, db);
}

WorklistResult ParseORM(const std::string& text, SQLdb& db) {
  return ParseOrder(text, db, OrderSource::Connection).result;
}

OrderOutcome ParseOrder(const std::string& text, SQLdb& db, OrderSource source) {
  std::vector<std::string_view> segments = HL7Segments(text);
  std::string_view msh = FindMSH(segments);
  HL7Delimiters d = DelimitersOf(msh);
  std::string_view charsetName = FirstRepetition(Field(msh, 18, d), d);
  OrderCharset charset;
  if (!HL7CharsetOf(charsetName, text, charset)) {
    const std::string why = Describe(kMSH18, "names a character set this system does not read");
    WriteLog("ERROR, ParseORM, " + why + ": " + LogPiece(std::string(charsetName)));
    return {WorklistResult::Failed, why};
  }
  MessageReader reader(d, charset);
  OrderParser parser(db, source, reader);
  for (std::string_view line : segments) {
    if (!parser.Segment(line)) return {WorklistResult::Failed, ""};
  }
  return parser.Finish();
}
