// HL7Parser: turns an HL7 ORM^O01 order message into changes of the worklist
// table. Orders reach it over TCP and from dropped order files.
#include "hl7/HL7Parser.h"

#include <vector>

#include "common/Log.h"
#include "common/UID.h"
#include "common/Util.h"
#include "db/SQLdb.h"
#include "db/WorklistDB.h"
#include "platform/Clock.h"

namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Characters `from` to `to` (counted from 1); what there is of them.
std::string Chars(const std::string& s, size_t from, size_t to) {
  if (from > s.size()) return "";
  return s.substr(from - 1, to - from + 1);
}

std::string Component(int n, const std::string& field) { return GetField(n, "^", field); }

// The field as it is, or its n-th component when it has components.
std::string ComponentIfSplit(int n, const std::string& field) {
  return field.find('^') == std::string::npos ? field : Component(n, field);
}

bool IsOrderControl(const std::string& code) {
  return code == "NW" || code == "XO" || code == "CA";
}

// Which fields of the record the defaults filled for the current order.
struct Defaulted {
  bool spsID = false, procedureID = false, station = false, date = false, time = false,
       studyUID = false, status = false;
};

Defaulted ApplyDefaults(WorklistDB& wl) {
  Defaulted d;
  ClockTime now = ClockNow();
  if (wl.SPSID.empty()) wl.SPSID = wl.AccessionNumber, d.spsID = true;
  if (wl.RequestedProcedureID.empty())
    wl.RequestedProcedureID = wl.AccessionNumber, d.procedureID = true;
  if (wl.ScheduledStation.empty()) wl.ScheduledStation = "UNKNOWN", d.station = true;
  if (wl.SPSDate.empty()) wl.SPSDate = FormatClockTime("%Y%m%d", now), d.date = true;
  if (wl.SPSTime.empty()) wl.SPSTime = FormatClockTime("%H%M%S", now), d.time = true;
  if (wl.StudyInstanceUID.empty()) {
    wl.StudyInstanceUID =
        GenerateUID("123", wl.PatientID, wl.AccessionNumber, wl.SPSDate, wl.SPSTime, "11");
    d.studyUID = true;
  }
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

void ReadPID(WorklistDB& wl, const std::string& line) {
  wl.PatientID = ComponentIfSplit(1, GetField(4, "|", line));
  wl.PatientName = GetField(6, "|", line);
  wl.PatientBD = Chars(GetField(8, "|", line), 1, 8);
  wl.PatientSex = GetField(9, "|", line);
}

void ReadORC7(WorklistDB& wl, const std::string& line) {
  std::string start = Component(4, GetField(8, "|", line));
  if (start.empty()) return;
  wl.SPSDate = Chars(start, 1, 8);
  if (start.size() == 14) wl.SPSTime = Chars(start, 9, 14);
  if (start.size() == 12) wl.SPSTime = Chars(start, 9, 12);
}

void ReadOBR(WorklistDB& wl, const std::string& line) {
  auto piece = [&line](int n) { return GetField(n, "|", line); };
  if (wl.SPSDate.empty()) {
    std::string obr6 = piece(7);
    wl.SPSDate = Chars(obr6, 1, 8);
    wl.SPSTime = Chars(obr6, 9, 14);
  }
  wl.PatientState = piece(13);
  wl.MedicalAlerts = piece(14);
  if (wl.ReferringPhysician.empty()) wl.ReferringPhysician = ComponentIfSplit(2, piece(17));
  wl.AccessionNumber = piece(19);
  if (wl.AccessionNumber.empty()) wl.AccessionNumber = piece(3);
  wl.RequestedProcedureID = piece(21);
  wl.ScheduledStation = piece(22);
  if (wl.ScheduledStation.empty()) wl.ScheduledStation = piece(11);
  wl.Modality = piece(25);
  wl.SPSDescription = ComponentIfSplit(2, piece(45));
  if (wl.SPSDescription.empty()) wl.SPSDescription = ComponentIfSplit(2, piece(5));
}

WorklistResult RunOrder(SQLdb& db, WorklistDB& wl, const std::string& orderControl,
                        WorklistResult result) {
  if (orderControl == "NW") return wl.Insert(db);
  if (orderControl == "XO") return wl.Update(db);
  if (orderControl == "CA") return wl.Delete(db);
  WriteLog("ERROR, ParseORM, Unknown Command: " + orderControl);
  return result;
}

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
  std::vector<std::string> lines = SplitLines(text);
  const bool inTransaction = db.InTransaction();
  WorklistDB wl;
  std::string orderControl;
  bool armed = false;
  WorklistResult result = WorklistResult::Failed;
  for (const std::string& line : lines) {
    std::string segment = GetField(1, "|", line);
    if (segment == "PID") {
      ReadPID(wl, line);
    } else if (segment == "ZDS") {
      wl.StudyInstanceUID = GetField(2, "|", line);
    } else if (segment == "ORC") {
      orderControl = GetField(2, "|", line);
      if (IsOrderControl(orderControl)) armed = true;
      ReadORC7(wl, line);
    } else if (segment == "PV1") {
      wl.ReferringPhysician = ComponentIfSplit(2, GetField(9, "|", line));
    } else if (segment == "OBR" && armed) {
      ReadOBR(wl, line);
      if (wl.AccessionNumber.empty()) {
        WriteLog("ERROR, ParseORM, AccessionNumber is Empty");
      } else {
        if (inTransaction && !db.InTransaction()) {
          // The caller's transaction was rolled back: what this message
          // stored is gone, and a change now would escape the transaction.
          WriteLog("ERROR, ParseORM, the transaction ended: " + db.errorText);
          return WorklistResult::Failed;
        }
        Defaulted d = ApplyDefaults(wl);
        result = RunOrder(db, wl, orderControl, result);
        ForgetDefaults(wl, d);
      }
      armed = false;
    }
  }
  return result;
}
