// Abm: the shared pieces of the web pages.
#include "web/Abm.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/Log.h"
#include "common/Util.h"
#include "db/SQLdb.h"
#include "platform/Clock.h"
#include "web/FormParams.h"

namespace {

// Deleting asks once, naming how many ticked entries it would delete.
constexpr const char* kConfirmDelete =
    "var n=this.form.querySelectorAll('input[name=CHECK]:checked').length;"
    "if(n==0){alert('No entries selected');return false}"
    "return confirm('Delete '+n+(n==1?' entry':' entries')+'?')";

}  // namespace

std::string PageHead(const std::string& title) {
  return "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
         "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">"
         "\r\n<HTML><HEAD><meta http-equiv=\"Content-Type\" content=\"text/html; "
         "charset=UTF-8\" />\r\n<TITLE>" +
         title +
         "</TITLE>\r\n"
         "<link href=\"javascript/style.css\" type=\"text/css\" rel=\"stylesheet\" />\r\n";
}

std::string CharsetField() {
  return std::string("<input type=\"hidden\" name=\"") + kCharsetField + "\" value=\"UTF-8\">\r\n";
}

// The search form must hold an input named "Offset". Both FormPage and a new search write to it
// before the form is sent. jQuery's serializeArray leaves out submit buttons, so the pressed one
// is added by hand. Its source is tried in turn: the event's submitter, then a focused submit
// button, then the form's first one.
std::string QueryFormScript(const std::string& formId, const std::string& resultId) {
  // Paging sends the search again at another offset; anything else (a
  // button, or Enter in a field, which submits with the form's first
  // button) is a new search from the first page. An answer that reports a
  // failure is shown like any other.
  return "<script src=\"javascript/jquery-2.1.0.min.js\"></script>\r\n"
         "<script type=\"text/javascript\">\r\n"
         "var frm = $('#" +
         formId +
         "');\r\n"
         "var formResult = $('#" +
         resultId +
         "');\r\n"
         "var paging = false;\r\n"
         "function FormPage(offset){\r\n"
         "  frm.find('input[name=\"Offset\"]').val(offset);\r\n"
         "  paging = true;\r\n"
         "  frm.submit();\r\n"
         "}\r\n"
         "function FormReset(){\r\n"
         "  formResult.css('height', '20px');\r\n"
         "  formResult.text('');\r\n"
         "  frm.find('input[name=\"Offset\"]').val(0);\r\n"
         "}\r\n"
         "function FormShow(answer){\r\n"
         "  formResult.css('height', 'auto');\r\n"
         "  formResult.html(answer);\r\n"
         "}\r\n"
         "frm.submit(function (ev) {\r\n"
         "  ev.preventDefault();\r\n"
         "  var data;\r\n"
         "  if (paging) {\r\n"
         "    paging = false;\r\n"
         "    data = frm.serializeArray();\r\n"
         "  } else {\r\n"
         "    var button = $(ev.originalEvent && ev.originalEvent.submitter);\r\n"
         "    if (!button.length) button = frm.find('input[type=\"submit\"]:focus');\r\n"
         "    if (!button.length) button = frm.find('input[type=\"submit\"]').first();\r\n"
         "    frm.find('input[name=\"Offset\"]').val(0);\r\n"
         "    data = frm.serializeArray();\r\n"
         "    data.push({name: button.attr('name'), value: button.val()});\r\n"
         "  }\r\n"
         "  $.ajax({type: frm.attr('method'), url: frm.attr('action'), data: data,\r\n"
         "    success: FormShow,\r\n"
         "    error: function (xhr) { FormShow(xhr.responseText); }});\r\n"
         "});\r\n"
         "</script>\r\n";
}

std::string PagedQueryTable(const std::string& suffix, const WebParams& params, SQLdb& db,
                            const std::string& select, int total,
                            const std::vector<std::string>& columns, int rights) {
  // Index of the last page: a total of 25 with 10 rows per page gives 2, meaning pages 1 to 3. An
  // empty result still counts as one page (0).
  const int last = total > 0 ? (total - 1) / kPageRows : 0;
  int offset = 0;
  for (const std::string& p : params) {
    if (ParamName(p) == "Offset") {
      // Only the first "Offset" parameter counts. A text that is not a number gives 0.
      offset = DecimalOr(ParamValue(p), 0);
      break;
    }
  }
  // Within the result: from its first row to its last one.
  offset = std::clamp(offset, 0, total > 0 ? total - 1 : 0);

  std::vector<SQLRow> rows;
  // The page is cut by appending LIMIT and OFFSET, so `select` must end where a LIMIT clause may
  // follow.
  if (db.Query(select + " LIMIT " + std::to_string(kPageRows) + " OFFSET " + std::to_string(offset),
               rows) != 0) {
    WriteLog("Study Query Failed: " + db.errorText);
    SetPageStatus(kStatusFailed);
    return "<p align=\"center\"><b>Study Query Failed: " + HtmlEscape(db.errorText) +
           "</b></p>\r\n";
  }

  std::string out = "<form id=\"querypage\" name=\"querypage\" action=\"form_" + suffix +
                    "\" method=\"post\">\r\n" + CharsetField() +
                    "<table width=\"100%\">\r\n<tr align=\"center\"><td>&nbsp;</td>";
  // Each column is a ';'-separated spec: field 1 is the input name, 2 the heading, 3 the box size
  // and 4 the type. KEY columns get no heading, which keeps the headings in line with the visible
  // cells.
  for (const std::string& c : columns)
    if (GetField(4, ";", c) != "KEY") out += "<td><b>" + GetField(2, ";", c) + "</b></td>";
  out += "</tr>\r\n";
  for (const SQLRow& row : rows) {
    // The row's value of column j, blanks around it left out.
    auto value = [&row](size_t j) { return j < row.size() ? Trim(row[j]) : std::string(); };
    // The row's exact key comes first, so the page behind the table finds
    // the row whatever its key holds.
    std::string key;
    for (size_t j = 0; j < columns.size(); ++j)
      if (GetField(4, ";", columns[j]) == "KEY")
        key += "<input type=\"hidden\" name=\"" + GetField(1, ";", columns[j]) + "\" value=\"" +
               HtmlEscape(value(j)) + "\">";
    // The tick box carries no value; PostedRows recognises it only by its name CHECK, which a
    // browser sends only when the box is ticked.
    out += "<tr align=\"center\"><td>" + key + "<input type=\"checkbox\" name=\"CHECK\"></td>";
    for (size_t j = 0; j < columns.size(); ++j) {
      const std::string field = GetField(1, ";", columns[j]);
      const std::string size = GetField(3, ";", columns[j]);
      const std::string type = GetField(4, ";", columns[j]);
      if (type == "KEY") continue;
      std::string text = value(j);
      // DATE and TIME values are shown through DateToDisplay and TimeToDisplay, with the converted
      // text escaped below like any other.
      if (type == "DATE") text = DateToDisplay(text);
      if (type == "TIME") text = TimeToDisplay(text);
      // The stored password (a hash) is never shown.
      if (field == "PassWord") {
        out += "<td><input type=\"password\" name=\"" + field + "\" size=\"" + size +
               "\" value=\"\"></td>";
      } else {
        // The whole value shows on hover where the box is narrower.
        const std::string shown = HtmlEscape(text);
        out += "<td><input type=\"text\" name=\"" + field + "\" size=\"" + size + "\" value=\"" +
               shown + "\" title=\"" + shown + "\"></td>";
      }
    }
    out += "</tr>\r\n";
  }
  out += "</table>\r\n";

  // Previous is floored at the first page and Next is capped at the last page's start. With a
  // total of 25, offset 10 gives 0 and 20; offset 20 gives 10 and 20, so Next stays on the last
  // page.
  const int previous = offset - kPageRows < 0 ? 0 : offset - kPageRows;
  const int next = offset + kPageRows > kPageRows * last ? kPageRows * last : offset + kPageRows;
  out += "<table width=\"100%\" class=\"hoverTable\"><tr>\r\n";
  out +=
      "<td width=\"15%\" align=\"center\"><input type=\"submit\" value=\"Edit\" "
      "name=\"Edit\"></td>\r\n";
  // Rights value 1 is the only one that gets the Delete button, the same rights that unlock Users
  // in MenuBar.
  if (rights == 1)
    out +=
        "<td width=\"15%\" align=\"center\"><input type=\"submit\" value=\"Delete\" "
        "name=\"Delete\" onclick=\"" +
        std::string(kConfirmDelete) + "\"></td>\r\n";
  // The FormPage calls come from QueryFormScript. They resend the search form at the new offset,
  // so that script must be on the same page.
  out += "<td width=\"25%\" align=\"center\" onclick=\"FormPage(" + std::to_string(previous) +
         ")\"><b>Previous</b></td>\r\n";
  out += "<td width=\"25%\" align=\"center\" onclick=\"FormPage(" + std::to_string(next) +
         ")\"><b>Next</b></td>\r\n";
  // The page number is offset / 10 + 1; offset 20 of a total of 25 shows "Page 3/3".
  out += "<td width=\"20%\" align=\"center\">Page " + std::to_string(offset / kPageRows + 1) + "/" +
         std::to_string(last + 1) + "</td>\r\n";
  out += "</tr></table></form>\r\n";
  return out;
}

std::string MenuBar(int rights) {
  auto cell = [](const char* page, const char* text) {
    return std::string("<td class=\"header\" onclick=\"document.location = '") + page + "';\">" +
           text + "</td>\r\n";
  };
  std::string out = "<table class=\"hoverTable\" width=\"60%\" border=\"0\"><tr>\r\n";
  out += cell("index.htm", " Home &nbsp;");
  if (rights == 1) out += cell("UserQuery", " Users &nbsp;");
  out += cell("worklist", " Query Worklist &nbsp;");
  out += cell("add2wl", " Add To Worklist ");
  out += "</tr></table><br>\r\n";
  return out;
}

std::string PageFooter() {
  return "<br><center><b>Developed by <a href=\"https://www.vermantiqua.com/\">Vermantiqua</a>"
         "</b></center>\r\n</BODY></HTML>\r\n";
}

std::string ModalitySelect(int preset, const std::string& other) {
  std::string out =
      "<SELECT name=\"Modality\" value=\"Modality\" "
      "onchange=\"ModalityChange(this.options[this.selectedIndex].value)\">\r\n";
  // The preset is matched by index into kModalities, so any value outside 0..11 leaves every
  // listed option unselected.
  for (int i = 0; i < kModalityCount; ++i)
    out += std::string("<OPTION ") + (i == preset ? "SELECTED " : "") + "VALUE=\"" +
           kModalities[i] + "\"> " + kModalities[i] + "\r\n";
  if (!other.empty())
    out += "<OPTION SELECTED VALUE=\"" + HtmlEscape(other) + "\"> " + HtmlEscape(other) + "\r\n";
  out += "</SELECT>";
  return out;
}

namespace {

// One option of a time list; `value` is shown as it is.
std::string TimeOption(const std::string& value, bool selected) {
  // An empty value is sent as "" but shown as "--".
  const std::string text = value.empty() ? "--" : HtmlEscape(value);
  return std::string("<OPTION ") + (selected ? "SELECTED " : "") + "VALUE=\"" + HtmlEscape(value) +
         "\"> " + text + "\r\n";
}

// A list of two-digit numbers `first`, `first` + `step` ... up to `last`
// with `preset` selected. With `keep`, a preset that is not among them (a
// stored value off the list, or "" for none) is shown as an option of its
// own, in its place, so that it is kept when the form is sent unchanged.
std::string NumberOptions(int first, int last, int step, const std::string& preset, bool keep) {
  std::string out;
  // Without `keep`, `shown` starts true, so neither an empty nor an off-list preset gets an option
  // of its own.
  bool shown = !keep;
  char two[16];
  if (!shown && preset.empty()) {
    out += TimeOption("", true);
    shown = true;
  }
  for (int n = first; n <= last; n += step) {
    std::snprintf(two, sizeof two, "%02d", n);
    // Comparison is textual, so the preset goes in before the first number that sorts after it. A
    // minute preset "35" lands between "30" and "40".
    if (!shown && preset < two) {
      out += TimeOption(preset, true);
      shown = true;
    }
    out += TimeOption(two, preset == two);
    shown = shown || preset == two;
  }
  // A preset that sorts after every number, such as "99", becomes the last option.
  if (!shown) out += TimeOption(preset, true);
  return out;
}

}  // namespace

std::string TimeSelect(const std::string& preset, bool keepStored) {
  std::string hourText, minuteText;
  if (keepStored) {
    hourText = GetField(1, ":", preset);
    minuteText = GetField(2, ":", preset);
  } else {
    // Without a stored time, the clock supplies hour and minute. A preset "hh:mm" then overrides
    // each part that DecimalOr reads as a number.
    const std::time_t now = std::chrono::system_clock::to_time_t(ClockNow());
    std::tm local{};
    localtime_r(&now, &local);
    int hour = local.tm_hour;
    int minute = local.tm_min;
    if (!preset.empty()) {
      hour = DecimalOr(preset.substr(0, 2), hour);
      minute = DecimalOr(preset.size() > 3 ? preset.substr(3, 2) : std::string(), minute);
    }
    char two[16];
    std::snprintf(two, sizeof two, "%02d", hour);
    hourText = two;
    // The minute is rounded down to the list's step of ten: 37 gives "30".
    std::snprintf(two, sizeof two, "%02d", minute / 10 * 10);
    minuteText = two;
  }
  return "<SELECT name=\"HOUR\" value=\"HOUR\">\r\n" +
         NumberOptions(0, 23, 1, hourText, keepStored) +
         "</SELECT>&nbsp;<SELECT name=\"MINUTES\" value=\"MINUTES\">\r\n" +
         NumberOptions(0, 50, 10, minuteText, keepStored) + "</SELECT>";
}

std::vector<PostedRow> PostedRows(const WebParams& params, const std::string& firstColumn) {
  std::vector<PostedRow> rows;
  // The last parameter is the pressed button.
  for (size_t i = 0; i + 1 < params.size(); ++i) {
    const std::string name = Trim(ParamName(params[i]));
    const std::string value = Trim(ParamValue(params[i]));
    // A row is "fresh" while it has no fields yet, as after its key input. A tick box that follows
    // the key input belongs to that row.
    const bool fresh = !rows.empty() && rows.back().fields.empty();
    if (name == kKeyField) {
      rows.emplace_back();
      // A Key input always begins a new row. exactKey holds whether FromHex decoded the value into
      // key.
      rows.back().exactKey = FromHex(value, rows.back().key);
      continue;
    }
    if (name == "CHECK") {
      // A row already holding fields or already ticked cannot take this tick, so it begins a new
      // row. This is the case for a table without key inputs, where the box follows the previous
      // row's fields.
      if (!fresh || rows.back().ticked) rows.emplace_back();
      rows.back().ticked = true;
      continue;
    }
    // Without key inputs, rows are split where firstColumn appears again after fields. A post of
    // Key=k1, CHECK, Name, Date, Key=k2, Name gives two rows, and only the first is ticked.
    if (rows.empty() || (name == firstColumn && !fresh)) rows.emplace_back();
    PostedRow& row = rows.back();
    // firstColumn's value becomes the key only when no exact key was decoded.
    if (name == firstColumn && !row.exactKey) row.key = value;
    row.fields.emplace_back(name, value);
  }
  return rows;
}

std::string PostedRow::Field(const std::string& name) const {
  // Only the first input of that name counts; later duplicates are ignored.
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return "";
}
