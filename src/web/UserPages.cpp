// UserPages: the pages that manage the table Users. Passwords travel only
// from the browser to the hash in the table: no page shows one, and no log
// line carries one.
#include "web/UserPages.h"

#include <stdexcept>

#include "common/Log.h"
#include "common/Util.h"
#include "db/SQLQuote.h"
#include "db/SQLdb.h"
#include "db/UserDB.h"
#include "web/Abm.h"

namespace {

// The four entries line up, in order, with the four columns of the SELECT in DisplayUsers; the
// last, the key field with no heading or width, takes the hex(UserName) column.
const std::vector<std::string> kUserColumns = {"UserName;User Name;15;TEXT",
                                               "PassWord;PassWord;15;TEXT", "Rights;Rights;10;TEXT",
                                               std::string(kKeyField) + ";;;KEY"};

// Rights a user may have: 0 general user, 1 administrator.
bool KnownRights(int rights) { return rights == 0 || rights == 1; }

// Each of these two texts is written both to the log and, inside <b>, to the page.
const char kRightsRefused[] = "ERROR, Rights must be 0 (GENERAL) or 1 (ADMIN)";
const char kLastAdministrator[] = "ERROR, there must always be a user with ADMIN rights";

// A password is taken exactly as typed: everything after the first "=",
// blanks and further "=" included.
std::string PasswordValue(const std::string& param) {
  // Only the first "=" splits name from value, so "PassWord= a=b " gives " a=b ". A parameter
  // without "=" gives "", which DisplayUsers refuses as blank and EditUsers takes as keeping the
  // stored password.
  const size_t eq = param.find('=');
  return eq == std::string::npos ? std::string() : param.substr(eq + 1);
}

}  // namespace

// The form posts to display_users, and QueryFormScript puts the answer into the result_users
// element. Both submit buttons go to the same page; DisplayUsers adds a user only when a parameter
// named AddNew is present. Offset starts the paged table at 0.
std::string UserQueryPage(int rights) {
  std::string out = PageHead("User Query") + "</HEAD><BODY>\r\n" + MenuBar(rights);
  out +=
      "<form id=\"frm_users\" name=\"frm_users\" action=\"display_users\" method=\"post\">\r\n" +
      CharsetField() +
      "<table width=\"60%\">\r\n"
      "<tr><td width=\"33%\"><b>User Name</b></td><td width=\"33%\"><b>Password</b></td>"
      "<td width=\"33%\"><b>Rights</b></td></tr>\r\n"
      "<tr><td width=\"33%\"><input name=\"UserName\" size=\"20\"></td>"
      "<td width=\"33%\"><input type=\"password\" name=\"PassWord\" size=\"20\"></td>"
      "<td width=\"33%\"><SELECT name=\"Rights\" value=\"0\">\r\n"
      "<OPTION VALUE=\"0\"> GENERAL\r\n"
      "<OPTION VALUE=\"1\"> ADMIN\r\n"
      "</SELECT><input type=\"hidden\" name=\"Offset\" value=\"0\"></td></tr>\r\n"
      "<tr><td></td><td colspan=\"2\"><input type=\"submit\" value=\"Query\" name=\"Query\">"
      "&nbsp;<input type=\"submit\" value=\"Add New\" name=\"AddNew\">"
      "&nbsp;<input type=\"reset\" value=\"Reset\" name=\"Reset\" onclick=\"FormReset()\">"
      "</td></tr>\r\n"
      "</table></form>\r\n"
      "<p><div id=\"result_users\" style=\"border: solid #88a; width:60%; height:20px\"></div>\r\n";
  out += QueryFormScript("frm_users", "result_users");
  return out;
}

// A parameter named AddNew anywhere in the list turns the request into an insert; otherwise it is
// a query.
std::string DisplayUsers(const WebParams& params, int rights) {
  bool addNew = false;
  for (const std::string& p : params)
    if (ParamName(p) == "AddNew") addNew = true;

  if (addNew) {
    // When a name repeats, its last value wins. Rights goes through DecimalOr with 0 as its
    // fallback.
    UserDB user;
    for (const std::string& p : params) {
      const std::string name = ParamName(p);
      if (name == "UserName") user.UserName = ParamValue(p);
      if (name == "PassWord") user.PassWord = PasswordValue(p);
      if (name == "Rights") user.Rights = DecimalOr(ParamValue(p), 0);
    }
    // Both checks run before the database is opened, so a refused form never touches the table.
    if (IsBlankValue(user.UserName) || IsBlankValue(user.PassWord)) {
      WriteLog("ERROR, No empty fields allowed");
      SetPageStatus(kStatusRefused);
      return "<b>ERROR, No empty fields allowed</b>\r\n";
    }
    // Any value other than 0 or 1, for example 2, is refused here.
    if (!KnownRights(user.Rights)) {
      WriteLog(kRightsRefused);
      SetPageStatus(kStatusRefused);
      return std::string("<b>") + kRightsRefused + "</b>\r\n";
    }
    SQLdb db(kDatabaseName, kOpenReadWrite);
    if (!db.isOpen) {
      WriteLog("ERROR, couldn't open users");
      SetPageStatus(kStatusFailed);
      return "<b>ERROR, coudln't open users</b>\r\n";
    }
    if (user.Insert(db)) return "<b>Added new entry to users</b>\r\n";
    WriteLog("ERROR, adding new object to users");
    // A failed insert that left no database error (lastResult 0) is answered as a conflict; any
    // other failure is answered as failed.
    SetPageStatus(db.lastResult == 0 ? kStatusConflict : kStatusFailed);
    return "<b>ERROR, adding new entry to users</b>\r\n";
  }

  // Only the first UserName parameter is used as the filter; an empty one lists every user.
  std::string filter;
  for (const std::string& p : params) {
    if (ParamName(p) == "UserName") {
      filter = ParamValue(p);
      break;
    }
  }
  std::string select = "SELECT UserName, PassWord, Rights, hex(UserName) FROM Users";
  // The filter is a prefix match: "ad" becomes LIKE 'ad%'. Any "%" or "_" the client typed still
  // acts as a LIKE wildcard.
  if (!filter.empty()) select += " WHERE UserName LIKE " + SQLQuote(filter + "%");
  select += " ORDER BY UserName";

  SQLdb db(kDatabaseName, kOpenReadOnly);
  if (!db.isOpen) {
    WriteLog("ERROR, Couldn't open database: users");
    SetPageStatus(kStatusFailed);
    return "<p align=\"center\"><b>ERROR, Couldn't open database: users</b></p>\r\n";
  }
  std::vector<SQLRow> rows;
  // The full query runs here only to count its rows. The count and the same select text are then
  // handed to PagedQueryTable.
  if (db.Query(select, rows) != 0) {
    WriteLog("ERROR, Users Query Failed: " + db.errorText);
    SetPageStatus(kStatusFailed);
    return "<p align=\"center\"><b>Query Failed: " + HtmlEscape(db.errorText) + "</b></p>\r\n";
  }
  // An empty result is plain text and sets no page status.
  if (rows.empty()) return "No Users found for this filter combination";
  return PagedQueryTable("users", params, db, select, static_cast<int>(rows.size()), kUserColumns,
                         rights);
}

std::string FormUsers(const WebParams& params, int rights) {
  if (params.empty()) throw std::invalid_argument("form_users without parameters");
  // The action is the name of the last parameter, which is the pressed submit button, such as Edit
  // or Delete.
  const std::string action = ParamName(params.back());
  std::string out = PageHead(HtmlEscape(action) + " Users") + "</HEAD><BODY>\r\n" + MenuBar(rights);

  const std::vector<PostedRow> rows = PostedRows(params, "UserName");
  if (action == "Edit") {
    // Only the first ticked row counts; its key is the exact user name.
    const PostedRow* row = nullptr;
    // Only the first ticked row is kept, and its key is the exact user name.
    for (const PostedRow& r : rows)
      if (r.ticked && !row) row = &r;
    // The table never shows the stored password, so an edit starts with an
    // empty one; a ticked row is enough.
    if (!row || row->key.empty()) {
      SetPageStatus(kStatusRefused);
      out += "ERROR, no entries selected";
    } else {
      const std::string& userName = row->key;
      // The row's Rights (0 when it cannot be read) decides which option the form marks SELECTED.
      const int userRights = DecimalOr(row->Field("Rights"), 0);
      // The hidden key field carries ToHex(userName), so EditUsers gets back the exact name even
      // where the visible UserName value would be trimmed.
      out += "<form name=\"users\" action=\"edit_users\" method=\"post\">\r\n" + CharsetField() +
             "<p>\r\n<table width=\"50%\">\r\n"
             "<tr><td width=\"40%\"><b>&nbsp;User Name </b></td><td width=\"60%\">" +
             HtmlEscape(userName) +
             "</td></tr>\r\n"
             "<input type=\"hidden\" name=\"UserName\" value=\"" +
             HtmlEscape(userName) + "\">\r\n<input type=\"hidden\" name=\"" + kKeyField +
             "\" value=\"" + ToHex(userName) +
             "\">\r\n"
             "<tr><td width=\"40%\"><b>&nbsp;PassWord </b></td><td width=\"60%\">"
             "<input type=\"password\" name=\"PassWord\" size=\"20\" value=\"\"></td></tr>\r\n"
             "<tr><td width=\"40%\"><b>&nbsp;Rights </b></td><td width=\"60%\">"
             "<SELECT name=\"Rights\" value=\"Rights\">\r\n"
             "<OPTION " +
             std::string(userRights == 0 ? "SELECTED " : "") +
             "VALUE=\"0\"> GENERAL\r\n"
             "<OPTION " +
             std::string(userRights == 1 ? "SELECTED " : "") +
             "VALUE=\"1\"> ADMIN\r\n"
             "</SELECT></td></tr>\r\n"
             "</table>\r\n<p>\r\n"
             "<input type=\"submit\" value=\"Save\" name=\"Save\">\r\n"
             "<input type=\"submit\" value=\"Cancel\" name=\"Cancel\">\r\n"
             "<input type=\"reset\" value=\"Reset\" name=\"Reset\">\r\n"
             "</form>\r\n<p>\r\n";
    }
  } else if (action == "Delete") {
    // When the database cannot be opened, one error is added and the loop below skips every row.
    SQLdb db(kDatabaseName, kOpenReadWrite);
    if (!db.isOpen) {
      SetPageStatus(kStatusFailed);
      out += "<b>ERROR, deleting entry from users, Couldn't open database: users</b>\r\n";
    }
    for (const PostedRow& row : rows) {
      if (!db.isOpen || !row.ticked) continue;
      UserDB user;
      user.UserName = row.key;
      const std::string& userName = user.UserName;
      // Only the exact name "admin" is protected; this check runs before any delete is attempted.
      if (userName == "admin") {
        SetPageStatus(kStatusForbidden);
        out += "<b>ERROR, Can't delete admin user</b>\r\n";
        WriteLog("ERROR, Can't delete admin user");
      } else if (user.Delete(db)) {
        if (db.Changes() == 0) {
          // Reported as what happened: nothing.
          SetPageStatus(kStatusNotFound);
          out += "<b>ERROR, deleting entry from users, no user has the name " +
                 HtmlEscape(userName) + "</b>\r\n";
        } else {
          out += "<b>Deleted entry <b>" + HtmlEscape(userName) + "</b> from users</b><br>\r\n";
        }
      } else if (user.LastAdministrator()) {
        SetPageStatus(kStatusForbidden);
        out += std::string("<b>") + kLastAdministrator + "</b>\r\n";
        WriteLog(kLastAdministrator);
      } else {
        SetPageStatus(kStatusFailed);
        out += "<b>ERROR, deleting entry from users, " + HtmlEscape(db.errorText) + "</b>\r\n";
        WriteLog("ERROR, Delete failed for database users, " + db.errorText);
      }
    }
  }
  return out + PageFooter();
}

std::string EditUsers(const WebParams& params, int rights) {
  if (params.empty()) throw std::invalid_argument("edit_users without parameters");
  // The action here is the value of the last parameter, for example "Save". Cancel, or anything
  // else, returns only the head, the menu and the footer.
  const std::string action = ParamValue(params.back());
  std::string out = PageHead("Edit entry in Users") + "</HEAD><BODY>\r\n" + MenuBar(rights);
  if (action == "Save") {
    SQLdb db(kDatabaseName, kOpenReadWrite);
    if (!db.isOpen) {
      WriteLog("ERROR, Couldn't open database: users");
      SetPageStatus(kStatusFailed);
      out += "<p align=\"center\"><b>ERROR, Couldn't open database: users</b></p>\r\n";
    } else {
      UserDB user;
      for (const std::string& p : params) {
        const std::string name = ParamName(p);
        // The hex key is taken whenever it decodes to a non-empty name, whatever its position
        // among the parameters. The UserName parameter is used only while no name has been set
        // yet.
        std::string exact;  // the edit form carries the exact name as a key
        if (name == kKeyField && FromHex(Trim(ParamValue(p)), exact) && !exact.empty())
          user.UserName = exact;
        if (name == "UserName" && user.UserName.empty()) user.UserName = Trim(ParamValue(p));
        if (name == "PassWord") user.PassWord = PasswordValue(p);
        if (name == "Rights") user.Rights = DecimalOr(Trim(ParamValue(p)), 0);
      }
      if (!KnownRights(user.Rights)) {
        SetPageStatus(kStatusRefused);
        out += std::string("<b>") + kRightsRefused + "</b>\r\n";
        WriteLog(kRightsRefused);
      } else if (user.UserName == "admin" && user.Rights == 0) {
        SetPageStatus(kStatusForbidden);
        out += "<b>ERROR, cannot change admin rights</b>\r\n";
        WriteLog("ERROR, cannot change admin rights");
      } else if (IsBlankValue(user.PassWord) ? user.UpdateRights(db) : user.Update(db)) {
        // An empty password keeps the stored one: the form never shows it.
        out += "<b>Updated entry in users</b>\r\n";
      } else if (user.LastAdministrator()) {
        SetPageStatus(kStatusForbidden);
        out += std::string("<b>") + kLastAdministrator + "</b>\r\n";
        WriteLog(kLastAdministrator);
      } else {
        // No error of the database: no user has the name (or it is empty).
        const bool missing = db.lastResult == 0;
        const std::string reason = missing ? "no user has the name " + user.UserName : db.errorText;
        SetPageStatus(missing ? kStatusNotFound : kStatusFailed);
        out += "<b>ERROR, updating entry in users: " + HtmlEscape(reason) + "</b>\r\n";
        // The page gets the reason HTML-escaped, while the log gets it through LogSafe.
        WriteLog("ERROR, updating entry in users: " + LogSafe(reason));
      }
    }
  }
  return out + PageFooter();
}
