// WorklistEntryForm: the entry table and its two database-filled lists.
#include "web/WorklistEntryForm.h"

#include <vector>

#include "common/Log.h"
#include "common/Util.h"
#include "db/SQLQuote.h"
#include "db/SQLdb.h"
#include "web/Abm.h"

namespace {

// One list read from the database: its options, or the text input holding
// the preset when the list is empty or cannot be read.
std::string DatabaseSelect(const std::string& fallback, const std::string& query,
                           const std::string& head, const std::string& field,
                           const std::string& preset) {
  std::string result = fallback + HtmlEscape(preset) + "\">";
  SQLdb db(kDatabaseName, kOpenReadOnly);
  if (!db.isOpen) return result;
  std::vector<std::string> rows;
  if (db.Query(query, rows) != 0) {
    WriteLog("ERROR, " + field + ", " + db.errorText);
    return result;
  }
  if (rows.empty()) return result;
  result = head;
  for (const std::string& row : rows) {
    const std::string v = HtmlEscape(GetField(1, ";", row));
    result += (GetField(1, ";", row) == preset ? "<OPTION SELECTED VALUE=\"" : "<OPTION VALUE=\"") +
              v + "\"> " + v + "\r\n";
  }
  return result + "</SELECT>\r\n";
}

}  // namespace

std::string ModalityChangeScript() {
  return "<script type=\"text/javascript\">\r\n"
         "function ModalityChange(value){\r\n"
         "var url='proc_description?Modality='+value;\r\n"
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
  return DatabaseSelect("<input name=\"ReferringPysician\" size=30 value=\"",
                        "SELECT Name FROM Referrers ORDER BY Name",
                        "<SELECT name=\"ReferringPhysician\" value=\"ReferringPhysician\">\r\n",
                        "ReferringPhysician", preset);
}

std::string ProcedureDescriptionSelect(const WebParams& params, const std::string& preset) {
  std::string modality = "CR";
  for (const std::string& p : params)
    if (ParamName(p) == "Modality") modality = ParamValue(p);
  return DatabaseSelect(
      "<input name=\"ProcedureDescription\" size=30 value=\"",
      "SELECT Description FROM StudyDescription WHERE Modality=" + SQLQuote(modality),
      "<SELECT name=\"ProcedureDescription\" value=\"ProcedureDescription\">\r\n",
      "ProcedureDescription", preset);
}

std::string WorklistEntryForm(const std::string& patientID, const std::string& lastName,
                              const std::string& firstName, const std::string& patientBD,
                              const std::string& patientSex, int modality,
                              const std::string& referringPhysician,
                              const std::string& procedureDescription, const std::string& startDate,
                              const std::string& startTime, const std::string& status) {
  std::string out = "<table width=\"60%\">\r\n";
  out += "<tr><td><b>Patient ID:</b></td>\r\n<td><input name=\"PatientID\" size=15 value=\"" +
         HtmlEscape(patientID) + "\"></td></tr>\r\n";
  out +=
      "<tr><td><b>Patient Name:</b></td>\r\n<td><input id=\"LastName\" name=\"LastName\" "
      "size=15 value=\"" +
      HtmlEscape(lastName) +
      "\" onclick=\"blankLN()\">&nbsp;<input id=\"FirstName\" name=\"FirstName\" size=15 "
      "value=\"" +
      HtmlEscape(firstName) + "\" onclick=\"blankFN()\"></td></tr>\r\n";
  out +=
      "<tr><td><b>Patient BirthDate:</b></td>\r\n<td><input id=\"PatientBD\" "
      "name=\"PatientBD\" size=15 type=\"date\" value=\"" +
      HtmlEscape(patientBD) + "\"></td></tr>\r\n";
  out +=
      "<tr><td><b>Patient Sex: </b></td>\r\n<td><SELECT name=\"PatientSex\" "
      "value=\"PatientSex\">\r\n";
  static const char* const kSexes[][2] = {{"M", "Male"}, {"F", "Female"}, {"O", "Other"}};
  for (const auto& sex : kSexes)
    out += std::string("<OPTION ") + (patientSex == sex[0] ? "SELECTED" : "") + " VALUE=\"" +
           sex[0] + "\"> " + sex[1] + "\r\n";
  out += "</SELECT></td></tr>\r\n";
  out += "<tr><td><b>Modality</b></td><td>" + ModalitySelect(modality) + "</td></tr>\r\n";
  out += "<tr><td><b>Referring Pysician:</b></td>\r\n<td>" +
         ReferringPhysicianSelect(referringPhysician) + "</td></tr>\r\n";
  const std::string code =
      modality >= 0 && modality < kModalityCount ? kModalities[modality] : "CR";
  out += "<tr><td><b>Procedure Description:</b></td>\r\n<td><div id=\"ProcDescription\">" +
         ProcedureDescriptionSelect({"Modality=" + code}, procedureDescription) +
         "</div></td></tr>\r\n";
  out +=
      "<tr><td><b>Start Date</b></td><td><input id=\"StartDate\" name=\"StartDate\" size=15 "
      "type=\"date\" value=\"" +
      HtmlEscape(startDate) + "\"></td></tr>\r\n";
  out += "<tr><td><b>Start Time</b></td><td>" + TimeSelect(startTime) + "</td></tr>\r\n";
  out += "<tr><td><b>Status</b></td><td><SELECT name=\"Status\" value=\"Status\">";
  out += std::string("<OPTION ") + (status == "SCHEDULED" ? "SELECTED" : "") +
         " SELECTED VALUE=\"SCHEDULED\"> SCHEDULED\r\n";
  out += std::string("<OPTION ") + (status == "COMPLETED" ? "SELECTED" : "") +
         " VALUE=\"COMPLETED\"> COMPLETED\r\n";
  out += std::string("<OPTION ") + (status == "DISCONTINUED" ? "SELECTED" : "") +
         " VALUE=\"DISCONTINUED\"> DISCONTINUED\r\n";
  out += "</SELECT></td></tr>\r\n";
  out += "</table>\r\n";
  return out;
}
