// Worklist_web: search, page through, edit and delete worklist entries.
#include "web/Worklist_web.h"

#include <stdexcept>
#include <vector>

#include "common/Log.h"
#include "common/Util.h"
#include "db/SQLQuote.h"
#include "db/SQLdb.h"
#include "db/WorklistDB.h"
#include "settings/ServiceSettings.h"
#include "web/Abm.h"
#include "web/WorklistEntryForm.h"

namespace {

const char kBlankScripts[] =
    "<script type=\"text/javascript\">\r\n"
    "function blankLN(){ document.getElementById(\"LastName\").value=\"\"}\r\n"
    "function blankFN(){ document.getElementById(\"FirstName\").value=\"\"}\r\n"
    "</script>\r\n";

const std::vector<std::string> kWorklistColumns = {"AccessionNumber;Accession;15;TEXT",
                                                   "PatientID;ID;8;TEXT",
                                                   "PatientName;Name;15;TEXT",
                                                   "PatientBD;BirthDate;8;DATE",
                                                   "PatientSex;Sex;2;TEXT",
                                                   "ReferringPhysician;Referring;15;TEXT",
                                                   "SPSDate;Study Date;8;DATE",
                                                   "SPSTime;Study Time;4;TIME",
                                                   "Modality;Modality;2;TEXT",
                                                   "SPSDescription;Description;15;TEXT",
                                                   "SPSStatus;Status;10;TEXT"};

int ModalityIndex(const std::string& code, int fallback) {
  for (int i = 0; i < kModalityCount; ++i)
    if (code == kModalities[i]) return i;
  return fallback;
}

}  // namespace

std::string WorklistQueryPage(int rights) {
  const std::string today = TodayForInput();
  std::string out =
      PageHead("Worklist Query") + kBlankScripts + "</HEAD><BODY>\r\n" + MenuBar(rights);
  out += "<form id=\"WLQuery\" name=\"WLQuery\" action=\"display_wlquery\" method=\"post\">\r\n";
  out += "<table width=\"90%\">\r\n";
  out += "<tr><td><b>PatientID:</b></td>\r\n<td><b>Patient Name:</b></td></tr>\r\n";
  out += "<tr><td><input name=\"PatientID\" size=15 value=\"\"></td>\r\n";
  out +=
      "<td><input id=\"LastName\" name=\"LastName\" size=15 value=\"LAST\" "
      "onclick=\"blankLN()\">&nbsp;<input id=\"FirstName\" name=\"FirstName\" size=15 "
      "value=\"FIRST\" onclick=\"blankFN()\"></td></tr>\r\n";
  out += "<tr><td><b>Date From:</b></td><td><b>Date To: </b></td></tr>\r\n";
  out += "<tr><td><input id=\"DateFrom\" name=\"DateFrom\" size=15 type=\"date\" value=\"" + today +
         "\"></td>\r\n";
  out += "<td><input id=\"DateTo\" name=\"DateTo\" size=15 type=\"date\" value=\"" + today +
         "\"></td></tr>\r\n";
  out += "<input type=\"hidden\" name=\"Offset\"  value=\"0\">\r\n";
  out +=
      "<tr><td><b>Modality</b>&nbsp;<SELECT name=\"Modality\" value=\"Modality\">"
      "<OPTION SELECTED VALUE=\"0\"> ALL\r\n";
  for (int n = 1; n <= kModalityCount; ++n)
    out += "<OPTION VALUE=\"" + std::to_string(n) + "\"> " + kModalities[n - 1] + "\r\n";
  out += "</SELECT></td>\r\n";
  out += "<td><input type=\"submit\" value=\"Query\" name=\"Query\">&nbsp;\r\n";
  out +=
      "<input type=\"reset\" value=\"Reset\" name=\"Reset\" onclick=\"FormReset()\"></td></tr>\r\n";
  out += "</table></form>\r\n";
  out +=
      "<div id=\"result_wlquery\" style=\"border: solid #88a; width:90%; height:20px\"></div>\r\n";
  out += QueryFormScript("WLQuery", "result_wlquery");
  return out;
}

std::string DisplayWLQuery(const WebParams& params, int rights) {
  std::string patientID, lastName, firstName, patientName, dateFrom, dateTo;
  int modality = 0;
  for (const std::string& p : params) {
    const std::string name = ParamName(p);
    const std::string value = ParamValue(p);
    if (name == "PatientID") patientID = value;
    if (name == "LastName") lastName = value;
    if (name == "FirstName") firstName = value;
    if (name == "PatientName") patientName = value;
    if (name == "DateFrom") dateFrom = DisplayToDate(value);
    if (name == "DateTo") dateTo = DisplayToDate(value);
    if (name == "Modality") modality = DecimalOr(value, 0);
  }
  if (lastName == "LAST") lastName.clear();
  if (firstName == "FIRST") firstName.clear();
  if (!lastName.empty() && !firstName.empty() && patientName.empty())
    patientName = lastName + "^" + firstName;
  else if (!lastName.empty() && firstName.empty())
    patientName = lastName;

  std::string conditions;
  auto add = [&conditions](const std::string& condition) {
    conditions += (conditions.empty() ? " WHERE " : " AND ") + condition;
  };
  if (!patientID.empty()) add("PatientID =" + SQLQuote(patientID));
  if (!patientName.empty()) add("PatientName LIKE " + SQLQuote(patientName + "%"));
  if (!dateFrom.empty() && !dateTo.empty())
    add("SPSDate >= " + SQLQuote(dateFrom) + " AND SPSDate <= " + SQLQuote(dateTo));
  else if (!dateFrom.empty())
    add("SPSDate >= " + SQLQuote(dateFrom));
  else if (!dateTo.empty())
    add("SPSDate <= " + SQLQuote(dateTo));
  if (modality >= 1 && modality <= kModalityCount)
    add("Modality = " + SQLQuote(kModalities[modality - 1]));
  const std::string select =
      "SELECT AccessionNumber, PatientID, PatientName, PatientBD, PatientSex, "
      "ReferringPhysician, SPSDate, SPSTime, Modality, SPSDescription, SPSStatus from Worklist " +
      conditions + " ORDER BY PatientName";

  SQLdb db(kDatabaseName, kOpenReadOnly);
  if (!db.isOpen)
    return "<p align=\"center\"><b>Worklist Query Failed: " + HtmlEscape(db.errorText) + "</b>";
  // The rows are counted by SQLite rather than read: the same number, without
  // building every row of a large worklist for a page of ten.
  std::vector<std::string> rows;
  if (db.Query("SELECT count(*) from Worklist " + conditions, rows) != 0 || rows.size() != 1) {
    WriteLog("ERROR, Worklist Query failed: " + db.errorText);
    return "ERROR, Worklist Query failed: " + HtmlEscape(db.errorText);
  }
  const int total = DecimalOr(GetField(1, ";", rows.front()), 0);
  if (total == 0) return "<p align=\"center\"><b>There are no results</b>";
  return PagedQueryTable("wlquery", params, db, select, total, kWorklistColumns, rights);
}

std::string FormWLQuery(const WebParams& params, int rights) {
  if (params.empty()) throw std::invalid_argument("form_wlquery without parameters");
  const std::string action = ParamName(params.back());
  std::string out = PageHead(HtmlEscape(action) + " WLQuery") + kBlankScripts +
                    ModalityChangeScript() + "</HEAD><BODY>\r\n" + MenuBar(rights);

  if (action == "Edit") {
    int state = 0;
    int modality = ServiceSettings::DefaultModality;
    std::string accession, patientID, patientName, patientBD, patientSex, referring, spsDate,
        spsTime, description, status;
    for (const std::string& p : params) {
      const std::string name = Trim(ParamName(p));
      const std::string value = Trim(ParamValue(p));
      if (state == 0) {
        if (name == "CHECK") state = 1;
        continue;
      }
      if (state == 2) break;
      if (name == "CHECK") state = 2;
      if (name == "AccessionNumber") accession = value;
      if (name == "PatientID") patientID = value;
      if (name == "PatientName") patientName = value;
      if (name == "PatientBD") patientBD = value;
      if (name == "PatientSex") patientSex = value;
      if (name == "ReferringPhysician") referring = value;
      if (name == "SPSDate") spsDate = value;
      if (name == "SPSTime") spsTime = value;
      if (name == "SPSDescription") description = value;
      if (name == "Modality") modality = ModalityIndex(value, modality);
      if (name == "SPSStatus") {
        status = value;
        state = 2;
      }
    }
    if (accession.empty() || patientID.empty() || patientName.empty()) {
      out += "ERROR, no entries selected";
    } else {
      out += "<form name=\"edwlquery\" action=\"edit_wlquery\" method=\"post\">\r\n";
      out += "<input type=\"hidden\" value=\"" + HtmlEscape(accession) +
             "\" name=\"AccessionNumber\">\r\n";
      out += WorklistEntryForm(patientID, GetField(1, "^", patientName),
                               GetField(2, "^", patientName), patientBD, patientSex, modality,
                               referring, description, spsDate, spsTime, status);
      out += "<input type=\"submit\" value=\"Save\" name=\"Save\">\r\n";
      out += "<input type=\"submit\" value=\"Cancel\" name=\"Cancel\">\r\n";
      out += "<input type=\"reset\" value=\"Reset\" name=\"Reset\"></form><p>\r\n";
    }
  } else if (action == "Delete" && rights == 1) {
    SQLdb db(kDatabaseName, kOpenReadWrite);
    if (db.isOpen) {
      int state = 0;
      std::vector<std::string> values;
      for (const std::string& p : params) {
        const std::string name = Trim(ParamName(p));
        const std::string value = Trim(ParamValue(p));
        if (state == 0) {
          if (name == "CHECK") state = 1;
          continue;
        }
        values.push_back(value);
        if (state == 1) {
          state = 2;
          continue;
        }
        if (name != "SPSDate") continue;
        if (db.Exec("DELETE FROM Worklist WHERE AccessionNumber=" + SQLQuote(values.front())) !=
            0) {
          out += "<b>ERROR, deleting entry from Worklist, " + HtmlEscape(db.errorText) + "</b>\r\n";
          WriteLog("ERROR, Delete failed for database Worklist, " + db.errorText);
        } else {
          out += "<b>Deleted entry <b>" + HtmlEscape(values.front()) +
                 "</b> from Worklist</b><br>\r\n";
        }
        values.clear();
        state = 0;
      }
    }
  }
  return out + PageFooter();
}

std::string WLQueryEdit(const WebParams& params, int rights) {
  if (params.empty()) throw std::invalid_argument("edit_wlquery without parameters");
  std::string out = PageHead("Edit entry in Worklist") + "</HEAD><BODY>\r\n" + MenuBar(rights);
  if (ParamName(params.back()) == "Cancel") return out + PageFooter();

  WorklistDB entry;
  std::string hour, minute;
  for (const std::string& p : params) {
    const std::string name = ParamName(p);
    const std::string value = Trim(ParamValue(p));
    if (name == "AccessionNumber") entry.AccessionNumber = value;
    if (name == "PatientID") entry.PatientID = value;
    if (name == "LastName") entry.PatientName = value;
    if (name == "FirstName") entry.PatientName += "^" + value;
    if (name == "PatientBD") entry.PatientBD = DisplayToDate(value);
    if (name == "PatientSex") entry.PatientSex = value;
    if (name == "ReferringPhysician" || name == "ReferringPysician")
      entry.ReferringPhysician = value;
    if (name == "Modality") entry.Modality = value;
    if (name == "StartDate") entry.SPSDate = DisplayToDate(value);
    if (name == "HOUR") hour = value;
    if (name == "MINUTES") minute = value;
    if (name == "StartTime") entry.SPSTime = value;
    if (name == "ProcedureDescription") {
      entry.RequestedProcedureDescription = value;
      entry.SPSDescription = value;
    }
    if (name == "Status") entry.SPSStatus = value;
  }
  if (entry.AccessionNumber.empty()) {
    WriteLog("ERROR, WLQueryEdit, Accession Number is empty");
    return out + PageFooter();
  }
  SQLdb db(kDatabaseName, kOpenReadWrite);
  if (!db.isOpen) {
    WriteLog("ERROR, WLQueryEdit, Couldn't open database: Worklist");
    out += "<p align=\"center\"><b>ERROR, WLQueryEdit, Couldn't open database: Worklist</b>";
    return out + PageFooter();
  }
  if (entry.SPSTime.empty()) entry.SPSTime = hour + minute;
  if (entry.Update(db) == WorklistResult::Done) {
    out += "<b>Updated entry in Worklist</b>\r\n";
  } else {
    out += "<b>ERROR, WLQueryEdit, updating entry in Worklist: " + HtmlEscape(db.errorText) +
           "</b>\r\n";
    WriteLog("ERROR, WLQueryEdit, updating entry in Worklist: " + db.errorText);
  }
  return out + PageFooter();
}
