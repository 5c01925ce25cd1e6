// The web pages against a real database file: page texts as the browser
// gets them, the paging arithmetic, the searches, the add, edit, delete and
// status outcomes, the protections of the user "admin", and the escaping of
// every value that comes from the database or the request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "common/TextEncoding.h"
#include "common/UID.h"
#include "common/Util.h"
#include "db/PasswordHash.h"
#include "db/SQLQuote.h"
#include "db/UserDB.h"
#include "platform/Clock.h"
#include "support/SQLdbTestSupport.h"
#include "support/ServiceKit.h"
#include "web/Abm.h"
#include "web/Index.h"
#include "web/UserPages.h"
#include "web/WorklistAdd.h"
#include "web/WorklistEntryForm.h"
#include "web/Worklist_web.h"

using testing::HasSubstr;
using testing::Not;

namespace {

// The exact opening of every page, up to the title text. Tests rebuild whole pages from these
// pieces and compare them byte for byte, so a single changed byte here fails every exact
// comparison in the file.
const std::string kHead =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\r\n<HTML><HEAD>"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\r\n<TITLE>";
// Closes the title and links the style sheet. Pages that carry scripts put them after this piece
// and before the HEAD closes, as the query and add pages do with kPresetScript and
// ModalityChangeScript().
const std::string kStyle =
    "</TITLE>\r\n<link href=\"javascript/style.css\" type=\"text/css\" rel=\"stylesheet\" />\r\n";
// The tail of every framed page, closing BODY and HTML. KitPiecesAreExact requires PageFooter() to
// equal it exactly.
const std::string kFooter =
    "<br><center><b>Developed by <a href=\"https://www.vermantiqua.com/\">Vermantiqua</a>"
    "</b></center>\r\n</BODY></HTML>\r\n";

// A click into a name box empties it only while it holds its preset.
const std::string kPresetScript =
    "<script type=\"text/javascript\">\r\n"
    "function blankLN(){ var e=document.getElementById(\"LastName\"); if(e.value==\"LAST\") "
    "e.value=\"\"}\r\n"
    "function blankFN(){ var e=document.getElementById(\"FirstName\"); if(e.value==\"FIRST\") "
    "e.value=\"\"}\r\n"
    "</script>\r\n";

// Builds the expected menu bar. The Users cell is present only when admin is true.
// KitPiecesAreExact maps rights 1 to this form and rights 0 and 2 to the form without it.
std::string Menu(bool admin) {
  // Starting with a std::string turns every later + into string concatenation, so the char-pointer
  // literals and the conditional join without pointer arithmetic.
  return std::string("<table class=\"hoverTable\" width=\"60%\" border=\"0\"><tr>\r\n") +
         "<td class=\"header\" onclick=\"document.location = 'index.htm';\"> Home &nbsp;</td>\r\n" +
         (admin ? "<td class=\"header\" onclick=\"document.location = 'UserQuery';\"> Users "
                  "&nbsp;</td>\r\n"
                : "") +
         "<td class=\"header\" onclick=\"document.location = 'worklist';\"> Query Worklist "
         "&nbsp;</td>\r\n"
         "<td class=\"header\" onclick=\"document.location = 'add2wl';\"> Add To Worklist "
         "</td>\r\n</tr></table><br>\r\n";
}

// The frame of the add and status pages around a body.
std::string Framed(const std::string& title, const std::string& body, bool admin = false) {
  // Title, style link, body opening, menu, body, footer, with no script in between. It therefore
  // matches only the result pages: add outcomes, status, edit and delete reports.
  return kHead + title + kStyle + "</HEAD><BODY>\r\n" + Menu(admin) + body + kFooter;
}

// An attribute value of a page (UTF-8), its character references decoded.
std::string Unescape(const std::string& text) {
  // Only the references the pages emit are decoded: amp, lt, gt, quot and decimal &#N;. Any other
  // named reference is dropped with nothing appended.
  std::string out;
  // Encodes a code point as UTF-8 in one to three bytes, which covers every code point below
  // 0x10000. Example: 0xE9 is below 0x800, so it becomes 0xC0|(0xE9>>6)=0xC3 followed by
  // 0x80|(0xE9&0x3F)=0xA9.
  auto append = [&out](unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    // The reference runs from '&' to the next ';'. Setting i to that ';' lets the loop's ++i
    // resume right after the reference.
    const size_t end = text.find(';', i);
    const std::string entity = text.substr(i + 1, end - i - 1);
    i = end;
    if (entity == "amp") out += '&';
    if (entity == "lt") out += '<';
    if (entity == "gt") out += '>';
    if (entity == "quot") out += '"';
    // Decimal only: "#39" gives stoul("39")=39, one byte, the apostrophe the pages write for a
    // single quote.
    if (entity[0] == '#') append(static_cast<unsigned>(std::stoul(entity.substr(1))));
  }
  return out;
}

// The fields a browser sends for the forms of a page, in page order: each
// input with its value (a check box as CHECK, for the caller to keep or
// drop), each SELECT with its selected option (the last one marked, or the
// first). Buttons are left out, and so is the field "_charset_", which the
// request handler reads and never hands to a page.
std::vector<std::pair<std::string, std::string>> FormFields(const std::string& page) {
  // Pairs are kept in page order, and duplicates are kept too. Callers depend on this because a
  // row's tick box must stay next to that row's fields.
  std::vector<std::pair<std::string, std::string>> fields;
  // The search key is preceded by a blank so that a name never matches the end of a longer
  // attribute name. An absent attribute yields "". The value runs up to the next double quote,
  // which is safe because the pages escape quotes inside values.
  auto attribute = [](const std::string& tag, const std::string& name) {
    const std::string key = name + "=\"";
    size_t at = tag.find(" " + key);
    if (at == std::string::npos) return std::string();
    // Skips the leading blank plus the key to reach the first character of the value.
    at += key.size() + 1;
    return Unescape(tag.substr(at, tag.find('"', at) - at));
  };
  // Each pass takes whichever of the next "<input" and "<SELECT" comes first. npos is the largest
  // size_t, so a kind that is no longer found never wins the comparison, and the loop ends only
  // when both are gone.
  for (size_t at = 0;;) {
    const size_t input = page.find("<input", at), select = page.find("<SELECT", at);
    if (input == std::string::npos && select == std::string::npos) break;
    if (input < select) {
      // The tag text runs up to its '>'. Moving at just past the tag start lets the next search
      // find the following input.
      const std::string tag = page.substr(input, page.find('>', input) - input);
      at = input + 1;
      const std::string type = attribute(tag, "type");
      // Submit and reset buttons are skipped, and so is _charset_. A check box is sent with the
      // browser's default "on", whatever its value attribute says.
      if (type == "submit" || type == "reset" || attribute(tag, "name") == "_charset_") continue;
      fields.emplace_back(attribute(tag, "name"),
                          type == "checkbox" ? "on" : attribute(tag, "value"));
      continue;
    }
    // The whole list up to </SELECT> is taken at once. at jumps to its end, so the scan continues
    // after the list.
    const size_t end = page.find("</SELECT>", select);
    const std::string list = page.substr(select, end - select);
    at = end;
    std::string value, first;
    // Walks every OPTION in the list. The value is the text after VALUE=" up to the closing quote,
    // unescaped as a browser would.
    for (size_t o = list.find("<OPTION"); o != std::string::npos; o = list.find("<OPTION", o + 1)) {
      const std::string tag = list.substr(o, list.find('>', o) - o);
      const std::string quoted = GetField(2, "VALUE=\"", tag);
      const std::string v = Unescape(quoted.substr(0, quoted.find('"')));
      // The first option is remembered because a browser submits it when no option is marked
      // SELECTED.
      if (o == list.find("<OPTION")) first = v;
      // Each later SELECTED option overwrites value, so the last marked option is the one sent.
      if (tag.find("SELECTED") != std::string::npos) value = v;
    }
    const std::string selectTag = list.substr(0, list.find('>'));
    // Whether anything is marked is decided on the whole list text. The SELECT tag itself spells
    // "SELECT", not "SELECTED", so it never counts.
    fields.emplace_back(attribute(selectTag, "name"),
                        list.find("SELECTED") == std::string::npos ? first : value);
  }
  return fields;
}

// Each test gets a fresh database built in the DbTest directory, a fixed local clock and an empty
// log. Pages that preset today's date or time, or derive numbers from them, are therefore
// deterministic.
class PagesTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    servicekit::MakeDatabase(dir.path());
    // 2019-11-18 10:30 is the source of the date presets "2019-11-18" and of the generated
    // accession prefix "1911181030" asserted below.
    SetClock(MakeLocalTime(2019, 11, 18, 10, 30));
    RestartLog();
    (void)TakePageStatus();  // none left by an earlier test on this thread
  }
  void TearDown() override {
    // Restores the real clock so that the fixed time cannot leak into other tests.
    ResetClock();
    DbTest::TearDown();
  }

  // Opens its own read-write connection for each call. A failing ASSERT returns only from this
  // helper and prints the failing SQL, while the test body goes on.
  void Exec(const std::string& sql) {
    SQLdb db("quillon", kOpenReadWrite);
    ASSERT_EQ(db.Exec(sql), 0) << sql;
  }
  // Inserts through UserDB::Insert, the same path the user pages store through, so VerifyPassword
  // can later check what the pages wrote.
  void AddUser(const std::string& name, const std::string& password, int rights) {
    SQLdb db("quillon", kOpenReadWrite);
    UserDB u;
    u.UserName = name;
    u.PassWord = password;
    u.Rights = rights;
    ASSERT_TRUE(u.Insert(db));
  }
  // One column of the Worklist row of an accession number.
  std::string Column(const std::string& accession, const std::string& column) {
    // The column name is pasted into the SQL unquoted and must be a plain column name. Only the
    // accession is quoted.
    auto rows =
        Rows("SELECT " + column + " FROM Worklist WHERE AccessionNumber=" + SQLQuote(accession));
    // Rows gives each row as its fields, each followed by ';' (see the "5;" and "ACC2;" checks).
    // One row loses its final ';'. Zero rows, or more than one, give "<missing>".
    return rows.size() == 1 ? rows[0].substr(0, rows[0].size() - 1) : "<missing>";
  }
};

// Compares the shared page pieces exactly, so the expected pages built from kHead, kStyle, Menu
// and kFooter in later tests stay valid.
TEST_F(PagesTest, KitPiecesAreExact) {
  EXPECT_EQ(MenuBar(0), Menu(false));
  EXPECT_EQ(MenuBar(2), Menu(false));
  EXPECT_EQ(MenuBar(1), Menu(true));
  EXPECT_EQ(PageFooter(), kFooter);
  EXPECT_EQ(ModalityChangeScript(),
            "<script type=\"text/javascript\">\r\n"
            "function ModalityChange(value){\r\n"
            "var url='proc_description?_charset_=UTF-8&Modality='+encodeURIComponent(value);\r\n"
            "var xmlHttp=new XMLHttpRequest();\r\n"
            "xmlHttp.open(\"GET\", url, true);\r\n"
            "xmlHttp.onreadystatechange = function(){\r\n"
            "\tif((xmlHttp.readyState==4)&&(xmlHttp.status==200)){\r\n"
            "    document.getElementById(\"ProcDescription\").innerHTML=xmlHttp.responseText\r\n"
            "\t}}\r\n"
            "xmlHttp.send();\r\n"
            "}</script>\r\n");

  // Every index row navigates by onclick. The Users row appears only for an administrator, and
  // Worklist query and add are always present.
  const std::string row = "<tr onclick=\"document.location = '";
  const std::string users = row +
                            "UserQuery';\"><td><img src=\"javascript/card.png\" "
                            "align=\"left\"><b>Manage Users</b><br>View and manage User "
                            "database</td></tr>\r\n";
  const std::string rest = row +
                           "worklist';\"><td><img src=\"javascript/list.png\" "
                           "align=\"left\"><b>Query Worklist</b><br>Browse worklist "
                           "entries</td></tr>\r\n" +
                           row +
                           "add2wl';\"><td><img src=\"javascript/list.png\" "
                           "align=\"left\"><b>Add to Worklist</b><br>Add a new worklist "
                           "entry</td></tr>\r\n";
  // The index page has no menu bar and no footer. Its heading shows the user name, escaped as
  // checked on the next call.
  auto index = [&](const std::string& user, bool admin) {
    return kHead + "WEB Server" + kStyle +
           "</HEAD><BODY>\r\n<center><table class=\"hoverTable\" width=\"60%\">\r\n"
           "<tr><th align=\"center\"><h2><b>Worklist WEB Server</b> - " +
           user + "</h2></th></tr>\r\n" + (admin ? users : "") + rest +
           "</table></center>\r\n</BODY></HTML>\r\n";
  };
  EXPECT_EQ(IndexPage("admin", 1), index("admin", true));
  // A user name holding markup appears as text, with < and > turned into &lt; and &gt;.
  EXPECT_EQ(IndexPage("<i>x</i>", 0), index("&lt;i&gt;x&lt;/i&gt;", false));
}

TEST_F(PagesTest, SelectionListsPresetTheirOption) {
  // Gathers every value that follows SELECTED VALUE=". That marker is 16 characters long, hence
  // the offset of 16 and the length computed up to the closing quote.
  auto selected = [](const std::string& list) {
    std::vector<std::string> values;
    for (size_t at = list.find("SELECTED VALUE=\""); at != std::string::npos;
         at = list.find("SELECTED VALUE=\"", at + 1))
      values.push_back(list.substr(at + 16, list.find('"', at + 16) - at - 16));
    return values;
  };
  using V = std::vector<std::string>;
  // ModalitySelect counts from 0: 0 is CR, 1 is CT, 11 is ES. The query page's list counts from 1
  // with 0 meaning ALL, so the same number means different modalities on the two pages.
  EXPECT_EQ(selected(ModalitySelect(1)), V{"CT"});
  EXPECT_EQ(selected(ModalitySelect(11)), V{"ES"});
  // Indexes past the end or below zero select no option at all.
  EXPECT_EQ(selected(ModalitySelect(12)), V{});
  EXPECT_EQ(selected(ModalitySelect(-1)), V{});
  EXPECT_THAT(ModalitySelect(0),
              testing::StartsWith("<SELECT name=\"Modality\" value=\"Modality\" "
                                  "onchange=\"ModalityChange(this.options[this.selectedIndex]."
                                  "value)\">\r\n<OPTION SELECTED VALUE=\"CR\"> CR\r\n"
                                  "<OPTION VALUE=\"CT\"> CT\r\n"));

  // Each row sets the clock, builds the time lists with or without keep, and names the values that
  // must be selected, hours first and then minutes.
  const struct {
    int hour, minute;
    const char* preset;
    bool keep;
    V expected;
  } times[] = {
      {14, 37, "", false, {"14", "30"}},
      {14, 37, "09:05", false, {"09", "00"}},
      {0, 20, "", false, {"00", "20"}},
      {23, 59, "24:50", false, {"50"}},  // there is no hour 24
      {14, 37, "xx:45", false, {"14", "40"}},
      // An edit form shows the stored time as it is, none as none.
      {14, 37, "00:30", true, {"00", "30"}},
      {14, 37, "09:35", true, {"09", "35"}},
      {14, 37, "", true, {"", ""}},
      {14, 37, "25:99", true, {"25", "99"}},
  };
  // Without keep, the minutes are rounded down to a multiple of 10. With no usable preset the
  // clock fills in: 14:37 gives 14 and 30. A preset 09:05 gives 09 and 00. "xx:45" keeps the clock
  // hour 14 and takes 45 rounded down to 40.
  for (const auto& t : times) {
    SCOPED_TRACE(std::string(t.preset) + (t.keep ? " kept" : ""));
    // The clock is set for every row because an empty or unreadable preset falls back to the
    // current time.
    SetClock(MakeLocalTime(2019, 11, 18, t.hour, t.minute));
    EXPECT_EQ(selected(TimeSelect(t.preset, t.keep)), t.expected);
  }
  // The hour list runs 00 to 23 and the minute list 00 to 50 in steps of 10; the next check shows
  // the end of both lists.
  EXPECT_THAT(TimeSelect("01:00"),
              testing::StartsWith("<SELECT name=\"HOUR\" value=\"HOUR\">\r\n"
                                  "<OPTION VALUE=\"00\"> 00\r\n<OPTION SELECTED VALUE=\"01\"> 01"));
  EXPECT_THAT(TimeSelect("01:00"),
              testing::EndsWith("<OPTION VALUE=\"23\"> 23\r\n</SELECT>&nbsp;<SELECT "
                                "name=\"MINUTES\" value=\"MINUTES\">\r\n<OPTION SELECTED "
                                "VALUE=\"00\"> 00\r\n<OPTION VALUE=\"10\"> 10\r\n<OPTION "
                                "VALUE=\"20\"> 20\r\n<OPTION VALUE=\"30\"> 30\r\n<OPTION "
                                "VALUE=\"40\"> 40\r\n<OPTION VALUE=\"50\"> 50\r\n</SELECT>"));
  // With keep, a stored minute that is not a multiple of 10 is added in its sorted place, here 35
  // between 30 and 40, so saving the form unchanged stores it back.
  EXPECT_THAT(TimeSelect("09:35", true),
              HasSubstr("<OPTION VALUE=\"30\"> 30\r\n<OPTION SELECTED VALUE=\"35\"> 35\r\n"
                        "<OPTION VALUE=\"40\"> 40\r\n"));
  // With keep and no stored time, each list starts with an empty "--" option, selected, so an
  // unset time stays unset when saved.
  EXPECT_THAT(TimeSelect("", true),
              HasSubstr("<SELECT name=\"HOUR\" value=\"HOUR\">\r\n<OPTION SELECTED VALUE=\"\"> "
                        "--\r\n<OPTION VALUE=\"00\"> 00\r\n"));
  // A stored modality outside the list is shown, last and selected.
  EXPECT_EQ(selected(ModalitySelect(-1, "SR")), V{"SR"});
}

TEST_F(PagesTest, EntryTableIsExactAndFillsItsListsFromTheDatabase) {
  // These rows feed the procedure list. Only CT descriptions appear for modality index 1, and a
  // double quote in a description must come out as &quot; in both the value and the text.
  Exec(
      "INSERT INTO StudyDescription (Description, Modality) VALUES ('Head', 'CT'), "
      "('Chest \"PA\"', 'CT'), ('Knee', 'MR')");
  // The arguments are patient ID, last name, first name, birth date, sex, modality index,
  // referring physician, procedure, start date, start time and status.
  const std::string form = WorklistEntryForm("P<1>", "DOE", "JOHN", "1970-01-02", "O", 1, "Dr X",
                                             "Head", "2019-11-18", "09:30", "COMPLETED");
  std::string expected =
      "<table width=\"60%\">\r\n"
      "<tr><td><b>Patient ID:</b></td>\r\n<td><input name=\"PatientID\" size=15 "
      "value=\"P&lt;1&gt;\"></td></tr>\r\n"
      "<tr><td><b>Patient Name:</b></td>\r\n<td><input id=\"LastName\" name=\"LastName\" size=15 "
      "value=\"DOE\" onclick=\"blankLN()\">&nbsp;<input id=\"FirstName\" name=\"FirstName\" "
      "size=15 value=\"JOHN\" onclick=\"blankFN()\"></td></tr>\r\n"
      "<tr><td><b>Patient BirthDate:</b></td>\r\n<td><input id=\"PatientBD\" name=\"PatientBD\" "
      "size=15 type=\"date\" value=\"1970-01-02\"></td></tr>\r\n"
      "<tr><td><b>Patient Sex: </b></td>\r\n<td><SELECT name=\"PatientSex\" "
      "value=\"PatientSex\">\r\n<OPTION  VALUE=\"\"> \r\n<OPTION  VALUE=\"M\"> Male\r\n"
      "<OPTION  VALUE=\"F\"> Female\r\n<OPTION SELECTED VALUE=\"O\"> Other\r\n"
      "</SELECT></td></tr>\r\n"
      "<tr><td><b>Modality</b></td><td>" +
      ModalitySelect(1) +
      "</td></tr>\r\n"
      "<tr><td><b>Referring Pysician:</b></td>\r\n<td><input name=\"ReferringPysician\" size=30 "
      "value=\"Dr X\"></td></tr>\r\n"
      "<tr><td><b>Procedure Description:</b></td>\r\n<td><div id=\"ProcDescription\">"
      "<SELECT name=\"ProcedureDescription\" value=\"ProcedureDescription\">\r\n"
      "<OPTION VALUE=\"\"> \r\n<OPTION SELECTED VALUE=\"Head\"> Head\r\n"
      "<OPTION VALUE=\"Chest &quot;PA&quot;\"> Chest &quot;PA&quot;\r\n"
      "</SELECT>\r\n</div></td></tr>\r\n"
      "<tr><td><b>Start Date</b></td><td><input id=\"StartDate\" name=\"StartDate\" size=15 "
      "type=\"date\" value=\"2019-11-18\"></td></tr>\r\n"
      "<tr><td><b>Start Time</b></td><td>" +
      TimeSelect("09:30") +
      "</td></tr>\r\n"
      "<tr><td><b>Status</b></td><td><SELECT name=\"Status\" value=\"Status\">"
      "<OPTION  VALUE=\"SCHEDULED\"> SCHEDULED\r\n"
      "<OPTION SELECTED VALUE=\"COMPLETED\"> COMPLETED\r\n"
      "<OPTION  VALUE=\"DISCONTINUED\"> DISCONTINUED\r\n"
      "</SELECT></td></tr>\r\n</table>\r\n";
  // The form carries no surrounding FORM tag, so the add and edit pages can each wrap it in their
  // own form.
  EXPECT_EQ(form, expected);

  // One status is selected: the entry's, SCHEDULED for a new one.
  for (const char* status : {"SCHEDULED", ""})
    EXPECT_THAT(WorklistEntryForm("", "", "", "", "", 0, "", "", "", "", status),
                HasSubstr("<SELECT name=\"Status\" value=\"Status\"><OPTION SELECTED "
                          "VALUE=\"SCHEDULED\"> SCHEDULED\r\n<OPTION  VALUE=\"COMPLETED\"> "
                          "COMPLETED\r\n<OPTION  VALUE=\"DISCONTINUED\">"));
  // A sex is chosen, never preset: a new entry's list shows the empty choice.
  EXPECT_THAT(WorklistEntryForm("", "", "", "", "", 0, "", "", "", "", ""),
              HasSubstr("<OPTION SELECTED VALUE=\"\"> \r\n<OPTION  VALUE=\"M\"> Male"));
  // Outside the list the procedures are those of CR.
  EXPECT_THAT(WorklistEntryForm("", "", "", "", "", 12, "", "", "", "", ""),
              HasSubstr("<div id=\"ProcDescription\"><input name=\"ProcedureDescription\" "
                        "size=30 value=\"\"></div>"));

  // Inserted in reverse order: the select lists referrers sorted by name, with Dr A before Dr B.
  Exec("INSERT INTO Referrers (Name) VALUES ('Dr B'), ('Dr A')");
  // An empty choice comes first; a preset the list lacks follows, selected.
  EXPECT_EQ(ReferringPhysicianSelect("Dr Z"),
            "<SELECT name=\"ReferringPhysician\" value=\"ReferringPhysician\">\r\n"
            "<OPTION VALUE=\"\"> \r\n<OPTION SELECTED VALUE=\"Dr Z\"> Dr Z\r\n"
            "<OPTION VALUE=\"Dr A\"> Dr A\r\n<OPTION VALUE=\"Dr B\"> Dr B\r\n</SELECT>\r\n");
  // A preset that is in the list is marked where it stands, and no extra option is added.
  EXPECT_EQ(ReferringPhysicianSelect("Dr B"),
            "<SELECT name=\"ReferringPhysician\" value=\"ReferringPhysician\">\r\n"
            "<OPTION VALUE=\"\"> \r\n<OPTION VALUE=\"Dr A\"> Dr A\r\n"
            "<OPTION SELECTED VALUE=\"Dr B\"> Dr B\r\n"
            "</SELECT>\r\n");

  // How ProcedureDescriptionSelect answers the Modality parameter. MR has exactly one description,
  // so it gets a list with the empty choice selected. A repeated Modality, no Modality, or a value
  // holding quotes all get the free-text box. The quoted value is matched as text, finds nothing
  // and logs nothing.
  const struct {
    WebParams params;
    const char* expected;
  } lists[] = {
      {{"Modality=MR"},
       "<SELECT name=\"ProcedureDescription\" value=\"ProcedureDescription\">\r\n"
       "<OPTION SELECTED VALUE=\"\"> \r\n<OPTION VALUE=\"Knee\"> Knee\r\n</SELECT>\r\n"},
      {{"Modality=CT", "Modality=US"}, "<input name=\"ProcedureDescription\" size=30 value=\"\">"},
      {{}, "<input name=\"ProcedureDescription\" size=30 value=\"\">"},
      {{"Modality=CT' OR '1'='1"}, "<input name=\"ProcedureDescription\" size=30 value=\"\">"},
  };
  for (const auto& l : lists) EXPECT_EQ(ProcedureDescriptionSelect(l.params, ""), l.expected);
  // None of the lists above wrote to the log, not even the one with quotes in its value.
  EXPECT_TRUE(LogLines().empty());

  // Without the Referrers table the select falls back to a free-text input holding the preset,
  // escaped. The SQLite error is logged with the function name.
  Exec("DROP TABLE Referrers");
  EXPECT_EQ(ReferringPhysicianSelect("Dr <A>"),
            "<input name=\"ReferringPysician\" size=30 value=\"Dr &lt;A&gt;\">");
  EXPECT_THAT(LogLines(), testing::Contains("ERROR, ReferringPhysician, no such table: Referrers"));
}

TEST_F(PagesTest, PagedTableShowsTheOffsetsPage) {
  // Numbers are padded to two digits, so text order equals numeric order: A00 to A34.
  auto acc = [](int i) { return std::string(i < 10 ? "A0" : "A") + std::to_string(i); };
  std::vector<WorklistDB> entries;
  for (int i = 0; i < 35; ++i)
    entries.push_back(servicekit::Entry(acc(i), "NAME^" + acc(i), "CT", "20191118"));
  servicekit::AddEntries(dir.path(), entries);
  const std::string select =
      "SELECT AccessionNumber, PatientName FROM Worklist ORDER BY AccessionNumber";
  // Each descriptor is column;heading;size;type. "Missing" is not in the select, so its cells show
  // empty.
  const std::vector<std::string> columns = {"AccessionNumber;Accession;15;TEXT",
                                            "PatientName;Name;15;TEXT", "Missing;Gone;3;TEXT"};
  // total is the count the caller passes, not the number of stored rows. It alone drives the page
  // text and the Previous and Next targets. The rows always come from running the select at the
  // clamped offset over the 35 stored entries.
  const struct {
    int total;
    const char* offset;
    int firstRow, rows;
    const char* page;
    int previous, next;
  } cases[] = {
      {0, nullptr, 0, 10, "Page 1/1", 0, 0},  {1, nullptr, 0, 10, "Page 1/1", 0, 0},
      {10, nullptr, 0, 10, "Page 1/1", 0, 0}, {11, nullptr, 0, 10, "Page 1/2", 0, 10},
      {11, "10", 10, 10, "Page 2/2", 0, 10},  {35, "25", 25, 10, "Page 3/4", 15, 30},
      {60, "25", 25, 10, "Page 3/6", 15, 35}, {35, "abc", 0, 10, "Page 1/4", 0, 10},
      {35, "30", 30, 5, "Page 4/4", 20, 30},
      // Offsets beyond the result stay within it.
      {35, "2147483647", 34, 1, "Page 4/4", 24, 30}, {35, "-10", 0, 10, "Page 1/4", 0, 10},
      {0, "-2147483648", 0, 10, "Page 1/1", 0, 0},
  };
  // Every case shares one read-only connection. PagedQueryTable only reads, so nothing changes
  // between cases.
  SQLdb db("quillon", kOpenReadOnly);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " / " + (c.offset ? c.offset : "-"));
    // An Offsets parameter is ignored, and of two Offset parameters only the first counts.
    WebParams params = {"Offsets=40"};  // only a parameter named exactly Offset counts
    if (c.offset) {
      params.push_back(std::string("Offset=") + c.offset);
      params.push_back("Offset=7");  // the first one counts
    }
    // Page is offset/10+1 of the total rounded up to tens. Previous is offset-10, at least 0. Next
    // is offset+10, capped at the start of the last page. Example: total 35, offset 25 gives page
    // 3/4, previous 15, and next min(35, 30)=30. With total 60 the cap is 50, so next is 35.
    const std::string table = PagedQueryTable("wlquery", params, db, select, c.total, columns, 0);
    EXPECT_THAT(table, HasSubstr("<td width=\"20%\" align=\"center\">" + std::string(c.page) +
                                 "</td>\r\n"));
    EXPECT_THAT(table, HasSubstr("onclick=\"FormPage(" + std::to_string(c.previous) +
                                 ")\"><b>Previous</b>"));
    EXPECT_THAT(table,
                HasSubstr("onclick=\"FormPage(" + std::to_string(c.next) + ")\"><b>Next</b>"));
    // An offset past the end is clamped to total-1. For 2147483647 with total 35 that is 34, so
    // page 34/10+1=4, previous 24, and one row, A34.
    const std::string first = acc(c.firstRow);
    EXPECT_THAT(table, HasSubstr("<tr align=\"center\"><td><input type=\"checkbox\" "
                                 "name=\"CHECK\"></td><td><input type=\"text\" "
                                 "name=\"AccessionNumber\" size=\"15\" value=\"" +
                                 first + "\" title=\"" + first + "\"></td>"));
    // Rows are counted by their tick boxes, since each shown row has exactly one.
    size_t rows = 0;
    for (size_t at = table.find("name=\"CHECK\""); at != std::string::npos;
         at = table.find("name=\"CHECK\"", at + 1))
      ++rows;
    EXPECT_EQ(rows, static_cast<size_t>(c.rows));
  }
  // A row with fewer fields than descriptors shows the missing ones empty.
  const std::string one = PagedQueryTable("users", {}, db, select, 1, columns, 1);
  EXPECT_THAT(one, HasSubstr("<input type=\"text\" name=\"Missing\" size=\"3\" value=\"\" "
                             "title=\"\">"));
  EXPECT_THAT(one, testing::StartsWith("<form id=\"querypage\" name=\"querypage\" "
                                       "action=\"form_users\" method=\"post\">\r\n"
                                       "<input type=\"hidden\" name=\"_charset_\" "
                                       "value=\"UTF-8\">\r\n<table "
                                       "width=\"100%\">\r\n<tr align=\"center\"><td>&nbsp;</td>"
                                       "<td><b>Accession</b></td><td><b>Name</b></td><td><b>"
                                       "Gone</b></td></tr>\r\n"));
  // Deleting asks first, naming the count of ticked rows.
  EXPECT_THAT(one, HasSubstr("<input type=\"submit\" value=\"Delete\" name=\"Delete\" "
                             "onclick=\"var n=this.form.querySelectorAll('input[name=CHECK]:"
                             "checked').length;"));
  EXPECT_THAT(one, HasSubstr("return confirm('Delete '+n+(n==1?' entry':' entries')+'?')\">"));

  // A key column is no column: the row's exact key rides before its tick box.
  const std::string keyed = PagedQueryTable(
      "wlquery", {}, db,
      "SELECT AccessionNumber, hex(AccessionNumber) FROM Worklist ORDER BY AccessionNumber", 1,
      {"AccessionNumber;Accession;15;TEXT", "Key;;;KEY"}, 0);
  EXPECT_THAT(keyed, HasSubstr("<tr align=\"center\"><td>&nbsp;</td><td><b>Accession</b></td>"
                               "</tr>\r\n<tr align=\"center\"><td><input type=\"hidden\" "
                               "name=\"Key\" value=\"413030\"><input type=\"checkbox\" "
                               "name=\"CHECK\"></td><td><input type=\"text\" "
                               "name=\"AccessionNumber\""));
  EXPECT_THAT(PagedQueryTable("users", {}, db, select, 1, columns, 0),
              Not(HasSubstr("value=\"Delete\"")));

  // A failing select yields only a message paragraph. It is escaped in the page and logged raw in
  // the log.
  RestartLog();
  EXPECT_EQ(
      PagedQueryTable("users", {}, db, "SELECT <b>", 1, columns, 0),
      "<p align=\"center\"><b>Study Query Failed: near &quot;&lt;&quot;: syntax error</b></p>\r\n");
  EXPECT_THAT(LogLines(), testing::Contains("Study Query Failed: near \"<\": syntax error"));
}

TEST_F(PagesTest, WorklistSearchesFindTheEntriesTheFormAsksFor) {
  // Two dates and modalities differ, and the quotes in O'HARA and P'2 must match as text without
  // breaking the query.
  auto e1 = servicekit::Entry("ACC1", "SMITH^ANNA", "CT", "20191118");
  auto e2 = servicekit::Entry("ACC2", "smithers^bob", "MR", "20191117");
  auto e3 = servicekit::Entry("ACC3", "JONES^ANNA", "CT", "20191119");
  auto e4 = servicekit::Entry("ACC4", "O'HARA^KIM", "ECG", "20191118");
  e2.PatientID = "P'2";
  e3.SPSStatus = "COMPLETED";
  servicekit::AddEntries(dir.path(), {e1, e2, e3, e4});
  // Takes the first four characters of every accession in page order, so both the set and the
  // order of the hits are checked.
  auto found = [](const std::string& page) {
    std::string out;
    const std::string key = "name=\"AccessionNumber\" size=\"15\" value=\"";
    for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + 1))
      out += page.substr(at + key.size(), 4) + " ";
    return out;
  };
  // The first row is the query form as sent untouched. The LAST and FIRST presets count as no
  // name, both dates are today, and Modality 0 means ALL, so only the two entries of 2019-11-18
  // are found.
  const struct {
    WebParams params;
    const char* accessions;
  } cases[] = {
      {{"PatientID=", "LastName=LAST", "FirstName=FIRST", "DateFrom=2019-11-18",
        "DateTo=2019-11-18", "Offset=0", "Modality=0", "Query=Query"},
       "ACC4 ACC1 "},
      {{}, "ACC3 ACC4 ACC1 ACC2 "},
      {{"LastName=smith"}, "ACC1 ACC2 "},
      {{"LastName=SMITH", "FirstName=AN"}, "ACC1 "},
      {{"FirstName=ANNA"}, "ACC3 ACC4 ACC1 ACC2 "},
      {{"LastName=O'HARA"}, "ACC4 "},
      {{"PatientName=JON", "LastName=X", "FirstName=Y"}, "ACC3 "},
      {{"PatientName=JON", "LastName=SMI"}, "ACC1 ACC2 "},
      {{"DateFrom=2019-11-18", "DateTo="}, "ACC3 ACC4 ACC1 "},
      {{"DateTo=2019-11-17"}, "ACC2 "},
      {{"Modality=2"}, "ACC3 ACC1 "},
      {{"Modality=11"}, "ACC4 "},
      {{"Modality=13"}, "ACC3 ACC4 ACC1 ACC2 "},
      {{"PatientID=P'2"}, "ACC2 "},
      {{"Modality=3", "Modality=abc"}, "ACC3 ACC4 ACC1 ACC2 "},
  };
  // Each row runs on the same four entries. The lookups above show that name search is a prefix
  // match that ignores case, and that modality numbers follow the query page's 1-based list, with
  // 13 past its end filtering nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.params));
    EXPECT_EQ(found(DisplayWLQuery(c.params, 0)), c.accessions);
  }
  // Rights 1 changes nothing about an empty result: only the no-results paragraph is returned.
  EXPECT_EQ(DisplayWLQuery({"PatientID=nobody"}, 1),
            "<p align=\"center\"><b>There are no results</b>");
  EXPECT_TRUE(LogLines().empty());
}

// Names match by prefix whatever the case of their letters, in every
// script, with Unicode's full case folding; rows of older versions in
// Windows-1252 too.
TEST_F(PagesTest, NameSearchIgnoresCaseInEveryScript) {
  std::vector<WorklistDB> entries = servicekit::NamesInManyScripts();
  entries.push_back(servicekit::Entry("AS1", "PATIENT1234^A", "CT", "20191118"));
  // The sample names come from the service kit. AS1 adds a name mixing letters and digits, to show
  // that digits match as well.
  servicekit::AddEntries(dir.path(), entries);
  // Rows of an older version: MÜLLER^HANS and Straßberg in Windows-1252.
  Exec("INSERT INTO Worklist (PatientID, PatientName, AccessionNumber, Modality, SPSDate) "
       "VALUES ('OLD1', CAST(X'4DDC4C4C45525E48414E53' AS TEXT), 'OLD1', 'CT', '20191118'), "
       "('OLD2', CAST(X'53747261DF62657267' AS TEXT), 'OLD2', 'CT', '20191118')");
  // The accessions are sorted before comparison, so only the set of hits is checked and not the
  // order of the page.
  auto found = [](const std::string& page) {
    std::vector<std::string> accessions;
    const std::string key = "name=\"AccessionNumber\" size=\"15\" value=\"";
    for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + 1)) {
      const size_t begin = at + key.size();
      accessions.push_back(page.substr(begin, page.find('"', begin) - begin));
    }
    std::sort(accessions.begin(), accessions.end());
    std::string out;
    for (const std::string& a : accessions) out += a + " ";
    return out;
  };
  const struct {
    WebParams params;
    const char* accessions;
  } cases[] = {
      {{"LastName=иванов"}, "CY1 "},
      {{"LastName=иванов", "FirstName=иван"}, "CY1 "},
      {{"LastName=łukasiewicz"}, "PL1 "},
      {{"LastName=γεωργιου"}, "GR1 "},
      {{"LastName=dvořák"}, "CZ1 CZ2 "},
      {{"LastName=DVOŘÁKOVÁ"}, "CZ2 "},           // upper-case key, lower-case name
      {{"LastName=ΠΑΠΑΔΟΠΟΥΛΟΣ"}, "GR2 "},        // Σ finds the final ς
      {{"PatientName=παπαδοπουλοσ^"}, "GR2 "},    // and σ does too
      {{"LastName=straßer"}, "DE1 DE2 "},         // ß is ss
      {{"LastName=STRASS"}, "DE1 DE2 OLD2 "},
      {{"LastName=müller"}, "OLD1 "},
      {{"LastName=patient1234"}, "AS1 "},
      {{"LastName=иванова"}, ""},
      {{"LastName=łukasiewicz", "FirstName=k"}, ""},
  };
  // The last two rows must find nothing: a key longer than the stored name, and a first-name key
  // that matches no stored first name.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.params));
    EXPECT_EQ(found(DisplayWLQuery(c.params, 0)), c.accessions);
  }
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(PagesTest, QueryPagesAreExact) {
  // Rights 0 gives the general menu, with no Users entry.
  const std::string page = WorklistQueryPage(0);
  // The name boxes start with LAST and FIRST, which the blank scripts clear on click. Both dates
  // default to the clock's day, and a hidden Offset 0 starts paging at the first row. The result
  // div and QueryFormScript are tied together by the form id and the div id.
  std::string expected =
      kHead + "Worklist Query" + kStyle + kPresetScript + "</HEAD><BODY>\r\n" + Menu(false) +
      "<form id=\"WLQuery\" name=\"WLQuery\" action=\"display_wlquery\" method=\"post\">\r\n"
      "<input type=\"hidden\" name=\"_charset_\" value=\"UTF-8\">\r\n"
      "<table width=\"90%\">\r\n"
      "<tr><td><b>PatientID:</b></td>\r\n<td><b>Patient Name:</b></td></tr>\r\n"
      "<tr><td><input name=\"PatientID\" size=15 value=\"\"></td>\r\n"
      "<td><input id=\"LastName\" name=\"LastName\" size=15 value=\"LAST\" "
      "onclick=\"blankLN()\">&nbsp;<input id=\"FirstName\" name=\"FirstName\" size=15 "
      "value=\"FIRST\" onclick=\"blankFN()\"></td></tr>\r\n"
      "<tr><td><b>Date From:</b></td><td><b>Date To: </b></td></tr>\r\n"
      "<tr><td><input id=\"DateFrom\" name=\"DateFrom\" size=15 type=\"date\" "
      "value=\"2019-11-18\"></td>\r\n"
      "<td><input id=\"DateTo\" name=\"DateTo\" size=15 type=\"date\" "
      "value=\"2019-11-18\"></td></tr>\r\n"
      "<input type=\"hidden\" name=\"Offset\"  value=\"0\">\r\n"
      "<tr><td><b>Modality</b>&nbsp;<SELECT name=\"Modality\" value=\"Modality\">"
      "<OPTION SELECTED VALUE=\"0\"> ALL\r\n<OPTION VALUE=\"1\"> CR\r\n<OPTION VALUE=\"2\"> "
      "CT\r\n<OPTION VALUE=\"3\"> MR\r\n<OPTION VALUE=\"4\"> US\r\n<OPTION VALUE=\"5\"> "
      "DX\r\n<OPTION VALUE=\"6\"> OT\r\n<OPTION VALUE=\"7\"> MG\r\n<OPTION VALUE=\"8\"> "
      "PT\r\n<OPTION VALUE=\"9\"> NM\r\n<OPTION VALUE=\"10\"> XA\r\n<OPTION VALUE=\"11\"> "
      "ECG\r\n<OPTION VALUE=\"12\"> ES\r\n</SELECT></td>\r\n"
      "<td><input type=\"submit\" value=\"Query\" name=\"Query\">&nbsp;\r\n"
      "<input type=\"reset\" value=\"Reset\" name=\"Reset\" onclick=\"FormReset()\"></td></tr>\r\n"
      "</table></form>\r\n"
      "<div id=\"result_wlquery\" style=\"border: solid #88a; width:90%; "
      "height:20px\"></div>\r\n" +
      QueryFormScript("WLQuery", "result_wlquery");
  EXPECT_EQ(page, expected);
  // The users page uses its own form and div ids, and its result div is narrower: 60% against the
  // worklist's 90%.
  EXPECT_THAT(UserQueryPage(1), HasSubstr("<div id=\"result_users\" style=\"border: solid #88a; "
                                          "width:60%; height:20px\"></div>"));
  EXPECT_THAT(UserQueryPage(1), testing::EndsWith(QueryFormScript("frm_users", "result_users")));
}

// Every column of a stored entry, in table order.
std::string WholeRow(const std::string& accession) {
  // Loads the row by its accession through WorklistDB. Any outcome other than Done gives
  // "<missing>", so a deleted row compares unequal to its earlier text.
  SQLdb db("quillon", kOpenReadOnly);
  WorklistDB e;
  e.AccessionNumber = accession;
  if (e.Load(db) != WorklistResult::Done) return "<missing>";
  std::string all;
  // Each field is wrapped in brackets, so a field that moved, emptied or changed shows in the
  // joined string even when neighbouring values run together.
  for (const std::string* f : {&e.PatientID,
                               &e.PatientName,
                               &e.PatientBD,
                               &e.PatientSex,
                               &e.ReferringPhysician,
                               &e.AccessionNumber,
                               &e.MedicalAlerts,
                               &e.PatientState,
                               &e.PatientTransport,
                               &e.StudyInstanceUID,
                               &e.RequestedProcedureDescription,
                               &e.Modality,
                               &e.SPSDate,
                               &e.SPSTime,
                               &e.PerformingPhysician,
                               &e.SPSDescription,
                               &e.SPSID,
                               &e.SPSStatus,
                               &e.ScheduledStation,
                               &e.RequestedProcedureID,
                               &e.SOPInstanceUID,
                               &e.RequestedProcedurePriority})
    all += "[" + *f + "]";
  return all;
}

TEST_F(PagesTest, EditAndDeleteOfTickedEntries) {
  auto e1 = servicekit::Entry("ACC1", "SMITH^ANNA", "CT", "20191118");
  // ACC2 holds values the edit form's lists lack: modality XX, sex U, a time with seconds, and the
  // status IN PROGRESS. Saving the form unchanged must still keep all of them.
  auto e2 = servicekit::Entry("ACC2", "DOE^JOHN^Q^DR", "XX", "20191118");
  auto e3 = servicekit::Entry("ACC3", "ROE^JANE", "MR", "20191118");
  // Keys that reach the web through HL7, wlprocess or Add New.
  auto e4 = servicekit::Entry("ACC;4 ", "SEMI^COLON", "CT", "20191118");
  auto e5 = servicekit::Entry(" ACC5", "BLANK^LEAD", "CT", "20191118");
  e2.SPSTime = "003012";
  e2.SPSStatus = "IN PROGRESS";
  e2.PatientSex = "U";
  e2.PatientBD = "1970";  // no date a date input can show
  servicekit::AddEntries(dir.path(), {e1, e2, e3, e4, e5});
  // Built with rights 1, so the table has a Delete button. Its hidden Key inputs carry each row's
  // exact accession in hex.
  const std::string table = DisplayWLQuery({}, 1);
  // The table's form as a browser sends it, with the rows of these keys
  // ticked.
  auto post = [&](const std::string& page, std::vector<std::string> ticked, const char* button) {
    const std::vector<std::pair<std::string, std::string>> fields = FormFields(page);
    WebParams p;
    std::string key;
    for (const auto& [name, value] : fields) {
      if (name == "Key" && !FromHex(value, key)) key.clear();
      if (name == "CHECK") {
        if (std::find(ticked.begin(), ticked.end(), key) != ticked.end()) p.push_back("CHECK=on");
        continue;
      }
      p.push_back(name + "=" + value);
    }
    p.push_back(std::string(button) + "=" + button);
    return p;
  };

  // Edit: the first ticked row, read from the database as it is stored.
  const std::string edit = FormWLQuery(post(table, {"ACC2", "ACC1"}, "Edit"), 0);
  EXPECT_EQ(TakePageStatus(), 200);
  EXPECT_THAT(edit, testing::StartsWith(kHead + "Edit WLQuery" + kStyle));
  // The stored name is split at its first '^': the last name box gets DOE and the first name box
  // gets JOHN^Q^DR. A birth date that is not a full date gets a text input instead of a date
  // input. The time 003012 shows as hour 00, minute 30. Values outside the lists are shown
  // selected, and the blank scripts are empty, so edit boxes never clear on click.
  for (const std::string& part :
       {std::string("<input type=\"hidden\" value=\"ACC2\" name=\"AccessionNumber\">\r\n"
                    "<input type=\"hidden\" name=\"Key\" value=\"41434332\">\r\n"),
        std::string("value=\"DOE\" onclick=\"blankLN()\""),
        std::string("value=\"JOHN^Q^DR\" onclick=\"blankFN()\""),
        std::string("name=\"PatientBD\" size=15 type=\"text\" value=\"1970\""),
        std::string("name=\"StartDate\" size=15 type=\"date\" value=\"2019-11-18\""),
        std::string("<OPTION SELECTED VALUE=\"U\"> U"),
        std::string("<OPTION SELECTED VALUE=\"XX\"> XX"),
        std::string("<OPTION SELECTED VALUE=\"00\"> 00"),
        std::string("<OPTION SELECTED VALUE=\"30\"> 30"),
        std::string("<OPTION SELECTED VALUE=\"IN PROGRESS\"> IN PROGRESS"),
        std::string("<input type=\"hidden\" name=\"Shown_Status\" value=\"IN PROGRESS\">"),
        std::string("function blankLN(){}")})
    EXPECT_THAT(edit, HasSubstr(part));
  // The table shows the accession without its trailing blank. Only the hidden Key carries "ACC;4 "
  // exactly, which is why the post decodes the key rather than the shown field.
  EXPECT_THAT(post(table, {}, "Edit"), testing::Contains("AccessionNumber=ACC;4"));  // as shown
  // No tick box sent gives an error page and status 400.
  EXPECT_THAT(FormWLQuery(post(table, {}, "Edit"), 0),
              HasSubstr(Menu(false) + "ERROR, no entries selected" + kFooter));
  EXPECT_EQ(TakePageStatus(), 400);

  // Saving an edit form unchanged keeps every column, also of keys with ";"
  // or blanks and of values the form's lists lack.
  for (const char* key : {"ACC2", "ACC;4 ", " ACC5"}) {
    SCOPED_TRACE(key);
    const std::string before = WholeRow(key);
    const std::string form = FormWLQuery(post(table, {key}, "Edit"), 0);
    EXPECT_EQ(WLQueryEdit(post(form, {}, "Save"), 0),
              Framed("Edit entry in Worklist", "<b>Nothing changed in the Worklist entry</b>\r\n"));
    EXPECT_EQ(TakePageStatus(), 200);
    EXPECT_EQ(WholeRow(key), before);
  }

  // Delete: nothing for a general user, every ticked row for an administrator,
  // each reported as what happened.
  EXPECT_THAT(
      FormWLQuery(post(table, {"ACC1", "ACC3"}, "Delete"), 0),
      testing::EndsWith(Menu(false) + "<b>ERROR, only an administrator may delete entries</b>\r\n" +
                        kFooter));
  // A general user's delete is refused with 403 before any row is touched, as the unchanged count
  // of 5 shows.
  EXPECT_EQ(TakePageStatus(), 403);
  EXPECT_EQ(Rows("SELECT count(*) FROM Worklist"), std::vector<std::string>{"5;"});
  // Each ticked row is reported under its exact key, blanks kept, and removed. ACC2 and ACC3
  // remain.
  EXPECT_THAT(FormWLQuery(post(table, {"ACC1", "ACC;4 ", " ACC5"}, "Delete"), 1),
              testing::EndsWith(Menu(true) +
                                "<b>Deleted entry <b> ACC5</b> from Worklist</b><br>\r\n"
                                "<b>Deleted entry <b>ACC;4 </b> from Worklist</b><br>\r\n"
                                "<b>Deleted entry <b>ACC1</b> from Worklist</b><br>\r\n" +
                                kFooter));
  EXPECT_EQ(TakePageStatus(), 200);
  EXPECT_EQ(Rows("SELECT AccessionNumber FROM Worklist ORDER BY 1"),
            (std::vector<std::string>{"ACC2;", "ACC3;"}));
  // The same post again deletes nothing and says so.
  EXPECT_THAT(FormWLQuery(post(table, {"ACC1"}, "Delete"), 1),
              HasSubstr("<b>ERROR, deleting entry from Worklist, no entry has the Accession "
                        "Number ACC1</b>\r\n"));
  EXPECT_EQ(TakePageStatus(), 404);
  // A post without keys (as the table was once) still finds its rows.
  EXPECT_THAT(FormWLQuery({"CHECK=on", "AccessionNumber= ACC3 ", "PatientID=x", "SPSDate=1",
                           "AccessionNumber=ACC2", "Delete=Delete"},
                          1),
              HasSubstr("<b>Deleted entry <b>ACC3</b> from Worklist</b><br>\r\n" + kFooter));

  // An empty post names no button and throws invalid_argument instead of returning a page.
  EXPECT_THROW(FormWLQuery({}, 1), std::invalid_argument);
  EXPECT_THROW(WLQueryEdit({}, 1), std::invalid_argument);
}

TEST_F(PagesTest, SavingAnEditedEntry) {
  servicekit::AddEntries(dir.path(), {servicekit::Entry("ACC1", "SMITH^ANNA", "CT", "20191118")});
  // A post without Shown_ fields. PatientID " P9 " is stored trimmed as P9. The dashed start date
  // becomes 20191201, and HOUR and MINUTES become 0930. The procedure fills both SPSDescription
  // and RequestedProcedureDescription.
  const WebParams form = {"AccessionNumber=ACC1",
                          "PatientID= P9 ",
                          "LastName=NEW",
                          "FirstName=",
                          "PatientBD=",
                          "PatientSex=F",
                          "Modality=MR",
                          "ReferringPysician=Dr Who",
                          "ProcedureDescription=Knee",
                          "StartDate=2019-12-01",
                          "HOUR=09",
                          "MINUTES=30",
                          "Status=COMPLETED"};
  WebParams cancel = form;
  cancel.push_back("Cancel=Cancel");
  // Cancel returns the frame with an empty body and stores nothing; the name is still SMITH^ANNA.
  EXPECT_EQ(WLQueryEdit(cancel, 0), Framed("Edit entry in Worklist", ""));
  EXPECT_EQ(Column("ACC1", "PatientName"), "SMITH^ANNA");

  WebParams save = form;
  save.push_back("Save=Save");
  EXPECT_EQ(WLQueryEdit(save, 0),
            Framed("Edit entry in Worklist", "<b>Updated entry in Worklist</b>\r\n"));
  const struct {
    const char* column;
    // PatientBD is posted empty and stays 19700101, as stored by the service kit.
    const char* value;
  } stored[] = {{"PatientID", "P9"},
                // The empty first name is no change: that part stays.
                {"PatientName", "NEW^ANNA"},
                {"PatientBD", "19700101"},
                {"PatientSex", "F"},
                {"Modality", "MR"},
                {"ReferringPhysician", "Dr Who"},
                {"SPSDescription", "Knee"},
                {"RequestedProcedureDescription", "Knee"},
                {"SPSDate", "20191201"},
                {"SPSTime", "0930"},
                {"SPSStatus", "COMPLETED"}};
  for (const auto& s : stored) EXPECT_EQ(Column("ACC1", s.column), s.value) << s.column;

  // A field the form showed and the user emptied is stored empty; a field
  // it showed unchanged stays as stored.
  EXPECT_EQ(WLQueryEdit({"AccessionNumber=ACC1", "Shown_ReferringPysician=Dr Who",
                         "ReferringPysician=", "Shown_PatientBD=", "PatientBD=",
                         "Shown_LastName=NEW", "LastName=NEW", "Save=Save"},
                        0),
            Framed("Edit entry in Worklist", "<b>Updated entry in Worklist</b>\r\n"));
  EXPECT_EQ(Column("ACC1", "ReferringPhysician"), "");
  EXPECT_EQ(Column("ACC1", "PatientBD"), "19700101");
  EXPECT_EQ(Column("ACC1", "PatientName"), "NEW^ANNA");

  RestartLog();
  // The missing accession is refused with 400 and logged with the function name. Rights 1 brings
  // the admin menu into the frame.
  EXPECT_EQ(
      WLQueryEdit({"PatientID=X", "Save=Save"}, 1),
      Framed("Edit entry in Worklist", "<b>ERROR, Accession Number is empty</b><br>\r\n", true));
  EXPECT_EQ(TakePageStatus(), 400);
  // An accession with no row gives 404, and the message names it.
  EXPECT_THAT(WLQueryEdit({"AccessionNumber=GONE", "PatientID=X", "Save=Save"}, 0),
              HasSubstr("<b>ERROR, WLQueryEdit, updating entry in Worklist: no entry has the "
                        "Accession Number GONE</b>\r\n"));
  EXPECT_EQ(TakePageStatus(), 404);
  EXPECT_THAT(LogLines(), testing::Contains("ERROR, WLQueryEdit, Accession Number is empty"));
  EXPECT_THAT(LogLines(), testing::Contains("ERROR, WLQueryEdit, updating entry in Worklist: no "
                                            "entry has the Accession Number GONE"));
}

// The name shows in two boxes; the box the user left keeps its part as the
// entry holds it when the edit is saved, read as the service reads the
// name: byte for byte from a UTF-8 row, converted from an older row's
// Windows-1252, so that the name is stored whole in UTF-8.
TEST_F(PagesTest, AnEditKeepsTheNamePartTheUserLeft) {
  // Each case writes the stored name as raw bytes through a hex literal cast to TEXT, so a row can
  // hold bytes that are not UTF-8. It then saves with the boxes as shown and as left, and compares
  // the result in hex, so any difference is exact to the byte.
  const struct {
    std::string stored;  // when the edit is saved
    std::string shownLast, shownFirst, last, first;
    std::string saved;
  } cases[] = {
      // An older row's Windows-1252 bytes; the form showed them as UTF-8.
      {"M\xFCller^Old", "Müller", "Old", "Müller", "Neu", "Müller^Neu"},
      {"M\xFCller^Old", "Müller", "Old", "Götze", "Old", "Götze^Old"},
      // The family name changed meanwhile (an HL7 change order): kept.
      {"NOVÁK^ŠTĚPÁN", "PÍŠA", "ŠTĚPÁN", "PÍŠA", "JAN", "NOVÁK^JAN"},
      {"SMITH", "SMITH", "", "SMITH", "JOHN", "SMITH^JOHN"},
      {"DOE^JOHN^M", "DOE", "JOHN^M", "ROE", "JOHN^M", "ROE^JOHN^M"},
      {"SMITH", "SMITH", "", "SMYTH", "", "SMYTH"},
  };
  // The last name box decides alone when it was changed; otherwise the stored last part stays. The
  // same holds for the first name box. In the NOVÁK case only the first box changed, so the stored
  // NOVÁK wins over the shown PÍŠA. An empty first part left empty adds no '^', as SMYTH shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    SQLdb db("quillon", kOpenReadWrite);
    // Each case starts from an empty Worklist, so ACC1 names exactly one row.
    ASSERT_EQ(db.Exec("DELETE FROM Worklist"), 0);
    ASSERT_EQ(db.Exec("INSERT INTO Worklist (PatientID, PatientName, AccessionNumber, Modality) "
                      "VALUES ('P1', CAST(X'" +
                      ToHex(c.stored) + "' AS TEXT), 'ACC1', 'CT')"),
              0);
    EXPECT_THAT(
        WLQueryEdit({"AccessionNumber=ACC1", "Shown_LastName=" + c.shownLast, "LastName=" + c.last,
                     "Shown_FirstName=" + c.shownFirst, "FirstName=" + c.first, "Save=Save"},
                    0),
        HasSubstr("<b>Updated entry in Worklist</b>"));
    EXPECT_EQ(ToHex(Column("ACC1", "PatientName")), ToHex(c.saved));
  }
}

TEST_F(PagesTest, AddPageAndItsPostOutcomes) {
  // DefaultModality is a setting shared by everything in the process. It is set only while the
  // page is built and reset at once, so no later page or test sees it. The page passes it as
  // modality index 2 to WorklistEntryForm.
  ServiceSettings::DefaultModality = 2;
  const std::string add = AddToWorklistPage(0);
  ServiceSettings::DefaultModality = 0;
  // The names' presets are hints; no birth date is preset.
  EXPECT_EQ(add,
            kHead + "Add to Worklist" + kStyle + kPresetScript + ModalityChangeScript() +
                "</HEAD><BODY>\r\n" + Menu(false) +
                "<form name=\"WLProcess\" action=\"wlprocess\" method=\"post\">\r\n"
                "<input type=\"hidden\" name=\"_charset_\" value=\"UTF-8\">\r\n" +
                WorklistEntryForm("", "LAST", "FIRST", "", "", 2, "", "", "2019-11-18", "", "") +
                "<input type=\"submit\" value=\"Submit\" name=\"Submit\">\r\n"
                "<input type=\"reset\" value=\"Reset\" name=\"Reset\"></form>\r\n" +
                kFooter);

  // The smallest post that is accepted. A start date without dashes is accepted as well.
  const WebParams full = {"PatientID=P1",         "LastName=DOE",        "FirstName=JOHN",
                          "PatientBD=1970-01-02", "PatientSex=M",        "Modality=CT",
                          "StartDate=20191118",   "AccessionNumber=ABC", "Submit=Submit"};
  // Returns full without every parameter of the given name, so each refused case lacks exactly one
  // required field.
  auto without = [&](const std::string& name) {
    WebParams p;
    for (const std::string& kv : full)
      if (ParamName(kv) != name) p.push_back(kv);
    return p;
  };
  // Each missing required field gives 400, a page naming the field, and exactly one log line. No
  // row is stored (count 0 below).
  const struct {
    WebParams params;
    const char* body;
    const char* log;
  } refused[] = {
      {{"Submit=Submit"}, "Patient ID", "Patient ID"},
      // The add form's presets count as no name.
      {{"PatientID=P1", "LastName=LAST", "FirstName=FIRST", "Submit=Submit"},
       "Patient Name",
       "Patient Name"},
      {without("PatientBD"), "Patient BirthDate", "Patient BirthDate"},
      {without("PatientSex"), "Patient Sex", "Patient Sex"},
      {without("Modality"), "Modality", "Modality"},
      {without("StartDate"), "Start Date", "Start Date"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body);
    RestartLog();
    EXPECT_EQ(
        WorklistProcess(r.params, 0),
        Framed("Worklist Process", std::string("<b>ERROR, ") + r.body + " is empty</b><br>\r\n"));
    EXPECT_EQ(TakePageStatus(), 400);
    EXPECT_EQ(LogLines(), std::vector<std::string>{std::string("ERROR, WorklistProcess, ") + r.log +
                                                   " is empty"});
  }
  EXPECT_EQ(Rows("SELECT count(*) FROM Worklist"), std::vector<std::string>{"0;"});

  // The counter starts where earlier adds of this process left it.
  auto spsid = [&](const std::string& accession) { return Column(accession, "SPSID"); };
  EXPECT_EQ(WorklistProcess(full, 0),
            Framed("Worklist Process", "Added Worklist entry for Patient=DOE^JOHN<br>\r\n"));
  EXPECT_EQ(TakePageStatus(), 200);
  const std::string first = spsid("ABC");
  ASSERT_EQ(first.substr(0, 3), "ABC");
  const int n = std::stoi(first.substr(3));
  const struct {
    const char* column;
    const char* value;
  } stored[] = {{"PatientName", "DOE^JOHN"}, {"PatientBD", "19700102"},
                {"SPSDate", "20191118"},     {"SPSTime", "00"},
                {"SPSStatus", "SCHEDULED"},  {"ScheduledStation", "UNKNOWN"},
                {"MedicalAlerts", "HIGH"},   {"PatientState", ""}};
  for (const auto& s : stored) EXPECT_EQ(Column("ABC", s.column), s.value) << s.column;
  EXPECT_EQ(Column("ABC", "RequestedProcedureID"), first);
  // With no study UID given, one is made under UIDRoot and must pass IsValidUID.
  const std::string madeUID = Column("ABC", "StudyInstanceUID");
  EXPECT_TRUE(madeUID.starts_with(std::string(UIDRoot) + ".") && IsValidUID(madeUID)) << madeUID;

  // Duplicate accession number: refused with the reason, stored once, the
  // counter moves on.
  EXPECT_THAT(WorklistProcess(full, 0),
              HasSubstr(Menu(false) + "ERROR adding procedure: Accession Number already used: ABC" +
                        kFooter));
  EXPECT_EQ(TakePageStatus(), 409);
  EXPECT_EQ(Rows("SELECT count(*) FROM Worklist"), std::vector<std::string>{"1;"});

  // A given accession number or study UID is stored as given or refused, never cut.
  const struct {
    std::string param, says;
  } tooLong[] = {
      {"AccessionNumber=ABCDEFGHIJKLMNOPQ", "Accession Number is longer than 16 characters"},
      {"StudyInstanceUID=" + std::string(65, '9'), "Study Instance UID is not a valid UID"},
  };
  for (const auto& t : tooLong) {
    WebParams refused = without("AccessionNumber");
    refused.push_back(t.param);
    EXPECT_THAT(WorklistProcess(refused, 0), HasSubstr("<b>ERROR, " + t.says));
    EXPECT_EQ(TakePageStatus(), 400);
  }
  EXPECT_EQ(Rows("SELECT count(*) FROM Worklist"), std::vector<std::string>{"1;"});

  // PatientName given directly is used instead of the boxes. HOUR and MINUTES become SPSTime
  // 093000. An empty Status becomes SCHEDULED. StudyDescription goes to SPSDescription,
  // ProtocolCode to RequestedProcedureDescription, and StationAET to ScheduledStation. A posted
  // SPSID is ignored.
  WebParams more = without("AccessionNumber");
  more.insert(more.begin(),
              {"PatientName=GIVEN^NAME", "HOUR=09", "MINUTES=30",
               "StudyInstanceUID=" + std::string(64, '9'), "AccessionNumber=ABCDEFGHIJKLMNOP",
               "Status=", "ReferringPysician=Dr <X>", "StudyDescription=Head", "ProtocolCode=HP1",
               "StationAET=CT01", "MedicalAlerts=NONE", "SPSID=IGNORED"});
  EXPECT_THAT(WorklistProcess(more, 0), HasSubstr("Added Worklist entry for Patient=GIVEN^NAME"));
  const std::string cut = "ABCDEFGHIJKLMNOP";
  // After n and the refused duplicate's n+1, this add takes n+2, wrapped below 100. With a
  // 16-character accession, the cut to 16 drops all the counter digits, so the SPSID equals the
  // accession itself. Example: n=98 gives counter 0 and "ABCDEFGHIJKLMNOP0" cut to
  // "ABCDEFGHIJKLMNOP".
  const int expectedCounter = (n + 2) % 100;
  EXPECT_EQ(spsid(cut), (cut + std::to_string(expectedCounter)).substr(0, 16));
  const struct {
    const char* column;
    std::string value;
  } more_stored[] = {{"PatientName", "GIVEN^NAME"},
                     {"SPSTime", "093000"},
                     {"StudyInstanceUID", std::string(64, '9')},
                     {"ReferringPhysician", "Dr <X>"},
                     {"SPSDescription", "Head"},
                     {"RequestedProcedureDescription", "HP1"},
                     {"ScheduledStation", "CT01"},
                     {"MedicalAlerts", "NONE"},
                     {"SPSStatus", "SCHEDULED"}};
  // The referrer "Dr <X>" is stored exactly as posted. Escaping applies only when a page shows it.
  for (const auto& s : more_stored) EXPECT_EQ(Column(cut, s.column), s.value) << s.column;

  // No accession number: time of the post and the checksum, cut to 16.
  WebParams generated = without("AccessionNumber");
  generated.push_back("StartTime=1030");
  EXPECT_THAT(WorklistProcess(generated, 0), HasSubstr("Added Worklist entry"));
  const std::string acc =
      ("1911181030" + std::to_string(StringCRC32("DOE^JOHN19700102201911181030"))).substr(0, 16);
  EXPECT_EQ(Column(acc, "SPSTime"), "1030");
  // A second exam of the patient at the same minute gets a number of its own.
  EXPECT_THAT(WorklistProcess(generated, 0), HasSubstr("Added Worklist entry"));
  EXPECT_EQ(TakePageStatus(), 200);
  EXPECT_EQ(Rows("SELECT count(*), count(DISTINCT AccessionNumber), count(DISTINCT SPSID), "
                 "count(DISTINCT StudyInstanceUID) FROM Worklist WHERE PatientID='P1' AND "
                 "SPSTime='1030'"),
            std::vector<std::string>{"2;2;2;2;"});
  // The CRC-32 check value of "123456789" is 0xCBF43926, and the empty string gives 0. This pins
  // the checksum behind the generated numbers.
  EXPECT_EQ(StringCRC32(""), 0u);
  EXPECT_EQ(StringCRC32("123456789"), 0xCBF43926u);
}

TEST_F(PagesTest, SetStatusOutcomes) {
  servicekit::AddEntries(dir.path(), {servicekit::Entry("ACC1", "SMITH^ANNA", "CT", "20191118"),
                                      servicekit::Entry("ACC2", "DOE^JOHN", "CT", "20191118")});
  // The cases run in order on the same row, so acc1 carries the last accepted status. Every
  // refused case must leave IN PROGRESS in place.
  const struct {
    WebParams params;
    std::string body;
    int status;
    std::string acc1;
  } cases[] = {
      {{"AccessionNumber=ACC1", "SPSStatus=COMPLETED"},
       " Updated Worklist entry for Accession Number=ACC1<br>\r\n",
       200,
       "COMPLETED"},
      {{"AccessionNumber=ACC1", "SPSStatus=IN PROGRESS"},
       " Updated Worklist entry for Accession Number=ACC1<br>\r\n",
       200,
       "IN PROGRESS"},
      {{"AccessionNumber=ACC1", "SPSStatus="}, "<b>ERROR, SPSStatus is empty</b><br>\r\n", 400,
       "IN PROGRESS"},
      {{"AccessionNumber=ACC1", "SPSStatus=<b>scheduled"},
       "<b>ERROR, SPSStatus is not a DICOM code string (1 to 16 upper-case letters, digits, "
       "blanks or underscores): &lt;b&gt;scheduled</b><br>\r\n",
       400,
       "IN PROGRESS"},
      {{"AccessionNumber=NOPE", "SPSStatus=COMPLETED"},
       "ERROR, WLSetStatus, Updating status: no entry has the Accession Number NOPE",
       404,
       "IN PROGRESS"},
      {{"SPSStatus=COMPLETED"}, "ERROR, Accesion Number is Empty", 400, "IN PROGRESS"},
  };
  // Each result uses the same frame and title. Its status is checked, and so is the ACC1 column
  // after the call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(WLSetStatus(c.params, 0), Framed("Worklist Delete", c.body));
    EXPECT_EQ(TakePageStatus(), c.status);
    EXPECT_EQ(Column("ACC1", "SPSStatus"), c.acc1);
  }
  // ACC2 is never touched by any case.
  EXPECT_EQ(Column("ACC2", "SPSStatus"), "SCHEDULED");
  EXPECT_THAT(LogLines(), testing::Contains("ERROR, Accesion Number is Empty"));
  // The log holds the rejected status raw, while the page showed it escaped.
  EXPECT_THAT(LogLines(), testing::Contains("ERROR, WLSetStatus, SPSStatus is not a DICOM code "
                                            "string (1 to 16 upper-case letters, digits, blanks "
                                            "or underscores): <b>scheduled"));
}

TEST_F(PagesTest, UserPagesProtectAdminAndNeverShowAPassword) {
  AddUser("alice", "a-pw", 0);
  AddUser("Andrew", "b-pw", 1);
  AddUser("bob", "c-pw", 0);
  // Collects the shown user names in page order. Besides the three added users, the database built
  // in SetUp already holds admin.
  auto names = [](const std::string& page) {
    std::string out;
    const std::string key = "name=\"UserName\" size=\"15\" value=\"";
    for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at + 1))
      out += page.substr(at + key.size(), page.find('"', at + key.size()) - at - key.size()) + " ";
    return out;
  };
  // Names match by prefix whatever their case. An underscore matches any one character, so it
  // finds every name. Of two UserName filters only the first counts. Rows come in byte order,
  // capitals first, so Andrew precedes admin.
  const struct {
    WebParams params;
    const char* users;
  } filters[] = {
      {{"UserName=", "PassWord=x", "Rights=1", "Offset=0", "Query=Query"},
       "Andrew admin alice bob "},
      {{"UserName=a"}, "Andrew admin alice "},
      {{"UserName=_"}, "Andrew admin alice bob "},
      {{"UserName=b", "UserName=a"}, "bob "},
  };
  for (const auto& f : filters) EXPECT_EQ(names(DisplayUsers(f.params, 1)), f.users);
  const std::string table = DisplayUsers({}, 1);
  // The password column is an empty password input. No stored hash text reaches the page.
  EXPECT_THAT(table, HasSubstr("<input type=\"password\" name=\"PassWord\" size=\"15\" "
                               "value=\"\">"));
  EXPECT_THAT(table, Not(HasSubstr("argon2")));
  EXPECT_EQ(DisplayUsers({"UserName=zed"}, 1), "No Users found for this filter combination");

  // Add New.
  const struct {
    WebParams params;
    const char* answer;
  } adds[] = {
      {{"UserName=carol", "PassWord= p=w;'d ", "Rights=1", "AddNew=Add New"},
       "<b>Added new entry to users</b>\r\n"},
      {{"UserName=carol", "PassWord=other", "AddNew=Add New"},
       "<b>ERROR, adding new entry to users</b>\r\n"},
      {{"UserName=dave", "PassWord=", "AddNew=Add New"},
       "<b>ERROR, No empty fields allowed</b>\r\n"},
      {{"UserName=erin", "PassWord=pw", "AddNew=Add New"}, "<b>Added new entry to users</b>\r\n"},
  };
  for (const auto& a : adds) EXPECT_EQ(DisplayUsers(a.params, 1), a.answer);
  auto stored = [&](const std::string& name) {
    auto rows = Rows("SELECT PassWord, Rights FROM Users WHERE UserName=" + SQLQuote(name));
    return rows.size() == 1 ? rows[0] : std::string("<missing>");
  };
  // A Users row reads as hash;rights;, so GetField 1 is the hash and GetField 2 the rights.
  EXPECT_TRUE(VerifyPassword(" p=w;'d ", GetField(1, ";", stored("carol"))));
  EXPECT_EQ(GetField(2, ";", stored("carol")), "1");
  EXPECT_EQ(GetField(2, ";", stored("erin")), "0");
  EXPECT_EQ(stored("dave"), "<missing>");

  // Edit: the first ticked row; the password input starts empty.
  const std::string edit = FormUsers(
      {"UserName=alice", "PassWord=", "Rights=0", "CHECK=on", "UserName=Andrew",
       "PassWord=", "Rights=1", "CHECK=on", "UserName=bob", "PassWord=", "Rights=0", "Edit=Edit"},
      1);
  EXPECT_EQ(edit,
            kHead + "Edit Users" + kStyle + "</HEAD><BODY>\r\n" + Menu(true) +
                "<form name=\"users\" action=\"edit_users\" method=\"post\">\r\n"
                "<input type=\"hidden\" name=\"_charset_\" value=\"UTF-8\">\r\n<p>\r\n"
                "<table width=\"50%\">\r\n"
                "<tr><td width=\"40%\"><b>&nbsp;User Name </b></td><td width=\"60%\">Andrew"
                "</td></tr>\r\n<input type=\"hidden\" name=\"UserName\" value=\"Andrew\">\r\n"
                "<input type=\"hidden\" name=\"Key\" value=\"416E64726577\">\r\n"
                "<tr><td width=\"40%\"><b>&nbsp;PassWord </b></td><td width=\"60%\"><input "
                "type=\"password\" name=\"PassWord\" size=\"20\" value=\"\"></td></tr>\r\n"
                "<tr><td width=\"40%\"><b>&nbsp;Rights </b></td><td width=\"60%\"><SELECT "
                "name=\"Rights\" value=\"Rights\">\r\n<OPTION VALUE=\"0\"> GENERAL\r\n<OPTION "
                "SELECTED VALUE=\"1\"> ADMIN\r\n</SELECT></td></tr>\r\n</table>\r\n<p>\r\n"
                "<input type=\"submit\" value=\"Save\" name=\"Save\">\r\n"
                "<input type=\"submit\" value=\"Cancel\" name=\"Cancel\">\r\n"
                "<input type=\"reset\" value=\"Reset\" name=\"Reset\">\r\n</form>\r\n<p>\r\n" +
                kFooter);
  // A post with no CHECK gives the no-selection error inside the admin frame.
  EXPECT_THAT(FormUsers({"UserName=alice", "PassWord=", "Rights=0", "Edit=Edit"}, 1),
              HasSubstr(Menu(true) + "ERROR, no entries selected" + kFooter));

  // Save: admin may not lose its rights; an empty password keeps the stored one.
  const std::string adminBefore = stored("admin");
  RestartLog();
  // Dropping admin to rights 0 is refused as a whole. The new password is not stored either, and
  // the row stays byte-identical.
  EXPECT_EQ(EditUsers({"UserName=admin", "PassWord=new", "Rights=0", "Save=Save"}, 1),
            Framed("Edit entry in Users", "<b>ERROR, cannot change admin rights</b>\r\n", true));
  EXPECT_EQ(stored("admin"), adminBefore);
  EXPECT_EQ(EditUsers({"UserName=admin", "PassWord= new;pw ", "Rights=1", "Save=Save"}, 1),
            Framed("Edit entry in Users", "<b>Updated entry in users</b>\r\n", true));
  EXPECT_TRUE(VerifyPassword(" new;pw ", GetField(1, ";", stored("admin"))));
  const std::string bobBefore = GetField(1, ";", stored("bob"));
  // An empty password leaves the stored hash as it is while rights change, so bob's row becomes
  // the old hash followed by ;1;.
  EXPECT_THAT(EditUsers({"UserName=bob", "PassWord=", "Rights=1", "Save=Save"}, 1),
              HasSubstr("<b>Updated entry in users</b>"));
  EXPECT_EQ(stored("bob"), bobBefore + ";1;");
  // Cancel with a password and new rights stores nothing. bob is checked unchanged after the ghost
  // case below.
  EXPECT_THAT(EditUsers({"UserName=bob", "PassWord=x", "Rights=1", "Cancel=Cancel"}, 1),
              Not(HasSubstr("Updated")));
  (void)TakePageStatus();
  // A name with no row gives 404 and changes no other row.
  EXPECT_THAT(EditUsers({"UserName=ghost", "PassWord=x", "Rights=1", "Save=Save"}, 1),
              HasSubstr("<b>ERROR, updating entry in users: no user has the name ghost</b>"));
  EXPECT_EQ(TakePageStatus(), 404);
  EXPECT_EQ(stored("bob"), bobBefore + ";1;");

  // Delete: every ticked row but admin.
  EXPECT_EQ(FormUsers({"CHECK=on", "UserName=admin", "PassWord=", "Rights=1", "UserName=alice",
                       "PassWord=", "Rights=0", "CHECK=on", "UserName=bob", "PassWord=", "Rights=1",
                       "CHECK=on", "UserName=nobody", "PassWord=", "Rights=0", "Delete=Delete"},
                      1),
            Framed("Delete Users",
                   "<b>ERROR, Can't delete admin user</b>\r\n"
                   "<b>Deleted entry <b>bob</b> from users</b><br>\r\n"
                   "<b>ERROR, deleting entry from users, no user has the name nobody</b>\r\n",
                   true));
  EXPECT_EQ(TakePageStatus(), 403);
  EXPECT_EQ(names(DisplayUsers({}, 1)), "Andrew admin alice carol erin ");

  // A name with ";" and outer blanks (Add New takes it as typed) can be
  // edited and deleted through the table like any other.
  EXPECT_EQ(DisplayUsers({"UserName= x;y ", "PassWord=pw", "Rights=0", "AddNew=Add New"}, 1),
            "<b>Added new entry to users</b>\r\n");
  // Sends every field the page has, and a check box always as "on", so every shown row counts as
  // ticked.
  auto tablePost = [&](const std::string& page, const char* button) {
    WebParams p;
    for (const auto& [name, value] : FormFields(page))
      p.push_back(name + "=" + value);  // every row ticked
    p.push_back(std::string(button) + "=" + button);
    return p;
  };
  // The filter " x" keeps its leading blank and finds " x;y ". The table shows the name without
  // that blank, so only the hidden Key holds it exactly.
  const std::string odd = DisplayUsers({"UserName= x"}, 1);
  EXPECT_EQ(names(odd), "x;y ");  // as the table shows it
  const std::string oddEdit = FormUsers(tablePost(odd, "Edit"), 1);
  EXPECT_THAT(oddEdit, HasSubstr("<input type=\"hidden\" name=\"Key\" value=\"20783B7920\">"));
  // Posts the edit form back with only Rights changed to 1. The Key must lead the save to the row
  // " x;y ".
  WebParams save;
  for (const auto& [name, value] : FormFields(oddEdit))
    save.push_back(name + "=" + (name == "Rights" ? std::string("1") : value));
  save.push_back("Save=Save");
  EXPECT_THAT(EditUsers(save, 1), HasSubstr("<b>Updated entry in users</b>"));
  EXPECT_EQ(GetField(2, ";", stored(" x;y ")), "1");
  // The delete report and the removal both use the exact name, blanks kept.
  EXPECT_EQ(FormUsers(tablePost(odd, "Delete"), 1),
            Framed("Delete Users", "<b>Deleted entry <b> x;y </b> from users</b><br>\r\n", true));
  EXPECT_EQ(stored(" x;y "), "<missing>");

  // Posts that name no button throw invalid_argument, just as the worklist pages do.
  EXPECT_THROW(FormUsers({}, 1), std::invalid_argument);
  EXPECT_THROW(EditUsers({}, 1), std::invalid_argument);

  // No password typed in this test, nor any hash text, may appear anywhere in the log, including
  // the passwords with ';' and blanks.
  const std::string log = LogText();
  for (const char* secret : {"new;pw", "p=w", "argon2"})
    EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_THAT(LogLines(), testing::Contains("ERROR, cannot change admin rights"));
  EXPECT_THAT(LogLines(), testing::Contains("ERROR, Can't delete admin user"));
}

// A patient name that arrived from outside is text on every page that
// shows it, never markup.
TEST_F(PagesTest, ValuesFromOutsideAreEscapedEverywhere) {
  const std::string evil = "<script>alert(1)</script>";
  // The name adds ", ' and & after the '^'. These are the characters an attribute value must
  // escape besides < and >.
  auto e = servicekit::Entry("ACC1", evil + "^\"'&", "CT", "20191118");
  e.PatientID = "P\"1";
  servicekit::AddEntries(dir.path(), {e});
  // Each page shows the name from a different path: the table, the edit form, the add result, the
  // user edit form, the delete report for an unknown key, and the index heading.
  const std::string pages[] = {
      DisplayWLQuery({}, 1),
      FormWLQuery({"CHECK=on", "AccessionNumber=ACC1", "PatientID=P\"1", "PatientName=" + evil,
                   "SPSStatus=SCHEDULED", "Edit=Edit"},
                  1),
      WorklistProcess({"PatientID=P2", "PatientName=" + evil, "PatientBD=19700101", "PatientSex=M",
                       "Modality=CT", "StartDate=20191118"},
                      1),
      FormUsers({"CHECK=on", "UserName=" + evil, "PassWord=", "Rights=0", "Edit=Edit"}, 1),
      FormWLQuery(
          {"CHECK=on", "AccessionNumber=" + evil, "PatientID=x", "SPSDate=1", "Delete=Delete"}, 1),
      IndexPage(evil, 1),
  };
  for (const std::string& page : pages) {
    EXPECT_THAT(page, Not(HasSubstr("<script>alert"))) << page;
    EXPECT_THAT(page, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;")) << page;
  }
  // In an attribute the double quote becomes &quot;, the single quote &#39; and & becomes &amp;,
  // so no value can end its attribute early.
  EXPECT_THAT(pages[0],
              HasSubstr("value=\"&lt;script&gt;alert(1)&lt;/script&gt;^&quot;&#39;&amp;\""));
  EXPECT_THAT(pages[0], HasSubstr("value=\"P&quot;1\""));
}

}  // namespace
