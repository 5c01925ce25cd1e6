// Abm: the shared pieces of the web pages.
#include "web/Abm.h"

#include <algorithm>
#include <ctime>

#include "common/Log.h"
#include "common/Util.h"
#include "db/SQLdb.h"
#include "platform/Charset.h"
#include "platform/Clock.h"

std::string PageHead(const std::string& title) {
  return "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
         "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">"
         "\r\n<HTML><HEAD><TITLE>" +
         title +
         "</TITLE>\r\n"
         "<link href=\"javascript/style.css\" type=\"text/css\" rel=\"stylesheet\" />\r\n";
}

std::string QueryFormScript(const std::string& formId, const std::string& resultId) {
  return "<script src=\"javascript/jquery-2.1.0.min.js\"></script>\r\n"
         "<script type=\"text/javascript\">\r\n"
         "var frm = $('#" +
         formId +
         "');\r\n"
         "var formResult = $('#" +
         resultId +
         "');\r\n"
         "function FormPage(offset){\r\n"
         "  frm.find('input[name=\"Offset\"]').val(offset);\r\n"
         "  frm.submit();\r\n"
         "}\r\n"
         "function FormReset(){\r\n"
         "  formResult.css('height', '20px');\r\n"
         "  formResult.text('');\r\n"
         "  frm.find('input[name=\"Offset\"]').val(0);\r\n"
         "}\r\n"
         "frm.submit(function (ev) {\r\n"
         "  ev.preventDefault();\r\n"
         "  var data;\r\n"
         "  var button = frm.find('input[type=\"submit\"]:focus');\r\n"
         "  if (button.length) {\r\n"
         "    frm.find('input[name=\"Offset\"]').val(0);\r\n"
         "    data = frm.serializeArray();\r\n"
         "    data.push({name: button.attr('name'), value: button.val()});\r\n"
         "  } else {\r\n"
         "    data = frm.serializeArray();\r\n"
         "  }\r\n"
         "  $.ajax({type: frm.attr('method'), url: frm.attr('action'), data: data,\r\n"
         "    success: function (answer) {\r\n"
         "      formResult.css('height', 'auto');\r\n"
         "      formResult.html(answer);\r\n"
         "    }});\r\n"
         "});\r\n"
         "</script>\r\n";
}

std::string PagedQueryTable(const std::string& suffix, const WebParams& params, SQLdb& db,
                            const std::string& select, int total,
                            const std::vector<std::string>& columns, int rights) {
  const int last = total > 0 ? (total - 1) / kPageRows : 0;
  int offset = 0;
  for (const std::string& p : params) {
    if (ParamName(p) == "Offset") {
      offset = DecimalOr(ParamValue(p), 0);
      break;
    }
  }
  // Within the result: from its first row to its last one.
  offset = std::clamp(offset, 0, total > 0 ? total - 1 : 0);

  std::vector<std::string> rows;
  if (db.Query(select + " LIMIT " + std::to_string(kPageRows) + " OFFSET " + std::to_string(offset),
               rows) != 0) {
    WriteLog("Study Query Failed: " + db.errorText);
    return "<p align=\"center\"><b>Study Query Failed: " + HtmlEscape(db.errorText) +
           "</b></p>\r\n";
  }

  std::string out =
      "<form id=\"querypage\" name=\"querypage\" action=\"form_" + suffix +
      "\" method=\"post\">\r\n<table width=\"100%\">\r\n<tr align=\"center\"><td>&nbsp;</td>";
  for (const std::string& c : columns) out += "<td><b>" + GetField(2, ";", c) + "</b></td>";
  out += "</tr>\r\n";
  for (const std::string& row : rows) {
    out += "<tr align=\"center\"><td><input type=\"checkbox\" name=\"CHECK\"></td>";
    for (size_t j = 0; j < columns.size(); ++j) {
      const std::string field = GetField(1, ";", columns[j]);
      const std::string size = GetField(3, ";", columns[j]);
      const std::string type = GetField(4, ";", columns[j]);
      std::string value = Trim(GetField(static_cast<int>(j) + 1, ";", row));
      if (field == "PatientName") value = Utf8ToWindows1252(value);
      if (type == "DATE") value = DateToDisplay(value);
      if (type == "TIME") value = TimeToDisplay(value);
      // The stored password (a hash) is never shown.
      if (field == "PassWord")
        out += "<td><input type=\"password\" name=\"" + field + "\" size=\"" + size +
               "\" value=\"\"></td>";
      else
        out += "<td><input type=\"text\" name=\"" + field + "\" size=\"" + size + "\" value=\"" +
               HtmlEscape(value) + "\"></td>";
    }
    out += "</tr>\r\n";
  }
  out += "</table>\r\n";

  const int previous = offset - kPageRows < 0 ? 0 : offset - kPageRows;
  const int next = offset + kPageRows > kPageRows * last ? kPageRows * last : offset + kPageRows;
  out += "<table width=\"100%\" class=\"hoverTable\"><tr>\r\n";
  out +=
      "<td width=\"15%\" align=\"center\"><input type=\"submit\" value=\"Edit\" "
      "name=\"Edit\"></td>\r\n";
  if (rights == 1)
    out +=
        "<td width=\"15%\" align=\"center\"><input type=\"submit\" value=\"Delete\" "
        "name=\"Delete\"></td>\r\n";
  out += "<td width=\"25%\" align=\"center\" onclick=\"FormPage(" + std::to_string(previous) +
         ")\"><b>Previous</b></td>\r\n";
  out += "<td width=\"25%\" align=\"center\" onclick=\"FormPage(" + std::to_string(next) +
         ")\"><b>Next</b></td>\r\n";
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

std::string ModalitySelect(int preset) {
  std::string out =
      "<SELECT name=\"Modality\" value=\"Modality\" "
      "onchange=\"ModalityChange(this.options[this.selectedIndex].value)\">\r\n";
  for (int i = 0; i < kModalityCount; ++i)
    out += std::string("<OPTION ") + (i == preset ? "SELECTED " : "") + "VALUE=\"" +
           kModalities[i] + "\"> " + kModalities[i] + "\r\n";
  out += "</SELECT>";
  return out;
}

std::string TimeSelect(const std::string& preset) {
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
  std::string out = "<SELECT name=\"HOUR\" value=\"HOUR\">\r\n";
  for (int h = 1; h <= 24; ++h) {
    std::snprintf(two, sizeof two, "%02d", h);
    out += std::string("<OPTION ") + (h == hour ? "SELECTED " : "") + "VALUE=\"" + two + "\"> " +
           two + "\r\n";
  }
  out += "</SELECT>&nbsp;<SELECT name=\"MINUTES\" value=\"MINUTES\">\r\n";
  for (int k = 0; k < 6; ++k) {
    std::snprintf(two, sizeof two, "%02d", k * 10);
    out += std::string("<OPTION ") + (k == minute / 10 ? "SELECTED " : "") + "VALUE=\"" + two +
           "\"> " + two + "\r\n";
  }
  out += "</SELECT>";
  return out;
}
