// The web administration of a running VANTIK, driven by curl: Basic
// authentication, the mapping of documents to pages and files, the files
// that must never be served, failures that answer 500, requests from other
// sites, and the parameter forms of wlprocess.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "common/Util.h"
#include "db/SQLdb.h"
#include "db/UserDB.h"
#include "platform/HttpServer.h"
#include "support/ServiceKit.h"

using testing::HasSubstr;
using testing::Not;

namespace {

const char kAdminPassword[] = "adm1n pw";

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// curl with the arguments, the path sent as given (no dot removal).
Answer Curl(int port, const std::string& path, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-s", "-i", "--path-as-is", "--max-time", "60"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  testsupport::RunResult run = testsupport::Run(argv, std::chrono::seconds(90));
  Answer a;
  size_t split = run.output.find("\r\n\r\n");
  a.head = run.output.substr(0, split) + "\r\n";
  if (split != std::string::npos) a.body = run.output.substr(split + 4);
  if (a.head.rfind("HTTP/1.1 ", 0) == 0) a.status = std::stoi(a.head.substr(9, 3));
  return a;
}

std::vector<std::string> As(const std::string& user, const std::string& password) {
  return {"-u", user + ":" + password};
}
std::vector<std::string> Admin() { return As("admin", kAdminPassword); }

class WebServiceTest : public testing::Test {
 protected:
  void SetUp() override { REQUIRE_PEERS({"curl"}); }

  void StartService(const std::string& settings = "") {
    install_ = std::make_unique<servicekit::Installation>(std::string("InitialAdminPassword=x\n") +
                                                          settings);
    // The first administrator and a general user of our own.
    SQLdb db("quillon", kOpenReadWrite, install_->dir());
    ASSERT_TRUE(db.isOpen);
    ASSERT_EQ(db.Exec("DELETE FROM Users"), 0);
    for (auto [name, password, rights] :
         {std::tuple{"admin", kAdminPassword, 1}, std::tuple{"clerk", "clerk pw", 0},
          std::tuple{"power", "power pw", 2}}) {
      UserDB u;
      u.UserName = name;
      u.PassWord = password;
      u.Rights = rights;
      ASSERT_TRUE(u.Insert(db));
    }
    ASSERT_TRUE(install_->Start());
    ASSERT_TRUE(testsupport::WaitForPort(install_->webPort()));
  }
  int Port() const { return install_->webPort(); }
  std::string Log() const { return install_->Log(); }

  std::unique_ptr<servicekit::Installation> install_;
};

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logLine);
    Answer a = Curl(Port(), c.path, c.credentials);
    EXPECT_EQ(a.status, 401);
    EXPECT_THAT(a.head, HasSubstr("WWW-Authenticate: Basic realm=\"authenticate\"\r\n"));
    EXPECT_THAT(a.head, HasSubstr("Connection: close"));
    EXPECT_THAT(Log(), HasSubstr(c.logLine));
  }
  EXPECT_EQ(Curl(Port(), "/", Admin()).status, 200);
  EXPECT_THAT(Log(), Not(HasSubstr(kAdminPassword)));
}

TEST_F(WebServiceTest, DocumentsMapToPagesAndOnlyTheStaticFolderIsServed) {
  StartService();
  const std::string dir = install_->dir();
  std::filesystem::create_symlink("../PELOMA.ini", dir + "javascript/settings.css");
  std::filesystem::create_symlink(dir + "database", dir + "javascript/db");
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Curl(Port(), c.path, c.credentials);
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, HasSubstr(c.bodyHas));
    EXPECT_THAT(a.body, Not(HasSubstr("a file beside the program")));
    if (c.logLine) {
      EXPECT_THAT(Log(), HasSubstr(std::string("ERROR, The URL does not exists: ") + c.logLine));
    }
  }
  // A document that begins with a backslash once decoded.
  std::vector<std::string> backslash = Admin();
  backslash.insert(backslash.end(), {"--request-target", "%5Cindex.htm"});
  Answer index = Curl(Port(), "", backslash);
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("Manage Users"));

  EXPECT_THAT(Curl(Port(), "/proc_description?Modality=CT", Admin()).head,
              HasSubstr("Content-Type: text/html; charset=ISO-8859-1"));
}

TEST_F(WebServiceTest, StaticFilesCarryDatesAndAnswerNotModified) {
  StartService();
  Answer style = Curl(Port(), "/javascript/style.css", Admin());
  EXPECT_EQ(style.status, 200);
  EXPECT_THAT(style.head, HasSubstr("Content-Type: text/css"));
  EXPECT_THAT(style.head, HasSubstr("Content-Disposition: attachment; filename=\"style.css\""));
  EXPECT_THAT(style.body, HasSubstr(".hoverTable"));
  EXPECT_THAT(style.body, HasSubstr(".header"));
  const size_t at = style.head.find("Last-Modified: ");
  ASSERT_NE(at, std::string::npos);
  const std::string modified = style.head.substr(at + 15, style.head.find("\r\n", at) - at - 15);
  EXPECT_EQ(HttpDate(ParseHttpDate(modified)), modified);
  EXPECT_THAT(style.head, HasSubstr("Content-Length: " + std::to_string(style.body.size())));

  Answer again =
      Curl(Port(), "/javascript/style.css",
           {"-u", std::string("admin:") + kAdminPassword, "-H", "If-Modified-Since: " + modified});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  Answer older = Curl(Port(), "/javascript/jquery-2.1.0.min.js",
                      {"-u", std::string("admin:") + kAdminPassword, "-H",
                       "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"});
  EXPECT_EQ(older.status, 200);
  EXPECT_THAT(older.body, HasSubstr("jQuery v2.1.0"));
}

TEST_F(WebServiceTest, RequestsFromAnotherSiteCannotChangeData) {
  StartService();
  install_->Add({servicekit::Entry("ACC1", "DOE^JANE", "CT", "20191118")});
  auto setStatus = [&](const std::string& status, std::vector<std::string> headers) {
    std::vector<std::string> args = Admin();
    for (const std::string& h : headers) args.insert(args.end(), {"-H", h});
    args.insert(args.end(), {"--data", "AccessionNumber=ACC1&SPSStatus=" + status});
    return Curl(Port(), "/wlsetstatus", args);
  };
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
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.headers));
    const std::string status = c.status == 200 ? GetField(1, ";", c.stored) : "IN PROGRESS";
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
  EXPECT_THAT(get.body, HasSubstr("Added Worklist entry for Patient=A+B C<br>"));
  EXPECT_EQ(name("GET1"), V{"A+B C;"});

  std::vector<std::string> post = Admin();
  post.insert(post.end(), {"--data", fields + "POST1"});
  EXPECT_THAT(Curl(Port(), "/wlprocess", post).body, HasSubstr("Patient=A B C<br>"));
  EXPECT_EQ(name("POST1"), V{"A B C;"});

  std::vector<std::string> text = Admin();
  text.insert(text.end(), {"-H", "Content-Type: text/plain", "--data", fields + "TEXT1"});
  EXPECT_THAT(Curl(Port(), "/wlprocess", text).body, HasSubstr("Patient=A+B%20C<br>"));
  EXPECT_EQ(name("TEXT1"), V{"A+B%20C;"});

  // Pieces after an empty one are not read.
  EXPECT_THAT(Curl(Port(), "/wlprocess?PatientID=PY&&PatientName=X", Admin()).body,
              HasSubstr("<b>ERROR, Patient Name is empty</b><br>"));
  std::vector<std::string> empty = Admin();
  empty.insert(empty.end(), {"-H", "Content-Type: text/plain", "--data-binary", ""});
  EXPECT_THAT(Curl(Port(), "/wlprocess", empty).body,
              HasSubstr("<b>ERROR, Patient ID is empty</b><br>"));
  EXPECT_THAT(Log(), HasSubstr("INFO, wlprocess URL: " + fields + "GET1"));
  EXPECT_THAT(Log(), HasSubstr("INFO, wlprocess CharSet: ISO-8859-1"));
}

TEST_F(WebServiceTest, WithoutAuthenticationEveryoneIsAGeneralUser) {
  StartService("Authentication_Enabled=0\n");
  Answer index = Curl(Port(), "/", As("admin", "anything"));
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("<b>Worklist WEB Server</b> - admin</h2>"));
  EXPECT_THAT(index.body, Not(HasSubstr("Manage Users")));
  EXPECT_EQ(Curl(Port(), "/UserQuery").status, 404);
  EXPECT_EQ(Curl(Port(), "/worklist").status, 200);
}

TEST_F(WebServiceTest, ATakenPortLeavesTheOtherListenersRunning) {
  install_ = std::make_unique<servicekit::Installation>();
  // Something else holds the web port.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(install_->webPort()));
  int reuse = 1;  // the port is reserved for this process: see FreePort
  ASSERT_EQ(setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  ASSERT_TRUE(install_->Start());  // the DICOM port answers; the web server starts after it
  const std::string line =
      "ERROR, Exception Activating WEB server in Port: " + std::to_string(install_->webPort());
  EXPECT_TRUE(install_->WaitForLog(line)) << Log();
  EXPECT_EQ(install_->Stop(), 0);
  EXPECT_THAT(Log(), HasSubstr("is finishing ****"));
  close(blocker);
}

}  // namespace
