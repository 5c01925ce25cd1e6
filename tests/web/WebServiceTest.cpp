// The web administration of a running VANTIK, driven by curl: Basic
// authentication, the mapping of documents to pages and files, the files
// that must never be served, failures that answer 500, requests from other
// sites, and the parameter forms of wlprocess.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/Util.h"
#include "db/SQLdb.h"
#include "db/UserDB.h"
#include "platform/HttpServer.h"
#include "support/ServiceKit.h"

using testing::HasSubstr;
using testing::Not;

namespace {

// Holds a blank, so Basic authentication must carry the password through curl intact. The log is
// later checked never to contain it, even after a successful login.
const char kAdminPassword[] = "adm1n pw";

// One reply as curl prints it with -i: the status code, the head (status line and headers, each
// line ending in CRLF) and the body after the first blank line. status stays 0 when the reply has
// no HTTP/1.1 status line, for example when curl could not connect.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// curl with the arguments, the path sent as given (no dot removal).
Answer Curl(int port, const std::string& path, std::vector<std::string> extra = {}) {
  // -s silences progress output and -i puts the headers before the body. --path-as-is keeps "..",
  // "//" and trailing slashes for the server to judge. curl's own 60 second limit is below Run's
  // 90 seconds, so curl gives up before the runner does.
  std::vector<std::string> argv = {"curl", "-s", "-i", "--path-as-is", "--max-time", "60"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  testsupport::RunResult run = testsupport::Run(argv, std::chrono::seconds(90));
  Answer a;
  // Splits at the first blank line. If there is none, substr(0, npos) puts the whole output in
  // head and the body stays empty.
  size_t split = run.output.find("\r\n\r\n");
  // The CRLF lost at the split is put back, so the last header also ends in CRLF and tests can
  // match whole lines such as "\r\nCache-Control: no-store\r\n".
  a.head = run.output.substr(0, split) + "\r\n";
  if (split != std::string::npos) a.body = run.output.substr(split + 4);
  // The code is the three characters after "HTTP/1.1 ": "HTTP/1.1 404 Not Found" gives 404. Any
  // other status line leaves 0.
  if (a.head.rfind("HTTP/1.1 ", 0) == 0) a.status = std::stoi(a.head.substr(9, 3));
  return a;
}

// Builds curl's -u argument for Basic authentication. An empty password gives "admin:", which
// still sends the user name with an empty password.
std::vector<std::string> As(const std::string& user, const std::string& password) {
  return {"-u", user + ":" + password};
}
// Credentials of the administrator that StartService stores.
std::vector<std::string> Admin() { return As("admin", kAdminPassword); }

// Each test gets a fresh installation, so rows and log lines from one test never reach another.
class WebServiceTest : public testing::Test {
 protected:
  // Every test drives the server through the curl program, so curl must be present before anything
  // starts.
  void SetUp() override { REQUIRE_PEERS({"curl"}); }

  // Must run before Port(), Tables() or Log(), which all dereference install_. The settings are
  // appended as further lines after the initial administrator password, so each setting needs its
  // own trailing newline.
  void StartService(const std::string& settings = "") {
    install_ = std::make_unique<servicekit::Installation>(std::string("InitialAdminPassword=x\n") +
                                                          settings);
    // The first administrator and a general user of our own.
    SQLdb db("quillon", kOpenReadWrite, install_->dir());
    ASSERT_TRUE(db.isOpen);
    // Empties the user table, so that whatever users the installation created, only the three
    // below exist and their rights are known to every test.
    ASSERT_EQ(db.Exec("DELETE FROM Users"), 0);
    // Rights 1 makes admin the administrator who sees Manage Users. clerk has 0, the general
    // rights, and power has 2. The tests show that power sees Add to Worklist but is refused the
    // user pages.
    for (auto [name, password, rights] :
         {std::tuple{"admin", kAdminPassword, 1}, std::tuple{"clerk", "clerk pw", 0},
          std::tuple{"power", "power pw", 2}}) {
      UserDB u;
      u.UserName = name;
      u.PassWord = password;
      u.Rights = rights;
      // The users are written before the service starts, so it reads them at start.
      ASSERT_TRUE(u.Insert(db));
    }
    // An ASSERT inside this helper only leaves the helper. The test body goes on running after a
    // failed start, and gtest records the failure.
    ASSERT_TRUE(install_->Start());
    // Waits until the web port accepts connections, so the first curl does not race the start-up.
    ASSERT_TRUE(testsupport::WaitForPort(install_->webPort()));
  }
  int Port() const { return install_->webPort(); }
  // Every row of the worklist and of the users.
  std::vector<std::string> Tables() const {
    // The worklist and user rows in a fixed order. Tests take this snapshot before refused
    // requests and compare it after each one, which proves nothing was written. Each row comes
    // back as text with fields ending in ';'.
    auto rows =
        servicekit::Select(install_->dir(), "SELECT * FROM Worklist ORDER BY AccessionNumber");
    // "ORDER BY 1" sorts the users by their first column, so two snapshots list users in the same
    // order.
    for (const std::string& user :
         servicekit::Select(install_->dir(), "SELECT * FROM Users ORDER BY 1"))
      rows.push_back(user);
    return rows;
  }
  std::string Log() const { return install_->Log(); }

  // Null until StartService runs. The tests for a taken port and for plain stored passwords create
  // it themselves, because they must act before the service starts.
  std::unique_ptr<servicekit::Installation> install_;
};

// Each refusal must be a 401 with a Basic challenge, must close the connection, and must leave a
// log line naming the user and the page.
TEST_F(WebServiceTest, MissingOrWrongCredentialsAreRefused) {
  StartService();
  const struct {
    std::vector<std::string> credentials;
    const char* path;
    const char* logLine;
  } cases[] = {
      {{}, "/", "ERROR, User=, Page=index.htm, not authenticated"},
      {As("admin", "wrong"), "/worklist", "ERROR, User=admin, Page=worklist, not authenticated"},
      {As("admin", ""), "/add2wl", "ERROR, User=admin, Page=add2wl, not authenticated"},
      {As("nobody", "pw"), "/javascript/style.css",
       "ERROR, User=nobody, Page=javascript\\style.css, not authenticated"},
      {As("admin' OR '1'='1", "x' OR '1'='1"), "/", "Page=index.htm, not authenticated"},
  };
  // The log lines show how a document is named: "/" becomes index.htm, and "/javascript/style.css"
  // is logged with a backslash between folder and file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logLine);
    // A case with no credentials sends no -u at all, so the server sees a request without an
    // Authorization header.
    Answer a = Curl(Port(), c.path, c.credentials);
    EXPECT_EQ(a.status, 401);
    EXPECT_THAT(a.head, HasSubstr("WWW-Authenticate: Basic realm=\"authenticate\"\r\n"));
    EXPECT_THAT(a.head, HasSubstr("Connection: close"));
    // For the quoted user name only the page part of the line is checked, so the test does not
    // depend on how the log writes that name.
    EXPECT_THAT(Log(), HasSubstr(c.logLine));
  }
  // After all the refusals the right password still gets in, so the 401s above were not a server
  // that refuses everyone.
  EXPECT_EQ(Curl(Port(), "/", Admin()).status, 200);
  EXPECT_THAT(Log(), Not(HasSubstr(kAdminPassword)));
}

TEST_F(WebServiceTest, DocumentsMapToPagesAndOnlyTheStaticFolderIsServed) {
  StartService();
  const std::string dir = install_->dir();
  // A link inside the served folder that points outside it. The case for settings.css expects 404,
  // so a link may not lead out of the folder.
  std::filesystem::create_symlink("../PELOMA.ini", dir + "javascript/settings.css");
  // A linked folder inside javascript that leads to the database. Its case must also answer 404.
  std::filesystem::create_symlink(dir + "database", dir + "javascript/db");
  // A real file of that name beside the program. "/index.htm" must give the built-in page, and
  // every reply body is checked never to contain this file's text.
  testsupport::WriteFile(dir + "index.htm", "a file beside the program");

  const struct {
    const char* path;
    std::vector<std::string> credentials;
    int status;
    const char* bodyHas;
    const char* logLine;  // "The URL does not exists: " + this when set
  } cases[] = {
      {"/", Admin(), 200, "<b>Worklist WEB Server</b> - admin", nullptr},
      {"/index.htm", Admin(), 200, "Manage Users", nullptr},
      {"//index.htm", Admin(), 404, "", "\\index.htm"},
      {"/worklist/", Admin(), 404, "", "worklist\\"},
      {"/Worklist", Admin(), 404, "", "Worklist"},
      {"/worklist", Admin(), 200, "<form id=\"WLQuery\"", nullptr},
      {"/UserQuery", Admin(), 200, "<form id=\"frm_users\"", nullptr},
      {"/UserQuery", As("clerk", "clerk pw"), 404, "", "UserQuery"},
      {"/display_users", As("power", "power pw"), 404, "", "display_users"},
      {"/index.htm", As("power", "power pw"), 200, "Add to Worklist", nullptr},
      {"/javascript/list.png", As("clerk", "clerk pw"), 200, "PNG", nullptr},
      {"/javascript/", Admin(), 404, "", "javascript\\"},
      {"/javascript/../PELOMA.ini", Admin(), 404, "", "javascript\\..\\PELOMA.ini"},
      {"/javascript/%2e%2e/PELOMA.ini", Admin(), 404, "", "javascript\\..\\PELOMA.ini"},
      {"/%2e%2e/%2e%2e/etc/passwd", Admin(), 404, "", "..\\..\\etc\\passwd"},
      {"/javascript%5C..%5CPELOMA.ini", Admin(), 404, "", "javascript\\..\\PELOMA.ini"},
      {"/javascript/settings.css", Admin(), 404, "", "javascript\\settings.css"},
      {"/javascript/db/quillon.db", Admin(), 404, "", "javascript\\db\\quillon.db"},
      {"/database/quillon.db", Admin(), 404, "", "database\\quillon.db"},
      {"/PELOMA.ini", Admin(), 404, "", "PELOMA.ini"},
      {"/VANTIK", Admin(), 404, "", "VANTIK"},
      {"/javascript/style.css%00.png", Admin(), 404, "", nullptr},
      {"/form_wlquery", Admin(), 500, "", nullptr},
      {"/edit_wlquery", Admin(), 500, "", nullptr},
      {"/proc_description?Modality=CT", Admin(), 200,
       "<input name=\"ProcedureDescription\" size=30 value=\"\">", nullptr},
  };
  // In the logged names, a leading "//" leaves "\index.htm", and percent-encoded dots and
  // backslashes appear decoded ("..", "\"). The check therefore runs on the decoded name. A
  // trailing slash, a different letter case or a NUL byte all give 404.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Paced below the refusal lines the log takes in one second, so that
    // each refusal's own line is there to check.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Answer a = Curl(Port(), c.path, c.credentials);
    EXPECT_EQ(a.status, c.status);
    // An empty bodyHas matches any body, so the 404 and 500 rows check only the status and the
    // log.
    EXPECT_THAT(a.body, HasSubstr(c.bodyHas));
    EXPECT_THAT(a.body, Not(HasSubstr("a file beside the program")));
    // A null logLine leaves the log unchecked for that row. The 500 rows and the NUL row are such
    // cases.
    if (c.logLine) {
      // Waits for the line instead of reading the log once, because the service may write it after
      // the reply has gone.
      EXPECT_TRUE(install_->WaitForLog(std::string("ERROR, The URL does not exists: ") + c.logLine))
          << Log();
    }
  }
  // A document that begins with a backslash once decoded.
  std::vector<std::string> backslash = Admin();
  // --request-target sends "%5Cindex.htm" as the request target, without the leading slash. The
  // URL built by Curl then ends at the port because the path is empty.
  backslash.insert(backslash.end(), {"--request-target", "%5Cindex.htm"});
  Answer index = Curl(Port(), "", backslash);
  // Unlike "//index.htm" above, a document that starts with a decoded backslash still maps to the
  // index page.
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("Manage Users"));

  // The procedure list is a page fragment, yet it still names its character set.
  EXPECT_THAT(Curl(Port(), "/proc_description?Modality=CT", Admin()).head,
              HasSubstr("Content-Type: text/html; charset=UTF-8"));
}

TEST_F(WebServiceTest, StaticFilesCarryDatesAndAnswerNotModified) {
  StartService();
  Answer style = Curl(Port(), "/javascript/style.css", Admin());
  EXPECT_EQ(style.status, 200);
  EXPECT_THAT(style.head, HasSubstr("Content-Type: text/css"));
  // The style sheet is sent as a download named after the file.
  EXPECT_THAT(style.head, HasSubstr("Content-Disposition: attachment; filename=\"style.css\""));
  EXPECT_THAT(style.body, HasSubstr(".hoverTable"));
  EXPECT_THAT(style.body, HasSubstr(".header"));
  const size_t at = style.head.find("Last-Modified: ");
  ASSERT_NE(at, std::string::npos);
  // Takes the value between "Last-Modified: " (15 characters) and the end of that line. For
  // "Last-Modified: Mon, 18 Nov 2019 10:00:00 GMT\r\n" found at position at, the length is the
  // CRLF's position minus at minus 15.
  const std::string modified = style.head.substr(at + 15, style.head.find("\r\n", at) - at - 15);
  // The date must parse and format back to the same text, so the header uses exactly the form
  // HttpDate writes.
  EXPECT_EQ(HttpDate(ParseHttpDate(modified)), modified);
  // The length header must equal the bytes of the body received.
  EXPECT_THAT(style.head, HasSubstr("Content-Length: " + std::to_string(style.body.size())));

  // Sending back the same date must answer 304 with no body.
  Answer again =
      Curl(Port(), "/javascript/style.css",
           {"-u", std::string("admin:") + kAdminPassword, "-H", "If-Modified-Since: " + modified});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  // A date older than the file must give the whole file. A second static file is used, so the
  // check does not rest on style.css alone.
  Answer older = Curl(Port(), "/javascript/jquery-2.1.0.min.js",
                      {"-u", std::string("admin:") + kAdminPassword, "-H",
                       "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"});
  EXPECT_EQ(older.status, 200);
  EXPECT_THAT(older.body, HasSubstr("jQuery v2.1.0"));
}

TEST_F(WebServiceTest, RequestsFromAnotherSiteCannotChangeData) {
  StartService();
  // The one entry starts as SCHEDULED, which the first refused cases expect to find unchanged.
  install_->Add({servicekit::Entry("ACC1", "DOE^JANE", "CT", "20191118")});
  auto setStatus = [&](const std::string& status, std::vector<std::string> headers) {
    std::vector<std::string> args = Admin();
    for (const std::string& h : headers) args.insert(args.end(), {"-H", h});
    // --data makes curl send a POST with a form body, which is a request that changes data.
    args.insert(args.end(), {"--data", "AccessionNumber=ACC1&SPSStatus=" + status});
    return Curl(Port(), "/wlsetstatus", args);
  };
  // Reads ACC1's status after each request, so every case checks what was stored and not only the
  // reply.
  auto stored = [&] {
    return servicekit::Select(install_->dir(),
                              "SELECT SPSStatus FROM Worklist WHERE AccessionNumber='ACC1'");
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(Port());
  const struct {
    std::vector<std::string> headers;
    int status;
    const char* stored;
  } cases[] = {
      {{"Origin: http://evil.example"}, 403, "SCHEDULED;"},
      {{"Origin: null"}, 403, "SCHEDULED;"},
      {{"Sec-Fetch-Site: cross-site"}, 403, "SCHEDULED;"},
      {{"Origin: http://127.0.0.1:" + std::to_string(Port() + 1)}, 403, "SCHEDULED;"},
      {{}, 200, "COMPLETED;"},
      {{"Origin: http://127.0.0.1:" + std::to_string(Port()), "Sec-Fetch-Site: same-origin"},
       200,
       "DISCONTINUED;"},
  };
  // The cases run in order, and each allowed one changes the status from what the previous case
  // left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.headers));
    // An allowed case sends the text of its expected stored value before the ';' (COMPLETED, then
    // DISCONTINUED). A refused case sends IN PROGRESS, which would appear in the table if a
    // refusal let it through.
    const std::string status = c.status == 200 ? GetField(1, ";", c.stored) : "IN PROGRESS";
    // An Origin of the same host on another port is refused like any other site. A request with
    // neither header, as curl sends by default, is allowed.
    EXPECT_EQ(setStatus(status, c.headers).status, c.status);
    EXPECT_EQ(stored(), std::vector<std::string>{c.stored});
  }
  EXPECT_THAT(
      Log(), HasSubstr("ERROR, User=admin, Page=wlsetstatus, refused a request from another site"));
  // Reading pages stay reachable from links of other sites.
  EXPECT_EQ(Curl(Port(), "/worklist",
                 {"-u", std::string("admin:") + kAdminPassword, "-H", "Sec-Fetch-Site: cross-site"})
                .status,
            200);
}

TEST_F(WebServiceTest, WlprocessTakesItsParametersAsSent) {
  StartService();
  // The string ends with "AccessionNumber=", so each request appends its own accession and its row
  // can be found. The name "A+B%20C" shows which decoding each form of request gets.
  const std::string fields =
      "PatientID=PX&PatientName=A+B%20C&PatientBD=19700101&PatientSex=M&Modality=CT&"
      "StartDate=20191118&AccessionNumber=";
  auto name = [&](const std::string& accession) {
    return servicekit::Select(install_->dir(),
                              "SELECT PatientName FROM Worklist WHERE "
                              "AccessionNumber='" +
                                  accession + "'");
  };
  using V = std::vector<std::string>;
  Answer get = Curl(Port(), "/wlprocess?" + fields + "GET1", Admin());
  // In the query string a '+' stays a plus sign while %20 becomes a blank, so "A+B%20C" is stored
  // as "A+B C".
  EXPECT_THAT(get.body, HasSubstr("Added Worklist entry for Patient=A+B C<br>"));
  EXPECT_EQ(name("GET1"), V{"A+B C;"});

  // curl's --data sends the form content type, whose decoding turns '+' into a blank as well: "A B
  // C".
  std::vector<std::string> post = Admin();
  post.insert(post.end(), {"--data", fields + "POST1"});
  EXPECT_THAT(Curl(Port(), "/wlprocess", post).body, HasSubstr("Patient=A B C<br>"));
  EXPECT_EQ(name("POST1"), V{"A B C;"});

  std::vector<std::string> text = Admin();
  // A text/plain body is not percent-decoded at all, so the name is stored exactly as sent.
  text.insert(text.end(), {"-H", "Content-Type: text/plain", "--data", fields + "TEXT1"});
  EXPECT_THAT(Curl(Port(), "/wlprocess", text).body, HasSubstr("Patient=A+B%20C<br>"));
  EXPECT_EQ(name("TEXT1"), V{"A+B%20C;"});

  // Pieces after an empty one are not read.
  EXPECT_THAT(Curl(Port(), "/wlprocess?PatientID=PY&&PatientName=X", Admin()).body,
              HasSubstr("<b>ERROR, Patient Name is empty</b><br>"));
  // An empty text body gives no parameters at all, so the first required field, Patient ID, is
  // reported.
  std::vector<std::string> empty = Admin();
  empty.insert(empty.end(), {"-H", "Content-Type: text/plain", "--data-binary", ""});
  EXPECT_THAT(Curl(Port(), "/wlprocess", empty).body,
              HasSubstr("<b>ERROR, Patient ID is empty</b><br>"));
  // The log records the query string as received, before decoding.
  EXPECT_THAT(Log(), HasSubstr("INFO, wlprocess URL: " + fields + "GET1"));
  EXPECT_THAT(Log(), HasSubstr("INFO, wlprocess CharSet: ISO-8859-1"));
}

// A POST of `body` (sent byte for byte) with the content type given.
std::vector<std::string> Post(const std::string& body,
                              const std::string& type = "application/x-www-form-urlencoded") {
  // --data-binary sends the bytes unchanged, including raw high bytes, NULs and line breaks. A
  // body of "@path" makes curl read the bytes from that file. The -H header takes the place of
  // curl's default content type.
  std::vector<std::string> args = Admin();
  args.insert(args.end(), {"-H", "Content-Type: " + type, "--data-binary", body});
  return args;
}

// The stored bytes of a column, as hexadecimal text.
std::string StoredHex(const std::string& dir, const std::string& column,
                      const std::string& patientID) {
  // SQLite's hex() shows the stored bytes in upper-case hexadecimal, so a name stored as UTF-8 and
  // one stored as Windows-1252 give different texts.
  auto rows = servicekit::Select(
      dir, "SELECT hex(" + column + ") FROM Worklist WHERE PatientID='" + patientID + "'");
  // Drops the row's trailing ';'. Zero or several rows give "<n rows>", which never equals a text
  // from Hex, since Hex only writes digits and A to F.
  return rows.size() == 1 ? rows[0].substr(0, rows[0].size() - 1)
                          : "<" + std::to_string(rows.size()) + " rows>";
}

std::string Hex(const std::string& bytes) {
  // Upper-case digits, so the result matches SQLite's hex(): 'M' (0x4D) gives "4D".
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Reading each byte as unsigned char keeps bytes of 0x80 and above in 0 to 255, so c >> 4 is at
  // most 15 and indexes the table.
  for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// Every name must be stored as UTF-8, however it arrived. The list and search must show names as
// UTF-8 and find rows written by older versions as well.
TEST_F(WebServiceTest, NamesCrossTheWebAsUtf8AndShowInTheListAndSearch) {
  StartService();
  const std::string dir = install_->dir();
  // The other required fields, appended after each name so every add is accepted.
  const std::string rest = "&PatientBD=19700101&PatientSex=M&Modality=CT&StartDate=20191118";
  // Each way a name reaches wlprocess, and the UTF-8 it must be stored as.
  const struct {
    const char* patientID;
    std::string path;
    std::vector<std::string> args;
    std::string stored;
  } adds[] = {
      // Another system's GET, percent-encoded UTF-8.
      {"W1", "/wlprocess?PatientID=W1&PatientName=M%C3%BCller%5EJ%C3%B6rg" + rest, Admin(),
       "M\xC3\xBCller^J\xC3\xB6rg"},
      // A browser's GET from an ISO 8859-1 page: Windows-1252 bytes.
      {"W2", "/wlprocess?PatientID=W2&LastName=Fran%E7ois&FirstName=%D8yvind" + rest, Admin(),
       "Fran\xC3\xA7ois^\xC3\x98yvind"},
      // The add form's POST: Windows-1252 bytes, no character set named.
      {"W3", "/wlprocess", Post("PatientID=W3&LastName=M%FCller&FirstName=J%F6rg" + rest),
       "M\xC3\xBCller^J\xC3\xB6rg"},
      // A POST that names UTF-8.
      {"W4", "/wlprocess",
       Post("PatientID=W4&PatientName=M%C3%BCller" + rest,
            "application/x-www-form-urlencoded; charset=UTF-8"),
       "M\xC3\xBCller"},
      // A text body, ISO 8859-1 when it names no set.
      {"W5", "/wlprocess", Post("PatientID=W5&PatientName=\xD8yvind" + rest, "text/plain"),
       "\xC3\x98yvind"},
  };
  // Each row is checked byte for byte, so the same text in another encoding fails.
  for (const auto& a : adds) {
    SCOPED_TRACE(a.patientID);
    Answer answer = Curl(Port(), a.path, a.args);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(StoredHex(dir, "PatientName", a.patientID), Hex(a.stored));
  }
  // Rows of older versions hold Windows-1252 bytes.
  {
    // Writes the legacy rows directly, bypassing the web server. The block closes this connection
    // before the next request. CAST of a blob literal AS TEXT stores the literal's bytes unchanged
    // with the text type.
    SQLdb db("quillon", kOpenReadWrite, dir);
    ASSERT_EQ(db.Exec("INSERT INTO Worklist (PatientID, PatientName, AccessionNumber, Modality, "
                      "SPSDate) VALUES ('OLD1', CAST(X'4DFC6C6C6572' AS TEXT), 'OLD1', 'CT', "
                      "'20191118'), ('OLD2', CAST(X'4DF66C6C6572' AS TEXT), 'OLD2', 'CT', "
                      "'20191118')"),
              0);
  }

  // The list and the search (sent as the search page's script sends it,
  // UTF-8) show the names in the page's UTF-8 and find both forms.
  Answer search = Curl(Port(), "/display_wlquery",
                       Post("LastName=M%C3%BCller&FirstName=FIRST&DateFrom=&DateTo=&Offset=0&"
                            "Modality=0&Query=Query",
                            "application/x-www-form-urlencoded; charset=UTF-8"));
  EXPECT_EQ(search.status, 200);
  EXPECT_THAT(search.head, HasSubstr("charset=UTF-8"));
  for (const char* shown : {"value=\"M\xC3\xBCller^J\xC3\xB6rg\"", "value=\"M\xC3\xBCller\""})
    EXPECT_THAT(search.body, HasSubstr(shown));
  // found is built in the order the loop tries the ids, not in the page's order. W2 and OLD2 are
  // tried so the test sees the search leave them out.
  std::string found;
  for (const char* id : {"W1", "W3", "W4", "OLD1", "OLD2", "W2"})
    if (search.body.find("value=\"" + std::string(id) + "\"") != std::string::npos)
      found += std::string(id) + " ";
  EXPECT_EQ(found, "W1 W3 W4 OLD1 ");
  // A search by patient ID alone shows W2's stored UTF-8 name.
  Answer byID = Curl(Port(), "/display_wlquery", Post("PatientID=W2&Query=Query"));
  EXPECT_THAT(byID.body, HasSubstr("value=\"Fran\xC3\xA7ois^\xC3\x98yvind\""));

  // A web edit of one field leaves the name as it is; an edited name is
  // stored as UTF-8 from the form's Windows-1252.
  Answer edit = Curl(Port(), "/edit_wlquery",
                     Post("AccessionNumber=OLD1&Shown_PatientSex=&PatientSex=F&Save=Save"));
  EXPECT_EQ(edit.status, 200) << edit.body;
  // Joining two columns with '|' checks the untouched name and the new sex in one comparison.
  EXPECT_EQ(StoredHex(dir, "PatientName || '|' || PatientSex", "OLD1"), Hex("M\xFCller|F"));
  // The accession number generated for W2. Its row ends in ';', which the substr below removes.
  const std::string w2 = servicekit::Select(dir,
                                            "SELECT AccessionNumber FROM Worklist WHERE "
                                            "PatientID='W2'")[0];
  // Shown_LastName matches the stored last name and LastName differs, so the name is rewritten. It
  // is stored as UTF-8 converted from the form's Windows-1252 bytes.
  edit = Curl(Port(), "/edit_wlquery",
              Post("AccessionNumber=" + w2.substr(0, w2.size() - 1) +
                   "&Shown_LastName=Fran%E7ois&LastName=Fran%E7oise&Shown_FirstName=%D8yvind&"
                   "FirstName=%D8yvind&Save=Save"));
  EXPECT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(StoredHex(dir, "PatientName", "W2"), Hex("Fran\xC3\xA7oise^\xC3\x98yvind"));

  // Every character of the set the request names is stored. A browser
  // sends 山田 of an ISO 8859-1 page as character references and € as a
  // Windows-1252 byte; a reference to a character Windows-1252 has is no
  // browser's and stays text.
  const std::string w4 = servicekit::Select(dir,
                                            "SELECT AccessionNumber FROM Worklist WHERE "
                                            "PatientID='W4'")[0];
  // Each case names the column it checks. The referrer case shows that the conversion applies to
  // fields other than the patient name.
  const struct {
    const char* what;
    std::string path;
    std::vector<std::string> args;
    const char* patientID;
    const char* column;
    std::string stored;
  } taken[] = {
      {"references", "/wlprocess",
       Post("PatientID=R1&LastName=%26%2323665%3B%26%23x7530%3B&FirstName=Taro" + rest), "R1",
       "PatientName", "山田^Taro"},
      {"euro", "/wlprocess", Post("PatientID=R2&LastName=Smith&FirstName=%80" + rest), "R2",
       "PatientName", "Smith^€"},
      {"utf-8", "/wlprocess",
       Post("PatientID=R3&PatientName=%E5%B1%B1%E7%94%B0" + rest,
            "application/x-www-form-urlencoded; charset=UTF-8"),
       "R3", "PatientName", "山田"},
      {"referrer", "/wlprocess",
       Post("PatientID=R5&PatientName=X&ReferringPhysician=%8Aimon" + rest), "R5",
       "ReferringPhysician", "Šimon"},
      {"a set the request names", "/wlprocess",
       Post("PatientID=R6&PatientName=" + testsupport::Encoded("ИВАНОВ^ИВАН", "ISO-8859-5") + rest,
            "application/x-www-form-urlencoded; charset=ISO-8859-5"),
       "R6", "PatientName", "ИВАНОВ^ИВАН"},
      {"a reference no browser sends", "/wlprocess",
       Post("PatientID=R7&LastName=%26%23233%3B&FirstName=%26%238364%3B" + rest), "R7",
       "PatientName", "&#233;^&#8364;"},
      {"edit", "/edit_wlquery",
       Post("AccessionNumber=" + w4.substr(0, w4.size() - 1) +
            "&Shown_LastName=M%FCller&LastName=%26%2323665%3B%26%2330000%3B&Shown_FirstName=&"
            "FirstName=%26%2322826%3B%26%2337070%3B&Save=Save"),
       "W4", "PatientName", "山田^太郎"},
  };
  // Each row is again checked as stored bytes through StoredHex.
  for (const auto& t : taken) {
    SCOPED_TRACE(t.what);
    Answer answer = Curl(Port(), t.path, t.args);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(StoredHex(dir, t.column, t.patientID), Hex(t.stored));
  }
  // The list shows them in the page's UTF-8.
  Answer list = Curl(Port(), "/display_wlquery", Post("PatientID=R1&Query=Query"));
  EXPECT_THAT(list.body, HasSubstr("value=\"山田^Taro\""));

  // Bytes that are not valid in the set the request names, and control
  // characters, are refused naming the field; nothing is stored.
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* field;
    const char* reason;
  } refused[] = {
      {"not utf-8",
       Post("PatientID=X1&PatientName=M%FCller" + rest,
            "application/x-www-form-urlencoded; charset=UTF-8"),
       "Patient Name", " holds bytes that are not valid in the request's character set"},
      {"not ISO-8859-7",
       Post("PatientID=X2&PatientName=\xC1\xAE" + rest,
            "application/x-www-form-urlencoded; charset=ISO-8859-7"),
       "Patient Name", " holds bytes that are not valid in the request's character set"},
      {"not utf-8 in a form that names UTF-8",
       Post("_charset_=UTF-8&PatientID=X4&PatientName=M%FCller" + rest), "Patient Name",
       " holds bytes that are not valid in the character set the form names, UTF-8"},
      {"a control character as a reference's neighbour",
       Post("PatientID=X3&PatientName=A%26%2323665%3B%09B" + rest), "Patient Name",
       " holds a control character"},
  };
  // Every refused case uses wlprocess with its own patient ID beginning with X.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    Answer answer = Curl(Port(), "/wlprocess", r.args);
    // A refusal answers 400 and names the field and the reason.
    EXPECT_EQ(answer.status, 400);
    EXPECT_THAT(answer.body, HasSubstr(std::string("<b>ERROR, ") + r.field + r.reason + "</b>"));
  }
  // No refused request stored a row: every refused patient ID starts with X.
  EXPECT_EQ(servicekit::Select(dir, "SELECT count(*) FROM Worklist WHERE PatientID LIKE 'X%'"),
            std::vector<std::string>{"0;"});
  // After all these adds, OLD1's name still holds the legacy bytes. Existing rows are not
  // converted when other rows are written.
  EXPECT_EQ(StoredHex(dir, "PatientName", "OLD1"), Hex("M\xFCller"));
}

TEST_F(WebServiceTest, ImpossibleValuesAreRefusedNamingTheFieldAndNothingIsStored) {
  StartService();
  const std::string dir = install_->dir();
  // The entry that the wlsetstatus and edit_wlquery cases refer to.
  install_->Add({servicekit::Entry("ACC1", "DOE^JANE", "CT", "20191118")});
  auto table = [&] {
    return servicekit::Select(dir, "SELECT * FROM Worklist ORDER BY AccessionNumber");
  };
  const auto before = table();
  // A request that would be accepted: dates written with dashes and the time as separate HOUR and
  // MINUTES. Each case appends a second value of one field, and the expected message quotes that
  // later value, so the later value is the one checked.
  const std::string good =
      "PatientID=P1&PatientName=DOE^JOHN&PatientBD=1970-01-01&PatientSex=M&Modality=CT&"
      "StartDate=2026-01-05&HOUR=09&MINUTES=30";
  const std::string kNotCodeString =
      "is not a DICOM code string (1 to 16 upper-case letters, digits, blanks or underscores)";
  // Each bad value, through GET and POST, with the field the answer names.
  const struct {
    const char* document;
    std::string params;
    std::string message;
  } cases[] = {
      {"/wlprocess", good + "&StartDate=2026-13-45", "Start Date is not a valid date: 2026-13-45"},
      {"/wlprocess", good + "&PatientBD=1970-02-31",
       "Patient BirthDate is not a valid date: 1970-02-31"},
      {"/wlprocess", good + "&PatientBD=19700231", "Patient BirthDate is not a valid date"},
      {"/wlprocess", good + "&HOUR=25&MINUTES=99", "Start Time is not a valid time: 25:99"},
      {"/wlprocess", good + "&HOUR=24&MINUTES=50", "Start Time is not a valid time: 24:50"},
      {"/wlprocess", good + "&StartTime=0960", "Start Time is not a valid time: 0960"},
      {"/wlprocess", good + "&StartDate=tomorrow", "Start Date is not a valid date: tomorrow"},
      {"/wlprocess", good + "&Modality=ct", "Modality " + kNotCodeString + ": ct"},
      {"/wlprocess", good + "&PatientSex=M%5CF",
       "Patient Sex holds a backslash, which separates the values of a DICOM element"},
      {"/wlprocess", good + "&PatientID=P1%5CP2",
       "Patient ID holds a backslash, which separates the values of a DICOM element"},
      // One value of the step: the side would reach the modality as a second.
      {"/wlprocess", good + "&ProcedureDescription=MR%20koleno%20L%5CR",
       "Procedure Description holds a backslash, which separates the values of a DICOM "
       "element"},
      {"/wlprocess", good + "&ProcedureCode=MR%20koleno%20L%5CR",
       "Procedure Code holds a backslash, which separates the values of a DICOM element"},
      {"/wlprocess", good + "&AccessionNumber=ACC45678901234567",
       "Accession Number is longer than 16 characters"},
      {"/wlprocess", good + "&StudyInstanceUID=1.2.3^RIS", "Study Instance UID is not a valid UID"},
      {"/wlprocess", good + "&Status=Arrived", "Status " + kNotCodeString + ": Arrived"},
      {"/wlsetstatus", "AccessionNumber=ACC1&SPSStatus=IN-PROGRESS",
       "SPSStatus " + kNotCodeString + ": IN-PROGRESS"},
      {"/edit_wlquery",
       "AccessionNumber=ACC1&Shown_StartDate=2019-11-18&StartDate=2019-02-29&Save=Save",
       "Start Date is not a valid date: 2019-02-29"},
      {"/edit_wlquery",
       "AccessionNumber=ACC1&Shown_HOUR=09&HOUR=24&Shown_MINUTES=30&MINUTES=30&Save=Save",
       "Start Time is not a valid time: 24:30"},
      {"/edit_wlquery", "AccessionNumber=ACC1&Shown_Modality=CT&Modality=C%5CT&Save=Save",
       "Modality " + kNotCodeString + ": C\\T"},
      {"/edit_wlquery", "AccessionNumber=ACC1&Shown_Status=SCHEDULED&Status=&Save=Save",
       "Status is empty"},
      {"/edit_wlquery",
       "AccessionNumber=ACC1&Shown_ProcedureDescription=&ProcedureDescription=MR%20koleno%20L%5CR&"
       "Save=Save",
       "Procedure Description holds a backslash, which separates the values of a DICOM element"},
      {"/edit_wlquery", "AccessionNumber=ACC1&Shown_PatientSex=O&PatientSex=M%5CF&Save=Save",
       "Patient Sex holds a backslash, which separates the values of a DICOM element: M\\F"},
      {"/edit_wlquery",
       "AccessionNumber=ACC1&Shown_LastName=DOE&LastName=&Shown_FirstName=JANE&"
       "FirstName=&Save=Save",
       "Patient Name is empty"},
  };
  // Each bad value is sent both in the query string and as a form body, so both ways of reading
  // parameters refuse it.
  for (const auto& c : cases) {
    for (bool post : {false, true}) {
      SCOPED_TRACE(std::string(c.document) + "?" + c.params + (post ? " (POST)" : " (GET)"));
      Answer a = post ? Curl(Port(), c.document, Post(c.params))
                      : Curl(Port(), std::string(c.document) + "?" + c.params, Admin());
      EXPECT_EQ(a.status, 400);
      // Matches from the start of the message, so messages that go on after the rows' text, such
      // as the one without a value quoted, still pass.
      EXPECT_THAT(a.body, HasSubstr("<b>ERROR, " + c.message));
      // The table is compared after every request, not only at the end, so a stored row is caught
      // at the case that wrote it.
      EXPECT_EQ(table(), before);
    }
  }
  // The lists offer only times that exist; real edge dates pass.
  EXPECT_THAT(Curl(Port(), "/add2wl", Admin()).body, Not(HasSubstr("VALUE=\"24\"")));
  // 29 February 2000 is a real date, and 23:59 is the latest time. Both must be accepted after the
  // refusals above.
  Answer leap = Curl(Port(), "/wlprocess", Post(good + "&PatientBD=2000-02-29&HOUR=23&MINUTES=59"));
  EXPECT_EQ(leap.status, 200) << leap.body;
  // The date loses its dashes and the time gains seconds. "2000-02-29" with 23 and 59 gives
  // "20000229" and "235900", joined as "20000229235900".
  EXPECT_EQ(StoredHex(dir, "PatientBD || SPSTime", "P1"), Hex("20000229235900"));
}

TEST_F(WebServiceTest, WlprocessAndWlsetstatusTakeEveryDicomCodeString) {
  StartService();
  const std::string dir = install_->dir();
  install_->Add({servicekit::Entry("ACC1", "DOE^JANE", "CT", "20191118")});
  const std::string notCodeString =
      "is not a DICOM code string (1 to 16 upper-case letters, digits, blanks or underscores)";
  // Every add uses patient CS1 with its own accession, so each outcome is read by accession.
  auto add = [&](const std::string& accession, const std::string& more) {
    return Curl(Port(), "/wlprocess",
                Post("PatientID=CS1&PatientName=DOE^JOHN&PatientBD=19700101&PatientSex=M&"
                     "Modality=CT&StartDate=20191118&AccessionNumber=" +
                     accession + more));
  };
  auto stored = [&](const std::string& accession) {
    auto rows = servicekit::Select(dir,
                                   "SELECT Modality || '|' || SPSStatus || '|' || PatientSex FROM "
                                   "Worklist WHERE AccessionNumber='" +
                                       accession + "'");
    return rows.empty() ? std::string("<none>") : rows[0];
  };
  // The values other systems send, stored as sent (the blanks around a code
  // string are none of it); what no DICOM value can hold, refused.
  const struct {
    const char* accession;
    std::string more;
    int status;
    std::string result;  // the stored row, or what the refusal says
  } adds[] = {
      {"RF1", "&Modality=RF", 200, "RF|SCHEDULED|M;"},
      {"SR1", "&Modality=SR&Status=ARRIVED", 200, "SR|ARRIVED|M;"},
      {"IO1", "&Modality=IO&PatientSex=U", 200, "IO|SCHEDULED|U;"},
      {"PX1", "&Modality=PX&PatientSex=A&Status=READY_2", 200, "PX|READY_2|A;"},
      {"DR1", "&Modality=%20DR%20&Status=%20IN%20PROGRESS", 200, "DR|IN PROGRESS|M;"},
      {"XC1", "&Modality=XC&Status=%20%20", 200, "XC|SCHEDULED|M;"},
      {"LONG1", "&Modality=ABCDEFGHIJKLMN_9", 200, "ABCDEFGHIJKLMN_9|SCHEDULED|M;"},
      {"BAD1", "&Modality=rf", 400, "Modality " + notCodeString + ": rf"},
      {"BAD2", "&Modality=R-F", 400, "Modality " + notCodeString + ": R-F"},
      {"BAD3", "&Modality=RF%5CCT", 400, "Modality " + notCodeString + ": RF\\CT"},
      {"BAD4", "&Modality=ABCDEFGHIJKLMNOPQ", 400,
       "Modality " + notCodeString + ": ABCDEFGHIJKLMNOPQ"},
      {"BAD5", "&Modality=%C3%84", 400, "Modality " + notCodeString},
      {"BAD6", "&Status=arrived", 400, "Status " + notCodeString + ": arrived"},
      {"BAD7", "&PatientSex=M%5CF", 400,
       "Patient Sex holds a backslash, which separates the values of a DICOM element"},
  };
  // Accepted adds check the stored row; refused ones check the message and that no row exists.
  for (const auto& a : adds) {
    SCOPED_TRACE(a.accession);
    const Answer answer = add(a.accession, a.more);
    EXPECT_EQ(answer.status, a.status) << answer.body;
    if (a.status == 200) {
      EXPECT_EQ(stored(a.accession), a.result);
    } else {
      EXPECT_THAT(answer.body, HasSubstr("<b>ERROR, " + a.result));
      EXPECT_EQ(stored(a.accession), "<none>");
    }
  }

  const struct {
    std::string status;
    int answer;
    std::string result;  // the stored status, or what the refusal says
  } statuses[] = {
      {"ARRIVED", 200, "ARRIVED"},
      {"IN%20PROGRESS", 200, "IN PROGRESS"},
      {"WAIT_4%20", 200, "WAIT_4"},
      {"arrived", 400, "SPSStatus " + notCodeString + ": arrived"},
      {"", 400, "SPSStatus is empty"},
      {"%20%20", 400, "SPSStatus is empty"},
      {"A%5CB", 400, "SPSStatus " + notCodeString + ": A\\B"},
      {"ABCDEFGHIJKLMNOPQ", 400, "SPSStatus " + notCodeString + ": ABCDEFGHIJKLMNOPQ"},
  };
  // The status ACC1 must hold after each request, starting from the entry's initial value.
  std::string last = "SCHEDULED";
  // Each status is sent by GET and then by POST. The second request of an accepted value stores
  // the same status again.
  for (const auto& s : statuses) {
    for (bool post : {false, true}) {
      SCOPED_TRACE(s.status + (post ? " (POST)" : " (GET)"));
      const std::string params = "AccessionNumber=ACC1&SPSStatus=" + s.status;
      const Answer answer = post ? Curl(Port(), "/wlsetstatus", Post(params))
                                 : Curl(Port(), "/wlsetstatus?" + params, Admin());
      EXPECT_EQ(answer.status, s.answer) << answer.body;
      // A refused request leaves last unchanged, so the check below also proves that a refusal
      // kept the previous status.
      if (s.answer == 200) last = s.result;
      if (s.answer == 400) {
        EXPECT_THAT(answer.body, HasSubstr("<b>ERROR, " + s.result + "</b>"));
      }
      // The stored status is read after every request, so the trimming of "WAIT_4 " to WAIT_4 is
      // checked as well.
      EXPECT_EQ(servicekit::Select(dir,
                                   "SELECT SPSStatus FROM Worklist WHERE "
                                   "AccessionNumber='ACC1'"),
                std::vector<std::string>{last + ";"});
    }
  }
}

TEST_F(WebServiceTest, BlanksOnlyCountAsEmptyWhereAFieldIsRequired) {
  StartService();
  install_->Add({servicekit::Entry("ACC1", "DOE^JANE", "CT", "20191118")});
  // Includes the users, so the refused user pages are also shown to write nothing.
  const auto before = Tables();
  const std::string good =
      "PatientID=P1&PatientName=DOE^JOHN&PatientBD=19700101&PatientSex=M&Modality=CT&"
      "StartDate=20191118";
  const struct {
    const char* document;
    std::string body;
    const char* says;
  } cases[] = {
      {"/wlprocess", good + "&PatientID=%20%20%20", "<b>ERROR, Patient ID is empty</b>"},
      {"/wlprocess", good + "&PatientName=+&LastName=+&FirstName=++",
       "<b>ERROR, Patient Name is empty</b>"},
      {"/wlprocess", good + "&PatientBD=+", "<b>ERROR, Patient BirthDate is empty</b>"},
      {"/wlprocess", good + "&PatientSex=+", "<b>ERROR, Patient Sex is empty</b>"},
      {"/wlprocess", good + "&Modality=+++", "<b>ERROR, Modality is empty</b>"},
      {"/wlprocess", good + "&StartDate=++", "<b>ERROR, Start Date is empty</b>"},
      {"/wlsetstatus", "AccessionNumber=++&SPSStatus=COMPLETED", "ERROR, Accesion Number is Empty"},
      {"/edit_wlquery", "AccessionNumber=ACC1&Shown_PatientID=PIDACC1&PatientID=++&Save=Save",
       "<b>ERROR, Patient ID is empty</b>"},
      {"/display_users", "UserName=++&PassWord=pw&Rights=0&AddNew=Add+New",
       "<b>ERROR, No empty fields allowed</b>"},
      {"/display_users", "UserName=nurse&PassWord=+++&Rights=0&AddNew=Add+New",
       "<b>ERROR, No empty fields allowed</b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.document) + " " + c.body);
    // Every case goes through Post, so the bodies are form-decoded.
    const Answer a = Curl(Port(), c.document, Post(c.body));
    EXPECT_EQ(a.status, 400);
    EXPECT_THAT(a.body, HasSubstr(c.says));
    EXPECT_EQ(Tables(), before);
  }
  // A blank password in the edit form is no new password: the stored one stays.
  ASSERT_EQ(
      Curl(Port(), "/edit_users", Post("UserName=clerk&PassWord=+++&Rights=0&Save=Save")).status,
      200);
  EXPECT_EQ(Tables(), before);
  EXPECT_EQ(Curl(Port(), "/", As("clerk", "clerk pw")).status, 200);
}

// Every page, its parameters with a control character (also one a
// browser sent as a reference, or as UTF-8 from a form that says so): 400
// naming the field in the page's own frame (a fragment alone), and nothing
// changes.
TEST_F(WebServiceTest, AControlCharacterInAnyParameterIsRefusedAndChangesNothing) {
  StartService();
  const std::string dir = install_->dir();
  install_->Add({servicekit::Entry("ACC1", "DOE^JANE", "CT", "20191118")});
  const auto before = Tables();
  // Ends in "PatientID=P", so each case can append to the ID itself: "%00" makes a NUL inside it,
  // and "1" later makes the valid P1.
  const std::string add =
      "PatientName=DOE^JOHN&PatientBD=19700101&PatientSex=M&Modality=CT&StartDate=20191118&"
      "AccessionNumber=NEW1&PatientID=P";
  const struct {
    const char* document;
    std::string params;  // sent by GET and by POST
    const char* field;
    const char* routine;
  } cases[] = {
      {"/index.htm", "x=%01", "x", "IndexPage"},
      {"/worklist", "PatientID=%00", "Patient ID", "WorklistQueryPage"},
      {"/display_wlquery", "PatientID=A%00B&Query=Query", "Patient ID", "DisplayWLQuery"},
      {"/display_wlquery", "LastName=DOE%0D%0A&Query=Query", "Patient Name", "DisplayWLQuery"},
      {"/form_wlquery", "CHECK=on&AccessionNumber=ACC1%00&SPSDate=x&Delete=Delete",
       "Accession Number", "FormWLQuery"},
      {"/form_wlquery", "CHECK=on&AccessionNumber=ACC1&SPSStatus=%1B&Edit=Edit", "SPSStatus",
       "FormWLQuery"},
      {"/edit_wlquery", "AccessionNumber=ACC1&Shown_PatientID=PIDACC1&PatientID=X%00Y&Save=Save",
       "Patient ID", "WLQueryEdit"},
      {"/wledit", "AccessionNumber=ACC1&Shown_Status=SCHEDULED%09&Status=COMPLETED&Save=Save",
       "Status", "WLQueryEdit"},
      {"/add2wl", "Modality=%7F", "Modality", "AddToWorklistPage"},
      {"/wlprocess", add + "%00", "Patient ID", "WorklistProcess"},
      {"/wlprocess", add + "&MedicalAlerts=%C2%85", "Medical Alerts", "WorklistProcess"},
      {"/wlprocess", add + "&LastName=A%26%23133%3BB", "Patient Name", "WorklistProcess"},
      {"/wlprocess", "_charset_=UTF-8&" + add + "&LastName=A%C2%85B", "Patient Name",
       "WorklistProcess"},
      {"/wlprocess", add + "&Foo%00Bar=1", "Foo?Bar", "WorklistProcess"},
      {"/wlprocess", add + "&%3Cb%3E%00=1", "&lt;b&gt;?", "WorklistProcess"},
      {"/wlsetstatus", "AccessionNumber=ACC1%00&SPSStatus=COMPLETED", "Accession Number",
       "WLSetStatus"},
      {"/wlsetstatus", "AccessionNumber=ACC1&SPSStatus=COMPLETED%0A", "SPSStatus", "WLSetStatus"},
      {"/proc_description", "Modality=CT%00", "Modality", "ProcedureDescriptionSelect"},
      {"/UserQuery", "UserName=%00", "User Name", "UserQueryPage"},
      {"/display_users", "UserName=a%00&Query=Query", "User Name", "DisplayUsers"},
      {"/display_users", "UserName=ev%00il&PassWord=x&Rights=1&AddNew=Add+New", "User Name",
       "DisplayUsers"},
      {"/form_users", "CHECK=on&UserName=clerk%00&PassWord=&Rights=0&Delete=Delete", "User Name",
       "FormUsers"},
      {"/edit_users", "UserName=clerk&PassWord=new%09pw&Rights=0&Save=Save", "Password",
       "EditUsers"},
  };
  // Every case is sent by GET and by POST, and each sends the admin credentials.
  for (const auto& c : cases) {
    for (bool post : {false, true}) {
      SCOPED_TRACE(std::string(c.document) + "?" + c.params + (post ? " (POST)" : " (GET)"));
      // Paced below the refusal lines the log takes in one second.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const Answer a = post ? Curl(Port(), c.document, Post(c.params))
                            : Curl(Port(), std::string(c.document) + "?" + c.params, Admin());
      EXPECT_EQ(a.status, 400);
      EXPECT_THAT(a.body, HasSubstr(std::string("<b>ERROR, ") + c.field +
                                    " holds a control character</b>"));
      const std::string document = c.document;
      // These three documents answer with a fragment, so the body must begin with the error
      // itself.
      if (document == "/display_wlquery" || document == "/display_users" ||
          document == "/proc_description") {
        EXPECT_EQ(a.body.rfind("<b>ERROR, ", 0), 0u);
      } else {
        const size_t title = a.body.find("<TITLE>");
        // "<TITLE>" has 7 characters, so the closing tag must start after at least one character
        // of title. With "<TITLE>" at 100, "</TITLE>" at 107 would mean an empty title and fail
        // the check.
        EXPECT_TRUE(title != std::string::npos && a.body.find("</TITLE>") > title + 7);
        EXPECT_THAT(a.body, HasSubstr("'UserQuery';\"> Users &nbsp;</td>"));  // the admin's menu
        EXPECT_THAT(a.body, testing::EndsWith("</BODY></HTML>\r\n"));
      }
      // Nothing changes in the worklist or the users after any refused case.
      EXPECT_EQ(Tables(), before);
      // Each routine's refusal must reach the log. The check waits for the line.
      EXPECT_TRUE(install_->WaitForLog(std::string("ERROR, ") + c.routine + ", ")) << c.routine;
    }
  }
  // A text body reaches wlprocess undecoded: a raw NUL byte, and a line
  // break at its end.
  for (const std::string& body : {add + std::string(1, '\0') + "X", add + "1\r\n"}) {
    testsupport::WriteFile(dir + "body.txt", body);
    const Answer a = Curl(Port(), "/wlprocess", Post("@" + dir + "body.txt", "text/plain"));
    EXPECT_EQ(a.status, 400);
    EXPECT_THAT(a.body, HasSubstr("<b>ERROR, Patient ID holds a control character</b>"));
  }
  EXPECT_EQ(Tables(), before);
  EXPECT_TRUE(
      install_->WaitForLog("ERROR, WLSetStatus, Accession Number holds a control "
                           "character"));
  // The same requests without the control character do their work.
  EXPECT_EQ(Curl(Port(), "/wlprocess", Post(add + "1")).status, 200);
  EXPECT_EQ(Curl(Port(), "/wlsetstatus", Post("AccessionNumber=ACC1&SPSStatus=COMPLETED")).status,
            200);
  EXPECT_EQ(Curl(Port(), "/display_users", Post("UserName=a&Query=Query")).status, 200);
}

TEST_F(WebServiceTest, EveryFailureAnswersAnErrorStatus) {
  // With authentication off, the credentials that Post still sends are not needed, and every
  // request is a general user's, which is why the delete case answers 403.
  StartService("Authentication_Enabled=0\n");
  const std::string dir = install_->dir();
  install_->Add({servicekit::Entry("ACC1", "DOE^JANE", "CT", "20191118")});
  const std::string add =
      "PatientID=P1&PatientName=DOE^JOHN&PatientBD=19700101&PatientSex=M&Modality=CT&"
      "StartDate=20191118";
  const struct {
    const char* what;
    const char* document;
    std::string body;
    int status;
    const char* says;
  } cases[] = {
      {"no patient ID", "/wlprocess", "PatientName=X", 400, "ERROR, Patient ID is empty"},
      {"accession used", "/wlprocess", add + "&AccessionNumber=ACC1", 409,
       "ERROR adding procedure: Accession Number already used: ACC1"},
      {"no accession", "/wlsetstatus", "SPSStatus=COMPLETED", 400,
       "ERROR, Accesion Number is Empty"},
      {"unknown entry", "/wlsetstatus", "AccessionNumber=NOPE&SPSStatus=COMPLETED", 404,
       "no entry has the Accession Number NOPE"},
      {"unknown entry", "/edit_wlquery", "AccessionNumber=NOPE&PatientID=X&Save=Save", 404,
       "no entry has the Accession Number NOPE"},
      {"general user", "/form_wlquery", "CHECK=on&AccessionNumber=ACC1&Delete=Delete", 403,
       "only an administrator may delete entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = Curl(Port(), c.document, Post(c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, HasSubstr(c.says));
  }
  // Two exams of one patient in the same minute get numbers of their own.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Curl(Port(), "/wlprocess", Post(add)).status, 200);
  EXPECT_EQ(servicekit::Select(dir,
                               "SELECT count(DISTINCT AccessionNumber) FROM Worklist WHERE "
                               "PatientID='P1'"),
            std::vector<std::string>{"2;"});
  EXPECT_EQ(servicekit::Select(dir,
                               "SELECT count(DISTINCT StudyInstanceUID) FROM Worklist WHERE "
                               "PatientID='P1'"),
            std::vector<std::string>{"2;"});

  // Without its database nothing is done, and no page says otherwise.
  std::filesystem::rename(dir + "database", dir + "database.away");
  const struct {
    const char* document;
    std::string body;
    const char* says;
  } failed[] = {
      {"/wlprocess", add, "Couldn't open database"},
      {"/wlsetstatus", "AccessionNumber=ACC1&SPSStatus=COMPLETED", "Couldn't open database"},
      {"/edit_wlquery", "AccessionNumber=ACC1&PatientID=X&Save=Save", "Couldn't open database"},
      {"/display_wlquery", "Query=Query", "Worklist Query Failed"},
  };
  for (const auto& f : failed) {
    SCOPED_TRACE(f.document);
    Answer a = Curl(Port(), f.document, Post(f.body));
    EXPECT_EQ(a.status, 500);
    EXPECT_THAT(a.body, HasSubstr(f.says));
    EXPECT_THAT(a.body, Not(HasSubstr("Updated")));
    EXPECT_THAT(a.body, Not(HasSubstr("Added")));
  }
}

TEST_F(WebServiceTest, WithoutAuthenticationEveryoneIsAGeneralUser) {
  StartService("Authentication_Enabled=0\n");
  // With authentication off any password is accepted and the given user name is shown, yet the
  // page offers no user management.
  Answer index = Curl(Port(), "/", As("admin", "anything"));
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("<b>Worklist WEB Server</b> - admin</h2>"));
  EXPECT_THAT(index.body, Not(HasSubstr("Manage Users")));
  // The user page stays hidden even without credentials, while the worklist answers.
  EXPECT_EQ(Curl(Port(), "/UserQuery").status, 404);
  EXPECT_EQ(Curl(Port(), "/worklist").status, 200);
}

TEST_F(WebServiceTest, ATakenPortLeavesTheOtherListenersRunning) {
  // The installation is created without StartService, so the port can be taken before the service
  // starts.
  install_ = std::make_unique<servicekit::Installation>();
  // Something else holds the web port.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_addr is INADDR_ANY and the blocker holds the port on every address.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(install_->webPort()));
  int reuse = 1;  // the port is reserved for this process: see FreePort
  ASSERT_EQ(setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The blocker listens and accepts connections, so waiting for the port would succeed against it.
  // The test waits for the log line instead.
  ASSERT_EQ(listen(blocker, 1), 0);
  ASSERT_TRUE(install_->Start());  // the DICOM port answers; the web server starts after it
  const std::string line =
      "ERROR, Exception Activating WEB server in Port: " + std::to_string(install_->webPort());
  EXPECT_TRUE(install_->WaitForLog(line)) << Log();
  // Stop must return 0: the service ends normally even though its web server never started.
  EXPECT_EQ(install_->Stop(), 0);
  EXPECT_THAT(Log(), HasSubstr("is finishing ****"));
  // Closed only after Stop, so the port stays taken for the whole life of the service.
  close(blocker);
}

// A database written with plain passwords (as the design stores them):
// the first good login lets in and stores a hash in its place, which lets
// in from then on, after a restart too; wrong passwords change nothing.
TEST_F(WebServiceTest, APlainStoredPasswordLetsInAndIsReplacedByAHash) {
  // The users are written directly by SQL with their passwords in plain text, bypassing UserDB.
  install_ = std::make_unique<servicekit::Installation>("InitialAdminPassword=x\n");
  const std::string dir = install_->dir();
  {
    SQLdb db("quillon", kOpenReadWrite, dir);
    ASSERT_EQ(db.Exec("DELETE FROM Users"), 0);
    ASSERT_EQ(
        db.Exec("INSERT INTO Users (UserName, PassWord, Rights) VALUES ('admin', 'vexol', 1), "
                "('ris', 'r1s pw', 0)"),
        0);
  }
  // A user's stored password text without the row's ';', or empty unless exactly one row matches.
  auto stored = [&](const char* user) {
    auto rows = servicekit::Select(
        dir, std::string("SELECT PassWord FROM Users WHERE UserName='") + user + "'");
    return rows.size() == 1 ? rows[0].substr(0, rows[0].size() - 1) : "";
  };
  ASSERT_TRUE(install_->Start());
  ASSERT_TRUE(testsupport::WaitForPort(Port()));
  // A shortened password, a change of letter case and a trailing blank are all refused, and none
  // of them changes the stored text.
  for (const char* wrong : {"vexo", "VEXOL", "vexol "})
    EXPECT_EQ(Curl(Port(), "/", As("admin", wrong)).status, 401) << wrong;
  EXPECT_EQ(stored("admin"), "vexol");

  Answer first = Curl(Port(), "/", As("admin", "vexol"));
  EXPECT_EQ(first.status, 200);
  EXPECT_THAT(first.body, HasSubstr("Manage Users"));
  const std::string hash = stored("admin");
  // The plain text is replaced by an Argon2id hash in the standard encoded form. The prefix pins
  // the variant, the version and the cost settings.
  EXPECT_EQ(hash.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << hash;
  EXPECT_EQ(Curl(Port(), "/worklist", As("admin", "vexol")).status, 200);
  EXPECT_EQ(Curl(Port(), "/", As("admin", "vexo")).status, 401);
  // Sending the stored hash as the password is refused too.
  EXPECT_EQ(Curl(Port(), "/", As("admin", hash)).status, 401);  // the hash is no password

  // Another system's wlprocess with plain stored credentials.
  Answer added = Curl(Port(),
                      "/wlprocess?PatientID=P1&PatientName=PLAIN^PW&PatientBD=19700101"
                      "&PatientSex=F&Modality=CT&StartDate=20191118&AccessionNumber=PLAIN1",
                      As("ris", "r1s pw"));
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(
      servicekit::Select(dir, "SELECT PatientName FROM Worklist WHERE AccessionNumber='PLAIN1'"),
      std::vector<std::string>{"PLAIN^PW;"});
  EXPECT_EQ(stored("ris").rfind("$argon2id$", 0), 0u);

  // Nothing remembered: the stored hash lets in.
  EXPECT_EQ(install_->Stop(), 0);
  ASSERT_TRUE(install_->Start());
  ASSERT_TRUE(testsupport::WaitForPort(Port()));
  EXPECT_EQ(Curl(Port(), "/worklist", As("admin", "vexol")).status, 200);
  EXPECT_EQ(Curl(Port(), "/worklist", As("admin", "vexo")).status, 401);
  EXPECT_EQ(stored("admin"), hash);
  // Neither the plain password nor any hash is ever written to the log.
  EXPECT_THAT(Log(), Not(HasSubstr("vexol")));
  EXPECT_THAT(Log(), Not(HasSubstr("$argon2")));
}

// Every answer refuses to be shown in a frame of another page (a click
// there would act for the user); pages, which show patients and users,
// are never kept in a cache; the style sheet and pictures may be.
TEST_F(WebServiceTest, PagesAreNeitherFramedNorCached) {
  StartService();
  install_->Add({servicekit::Entry("ACC1", "DOE^JANE", "CT", "20191118")});
  // page marks the answers that show data and must carry no-store. The style sheet, the 404 and
  // the 401 carry no Cache-Control header at all.
  const struct {
    const char* path;
    std::vector<std::string> args;
    int status;
    bool page;
  } cases[] = {
      {"/", Admin(), 200, true},
      {"/worklist", Admin(), 200, true},
      {"/display_wlquery", Post("PatientID=PIDACC1&Query=Query"), 200, true},
      {"/form_wlquery",
       Post("CHECK=on&AccessionNumber=ACC1&PatientID=PIDACC1&SPSDate=11/18/2019&Edit=Edit"), 200,
       true},
      {"/display_users", Post("UserName=&Query=Query"), 200, true},
      {"/proc_description?Modality=CT", Admin(), 200, true},
      {"/javascript/style.css", Admin(), 200, false},
      {"/missing", Admin(), 404, false},
      {"/worklist", As("admin", "wrong"), 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Curl(Port(), c.path, c.args);
    EXPECT_EQ(a.status, c.status);
    // The leading and trailing CRLF make each check match a whole header line, never part of
    // another header. This works for the last header too because Curl ends the head with CRLF.
    EXPECT_THAT(a.head, HasSubstr("\r\nX-Frame-Options: DENY\r\n"));
    EXPECT_THAT(a.head, HasSubstr("\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"));
    if (c.page)
      EXPECT_THAT(a.head, HasSubstr("\r\nCache-Control: no-store\r\n"));
    else
      EXPECT_THAT(a.head, Not(HasSubstr("Cache-Control")));
  }
}

}  // namespace
