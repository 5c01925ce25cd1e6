// WorklistAdd: new worklist entries and status changes over HTTP.
#include "web/WorklistAdd.h"

#include <atomic>

#include "common/CRC32.h"
#include "common/Log.h"
#include "common/UID.h"
#include "common/Util.h"
#include "db/SQLdb.h"
#include "db/WorklistDB.h"
#include "platform/Clock.h"
#include "settings/ServiceSettings.h"
#include "web/Abm.h"
#include "web/WorklistEntryForm.h"

namespace {

// Counts the adds of this process; each add takes the next value, 1 to 99
// then 0, in one indivisible step.
std::atomic<std::uint64_t> SPSIDCounter{0};

std::string Frame(const std::string& title, const std::string& scripts, int rights) {
  return PageHead(title) + scripts + "</HEAD><BODY>\r\n" + MenuBar(rights);
}

// A date with "-" or "/" is a typed or shown date; anything else is stored
// as it came.
std::string PostedDate(const std::string& value) {
  return value.find_first_of("-/") != std::string::npos ? DisplayToDate(value) : value;
}

}  // namespace

std::uint32_t StringCRC32(const std::string& text) {
  if (text.empty()) return 0;
  CCRC32 crc;
  return crc.Compute(text.data(), text.size());
}

std::string AddToWorklistPage(int rights) {
  const std::string today = TodayForInput();
  std::string out =
      Frame("Add to Worklist",
            "<script type=\"text/javascript\">\r\n"
            "function blankLN(){ document.getElementById(\"LastName\").value=\"\"}\r\n"
            "function blankFN(){ document.getElementById(\"FirstName\").value=\"\"}\r\n"
            "</script>\r\n" +
                ModalityChangeScript(),
            rights);
  out += "<form name=\"WLProcess\" action=\"wlprocess\" method=\"post\">\r\n";
  out += WorklistEntryForm("", "LAST", "FIRST", today, "", ServiceSettings::DefaultModality, "", "",
                           today, "", "");
  out += "<input type=\"submit\" value=\"Submit\" name=\"Submit\">\r\n";
  out += "<input type=\"reset\" value=\"Reset\" name=\"Reset\"></form>\r\n";
  return out + PageFooter();
}

std::string WorklistProcess(const WebParams& params, int rights) {
  std::string out = Frame("Worklist Process", "", rights);
  WorklistDB entry;
  std::string lastName, firstName, hour, minute;
  for (const std::string& p : params) {
    const std::string name = ParamName(p);
    const std::string value = ParamValue(p);
    if (name == "PatientID") entry.PatientID = value;
    if (name == "PatientName") entry.PatientName = value;
    if (name == "LastName") lastName = value;
    if (name == "FirstName") firstName = value;
    if (name == "PatientBD") entry.PatientBD = PostedDate(value);
    if (name == "PatientSex") entry.PatientSex = value;
    if (name == "MedicalAlerts") entry.MedicalAlerts = value;
    if (name == "Modality") entry.Modality = value;
    if (name == "ReferringPhysician" || name == "ReferringPysician")
      entry.ReferringPhysician = value;
    if (name == "ProcedureDescription" || name == "StudyDescription") entry.SPSDescription = value;
    if (name == "ProcedureCode" || name == "ProtocolCode")
      entry.RequestedProcedureDescription = value;
    if (name == "StartDate") entry.SPSDate = PostedDate(value);
    if (name == "HOUR") hour = value;
    if (name == "MINUTES") minute = value;
    if (name == "StartTime") entry.SPSTime = value;
    if (name == "AccessionNumber") entry.AccessionNumber = value;
    if (name == "ScheduledStation" || name == "StationAET") entry.ScheduledStation = value;
    if (name == "RequestedProcedureID") entry.RequestedProcedureID = value;
    if (name == "StudyInstanceUID") entry.StudyInstanceUID = value;
    if (name == "Status") entry.SPSStatus = value;
  }
  if (entry.PatientName.empty() && !lastName.empty() && !firstName.empty())
    entry.PatientName = lastName + "^" + firstName;
  if (entry.SPSTime.empty()) entry.SPSTime = hour + minute + "00";
  if (entry.SPSStatus.empty()) entry.SPSStatus = "SCHEDULED";

  const std::pair<const std::string*, const char*> required[] = {
      {&entry.PatientID, "Patient ID"},        {&entry.PatientName, "Patient Name"},
      {&entry.PatientBD, "Patient BirthDate"}, {&entry.PatientSex, "Patient Sex"},
      {&entry.Modality, "Modality"},           {&entry.SPSDate, "Start Date"}};
  for (const auto& [field, label] : required) {
    if (field->empty()) {
      WriteLog(std::string("ERROR, WorklistProcess, ") + label + " is empty");
      return out + "<b>ERROR, " + label + " is empty</b><br>\r\n" + PageFooter();
    }
  }
  if (LogLevel > 0)
    WriteLog("INFO, Adding new entry for " + entry.PatientID + ", " + entry.PatientName);

  if (entry.AccessionNumber.empty())
    entry.AccessionNumber = FormatClockTime("%y%m%d%H%M", ClockNow()) +
                            std::to_string(StringCRC32(entry.PatientName + entry.PatientBD +
                                                       entry.SPSDate + entry.SPSTime));
  entry.AccessionNumber = entry.AccessionNumber.substr(0, 16);
  const std::uint64_t counter = (SPSIDCounter.fetch_add(1) + 1) % 100;
  entry.SPSID = (entry.AccessionNumber + std::to_string(counter)).substr(0, 16);
  if (entry.RequestedProcedureID.empty()) entry.RequestedProcedureID = entry.SPSID;
  if (entry.ScheduledStation.empty()) entry.ScheduledStation = "UNKNOWN";
  if (entry.MedicalAlerts.empty()) entry.MedicalAlerts = "HIGH";

  SQLdb db(kDatabaseName, kOpenReadWrite);
  if (!db.isOpen) return out + PageFooter();
  if (entry.StudyInstanceUID.empty())
    entry.StudyInstanceUID = GenerateUID("123", entry.PatientID, entry.AccessionNumber,
                                         entry.SPSDate, entry.SPSTime, "11");
  entry.StudyInstanceUID = entry.StudyInstanceUID.substr(0, 64);
  if (entry.Insert(db) == WorklistResult::Done) {
    out += "Added Worklist entry for Patient=" + HtmlEscape(entry.PatientName) + "<br>\r\n";
    WriteLog("INFO, WorklistProcess, added entry for Patient=" + entry.PatientName +
             ", ProcedureDescription=" + entry.SPSDescription);
  } else {
    out += "ERROR adding procedure: " + HtmlEscape(db.errorText);
    WriteLog("ERROR, adding procedure: " + db.errorText);
  }
  return out + PageFooter();
}

std::string WLSetStatus(const WebParams& params, int rights) {
  std::string out = Frame("Worklist Delete", "", rights);
  WorklistDB entry;
  for (const std::string& p : params) {
    const std::string name = ParamName(p);
    if (name == "AccessionNumber") entry.AccessionNumber = ParamValue(p);
    if (name == "SPSStatus") entry.SPSStatus = ParamValue(p);
  }
  if (entry.AccessionNumber.empty()) {
    WriteLog("ERROR, Accesion Number is Empty");
    return out + "ERROR, Accesion Number is Empty" + PageFooter();
  }
  SQLdb db(kDatabaseName, kOpenReadWrite);
  if (db.isOpen) {
    if (entry.SetStatus(db, entry.SPSStatus)) {
      out += " Updated Worklist entry for Accession Number=" + HtmlEscape(entry.AccessionNumber) +
             "<br>\r\n";
    } else {
      out += "ERROR, WLSetStatus, Updating status: " + HtmlEscape(db.errorText);
      WriteLog("ERROR, WLSetStatus, Updating status: " + db.errorText);
    }
  }
  return out + PageFooter();
}
