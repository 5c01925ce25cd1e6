// Authentication against the table Users, the memory of successful checks,
// and the helpers of the request handler that read what a browser sent.
#include "web/Authenticate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "db/SQLQuote.h"
#include "db/UserDB.h"
#include "support/SQLdbTestSupport.h"
#include "support/ServiceKit.h"
#include "web/WebRequest.h"

namespace {

class AuthenticateTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    servicekit::MakeDatabase(dir.path());
    ForgetAuthentications();
    Save("nurse", "night shift", 0, true);
    Save("chief", "day shift", 1, true);
  }
  void Save(const std::string& name, const std::string& password, int rights, bool insert) {
    SQLdb db("quillon", kOpenReadWrite);
    UserDB u;
    u.UserName = name;
    u.PassWord = password;
    u.Rights = rights;
    ASSERT_TRUE(insert ? u.Insert(db) : u.Update(db));
  }
  void Exec(const std::string& sql) {
    SQLdb db("quillon", kOpenReadWrite);
    ASSERT_EQ(db.Exec(sql), 0);
  }
  std::string Stored(const std::string& name) {
    SQLdb db("quillon", kOpenReadOnly);
    std::vector<SQLRow> rows;
    EXPECT_EQ(db.Query("SELECT PassWord FROM Users WHERE UserName=" + SQLQuote(name), rows), 0);
    return rows.size() == 1 ? rows[0].at(0) : "";
  }
  // -1 when refused, else the rights.
  static int Check(const std::string& name, const std::string& password) {
    int rights = -7;
    return Authenticate(name, password, rights) ? rights : -1;
  }
};

TEST_F(AuthenticateTest, OnlyTheStoredPasswordOfExactlyOneRowLetsIn) {
  const struct {
    const char* name;
    const char* password;
    int result;
  } cases[] = {
      {"nurse", "night shift", 0},
      {"chief", "day shift", 1},
      {"nurse", "day shift", -1},
      {"NURSE", "night shift", -1},
      {"nurse", "", -1},
      {"", "night shift", -1},
      {"nurse' OR '1'='1", "x' OR '1'='1", -1},
      {"nobody", "night shift", -1},
  };
  for (int round = 0; round < 2; ++round) {  // the second round answers from memory
    for (const auto& c : cases) EXPECT_EQ(Check(c.name, c.password), c.result) << c.name;
  }
  Exec("UPDATE Users SET Rights=2 WHERE UserName='nurse'");
  EXPECT_EQ(Check("nurse", "night shift"), 2);
  Exec("UPDATE Users SET Rights='x' WHERE UserName='nurse'");
  EXPECT_EQ(Check("nurse", "night shift"), 0);
}

TEST_F(AuthenticateTest, ARememberedCheckEndsWithThePasswordOrTheRow) {
  ASSERT_EQ(Check("nurse", "night shift"), 0);
  Save("nurse", "new shift", 0, false);
  EXPECT_EQ(Check("nurse", "night shift"), -1);
  EXPECT_EQ(Check("nurse", "new shift"), 0);
  // A stored hash copied from another user makes that user's password work
  // there, and the old one no longer.
  Exec(
      "UPDATE Users SET PassWord=(SELECT PassWord FROM Users WHERE UserName='chief') "
      "WHERE UserName='nurse'");
  EXPECT_EQ(Check("nurse", "new shift"), -1);
  EXPECT_EQ(Check("nurse", "day shift"), 0);
  Exec("DELETE FROM Users WHERE UserName='nurse'");
  EXPECT_EQ(Check("nurse", "day shift"), -1);
  // Two rows of one name (a table made by hand without its key) let nobody in.
  Exec("CREATE TABLE U2 AS SELECT * FROM Users");
  Exec("DROP TABLE Users");
  Exec("CREATE TABLE Users (UserName, PassWord, Rights)");
  Exec("INSERT INTO Users SELECT * FROM U2");
  Exec("INSERT INTO Users SELECT * FROM U2");
  EXPECT_EQ(Check("chief", "day shift"), -1);
}

// A name that is not in the table costs what a wrong password costs, so
// the answer's time does not tell which names exist (it was 1 ms against
// half a second); so does a wrong password against a plain stored one,
// which would otherwise tell such rows and let guesses come fast.
TEST_F(AuthenticateTest, AnUnknownNameCostsWhatAWrongPasswordCosts) {
  Exec("INSERT INTO Users (UserName, PassWord, Rights) VALUES ('plain', 'plain pw', 0)");
  auto median = [](const std::string& name) {
    std::vector<double> ms;
    for (int i = 0; i < 7; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(Check(name, "wrong " + std::to_string(i)), -1);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  const double wrong = median("nurse"), unknown = median("nobody"), plain = median("plain"),
               again = median("nurse");
  std::cout << "wrong password " << wrong << " ms, unknown name " << unknown
            << " ms, against a plain one " << plain << " ms\n";
  for (double other : {unknown, plain}) {
    EXPECT_GT(other, std::min(wrong, again) / 3);
    EXPECT_LT(other, std::max(wrong, again) * 3);
  }
}

// A stored hash of the older parameters (64 MiB) verifies, and the first
// login with it stores a hash of today's.
TEST_F(AuthenticateTest, AnOlderHashIsRenewedAtTheFirstLogin) {
  const std::string older =
      "$argon2id$v=19$m=65536,t=2,p=1$n3Fksp3AOnWkGoiFIkAtNw$"
      "XHnVhMDlhc5COKDm5fvsylJ+IAiiI1CZtiLs9F7oBl8";  // of "pw"
  Exec("UPDATE Users SET PassWord=" + SQLQuote(older) + " WHERE UserName='nurse'");
  EXPECT_EQ(Check("nurse", "PW"), -1);
  EXPECT_EQ(Stored("nurse"), older);
  EXPECT_EQ(Check("nurse", "pw"), 0);
  const std::string renewed = Stored("nurse");
  EXPECT_EQ(renewed.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << renewed;
  ForgetAuthentications();
  EXPECT_EQ(Check("nurse", "pw"), 0);
  EXPECT_EQ(Check("nurse", "PW"), -1);
  EXPECT_EQ(Stored("nurse"), renewed);
}

// A refused password is answered kRefusalTime after its check began,
// whatever the stored text costs to verify (an older, heavier hash; today's;
// a plain one; one beyond what is ever computed) and whether the name
// exists: until then the check answers Waiting on a wait that only the
// time ends, holding no turn. A good password is answered at once.
TEST_F(AuthenticateTest, ARefusalIsAnsweredAtOneTimeAfterItsCheckBegan) {
  using namespace std::chrono_literals;
  static std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  SetAuthenticationClock([] { return now; });
  struct MachineClockAgain {
    ~MachineClockAgain() { SetAuthenticationClock(nullptr); }
  } machineClockAgain;
  const std::string older =  // 64 MiB, the heaviest verified
      "$argon2id$v=19$m=65536,t=2,p=1$n3Fksp3AOnWkGoiFIkAtNw$"
      "XHnVhMDlhc5COKDm5fvsylJ+IAiiI1CZtiLs9F7oBl8";  // of "pw"
  const std::string beyond =                          // three passes of 64 MiB
      "$argon2id$v=19$m=65536,t=3,p=1$JP981mmKi+nLsKQC32QIQA$"
      "ECRhHyiyNBsIllb00+wSJ3Jc6l8PJGvc/xtMYrScQf8";  // of "pw"
  Exec("UPDATE Users SET PassWord=" + SQLQuote(older) + " WHERE UserName='chief'");
  Exec(
      "INSERT INTO Users (UserName, PassWord, Rights) VALUES ('plain', 'plain pw', 0), "
      "('beyond', " +
      SQLQuote(beyond) + ", 0)");
  const std::pair<const char*, const char*> refused[] = {{"chief", "wrong"},  {"nurse", "wrong"},
                                                         {"nobody", "wrong"}, {"plain", "wrong"},
                                                         {"beyond", "wrong"}, {"beyond", "pw"}};
  for (const auto& [name, password] : refused) {
    SCOPED_TRACE(std::string(name) + " " + password);
    int rights = -7;
    std::shared_ptr<HttpWait> wait;
    ASSERT_EQ(AuthenticateClient("10.1.1.1", name, password, rights, wait), AuthResult::Waiting);
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(wait->Longest(), kRefusalTime);
    bool readied = false;
    wait->WhenReady([&readied] { readied = true; });
    // The held refusal keeps no turn: another check of its address runs.
    ForgetAuthentications();
    std::shared_ptr<HttpWait> other;
    EXPECT_EQ(AuthenticateClient("10.1.1.1", "nurse", "night shift", rights, other),
              AuthResult::Accepted);
    EXPECT_EQ(other, nullptr);

    now += kRefusalTime - 1ms;
    ASSERT_EQ(AuthenticateClient("10.1.1.1", name, password, rights, wait), AuthResult::Waiting);
    EXPECT_EQ(wait->Longest(), 1ms);
    now += 1ms;
    EXPECT_EQ(AuthenticateClient("10.1.1.1", name, password, rights, wait), AuthResult::Refused);
    EXPECT_EQ(wait, nullptr);
    EXPECT_FALSE(readied);
  }
  // The administrator learns why that user cannot log in; the others are
  // plain refusals.
  EXPECT_NE(LogText().find("WARNING, Authenticate, User=beyond: the stored password hash asks for "
                           "more memory or work than this service computes"),
            std::string::npos);
  EXPECT_EQ(LogText().find("WARNING, Authenticate, User=chief"), std::string::npos);
  ForgetAuthentications();
  for (const auto& [name, password] : {std::pair{"nurse", "night shift"}, {"chief", "pw"}}) {
    int rights = -7;
    std::shared_ptr<HttpWait> wait;
    EXPECT_EQ(AuthenticateClient("10.1.1.1", name, password, rights, wait), AuthResult::Accepted)
        << name;
    EXPECT_EQ(wait, nullptr);
  }
}

TEST(FormParams, SplitByCharacterSet) {
  const struct {
    const char* text;
    const char* charSet;
    std::vector<std::string> expected;
  } cases[] = {
      {"a=1&&b=2", "", {"a=1"}},
      {"x=A+B%20C", "", {"x=A+B C"}},
      // Every piece comes out as UTF-8, read in the set the request declares.
      {"n=%C3%A9t%C3%A9&u=%u00e9", "", {"n=\xC3\xA9t\xC3\xA9", "u=\xC3\xA9"}},
      {"n=\xC3\xA9&m=%41", "UTF-8", {"n=\xC3\xA9", "m=%41"}},
      {"n=\xC3\xA9", "utf-8", {"n=\xC3\xA9"}},
      {"a=%41+b&c", "ISO-8859-1", {"a=%41+b", "c"}},
      // A browser's form from an ISO 8859-1 page: Windows-1252 bytes.
      {"n=M%FCller&o=%D8yvind&e=%80", "", {"n=M\xC3\xBCller", "o=\xC3\x98yvind", "e=\xE2\x82\xAC"}},
      {"n=Fran\xE7ois", "ISO-8859-1", {"n=Fran\xC3\xA7ois"}},
      {"n=J\xF6rg", "windows-1252", {"n=J\xC3\xB6rg"}},
      {"n=\xA4", "ISO-8859-15", {"n=\xE2\x82\xAC"}},  // another set, through iconv
      // A reference to a C1 control, which Windows-1252 lacks, is that
      // control (for the handler to refuse).
      {"n=%26%23133%3B", "", {"n=\xC2\x85"}},
      // Bytes that are not valid in the declared set stay, for the pages to refuse.
      {"n=\xFC", "UTF-8", {"n=\xFC"}},
      {"", "", {}},
      {"&a=1", "", {}},
  };
  for (const auto& c : cases) {
    WebParams list = {"left over"};
    SplitFormParams(list, c.text, c.charSet);
    EXPECT_EQ(list, c.expected) << c.text;
  }
}

// A form's "_charset_" decides how every parameter is read; without it the
// rule above stays.
TEST(FormParams, TheFormsCharsetIsReadStrictly) {
  const std::string kriz = "K\xC5\x98\xC3\x8D\xC5\xBD";  // KŘÍŽ
  const struct {
    WebParams raw;
    const char* requestCharSet;
    WebParams read;       // when taken
    const char* refused;  // the parameter refused, when not
  } cases[] = {
      {{"_charset_=UTF-8", "n=" + kriz}, "", {"n=" + kriz}, nullptr},
      // Bytes that happen to be UTF-8 are Windows-1252 when the form says so.
      {{"n=K&#344;\xCD\x8E", "_charset_=windows-1252"}, "", {"n=" + kriz}, nullptr},
      {{"n=K&#344;\xCD\x8E"}, "", {"n=K\xC5\x98\xCD\x8E"}, nullptr},  // no field: as before
      // No reference is read in UTF-8: it is text the user typed.
      {{"p=pa&#1051;ss", "_charset_=utf-8"}, "", {"p=pa&#1051;ss"}, nullptr},
      {{"_charset_=ISO-8859-1", "n=&#133;"}, "", {"n=\xC2\x85"}, nullptr},
      {{"_charset_=UTF-8", "n=\xC3\xA9"}, "ISO-8859-1", {"n=\xC3\xA9"}, nullptr},
      {{"_charset_=ISO-8859-2", "n=\xA3"}, "", {"n=\xC5\x81"}, nullptr},
      {{"_charset_=UTF-8", "a=1", "n=M\xFCller"}, "", {}, "n"},
      {{"_charset_=x-unknown", "a=1"}, "", {}, "_charset_"},
      {{"_charset_=ISO-8859-2//IGNORE", "a=1"}, "", {}, "_charset_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.back());
    const ReadParams read = ReadRequestParams(c.raw, c.requestCharSet);
    EXPECT_EQ(read.Refused(), c.refused != nullptr);
    EXPECT_EQ(read.refusedName, c.refused ? c.refused : "");
    EXPECT_EQ(read.params, c.read);
  }
}

TEST(CrossSite, OriginAndFetchSiteTellAnotherSite) {
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    bool crossSite;
  } cases[] = {
      {{{"Host", "ris:8080"}}, false},
      {{{"Host", "ris:8080"}, {"Origin", "http://RIS:8080"}}, false},
      {{{"Host", "ris:8080"}, {"Origin", "http://ris:8081"}}, true},
      {{{"Host", "ris:8080"}, {"Origin", "http://evil.example"}}, true},
      {{{"Host", "ris:8080"}, {"Origin", "null"}}, true},
      {{{"Host", "ris:8080"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      // Another port of the same host is the same site, not this server.
      {{{"Host", "ris:8080"}, {"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Host", "ris:8080"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Host", "ris:8080"}, {"sec-fetch-site", "Cross-Site"}}, true},
      // A browser that sends no Origin is judged by its Referer.
      {{{"Host", "ris:8080"}, {"User-Agent", "Mozilla/5.0 (X11)"}}, true},
      {{{"Host", "ris:8080"}, {"User-Agent", "Mozilla/5.0"}, {"Referer", "http://ris:8080/x"}},
       false},
      {{{"Host", "ris:8080"}, {"User-Agent", "Mozilla/5.0"}, {"Referer", "http://ev/ris:8080"}},
       true},
      {{{"Host", "ris:8080"}, {"User-Agent", "curl/7.88.1"}}, false},
  };
  for (const auto& c : cases) {
    HttpRequestInfo request;
    request.Headers = c.headers;
    EXPECT_EQ(IsCrossSite(request), c.crossSite) << testing::PrintToString(c.headers);
  }
}

TEST(CrossSite, BrowsersAreKnownByWhatOnlyTheySend) {
  const struct {
    std::pair<std::string, std::string> header;
    bool browser;
  } cases[] = {
      {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0"}, true},
      {{"Upgrade-Insecure-Requests", "1"}, true},
      {{"Referer", "http://elsewhere/"}, true},
      {{"Origin", "null"}, true},
      {{"Sec-Fetch-Mode", "navigate"}, true},
      {{"User-Agent", "curl/7.88.1"}, false},
      {{"User-Agent", "python-requests/2.28"}, false},
      {{"Accept", "text/html"}, false},
  };
  for (const auto& c : cases) {
    HttpRequestInfo request;
    request.Headers = {c.header};
    EXPECT_EQ(IsFromBrowser(request), c.browser) << c.header.first << ": " << c.header.second;
  }
}

}  // namespace
