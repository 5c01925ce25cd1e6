// The web administration of a running VANTIK against requests that must
// change nothing or must not cost much: HEAD, GETs sent by a browser, the
// rights of the last administrator, bodies of many pieces, offsets past
// the result, credentials without a colon and floods of refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "db/SQLdb.h"
#include "db/UserDB.h"
#include "platform/HttpServer.h"
#include "support/RawDicomPeer.h"
#include "support/ServiceKit.h"

using testing::HasSubstr;
using testing::Not;

namespace {

const char kAdminPassword[] = "adm1n pw";
const char kBrowser[] = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/156.0";

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// curl with the arguments and the administrator's credentials.
Answer Curl(int port, const std::string& path, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "60"};
  const bool ownCredentials = std::any_of(extra.begin(), extra.end(), [](const std::string& a) {
    return a == "-u" || a.rfind("Authorization:", 0) == 0;
  });
  if (!ownCredentials) argv.insert(argv.end(), {"-u", std::string("admin:") + kAdminPassword});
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

class WebSecurityTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEERS({"curl"});
    install_ = std::make_unique<servicekit::Installation>("InitialAdminPassword=x\n");
    SQLdb db("quillon", kOpenReadWrite, install_->dir());
    ASSERT_TRUE(db.isOpen);
    ASSERT_EQ(db.Exec("DELETE FROM Users"), 0);
    for (auto [name, password, rights] :
         {std::tuple{"admin", kAdminPassword, 1}, std::tuple{"clerk", "clerk pw", 0}}) {
      UserDB u;
      u.UserName = name;
      u.PassWord = password;
      u.Rights = rights;
      ASSERT_TRUE(u.Insert(db));
    }
    install_->Add({servicekit::Entry("ACC1", "DOE^JANE", "CT", "20191118")});
    ASSERT_TRUE(install_->Start());
    ASSERT_TRUE(testsupport::WaitForPort(install_->webPort()));
  }
  int Port() const { return install_->webPort(); }
  std::string Log() const { return install_->Log(); }
  std::vector<std::string> Select(const std::string& sql) {
    return servicekit::Select(install_->dir(), sql);
  }
  std::string Status() {
    auto rows = Select("SELECT SPSStatus FROM Worklist WHERE AccessionNumber='ACC1'");
    return rows.empty() ? "" : rows.front();
  }

  std::unique_ptr<servicekit::Installation> install_;
};

// A HEAD answers like a GET without its body and never changes data; a
// GET of a changing page is refused when a browser sends it (a link or
// another site's page cannot be told from a typed address), and still
// serves other systems.
TEST_F(WebSecurityTest, HeadAndBrowserGetsChangeNothing) {
  const std::string setStatus = "/wlsetstatus?AccessionNumber=ACC1&SPSStatus=";
  const struct {
    std::vector<std::string> args;
    const char* status;
    int answer;
    const char* stored;
  } cases[] = {
      {{"-I"}, "COMPLETED", 405, "SCHEDULED;"},
      {{"-I", "-A", kBrowser}, "DISCONTINUED", 405, "SCHEDULED;"},
      {{"-A", kBrowser}, "COMPLETED", 403, "SCHEDULED;"},
      {{"-H", "Upgrade-Insecure-Requests: 1"}, "COMPLETED", 403, "SCHEDULED;"},
      {{"-e", "http://127.0.0.1:1/"}, "COMPLETED", 403, "SCHEDULED;"},
      {{}, "DISCONTINUED", 200, "DISCONTINUED;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.status);
    Answer a = Curl(Port(), setStatus + c.status, c.args);
    EXPECT_EQ(a.status, c.answer);
    EXPECT_EQ(Status(), c.stored);
  }
  EXPECT_THAT(Curl(Port(), "/wlsetstatus", {"-I"}).head, HasSubstr("Allow: GET, POST\r\n"));
  EXPECT_EQ(Curl(Port(), "/worklist", {"-I", "-A", kBrowser}).status, 200);
  EXPECT_THAT(Log(), HasSubstr("ERROR, User=admin, Page=wlsetstatus, refused a HEAD"));
  EXPECT_THAT(
      Log(), HasSubstr("ERROR, User=admin, Page=wlsetstatus, refused a request from another site"));

  // Every page that changes data, by a browser's GET, with what would
  // change it.
  const std::string changes[] = {
      "/display_users?UserName=evil&PassWord=evil&Rights=1&AddNew=Add+New",
      "/form_wlquery?CHECK=on&AccessionNumber=ACC1&SPSDate=11/18/2019&Delete=Delete",
      "/edit_users?UserName=admin&PassWord=&Rights=0&Save=Save",
      "/edit_wlquery?AccessionNumber=ACC1&Status=EDITED&Save=Save",
      "/wledit?AccessionNumber=ACC1&Status=EDITED",
      "/wlprocess?PatientID=P9&PatientName=EVIL&PatientBD=19700101&PatientSex=M&Modality=CT"
      "&StartDate=20191118&AccessionNumber=EVIL1",
      "/form_users?CHECK=on&UserName=clerk&PassWord=&Rights=0&Delete=Delete",
  };
  for (const std::string& path : changes) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Curl(Port(), path, {"-A", kBrowser}).status, 403);
    EXPECT_EQ(Curl(Port(), path, {"-I"}).status, 405);
  }
  EXPECT_EQ(Select("SELECT UserName, Rights FROM Users ORDER BY UserName"),
            (std::vector<std::string>{"admin;1;", "clerk;0;"}));
  EXPECT_EQ(Select("SELECT AccessionNumber, SPSStatus FROM Worklist"),
            std::vector<std::string>{"ACC1;DISCONTINUED;"});
}

// There is always a user with ADMIN rights, and rights are 0 or 1.
TEST_F(WebSecurityTest, TheLastAdministratorKeepsTheRights) {
  auto post = [&](const std::string& page, const std::string& body) {
    return Curl(Port(), "/" + page, {"--data", body}).body;
  };
  const struct {
    const char* page;
    const char* body;
    const char* says;
  } cases[] = {
      {"edit_users", "UserName=admin&PassWord=&Rights=2&Save=Save",
       "<b>ERROR, Rights must be 0 (GENERAL) or 1 (ADMIN)</b>"},
      {"edit_users", "UserName=admin&PassWord=&Rights=-1&Save=Save",
       "<b>ERROR, Rights must be 0 (GENERAL) or 1 (ADMIN)</b>"},
      {"edit_users", "UserName=admin&PassWord=&Rights=9&Save=Save",
       "<b>ERROR, Rights must be 0 (GENERAL) or 1 (ADMIN)</b>"},
      {"edit_users", "UserName=admin&PassWord=&Rights=0&Save=Save",
       "<b>ERROR, cannot change admin rights</b>"},
      {"display_users", "UserName=boss&PassWord=pw&Rights=2&AddNew=Add+New",
       "<b>ERROR, Rights must be 0 (GENERAL) or 1 (ADMIN)</b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_THAT(post(c.page, c.body), HasSubstr(c.says));
  }
  EXPECT_EQ(Select("SELECT UserName, Rights FROM Users ORDER BY UserName"),
            (std::vector<std::string>{"admin;1;", "clerk;0;"}));

  // With the built-in administrator demoted by hand, the one other
  // administrator can neither lose the rights nor go.
  EXPECT_THAT(post("edit_users", "UserName=clerk&PassWord=&Rights=1&Save=Save"),
              HasSubstr("<b>Updated entry in users</b>"));
  {
    SQLdb db("quillon", kOpenReadWrite, install_->dir());
    ASSERT_EQ(db.Exec("UPDATE Users SET Rights=0 WHERE UserName='admin'"), 0);
  }
  auto asClerk = [&](const std::string& page, const std::string& body) {
    return Curl(Port(), "/" + page, {"-u", "clerk:clerk pw", "--data", body}).body;
  };
  EXPECT_THAT(asClerk("edit_users", "UserName=clerk&PassWord=&Rights=0&Save=Save"),
              HasSubstr("<b>ERROR, there must always be a user with ADMIN rights</b>"));
  EXPECT_THAT(asClerk("form_users", "CHECK=on&UserName=clerk&PassWord=&Rights=1&Delete=Delete"),
              HasSubstr("<b>ERROR, there must always be a user with ADMIN rights</b>"));
  EXPECT_THAT(asClerk("edit_users", "UserName=admin&PassWord=&Rights=1&Save=Save"),
              HasSubstr("<b>Updated entry in users</b>"));
  EXPECT_THAT(post("form_users", "CHECK=on&UserName=clerk&PassWord=&Rights=1&Delete=Delete"),
              HasSubstr("<b>Deleted entry <b>clerk</b> from users</b>"));
  EXPECT_EQ(Select("SELECT UserName, Rights FROM Users"), std::vector<std::string>{"admin;1;"});
  EXPECT_THAT(Log(), HasSubstr("ERROR, there must always be a user with ADMIN rights"));
}

// A body of many pieces is split in one pass, and the stop comes within
// seconds even while such a request is served.
TEST_F(WebSecurityTest, ABodyOfManyPiecesCostsLittleAndHoldsNoStop) {
  std::string body;
  while (body.size() + 4 <= 1024 * 1024) body += "a=1&";  // 262,144 pieces
  testsupport::WriteFile(install_->dir() + "body.txt", body);
  const std::vector<std::string> post = {"-H", "Content-Type: text/plain", "--data-binary",
                                         "@" + install_->dir() + "body.txt"};
  auto start = std::chrono::steady_clock::now();
  Answer a = Curl(Port(), "/wlprocess", post);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.body, HasSubstr("<b>ERROR, Patient ID is empty</b><br>"));
  EXPECT_LT(took, std::chrono::seconds(10));  // was about four minutes
  std::cout << "1 MiB of 262,144 pieces answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  std::thread sender([&] { (void)Curl(Port(), "/wlprocess", post); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(install_->Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  sender.join();
  EXPECT_THAT(Log(), HasSubstr("is finishing ****"));
}

// Requests as large as a body may be, from 256 connections of 64
// addresses, never finished: what the server holds for them stays within
// its budget for requests in flight, counted as the storage that holds
// their bytes, and it lets that go with each connection (before, the
// buffers' storage went uncounted and the service grew by some 180 MiB).
TEST_F(WebSecurityTest, LargeUnfinishedRequestsHoldNoMoreThanTheBudget) {
  const long before = testsupport::PeakResident(install_->pid());
  ASSERT_GT(before, 0);
  const std::string head =
      "POST /wlprocess HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: 1000000\r\n\r\n";
  const std::string body(900000, 'x');
  std::vector<std::unique_ptr<rawpeer::Connection>> held;
  for (int i = 0; i < 256; ++i) {
    auto c = std::make_unique<rawpeer::Connection>(Port(), "127.0.1." + std::to_string(1 + i % 64),
                                                   std::chrono::milliseconds(2000));
    if (!c->ok() || !c->Send(head)) continue;
    // As much of the body as the system takes at once: the server reads
    // what its budget allows.
    (void)send(c->Handle(), body.data(), body.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    held.push_back(std::move(c));
  }
  EXPECT_GT(held.size(), 200u);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long peak = testsupport::PeakResident(install_->pid());
  std::cout << "resident peak " << (before >> 20) << " MiB before, " << (peak >> 20)
            << " MiB with the requests\n";
#ifndef __SANITIZE_ADDRESS__  // its quarantine holds freed memory on purpose
  EXPECT_LT(peak - before, static_cast<long>(HttpServer::kBufferBudget) + (64L << 20));
#endif
  held.clear();
  EXPECT_EQ(Curl(Port(), "/worklist").status, 200);  // the staff get in
}

// The stop comes within seconds while a request waits for a database that
// another program holds locked.
TEST_F(WebSecurityTest, TheStopComesWhileARequestWaitsForTheDatabase) {
  SQLdb holder("quillon", kOpenReadWrite, install_->dir());
  ASSERT_EQ(holder.Exec("BEGIN EXCLUSIVE"), 0);
  std::thread request(
      [&] { (void)Curl(Port(), "/wlsetstatus?AccessionNumber=ACC1&SPSStatus=COMPLETED"); });
  ASSERT_TRUE(install_->WaitForLog("SQLITE_BUSY"));  // the page is at work
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(install_->Stop(), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(HttpServer::kStopGrace + 5));
  request.join();
  ASSERT_EQ(holder.Exec("ROLLBACK"), 0);
  EXPECT_THAT(Log(), HasSubstr("is finishing ****"));
  EXPECT_EQ(Status(), "SCHEDULED;");
}

// Offsets past the result show its last page, negative ones its first.
TEST_F(WebSecurityTest, OffsetsStayWithinTheResult) {
  std::vector<WorklistDB> entries;
  for (int i = 0; i < 24; ++i)
    entries.push_back(servicekit::Entry("PG" + std::to_string(i), "PAGE^P", "CT", "20191118"));
  install_->Add(entries);
  for (auto [offset, page] : {std::pair{"2147483647", "Page 3/3"}, std::pair{"-10", "Page 1/3"},
                              std::pair{"-2147483648", "Page 1/3"}}) {
    SCOPED_TRACE(offset);
    Answer a = Curl(Port(), "/display_wlquery", {"--data", std::string("Offset=") + offset});
    EXPECT_EQ(a.status, 200);
    EXPECT_THAT(a.body, HasSubstr(std::string(">") + page + "</td>"));
  }
}

// Credentials without a colon are no user name: the log never shows them.
// A name that holds a line end writes no line of its own, nor does a path
// hold control characters.
TEST_F(WebSecurityTest, CredentialsReachTheLogOnlyAsAName) {
  Answer a = Curl(Port(), "/", {"-H", "Authorization: Basic YWRtaW5NeVBhc3N3b3Jk"});
  EXPECT_EQ(a.status, 401);
  EXPECT_THAT(Log(), HasSubstr("ERROR, User=, Page=index.htm, not authenticated"));
  EXPECT_THAT(Log(), Not(HasSubstr("adminMyPassword")));

  EXPECT_EQ(Curl(Port(), "/", {"-H", "Authorization: Basic ZXZpbApJTkZPLCBmb3JnZWQ6cHc="}).status,
            401);                                      // evil\nINFO...
  EXPECT_EQ(Curl(Port(), "/x%1Bred%07").status, 404);  // escape and bell
  EXPECT_THAT(Log(), HasSubstr("ERROR, User=evil?INFO, forged, Page=index.htm"));
  EXPECT_THAT(Log(), HasSubstr("ERROR, The URL does not exists: x?red?\n"));
  EXPECT_THAT(Log(), Not(HasSubstr("\nINFO, forged")));
}

// A flood of refused requests writes a few lines a second and their count.
TEST_F(WebSecurityTest, AFloodOfRefusalsWritesFewLines) {
  const auto start = std::chrono::steady_clock::now();
  int refused = 0;
  for (int i = 0; i < 1000; ++i) {  // a browser's first request, a thousand times
    httplib::Client http("127.0.0.1", Port());
    if (auto r = http.Get("/worklist"); r && r->status == 401) ++refused;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(refused, 1000);
  EXPECT_EQ(install_->Stop(), 0);
  const std::string log = Log();
  size_t lines = 0;
  for (size_t at = log.find("not authenticated"); at != std::string::npos;
       at = log.find("not authenticated", at + 1))
    ++lines;
  EXPECT_LE(lines, static_cast<size_t>(10 * (seconds + 2)));
  EXPECT_THAT(log, HasSubstr("more lines of refused web requests not logged"));
}

}  // namespace
