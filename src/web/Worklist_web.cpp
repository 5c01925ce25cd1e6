// Worklist_web: search, page through, edit and delete worklist entries.
#include "web/Worklist_web.h"

#include <stdexcept>
#include <vector>

#include "common/Log.h"
#include "common/TextEncoding.h"
#include "common/Util.h"
#include "db/FoldedLike.h"
#include "db/SQLQuote.h"
#include "db/SQLdb.h"
#include "db/WorklistDB.h"
#include "settings/ServiceSettings.h"
#include "web/Abm.h"
#include "web/WorklistEntryForm.h"
#include "web/WorklistValues.h"

namespace {

// The edit form's name boxes hold a patient's name, no preset.
const char kKeepNameScripts[] =
    "<script type=\"text/javascript\">\r\n"
    "function blankLN(){}\r\n"
    "function blankFN(){}\r\n"
    "</script>\r\n";

// The twelve entries follow the twelve columns of the SELECT in DisplayWLQuery, in the same order,
// each as four ";"-separated parts. The KEY entry stands where hex(AccessionNumber) is selected,
// so adding or moving a column needs both lists changed together.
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
                                                   "SPSStatus;Status;10;TEXT",
                                                   std::string(kKeyField) + ";;;KEY"};

// A text as an SQL literal of its exact bytes (also bytes that are not
// UTF-8).
std::string TextLiteral(const std::string& bytes) {
  // X'…' is an SQLite blob literal of the hex digits, and the CAST turns it into TEXT with the
  // same bytes, so it compares as text with the TEXT column PatientID.
  return "CAST(X'" + ToHex(bytes) + "' AS TEXT)";
}

// Exact, case-sensitive match against kModalities, returning its position; a code outside the list
// returns `fallback` (EditForm passes -1).
int ModalityIndex(const std::string& code, int fallback) {
  for (int i = 0; i < kModalityCount; ++i)
    if (code == kModalities[i]) return i;
  return fallback;
}

}  // namespace

// The form posts to display_wlquery. QueryFormScript is given the form's id and the result div's
// id, which must match the ids written below.
std::string WorklistQueryPage(int rights) {
  const std::string today = TodayForInput();
  std::string out =
      PageHead("Worklist Query") + PresetNameScript() + "</HEAD><BODY>\r\n" + MenuBar(rights);
  out += "<form id=\"WLQuery\" name=\"WLQuery\" action=\"display_wlquery\" method=\"post\">\r\n" +
         CharsetField();
  out += "<table width=\"90%\">\r\n";
  out += "<tr><td><b>PatientID:</b></td>\r\n<td><b>Patient Name:</b></td></tr>\r\n";
  out += "<tr><td><input name=\"PatientID\" size=15 value=\"\"></td>\r\n";
  out +=
      "<td><input id=\"LastName\" name=\"LastName\" size=15 value=\"LAST\" "
      "onclick=\"blankLN()\">&nbsp;<input id=\"FirstName\" name=\"FirstName\" size=15 "
      "value=\"FIRST\" onclick=\"blankFN()\"></td></tr>\r\n";
  out += "<tr><td><b>Date From:</b></td><td><b>Date To: </b></td></tr>\r\n";
  // Both date inputs start at today, so an unchanged query covers only entries whose SPSDate is
  // today.
  out += "<tr><td><input id=\"DateFrom\" name=\"DateFrom\" size=15 type=\"date\" value=\"" + today +
         "\"></td>\r\n";
  out += "<td><input id=\"DateTo\" name=\"DateTo\" size=15 type=\"date\" value=\"" + today +
         "\"></td></tr>\r\n";
  // The hidden Offset starts at 0 and is posted with the other search fields, which DisplayWLQuery
  // passes whole to PagedQueryTable.
  out += "<input type=\"hidden\" name=\"Offset\"  value=\"0\">\r\n";
  out +=
      "<tr><td><b>Modality</b>&nbsp;<SELECT name=\"Modality\" value=\"Modality\">"
      "<OPTION SELECTED VALUE=\"0\"> ALL\r\n";
  // Option values are 1-based: 0 is ALL and n stands for kModalities[n - 1], which DisplayWLQuery
  // maps back the same way. For example, the second modality is posted as 2 and read as
  // kModalities[1].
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

// Reads the search fields and builds one WHERE clause, which serves both the count query and the
// select. Paging and display go to PagedQueryTable with the total.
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
    // Date inputs post "yyyy-mm-dd"; DisplayToDate turns that into the form stored in SPSDate, so
    // the comparisons below are made on stored text.
    if (name == "DateFrom") dateFrom = DisplayToDate(value);
    if (name == "DateTo") dateTo = DisplayToDate(value);
    // A value that is not a number reads as 0, which adds no modality condition.
    if (name == "Modality") modality = DecimalOr(value, 0);
  }
  // The presets "LAST" and "FIRST" count as empty, so an untouched name box does not filter.
  if (lastName == "LAST") lastName.clear();
  if (firstName == "FIRST") firstName.clear();
  // A posted PatientName is kept when both boxes are filled or the last-name box is empty. A last
  // name alone replaces it, and a first name alone adds nothing. For example, last "ABC" with
  // first "D" searches the prefix "ABC^D".
  if (!lastName.empty() && !firstName.empty() && patientName.empty())
    patientName = lastName + "^" + firstName;
  else if (!lastName.empty() && firstName.empty())
    patientName = lastName;

  std::string conditions;
  // The first condition opens the WHERE and each later one joins with AND; with no conditions,
  // both queries cover the whole table.
  auto add = [&conditions](const std::string& condition) {
    conditions += (conditions.empty() ? " WHERE " : " AND ") + condition;
  };
  // Rows of older versions hold Windows-1252 bytes: an ID with characters
  // beyond ASCII is looked for in that form too.
  if (!patientID.empty()) {
    // An empty legacy form leaves a single equality test; otherwise either stored form of the ID
    // matches.
    const std::string legacy = StoredLegacyForm(patientID);
    add(legacy.empty()
            ? "PatientID =" + SQLQuote(patientID)
            : "(PatientID =" + SQLQuote(patientID) + " OR PatientID =" + TextLiteral(legacy) + ")");
  }
  // A name is a prefix, its case ignored in every script; the function
  // reads older rows' Windows-1252 itself.
  if (!patientName.empty())
    add(std::string(kFoldedLike) + "(" + SQLQuote(patientName + "%") + ", PatientName)");
  // Both bounds are inclusive; when one date is missing, only the other bound applies.
  if (!dateFrom.empty() && !dateTo.empty())
    add("SPSDate >= " + SQLQuote(dateFrom) + " AND SPSDate <= " + SQLQuote(dateTo));
  else if (!dateFrom.empty())
    add("SPSDate >= " + SQLQuote(dateFrom));
  else if (!dateTo.empty())
    add("SPSDate <= " + SQLQuote(dateTo));
  // A number out of range, including 0 for ALL, adds no condition.
  if (modality >= 1 && modality <= kModalityCount)
    add("Modality = " + SQLQuote(kModalities[modality - 1]));
  // The twelfth column, hex(AccessionNumber), is the one paired with the KEY entry of
  // kWorklistColumns. The ORDER BY lists names alphabetically across all pages.
  const std::string select =
      "SELECT AccessionNumber, PatientID, PatientName, PatientBD, PatientSex, "
      "ReferringPhysician, SPSDate, SPSTime, Modality, SPSDescription, SPSStatus, "
      "hex(AccessionNumber) from Worklist " +
      conditions + " ORDER BY PatientName";

  // The search only reads. A failed open shows db.errorText and sets the failed status, without a
  // log line.
  SQLdb db(kDatabaseName, kOpenReadOnly);
  if (!db.isOpen) {
    SetPageStatus(kStatusFailed);
    return "<p align=\"center\"><b>Worklist Query Failed: " + HtmlEscape(db.errorText) + "</b>";
  }
  // The rows are counted by SQLite rather than read: the same number, without
  // building every row of a large worklist for a page of ten.
  std::vector<SQLRow> rows;
  // Any query error, and any result other than one row holding one value, is treated as a failure
  // and logged.
  if (db.Query("SELECT count(*) from Worklist " + conditions, rows) != 0 || rows.size() != 1 ||
      rows.front().size() != 1) {
    WriteLog("ERROR, Worklist Query failed: " + db.errorText);
    SetPageStatus(kStatusFailed);
    return "ERROR, Worklist Query failed: " + HtmlEscape(db.errorText);
  }
  // A count that is not a number reads as 0 and shows the no-results line.
  const int total = DecimalOr(rows.front().front(), 0);
  if (total == 0) return "<p align=\"center\"><b>There are no results</b>";
  return PagedQueryTable("wlquery", params, db, select, total, kWorklistColumns, rights);
}

namespace {

// The stored date as a date input takes it ("yyyy-mm-dd"); a value that is
// no such date as it is, so that the form shows it.
std::string DateForForm(const std::string& stored) {
  // The size check keeps conversion to eight-character values that PostedDate accepts as a day.
  // Eight digits d1…d8 become "d1d2d3d4-d5d6-d7d8"; an empty value or one PostedDate rejects comes
  // back unchanged, so the box shows it as text.
  std::string checked;
  if (stored.size() == 8 && PostedDate(stored, checked))
    return stored.substr(0, 4) + "-" + stored.substr(4, 2) + "-" + stored.substr(6, 2);
  return stored;
}

// The edit form of the stored entry with that exact accession number.
std::string EditForm(const std::string& accession) {
  // The entry is loaded with only its AccessionNumber set.
  SQLdb db(kDatabaseName, kOpenReadOnly);
  WorklistDB entry;
  entry.AccessionNumber = accession;
  // A database that did not open counts as a read failure, so it reaches the logged error below
  // instead of the not-found line.
  const WorklistResult loaded = db.isOpen ? entry.Load(db) : WorklistResult::Failed;
  if (loaded == WorklistResult::NotStoredOnChange) {
    SetPageStatus(kStatusNotFound);
    return "<b>ERROR, no entry has the Accession Number " + HtmlEscape(accession) + "</b>\r\n";
  }
  if (loaded != WorklistResult::Done) {
    WriteLog("ERROR, FormWLQuery, Couldn't read the entry: " + db.errorText);
    SetPageStatus(kStatusFailed);
    return "<b>ERROR, FormWLQuery, Couldn't read the entry: " + HtmlEscape(db.errorText) +
           "</b>\r\n";
  }
  EntryFormValues v;
  v.keepStored = true;
  v.patientID = entry.PatientID;
  // Everything after the first "^" stays in the second box: no part of the
  // name is hidden, and an unchanged name comes back whole.
  const size_t caret = entry.PatientName.find('^');
  // substr(0, npos) is the whole name when there is no "^". For example, "A^B^C" gives "A" and
  // "B^C".
  v.lastName = entry.PatientName.substr(0, caret);
  v.firstName = caret == std::string::npos ? "" : entry.PatientName.substr(caret + 1);
  v.patientBD = DateForForm(entry.PatientBD);
  v.patientSex = entry.PatientSex;
  // A code outside kModalities gives -1, and otherModality always holds the stored code, so that
  // code can still be shown.
  v.modality = ModalityIndex(entry.Modality, -1);
  v.otherModality = entry.Modality;
  v.referringPhysician = entry.ReferringPhysician;
  v.procedureDescription = entry.SPSDescription;
  v.startDate = DateForForm(entry.SPSDate);
  // A stored time shows as "hh:mm": "0830" and "083015" both become "08:30", and an empty time
  // stays empty.
  v.startTime = entry.SPSTime.empty()
                    ? std::string()
                    : entry.SPSTime.substr(0, 2) + ":" +
                          (entry.SPSTime.size() > 2 ? entry.SPSTime.substr(2, 2) : std::string());
  v.status = entry.SPSStatus;
  // The accession number is sent twice: as escaped text in AccessionNumber, and as hex under
  // kKeyField. WLQueryEdit prefers the hex key, which carries the stored bytes unchanged.
  return "<form name=\"edwlquery\" action=\"edit_wlquery\" method=\"post\">\r\n" + CharsetField() +
         "<input type=\"hidden\" value=\"" + HtmlEscape(accession) +
         "\" name=\"AccessionNumber\">\r\n<input type=\"hidden\" name=\"" + kKeyField +
         "\" value=\"" + ToHex(accession) + "\">\r\n" + WorklistEntryForm(v) +
         "<input type=\"submit\" value=\"Save\" name=\"Save\">\r\n"
         "<input type=\"submit\" value=\"Cancel\" name=\"Cancel\">\r\n"
         "<input type=\"reset\" value=\"Reset\" name=\"Reset\"></form><p>\r\n";
}

}  // namespace

// The last parameter names the pressed button (Edit or Delete). A post without parameters throws
// invalid_argument.
std::string FormWLQuery(const WebParams& params, int rights) {
  if (params.empty()) throw std::invalid_argument("form_wlquery without parameters");
  const std::string action = ParamName(params.back());
  // On Edit the name boxes hold the stored name, so blankLN and blankFN do nothing; every other
  // action gets the preset-clearing versions. The action is escaped because it comes from the
  // post.
  std::string out = PageHead(HtmlEscape(action) + " WLQuery") +
                    (action == "Edit" ? std::string(kKeepNameScripts) : PresetNameScript()) +
                    ModalityChangeScript() + "</HEAD><BODY>\r\n" + MenuBar(rights);
  const std::vector<PostedRow> rows = PostedRows(params, "AccessionNumber");

  if (action == "Edit") {
    // The first ticked row, as it is stored: the table shows its values
    // shortened and in another form.
    const PostedRow* first = nullptr;
    // Only the first ticked row is edited; any later ticks are ignored.
    for (const PostedRow& row : rows)
      if (row.ticked && !first) first = &row;
    // No ticked row, or a ticked row with an empty key, is refused without opening the database.
    if (!first || first->key.empty()) {
      SetPageStatus(kStatusRefused);
      out += "ERROR, no entries selected";
    } else {
      out += EditForm(first->key);
    }
  } else if (action == "Delete" && rights != 1) {
    SetPageStatus(kStatusForbidden);
    out += "<b>ERROR, only an administrator may delete entries</b>\r\n";
  } else if (action == "Delete") {
    // One read-write open serves every ticked row. When the open fails, its error line is written
    // once and the loop skips all rows.
    SQLdb db(kDatabaseName, kOpenReadWrite);
    if (!db.isOpen) {
      SetPageStatus(kStatusFailed);
      out += "<b>ERROR, deleting entry from Worklist, Couldn't open database: Worklist</b>\r\n";
    }
    // Each ticked row is deleted and reported on its own, so one failure does not stop the rows
    // after it.
    for (const PostedRow& row : rows) {
      if (!db.isOpen || !row.ticked) continue;
      WorklistDB entry;
      entry.AccessionNumber = row.key;
      // An empty key is reported as not found without calling Delete.
      const WorklistResult deleted =
          row.key.empty() ? WorklistResult::NotStoredOnCancel : entry.Delete(db);
      if (deleted == WorklistResult::Done) {
        out += "<b>Deleted entry <b>" + HtmlEscape(row.key) + "</b> from Worklist</b><br>\r\n";
      } else if (deleted == WorklistResult::NotStoredOnCancel) {
        SetPageStatus(kStatusNotFound);
        out += "<b>ERROR, deleting entry from Worklist, no entry has the Accession Number " +
               HtmlEscape(row.key) + "</b>\r\n";
      } else {
        SetPageStatus(kStatusFailed);
        out += "<b>ERROR, deleting entry from Worklist, " + HtmlEscape(db.errorText) + "</b>\r\n";
        WriteLog("ERROR, Delete failed for database Worklist, " + db.errorText);
      }
    }
  }
  return out + PageFooter();
}

namespace {

// One field of the edit form as posted: its value, and whether the user
// changed it. A form of this system sends along what it showed
// (kShownPrefix); a post without that (from another system) changes a
// field that it sends non-empty.
struct EditedField {
  // The posted value, already trimmed by EditPost.
  std::string value;
  bool changed = false;
};

// Keeps the whole post as name/value pairs; Field looks up one name together with its kShownPrefix
// twin to decide whether the user changed it.
class EditPost {
 public:
  explicit EditPost(const WebParams& params) {
    for (const std::string& p : params) {
      std::string name = ParamName(p);
      // A parameter named ReferringPysician, and its shown twin, are read as ReferringPhysician,
      // so either name reaches the same field.
      if (name == "ReferringPysician") name = "ReferringPhysician";
      if (name == std::string(kShownPrefix) + "ReferringPysician")
        name = std::string(kShownPrefix) + "ReferringPhysician";
      // Values are trimmed here, so a value that differs from its shown one only in surrounding
      // blanks counts as unchanged. Order and duplicates are kept.
      values_.emplace_back(name, Trim(ParamValue(p)));
    }
  }
  EditedField Field(const std::string& name) const {
    EditedField f;
    bool posted = false, shown = false;
    std::string was;
    // When a name repeats, its last occurrence wins, for the value and for the shown value alike.
    for (const auto& [n, v] : values_) {
      if (n == name) {
        f.value = v;
        posted = true;
      }
      if (n == kShownPrefix + name) {
        was = v;
        shown = true;
      }
    }
    // Shown "A", posted "A": unchanged. Shown "A", posted "": changed, which clears the field.
    // Posted "" with no shown value: unchanged. A field that is not posted is never changed.
    f.changed = posted && (shown ? f.value != was : !f.value.empty());
    return f;
  }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace

// Checks every changed field first and collects the refusals. Only when there are none does it
// open the database and update just the changed columns.
std::string WLQueryEdit(const WebParams& params, int rights) {
  if (params.empty()) throw std::invalid_argument("edit_wlquery without parameters");
  std::string out = PageHead("Edit entry in Worklist") + "</HEAD><BODY>\r\n" + MenuBar(rights);
  // When Cancel was pressed, it is the last parameter, and nothing is read or written.
  if (ParamName(params.back()) == "Cancel") return out + PageFooter();

  const EditPost post(params);
  WorklistDB entry;
  // The exact key the form carries; the shown accession number otherwise.
  entry.AccessionNumber = post.Field("AccessionNumber").value;
  // Each kKeyField whose hex decodes to a non-empty key replaces the key taken so far, so the last
  // valid one wins over the shown accession number.
  for (const std::string& p : params) {
    std::string exact;
    if (ParamName(p) == kKeyField && FromHex(Trim(ParamValue(p)), exact) && !exact.empty())
      entry.AccessionNumber = exact;
  }
  // Neither source gave a key, so there is nothing to update.
  if (entry.AccessionNumber.empty()) {
    WriteLog("ERROR, WLQueryEdit, Accession Number is empty");
    SetPageStatus(kStatusRefused);
    return out + "<b>ERROR, Accession Number is empty</b><br>\r\n" + PageFooter();
  }

  // Pointers to the WorklistDB members to write. UpdateFields gets only these, so every unlisted
  // column keeps its stored value.
  std::vector<std::string WorklistDB::*> changed;
  std::vector<Refusal> refusals;
  auto refuse = [&](const char* field, const std::string& problem, const std::string& value) {
    refusals.push_back(RefuseValue("WLQueryEdit", field, problem, value));
  };
  // For a changed text field, a bad value, or an empty one where `required` is set, is refused
  // without showing the value. The field is stored and listed either way; any refusal stops the
  // update before the write.
  auto text = [&](const char* form, const char* label, std::string WorklistDB::*field,
                  bool required) {
    const EditedField f = post.Field(form);
    if (!f.changed) return;
    const std::string problem = OneValueProblem(f.value);
    if (!problem.empty())
      refuse(label, problem, "");
    else if (required && f.value.empty())
      refuse(label, "is empty", "");
    entry.*field = f.value;
    changed.push_back(field);
  };
  text("PatientID", "Patient ID", &WorklistDB::PatientID, true);
  // The name shows in two boxes: a box the user left as it was keeps its
  // part of the name as stored when the update runs, read as the service
  // reads the whole name, so that the name is stored whole in UTF-8.
  const EditedField last = post.Field("LastName"), first = post.Field("FirstName");
  // Whole unless exactly one box changed; then namePart tells UpdateFields which part the posted
  // text replaces.
  WorklistDB::NamePart namePart = WorklistDB::NamePart::Whole;
  if (last.changed || first.changed) {
    if (last.changed && first.changed) {
      // Both boxes changed, so the name is rebuilt as last^first; last "A" with an emptied first
      // box gives "A^".
      entry.PatientName = last.value + "^" + first.value;
    } else {
      namePart = last.changed ? WorklistDB::NamePart::Family : WorklistDB::NamePart::Rest;
      entry.PatientName = last.changed ? last.value : first.value;
    }
    // The check runs on the text to be stored, so a backslash in a changed box is refused. "Is
    // empty" needs both boxes to post empty, including the unchanged one.
    const std::string problem = OneValueProblem(entry.PatientName);
    if (!problem.empty())
      refuse("Patient Name", problem, "");
    else if (last.value.empty() && first.value.empty())
      refuse("Patient Name", "is empty", "");
    changed.push_back(&WorklistDB::PatientName);
  }
  // PostedDate writes the stored form straight into the entry's member, so a valid date is kept as
  // "yyyymmdd". A refusal shows the text as posted.
  auto date = [&](const char* form, const char* label, std::string WorklistDB::*field) {
    const EditedField f = post.Field(form);
    if (!f.changed) return;
    if (!PostedDate(f.value, entry.*field)) refuse(label, "is not a valid date", f.value);
    changed.push_back(field);
  };
  date("PatientBD", "Patient BirthDate", &WorklistDB::PatientBD);
  date("StartDate", "Start Date", &WorklistDB::SPSDate);
  // Like `text`, but the check is passed in, there is no emptiness rule, and a refusal shows the
  // posted value.
  auto choice = [&](const char* form, const char* label, std::string WorklistDB::*field,
                    std::string (*problemOf)(const std::string&)) {
    const EditedField f = post.Field(form);
    if (!f.changed) return;
    const std::string problem = problemOf(f.value);
    if (!problem.empty()) refuse(label, problem, f.value);
    entry.*field = f.value;
    changed.push_back(field);
  };
  choice("PatientSex", "Patient Sex", &WorklistDB::PatientSex, OneValueProblem);
  // Modality and status are taken as EditPost trimmed them and checked as DICOM code strings.
  choice("Modality", "Modality", &WorklistDB::Modality, CodeStringProblem);
  choice("Status", "Status", &WorklistDB::SPSStatus, CodeStringProblem);
  text("ReferringPhysician", "Referring Physician", &WorklistDB::ReferringPhysician, false);
  const EditedField description = post.Field("ProcedureDescription");
  if (description.changed) {
    // One value of the step, as on the add form.
    const std::string problem = OneValueProblem(description.value);
    if (!problem.empty()) refuse("Procedure Description", problem, "");
    // The description fills both columns, and both are listed, so the step's description and the
    // requested procedure's stay equal.
    entry.SPSDescription = entry.RequestedProcedureDescription = description.value;
    changed.push_back(&WorklistDB::SPSDescription);
    changed.push_back(&WorklistDB::RequestedProcedureDescription);
  }
  // The single "hh:mm" box takes precedence; HOUR and MINUTES are used only when it is unchanged.
  const EditedField startTime = post.Field("StartTime");
  const EditedField hour = post.Field("HOUR"), minute = post.Field("MINUTES");
  if (startTime.changed) {
    if (!PostedTime(startTime.value, entry.SPSTime))
      refuse("Start Time", "is not a valid time", startTime.value);
    changed.push_back(&WorklistDB::SPSTime);
  } else if (hour.changed || minute.changed) {
    // The parts are joined as posted: "08" and "30" give "0830", and two empty parts give an empty
    // time, which clears it.
    entry.SPSTime = hour.value + minute.value;
    std::string checked;
    // Refused when the parts differ in length, when the joined text is no time, or when it is not
    // empty but not four characters. For example, "8" with "30" fails the length test.
    if (hour.value.size() != minute.value.size() || !PostedTime(entry.SPSTime, checked) ||
        (!entry.SPSTime.empty() && entry.SPSTime.size() != 4))
      refuse("Start Time", "is not a valid time", hour.value + ":" + minute.value);
    changed.push_back(&WorklistDB::SPSTime);
  }

  // Any refusal stops here, before the database is opened: nothing is written, and each refusal
  // goes to the page and to the log.
  if (!refusals.empty()) {
    SetPageStatus(kStatusRefused);
    for (const Refusal& r : refusals) {
      out += r.body;
      WriteLog(r.log);
    }
    return out + PageFooter();
  }
  // Opened read-write only after every changed field has passed.
  SQLdb db(kDatabaseName, kOpenReadWrite);
  if (!db.isOpen) {
    WriteLog("ERROR, WLQueryEdit, Couldn't open database: Worklist");
    SetPageStatus(kStatusFailed);
    out += "<p align=\"center\"><b>ERROR, WLQueryEdit, Couldn't open database: Worklist</b>";
    return out + PageFooter();
  }
  const WorklistResult result = entry.UpdateFields(db, changed, namePart);
  if (result == WorklistResult::Done) {
    // With an empty list, a Done result reports that nothing changed.
    out += changed.empty() ? "<b>Nothing changed in the Worklist entry</b>\r\n"
                           : "<b>Updated entry in Worklist</b>\r\n";
  } else {
    // NotStoredOnChange means no row has the key; any other failure shows db.errorText. The page
    // gets the escaped reason and the log gets LogSafe(reason).
    const std::string reason = result == WorklistResult::NotStoredOnChange
                                   ? "no entry has the Accession Number " + entry.AccessionNumber
                                   : db.errorText;
    SetPageStatus(result == WorklistResult::NotStoredOnChange ? kStatusNotFound : kStatusFailed);
    out += "<b>ERROR, WLQueryEdit, updating entry in Worklist: " + HtmlEscape(reason) + "</b>\r\n";
    WriteLog("ERROR, WLQueryEdit, updating entry in Worklist: " + LogSafe(reason));
  }
  return out + PageFooter();
}
