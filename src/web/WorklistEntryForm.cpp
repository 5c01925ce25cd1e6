// WorklistEntryForm: the entry table and its two database-filled lists.
#include "web/WorklistEntryForm.h"

#include <utility>
#include <vector>

#include "common/Log.h"
#include "common/TextEncoding.h"
#include "common/Util.h"
#include "db/SQLQuote.h"
#include "db/SQLdb.h"
#include "web/Abm.h"

namespace {

// One list read from the database: its options, or the text input holding
// the preset when the list is empty or cannot be read. A preset the list
// lacks comes first, selected.
std::string DatabaseSelect(const std::string& fallback, const std::string& query,
                           const std::string& head, const std::string& field,
                           const std::string& preset) {
  // The fallback is a complete text input holding the escaped preset. It is returned when the
  // database cannot be opened, the query fails (which is logged under the field name), or no row
  // comes back.
  std::string result = fallback + HtmlEscape(preset) + "\">";
  SQLdb db(kDatabaseName, kOpenReadOnly);
  if (!db.isOpen) return result;
  std::vector<SQLRow> rows;
  if (db.Query(query, rows) != 0) {
    WriteLog("ERROR, " + field + ", " + db.errorText);
    return result;
  }
  if (rows.empty()) return result;
  // An empty choice always comes first (a value can be cleared), then a
  // preset the list lacks, then the list.
  const std::string wanted = StoredTextToUtf8(preset);
  std::string options;
  // An empty preset counts as listed, so nothing is put before the list and the empty choice is
  // selected.
  bool listed = wanted.empty();
  for (const SQLRow& row : rows) {
    const std::string value = row.empty() ? std::string() : row.front();
    // Only the first row equal to the preset is selected. A row with no columns is listed as an
    // empty value.
    const bool selected = !listed && StoredTextToUtf8(value) == wanted;
    listed = listed || selected;
    const std::string v = HtmlEscape(value);
    options +=
        (selected ? "<OPTION SELECTED VALUE=\"" : "<OPTION VALUE=\"") + v + "\"> " + v + "\r\n";
  }
  if (!listed) {
    const std::string v = HtmlEscape(preset);
    options = "<OPTION SELECTED VALUE=\"" + v + "\"> " + v + "\r\n" + options;
  }
  options = std::string(wanted.empty() ? "<OPTION SELECTED VALUE=\"\"> \r\n"
                                       : "<OPTION VALUE=\"\"> \r\n") +
            options;
  return head + options + "</SELECT>\r\n";
}

// A date box: a date input for "yyyy-mm-dd" or nothing; a text box for a
// stored value that a date input could not show.
std::string DateInput(const std::string& id, const std::string& value) {
  // Only the length and the dash positions are checked. "1980-01-01" gets a date input, while
  // "19800101" gets a text box that shows it as stored.
  const bool isoDate = value.size() == 10 && value[4] == '-' && value[7] == '-';
  return "<input id=\"" + id + "\" name=\"" + id + "\" size=15 type=\"" +
         (value.empty() || isoDate ? "date" : "text") + "\" value=\"" + HtmlEscape(value) + "\">";
}

// A SELECT's options: the listed codes with their labels, the one equal to
// `preset` selected; a preset the list lacks follows, selected, when it is
// to be kept.
std::string Options(const std::vector<std::pair<std::string, std::string>>& list,
                    const std::string& preset, bool keepOther) {
  std::string out;
  bool listed = false;
  for (const auto& [code, label] : list) {
    // The preset must equal a code exactly. Codes and labels come from the caller's list as
    // written.
    const bool selected = code == preset;
    listed = listed || selected;
    out += std::string("<OPTION ") + (selected ? "SELECTED" : "") + " VALUE=\"" + code + "\"> " +
           label + "\r\n";
  }
  // Without keepOther, a preset missing from the list selects nothing, so the browser shows the
  // first option.
  if (!listed && keepOther)
    out += "<OPTION SELECTED VALUE=\"" + HtmlEscape(preset) + "\"> " + HtmlEscape(preset) + "\r\n";
  return out;
}

std::string Hidden(const std::string& name, const std::string& value) {
  // Each hidden field carries the entry's value under its name prefixed by kShownPrefix.
  return "<input type=\"hidden\" name=\"" + std::string(kShownPrefix) + name + "\" value=\"" +
         HtmlEscape(value) + "\">\r\n";
}

}  // namespace

std::string PresetNameScript() {
  // A click on a name box clears it only while it still holds its preset, LAST or FIRST.
  return "<script type=\"text/javascript\">\r\n"
         "function blankLN(){ var e=document.getElementById(\"LastName\"); "
         "if(e.value==\"LAST\") e.value=\"\"}\r\n"
         "function blankFN(){ var e=document.getElementById(\"FirstName\"); "
         "if(e.value==\"FIRST\") e.value=\"\"}\r\n"
         "</script>\r\n";
}

std::string ModalityChangeScript() {
  // On a modality change, the procedure list is fetched again for the new modality. The
  // ProcDescription element's content is replaced only when the answer's status is 200.
  return "<script type=\"text/javascript\">\r\n"
         "function ModalityChange(value){\r\n"
         "var url='proc_description?_charset_=UTF-8&Modality='+encodeURIComponent(value);\r\n"
         "var xmlHttp=new XMLHttpRequest();\r\n"
         "xmlHttp.open(\"GET\", url, true);\r\n"
         "xmlHttp.onreadystatechange = function(){\r\n"
         "\tif((xmlHttp.readyState==4)&&(xmlHttp.status==200)){\r\n"
         "    document.getElementById(\"ProcDescription\").innerHTML=xmlHttp.responseText\r\n"
         "\t}}\r\n"
         "xmlHttp.send();\r\n"
         "}</script>\r\n";
}

std::string ReferringPhysicianSelect(const std::string& preset) {
  // The list posts as ReferringPhysician. The fallback text input posts as ReferringPysician,
  // which WorklistProcess also reads.
  return DatabaseSelect("<input name=\"ReferringPysician\" size=30 value=\"",
                        "SELECT Name FROM Referrers ORDER BY Name",
                        "<SELECT name=\"ReferringPhysician\" value=\"ReferringPhysician\">\r\n",
                        "ReferringPhysician", preset);
}

std::string ProcedureDescriptionSelect(const WebParams& params, const std::string& preset) {
  // CR is used when no Modality parameter is given. The last Modality parameter wins, and it is
  // quoted with SQLQuote into the query.
  std::string modality = "CR";
  for (const std::string& p : params)
    if (ParamName(p) == "Modality") modality = ParamValue(p);
  return DatabaseSelect(
      "<input name=\"ProcedureDescription\" size=30 value=\"",
      "SELECT Description FROM StudyDescription WHERE Modality=" + SQLQuote(modality),
      "<SELECT name=\"ProcedureDescription\" value=\"ProcedureDescription\">\r\n",
      "ProcedureDescription", preset);
}

std::string WorklistEntryForm(const EntryFormValues& v) {
  const bool keep = v.keepStored;
  std::string out = "<table width=\"60%\">\r\n";
  out += "<tr><td><b>Patient ID:</b></td>\r\n<td><input name=\"PatientID\" size=15 value=\"" +
         HtmlEscape(v.patientID) + "\"></td></tr>\r\n";
  out +=
      "<tr><td><b>Patient Name:</b></td>\r\n<td><input id=\"LastName\" name=\"LastName\" "
      "size=15 value=\"" +
      HtmlEscape(v.lastName) +
      "\" onclick=\"blankLN()\">&nbsp;<input id=\"FirstName\" name=\"FirstName\" size=15 "
      "value=\"" +
      HtmlEscape(v.firstName) + "\" onclick=\"blankFN()\"></td></tr>\r\n";
  out += "<tr><td><b>Patient BirthDate:</b></td>\r\n<td>" + DateInput("PatientBD", v.patientBD) +
         "</td></tr>\r\n";
  // The empty choice comes first: a sex is chosen, never preset.
  out +=
      "<tr><td><b>Patient Sex: </b></td>\r\n<td><SELECT name=\"PatientSex\" "
      "value=\"PatientSex\">\r\n" +
      Options({{"", ""}, {"M", "Male"}, {"F", "Female"}, {"O", "Other"}}, v.patientSex, true) +
      "</SELECT></td></tr>\r\n";
  // A modality index outside 0 to kModalityCount - 1 is not listed. The stored other modality is
  // then offered only when stored values are kept.
  const bool listed = v.modality >= 0 && v.modality < kModalityCount;
  out += "<tr><td><b>Modality</b></td><td>" +
         ModalitySelect(v.modality, keep && !listed ? v.otherModality : "") + "</td></tr>\r\n";
  out += "<tr><td><b>Referring Pysician:</b></td>\r\n<td>" +
         ReferringPhysicianSelect(v.referringPhysician) + "</td></tr>\r\n";
  // The procedure list is built for the listed modality's code, or for CR, through the same
  // parameter path as a request.
  const std::string code = listed ? kModalities[v.modality] : "CR";
  out += "<tr><td><b>Procedure Description:</b></td>\r\n<td><div id=\"ProcDescription\">" +
         ProcedureDescriptionSelect({"Modality=" + code}, v.procedureDescription) +
         "</div></td></tr>\r\n";
  out +=
      "<tr><td><b>Start Date</b></td><td>" + DateInput("StartDate", v.startDate) + "</td></tr>\r\n";
  out += "<tr><td><b>Start Time</b></td><td>" + TimeSelect(v.startTime, keep) + "</td></tr>\r\n";
  // A new form presets SCHEDULED. When stored values are kept, the status stays as stored, even if
  // empty, and an unlisted one remains selectable.
  const std::string status = !keep && v.status.empty() ? "SCHEDULED" : v.status;
  out += "<tr><td><b>Status</b></td><td><SELECT name=\"Status\" value=\"Status\">" +
         Options({{"SCHEDULED", "SCHEDULED"},
                  {"COMPLETED", "COMPLETED"},
                  {"DISCONTINUED", "DISCONTINUED"}},
                 status, keep) +
         "</SELECT></td></tr>\r\n";
  out += "</table>\r\n";
  if (keep) {
    // When stored values are kept, every field's value also goes as a hidden field. The start time
    // is split at ":" into HOUR and MINUTES, so "09:30" gives "09" and "30".
    out += Hidden("PatientID", v.patientID) + Hidden("LastName", v.lastName) +
           Hidden("FirstName", v.firstName) + Hidden("PatientBD", v.patientBD) +
           Hidden("PatientSex", v.patientSex) +
           Hidden("Modality", listed ? std::string(code) : v.otherModality) +
           Hidden("ReferringPhysician", v.referringPhysician) +
           Hidden("ProcedureDescription", v.procedureDescription) +
           Hidden("StartDate", v.startDate) + Hidden("HOUR", GetField(1, ":", v.startTime)) +
           Hidden("MINUTES", GetField(2, ":", v.startTime)) + Hidden("Status", v.status);
  }
  return out;
}

// Fields not passed, such as keepStored and otherModality, keep their EntryFormValues defaults.
std::string WorklistEntryForm(const std::string& patientID, const std::string& lastName,
                              const std::string& firstName, const std::string& patientBD,
                              const std::string& patientSex, int modality,
                              const std::string& referringPhysician,
                              const std::string& procedureDescription, const std::string& startDate,
                              const std::string& startTime, const std::string& status) {
  EntryFormValues v;
  v.patientID = patientID;
  v.lastName = lastName;
  v.firstName = firstName;
  v.patientBD = patientBD;
  v.patientSex = patientSex;
  v.modality = modality;
  v.referringPhysician = referringPhysician;
  v.procedureDescription = procedureDescription;
  v.startDate = startDate;
  v.startTime = startTime;
  v.status = status;
  return WorklistEntryForm(v);
}
