// WorklistAdd: new worklist entries and status changes over HTTP.
#include "web/WorklistAdd.h"

#include <atomic>
#include <utility>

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
#include "web/WorklistValues.h"

namespace {

// Counts the adds of this process; each add takes the next value, 1 to 99
// then 0, in one indivisible step.
std::atomic<std::uint64_t> SPSIDCounter{0};

// Builds the start of every page here: the page head with the given scripts, the closed head, and
// the menu bar for the user's rights.
std::string Frame(const std::string& title, const std::string& scripts, int rights) {
  return PageHead(title) + scripts + "</HEAD><BODY>\r\n" + MenuBar(rights);
}

}  // namespace

std::uint32_t StringCRC32(const std::string& text) {
  if (text.empty()) return 0;
  CCRC32 crc;
  return crc.Compute(text.data(), text.size());
}

// The form posts to wlprocess, and its input names (PatientID, LastName, FirstName, PatientBD,
// PatientSex, ProcedureDescription, StartDate, Status) are among those WorklistProcess reads.
// Today's date is preset as the start date.
std::string AddToWorklistPage(int rights) {
  const std::string today = TodayForInput();
  std::string out = Frame("Add to Worklist", PresetNameScript() + ModalityChangeScript(), rights);
  out += "<form name=\"WLProcess\" action=\"wlprocess\" method=\"post\">\r\n" + CharsetField();
  // The names' presets are hints, and neither a birth date nor a sex is
  // preset: the patient's data is what the user types.
  out += WorklistEntryForm("", "LAST", "FIRST", "", "", ServiceSettings::DefaultModality, "", "",
                           today, "", "");
  out += "<input type=\"submit\" value=\"Submit\" name=\"Submit\">\r\n";
  out += "<input type=\"reset\" value=\"Reset\" name=\"Reset\"></form>\r\n";
  return out + PageFooter();
}

namespace {

// How often a made accession number is made anew when it is taken.
constexpr int kAccessionTries = 100;

// A made accession number: the minute of the post and the checksum of the
// entry, cut to 16 characters; each further try checksums its number too,
// so two exams of one patient at one minute get different numbers.
std::string MadeAccessionNumber(const WorklistDB& entry, int attempt) {
  // The checksum covers name, birth date and scheduled date and time. Two entries that differ only
  // in fields outside these therefore share the first try's number.
  std::string text = entry.PatientName + entry.PatientBD + entry.SPSDate + entry.SPSTime;
  if (attempt > 0) {
    text += '#';
    text += std::to_string(attempt);
  }
  // The minute takes 10 characters and the checksum up to 10 digits. For example, a 10-digit
  // checksum makes 20 characters, and the cut keeps only its first 6 digits.
  return (FormatClockTime("%y%m%d%H%M", ClockNow()) + std::to_string(StringCRC32(text)))
      .substr(0, 16);
}

}  // namespace

std::string WorklistProcess(const WebParams& params, int rights) {
  std::string out = Frame("Worklist Process", "", rights);
  WorklistDB entry;
  std::string lastName, firstName, hour, minute, patientBD, startDate;
  // Each recognised name sets its field, so a repeated parameter keeps its last value. Two names
  // feed one field in several cases, so that posts from other systems are read too.
  for (const std::string& p : params) {
    const std::string name = ParamName(p);
    const std::string value = ParamValue(p);
    if (name == "PatientID") entry.PatientID = value;
    if (name == "PatientName") entry.PatientName = value;
    if (name == "LastName") lastName = value;
    if (name == "FirstName") firstName = value;
    if (name == "PatientBD") patientBD = value;
    if (name == "PatientSex") entry.PatientSex = value;
    if (name == "MedicalAlerts") entry.MedicalAlerts = value;
    if (name == "Modality") entry.Modality = value;
    if (name == "ReferringPhysician" || name == "ReferringPysician")
      entry.ReferringPhysician = value;
    if (name == "ProcedureDescription" || name == "StudyDescription") entry.SPSDescription = value;
    if (name == "ProcedureCode" || name == "ProtocolCode")
      entry.RequestedProcedureDescription = value;
    if (name == "StartDate") startDate = value;
    if (name == "HOUR") hour = value;
    if (name == "MINUTES") minute = value;
    if (name == "StartTime") entry.SPSTime = value;
    if (name == "AccessionNumber") entry.AccessionNumber = value;
    if (name == "ScheduledStation" || name == "StationAET") entry.ScheduledStation = value;
    if (name == "RequestedProcedureID") entry.RequestedProcedureID = value;
    if (name == "StudyInstanceUID") entry.StudyInstanceUID = value;
    if (name == "Status") entry.SPSStatus = value;
  }
  // Blanks only are no value; a code string's surrounding blanks are none
  // of it.
  for (std::string* value : {&entry.PatientID, &entry.PatientName, &lastName, &firstName,
                             &patientBD, &entry.PatientSex, &startDate})
    if (IsBlankValue(*value)) value->clear();
  entry.Modality = CodeStringValue(entry.Modality);
  entry.SPSStatus = CodeStringValue(entry.SPSStatus);
  // The add form's presets of the name boxes are no names.
  if (lastName == "LAST") lastName.clear();
  if (firstName == "FIRST") firstName.clear();
  // A given PatientName wins over the two boxes. With only one box filled, the name is "Smith^" or
  // "^John".
  if (entry.PatientName.empty() && !(lastName.empty() && firstName.empty()))
    entry.PatientName = lastName + "^" + firstName;
  // postedTime keeps the time as posted for the refusal message. Without StartTime, HOUR "09" and
  // MINUTES "30" make SPSTime "093000" for PostedTime to check.
  const bool timeGiven = !entry.SPSTime.empty();
  const std::string postedTime = timeGiven ? entry.SPSTime : hour + ":" + minute;
  if (!timeGiven) entry.SPSTime = hour + minute + "00";
  if (entry.SPSStatus.empty()) entry.SPSStatus = "SCHEDULED";

  // Each refusal logs its line, records the page status (the first status recorded stays), and
  // ends the page after what was built so far.
  auto refuse = [&](const Refusal& r, int status) {
    WriteLog(r.log);
    SetPageStatus(status);
    return out + r.body + PageFooter();
  };
  auto refuseValue = [&](const char* field, const std::string& problem, const std::string& value) {
    return refuse(RefuseValue("WorklistProcess", field, problem, value), kStatusRefused);
  };
  // Both dates are parsed before the empty-field checks. A date that was typed but is invalid then
  // gets its own message below rather than "is empty".
  const bool bdValid = PostedDate(patientBD, entry.PatientBD);
  const bool dateValid = PostedDate(startDate, entry.SPSDate);

  const std::pair<const std::string*, const char*> required[] = {
      {&entry.PatientID, "Patient ID"},        {&entry.PatientName, "Patient Name"},
      {&entry.PatientBD, "Patient BirthDate"}, {&entry.PatientSex, "Patient Sex"},
      {&entry.Modality, "Modality"},           {&entry.SPSDate, "Start Date"}};
  // The first empty field in this order is the one reported.
  for (const auto& [field, label] : required) {
    // A date that is given but no date is refused below, with its value.
    if (field == &entry.PatientBD && !bdValid) continue;
    if (field == &entry.SPSDate && !dateValid) continue;
    if (field->empty())
      return refuse({std::string("<b>ERROR, ") + label + " is empty</b><br>\r\n",
                     std::string("ERROR, WorklistProcess, ") + label + " is empty"},
                    kStatusRefused);
  }
  const std::pair<const std::string*, const char*> texts[] = {
      {&entry.PatientID, "Patient ID"},
      {&entry.PatientName, "Patient Name"},
      {&entry.PatientSex, "Patient Sex"},
      {&entry.ReferringPhysician, "Referring Physician"},
      {&entry.SPSDescription, "Procedure Description"},
      {&entry.RequestedProcedureDescription, "Procedure Code"},
      {&entry.MedicalAlerts, "Medical Alerts"},
      {&entry.AccessionNumber, "Accession Number"},
      {&entry.ScheduledStation, "Scheduled Station"},
      {&entry.RequestedProcedureID, "Requested Procedure ID"},
      {&entry.StudyInstanceUID, "Study Instance UID"}};
  // These text checks run before the date and time checks, so a bad text is reported first. The
  // value is not echoed back.
  for (const auto& [field, label] : texts) {
    // Identities, names and the procedure's texts are one value each; the
    // alerts may hold several.
    const bool severalValues = field == &entry.MedicalAlerts;
    const std::string problem = severalValues ? EntryTextProblem(*field) : OneValueProblem(*field);
    if (!problem.empty()) return refuseValue(label, problem, "");
  }
  if (!bdValid) return refuseValue("Patient BirthDate", "is not a valid date", patientBD);
  if (!dateValid) return refuseValue("Start Date", "is not a valid date", startDate);
  std::string time;
  if (!PostedTime(entry.SPSTime, time))
    return refuseValue("Start Time", "is not a valid time", postedTime);
  entry.SPSTime = time;
  // A refused code string is shown with its value, unlike the texts above.
  for (const auto& [field, label] :
       {std::pair{&entry.Modality, "Modality"}, std::pair{&entry.SPSStatus, "Status"}}) {
    const std::string problem = CodeStringProblem(*field);
    if (!problem.empty()) return refuseValue(label, problem, *field);
  }
  // A given key is stored as given or refused, never cut.
  if (entry.AccessionNumber.size() > 16)
    return refuseValue("Accession Number", "is longer than 16 characters", "");
  if (!entry.StudyInstanceUID.empty() && !IsValidUID(entry.StudyInstanceUID))
    return refuseValue("Study Instance UID", "is not a valid UID", "");

  if (LogLevel > 0)
    WriteLog("INFO, Adding new entry for " + entry.PatientID + ", " + entry.PatientName);

  // Whether the accession number and identifiers were given is recorded here, before the loop
  // overwrites the entry's fields on each try.
  const bool madeAccession = entry.AccessionNumber.empty();
  const std::string givenProcedureID = entry.RequestedProcedureID;
  const std::string givenUID = entry.StudyInstanceUID;
  // Defaults are filled only after all checks, so they are never refused.
  if (entry.ScheduledStation.empty()) entry.ScheduledStation = "UNKNOWN";
  if (entry.MedicalAlerts.empty()) entry.MedicalAlerts = "HIGH";

  SQLdb db(kDatabaseName, kOpenReadWrite);
  if (!db.isOpen) {
    WriteLog("ERROR, WorklistProcess, Couldn't open database: Worklist");
    SetPageStatus(kStatusFailed);
    return out + "<b>ERROR, WorklistProcess, Couldn't open database: Worklist</b><br>\r\n" +
           PageFooter();
  }
  WorklistResult result = WorklistResult::Failed;
  // Each try takes a new counter value and, when none was given, a new UID. Only a made accession
  // number that is already used leads to another try. A given one that is taken ends the loop with
  // AccessionUsed.
  for (int attempt = 0; attempt < kAccessionTries; ++attempt) {
    if (madeAccession) entry.AccessionNumber = MadeAccessionNumber(entry, attempt);
    // fetch_add returns the count before this add: the first add gives 1, the 99th gives 99, the
    // 100th gives 0.
    const std::uint64_t counter = (SPSIDCounter.fetch_add(1) + 1) % 100;
    // With a 16-character accession number the counter is cut off, and the SPSID equals the
    // accession number.
    entry.SPSID = (entry.AccessionNumber + std::to_string(counter)).substr(0, 16);
    entry.RequestedProcedureID = givenProcedureID.empty() ? entry.SPSID : givenProcedureID;
    entry.StudyInstanceUID = givenUID.empty() ? NewUniqueUID() : givenUID;
    // The insert itself tells a taken number (the accession number is the
    // table's key), also one taken a moment ago by another connection.
    result = entry.Insert(db);
    if (result != WorklistResult::AccessionUsed || !madeAccession) break;
  }
  if (result == WorklistResult::Done) {
    out += "Added Worklist entry for Patient=" + HtmlEscape(entry.PatientName) + "<br>\r\n";
    WriteLog("INFO, WorklistProcess, added entry for Patient=" + entry.PatientName +
             ", ProcedureDescription=" + entry.SPSDescription);
    return out + PageFooter();
  }
  // A taken accession number is answered as a conflict (409). Any other result is a failure (500)
  // with the database's error text.
  const std::string reason = result == WorklistResult::AccessionUsed
                                 ? "Accession Number already used: " + entry.AccessionNumber
                                 : db.errorText;
  SetPageStatus(result == WorklistResult::AccessionUsed ? kStatusConflict : kStatusFailed);
  out += "ERROR adding procedure: " + HtmlEscape(reason);
  WriteLog("ERROR, adding procedure: " + LogSafe(reason));
  return out + PageFooter();
}

// A repeated parameter keeps its last value. The status is reduced to its code-string value before
// it is checked.
std::string WLSetStatus(const WebParams& params, int rights) {
  std::string out = Frame("Worklist Delete", "", rights);
  WorklistDB entry;
  for (const std::string& p : params) {
    const std::string name = ParamName(p);
    if (name == "AccessionNumber") entry.AccessionNumber = ParamValue(p);
    if (name == "SPSStatus") entry.SPSStatus = CodeStringValue(ParamValue(p));
  }
  // An accession number of blanks only is refused before the database is opened.
  if (IsBlankValue(entry.AccessionNumber)) {
    WriteLog("ERROR, Accesion Number is Empty");
    SetPageStatus(kStatusRefused);
    return out + "ERROR, Accesion Number is Empty" + PageFooter();
  }
  if (const std::string problem = CodeStringProblem(entry.SPSStatus); !problem.empty()) {
    const Refusal r = RefuseValue("WLSetStatus", "SPSStatus", problem, entry.SPSStatus);
    WriteLog(r.log);
    SetPageStatus(kStatusRefused);
    return out + r.body + PageFooter();
  }
  SQLdb db(kDatabaseName, kOpenReadWrite);
  if (!db.isOpen) {
    WriteLog("ERROR, WLSetStatus, Couldn't open database: Worklist");
    SetPageStatus(kStatusFailed);
    return out + "ERROR, WLSetStatus, Couldn't open database: Worklist" + PageFooter();
  }
  // The status is set on the stored entry whose accession number was posted.
  if (entry.SetStatus(db, entry.SPSStatus)) {
    out += " Updated Worklist entry for Accession Number=" + HtmlEscape(entry.AccessionNumber) +
           "<br>\r\n";
    return out + PageFooter();
  }
  // SetStatus answers false with no error of the database when no entry has
  // the accession number.
  const bool missing = db.lastResult == 0;
  const std::string reason =
      missing ? "no entry has the Accession Number " + entry.AccessionNumber : db.errorText;
  SetPageStatus(missing ? kStatusNotFound : kStatusFailed);
  out += "ERROR, WLSetStatus, Updating status: " + HtmlEscape(reason);
  WriteLog("ERROR, WLSetStatus, Updating status: " + LogSafe(reason));
  return out + PageFooter();
}
