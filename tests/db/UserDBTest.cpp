// UserDB and the password hash: users are stored with a hash that verifies
// against the password as typed, and neither ever reaches the log.
#include "db/UserDB.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "db/PasswordHash.h"
#include "db/SQLQuote.h"
#include "support/SQLdbTestSupport.h"

namespace {

class UserDBTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    MakeEmptyDb();
    db = std::make_unique<SQLdb>("quillon", kOpenReadWrite);
    ASSERT_TRUE(UserDB::CreateTable(*db));
  }

  static UserDB User(const std::string& name, const std::string& password, int rights = 0) {
    UserDB u;
    u.UserName = name;
    u.PassWord = password;
    u.Rights = rights;
    return u;
  }

  // PassWord and Rights as stored; empty when the user is missing.
  std::pair<std::string, std::string> Stored(const std::string& name) {
    auto rows = Rows("SELECT PassWord, Rights FROM Users WHERE UserName=" + SQLQuote(name));
    if (rows.size() != 1) return {};
    const std::string& r = rows[0];
    size_t semi = r.find(';');
    return {r.substr(0, semi), r.substr(semi + 1, r.size() - semi - 2)};
  }

  // Neither the password nor any hash appears in the log.
  void ExpectLogFreeOf(const std::string& password) {
    const std::string log = LogText();
    EXPECT_EQ(log.find(password), std::string::npos) << log;
    EXPECT_EQ(log.find("$argon2"), std::string::npos) << log;
  }

  std::unique_ptr<SQLdb> db;
};

TEST(PasswordHash, VerifiesOnlyTheSamePassword) {
  const std::string hash = HashPassword("s3cret");
  ASSERT_FALSE(hash.empty());
  EXPECT_NE(hash, HashPassword("s3cret"));  // salted
  EXPECT_TRUE(VerifyPassword("s3cret", hash));
  EXPECT_FALSE(VerifyPassword("s3cret ", hash));
  EXPECT_FALSE(VerifyPassword("S3cret", hash));
  EXPECT_FALSE(VerifyPassword("", hash));
  EXPECT_FALSE(VerifyPassword("s3cret", ""));
  EXPECT_FALSE(VerifyPassword("s3cret", hash.substr(0, 20)));  // a broken hash never
}

// A database written with plain passwords: a stored text that is not a
// hash is the password itself, compared byte for byte.
TEST(PasswordHash, APlainStoredPasswordVerifiesAsItStands) {
  const struct {
    const char* password;
    std::string stored;
    bool verifies;
  } cases[] = {
      {"vexol", "vexol", true},
      {"it's;x", "it's;x", true},
      {"vexol", "vexol ", false},
      {"vexo", "vexol", false},
      {"vexol", "vexo", false},
      {"VEXOL", "vexol", false},
      {"", "", false},
      {"vexol", std::string("vexol\0", 6), false},
      {"$$$", std::string(500, '$'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyPassword(c.password, c.stored), c.verifies) << c.password << " " << c.stored;
    EXPECT_FALSE(IsPasswordHash(c.stored));
  }
  EXPECT_TRUE(PasswordHashIsOutdated("vexol"));  // to be replaced by a hash
  EXPECT_TRUE(IsPasswordHash(HashPassword("vexol")));
  // A text that claims to be a hash is one: it never verifies as plain.
  EXPECT_FALSE(VerifyPassword("$argon2id$v=19$x", "$argon2id$v=19$x"));
}

// Databases hold hashes made with 64 MiB; they keep verifying, and tell
// that a new hash would be cheaper.
TEST(PasswordHash, OlderHashesKeepVerifying) {
  const std::string older =
      "$argon2id$v=19$m=65536,t=2,p=1$n3Fksp3AOnWkGoiFIkAtNw$"
      "XHnVhMDlhc5COKDm5fvsylJ+IAiiI1CZtiLs9F7oBl8";  // of "pw"
  EXPECT_TRUE(VerifyPassword("pw", older));
  EXPECT_FALSE(VerifyPassword("pW", older));
  EXPECT_TRUE(PasswordHashIsOutdated(older));
  const std::string today = HashPassword("pw");
  EXPECT_EQ(today.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << today;
  EXPECT_FALSE(PasswordHashIsOutdated(today));
}

// No stored hash costs more than the heaviest accepted (64 MiB over two
// passes): one beyond it verifies nothing, not even its own password, and
// is never computed.
TEST(PasswordHash, HashesBeyondTheHeaviestAcceptedAreNeverComputed) {
  const struct {
    const char* stored;  // of "pw" where it is whole
    bool verifies;
  } hashes[] = {
      {"$argon2i$v=19$m=32768,t=4,p=1$1uInWZrf8K95iJDoGLswfQ$"
       "pvJP3guVDPt+1CqGYQbD3wWTMOJQKq9PatjeUSzVXbU",
       true},
      {"$argon2id$v=19$m=65536,t=3,p=1$JP981mmKi+nLsKQC32QIQA$"
       "ECRhHyiyNBsIllb00+wSJ3Jc6l8PJGvc/xtMYrScQf8",
       false},  // a third pass
      {"$argon2id$v=19$m=131072,t=1,p=1$iNFNJVi9KV9ER500wFI0rg$"
       "MAbb6RgmnyWQoWJ5r405qYYhTtirKq7aVrR8xwGsiiY",
       false},  // 128 MiB
  };
  for (const auto& h : hashes) {
    EXPECT_EQ(VerifyPassword("pw", h.stored), h.verifies) << h.stored;
    EXPECT_EQ(PasswordHashIsWithinBounds(h.stored), h.verifies) << h.stored;
  }
  const struct {
    const char* parameters;
    bool within;
  } bounds[] = {
      {"$argon2id$v=19$m=65536,t=2,p=1$", true},
      {"$argon2id$v=19$m=8,t=16384,p=1$", true},
      {"$argon2id$v=19$m=65536,t=2,p=8$", true},
      {"$argon2i$m=4096,t=3,p=1$", true},  // without a version
      {"$argon2id$v=19$m=65537,t=1,p=1$", false},
      {"$argon2id$v=19$m=8,t=16385,p=1$", false},
      {"$argon2id$v=19$m=65536,t=2,p=9$", false},
      {"$argon2id$v=19$m=4294967295,t=4294967295,p=1$", false},
      {"$argon2id$v=19$m=1000000000000000,t=1,p=1$", false},
      {"$argon2id$v=19$m=1024,t=0,p=1$", false},
      {"$argon2id$v=19$m=,t=2,p=1$", false},
      {"$argon2id$v=19$t=2,m=1024,p=1$", false},
      {"$argon2id$v=19$m=1024,t=2,p=1", false},
      {"$argon2d$v=19$m=1024,t=2,p=1$", false},
      {"vexol", false},
  };
  for (const auto& b : bounds)
    EXPECT_EQ(PasswordHashIsWithinBounds(std::string(b.parameters) + "c2FsdHNhbHQ$aGFzaA"),
              b.within)
        << b.parameters;
}

TEST_F(UserDBTest, InsertStoresAHashOfThePasswordAsTyped) {
  const std::string password = "it's;secret";
  EXPECT_TRUE(User("o'brien", password, 1).Insert(*db));
  auto [stored, rights] = Stored("o'brien");
  EXPECT_NE(stored, password);
  EXPECT_TRUE(VerifyPassword(password, stored));
  EXPECT_EQ(rights, "1");
  EXPECT_TRUE(LogLines().empty());

  // A taken name is refused silently and changes nothing.
  EXPECT_FALSE(User("o'brien", "other", 0).Insert(*db));
  EXPECT_EQ(Stored("o'brien"), std::make_pair(stored, std::string("1")));
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(UserDBTest, UpdateRehashesAndSetsRights) {
  ASSERT_TRUE(User("chief", "chief pw", 1).Insert(*db));  // nurse is not the last administrator
  ASSERT_TRUE(User("nurse", "old", 1).Insert(*db));
  EXPECT_TRUE(User("nurse", "n'ew;pw", 0).Update(*db));
  auto [stored, rights] = Stored("nurse");
  EXPECT_TRUE(VerifyPassword("n'ew;pw", stored));
  EXPECT_FALSE(VerifyPassword("old", stored));
  EXPECT_EQ(rights, "0");
  EXPECT_EQ(LogLines(), std::vector<std::string>{"INFO, User updated for UserName=nurse"});

  // An empty password is stored empty and never verifies.
  EXPECT_TRUE(User("nurse", "", 0).Update(*db));
  EXPECT_EQ(Stored("nurse").first, "");
  EXPECT_FALSE(VerifyPassword("", ""));
  ExpectLogFreeOf("n'ew;pw");
}

TEST_F(UserDBTest, UpdateRightsKeepsTheStoredPassword) {
  ASSERT_TRUE(User("nurse", "kept pw", 0).Insert(*db));
  const std::string before = Stored("nurse").first;
  EXPECT_TRUE(User("nurse", "", 1).UpdateRights(*db));
  EXPECT_EQ(Stored("nurse"), std::make_pair(before, std::string("1")));
  EXPECT_FALSE(User("ghost", "", 1).UpdateRights(*db));
  EXPECT_FALSE(User("", "", 1).UpdateRights(*db));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"INFO, User updated for UserName=nurse",
                                                  "ERROR, UserName=ghost, does not exists",
                                                  "ERROR, UserName can't be empty"}));
}

// There is always a user with Rights 1: the last one can neither lose them
// nor go, whichever way; with another one, both can.
TEST_F(UserDBTest, TheLastAdministratorStays) {
  ASSERT_TRUE(User("admin", "admin pw", 1).Insert(*db));
  ASSERT_TRUE(User("nurse", "nurse pw", 0).Insert(*db));
  const struct {
    const char* name;
    std::function<bool(UserDB&)> change;
  } changes[] = {
      {"update to 0",
       [this](UserDB& u) {
         u.Rights = 0;
         return u.Update(*db);
       }},
      {"update to 2",
       [this](UserDB& u) {
         u.Rights = 2;
         return u.Update(*db);
       }},
      {"rights to 0",
       [this](UserDB& u) {
         u.Rights = 0;
         return u.UpdateRights(*db);
       }},
      {"delete", [this](UserDB& u) { return u.Delete(*db); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    UserDB admin = User("admin", "new pw", 1);
    EXPECT_FALSE(c.change(admin));
    EXPECT_TRUE(admin.LastAdministrator());
    EXPECT_TRUE(VerifyPassword("admin pw", Stored("admin").first));
    EXPECT_EQ(Stored("admin").second, "1");
  }
  EXPECT_EQ(LogLines().back(), "ERROR, UserName=admin, the last user with ADMIN rights");

  // A general user may change and go; one with rights 1 beside the last
  // lets it change.
  UserDB nurse = User("nurse", "", 1);
  EXPECT_TRUE(nurse.UpdateRights(*db));
  UserDB admin = User("admin", "", 0);
  EXPECT_TRUE(admin.UpdateRights(*db));
  EXPECT_FALSE(admin.LastAdministrator());
  nurse.Rights = 0;
  EXPECT_FALSE(nurse.UpdateRights(*db));
  EXPECT_TRUE(nurse.LastAdministrator());
  EXPECT_FALSE(nurse.Delete(*db));
  EXPECT_TRUE(admin.Delete(*db));
  EXPECT_TRUE(User("ghost", "").Delete(*db));  // nothing to delete is no refusal
  EXPECT_EQ(Rows("SELECT UserName, Rights FROM Users"), std::vector<std::string>{"nurse;1;"});
}

TEST_F(UserDBTest, UpdateOfUnknownOrEmptyNamesIsRefused) {
  EXPECT_FALSE(User("ghost", "pw", 0).Update(*db));
  EXPECT_FALSE(User("", "pw", 0).Update(*db));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"ERROR, UserName=ghost, does not exists",
                                                  "ERROR, UserName can't be empty"}));
  EXPECT_EQ(Rows("SELECT count(*) FROM Users"), std::vector<std::string>{"0;"});
}

TEST_F(UserDBTest, FailedStatementsLogNoPasswordNorHash) {
  ASSERT_TRUE(User("nurse", "first-pw", 0).Insert(*db));
  ASSERT_EQ(db->Exec("CREATE TRIGGER no_insert BEFORE INSERT ON Users "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            0);
  ASSERT_EQ(db->Exec("CREATE TRIGGER no_update BEFORE UPDATE ON Users "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            0);
  EXPECT_FALSE(User("doctor", "top-secret", 1).Insert(*db));
  EXPECT_FALSE(User("nurse", "top-secret", 1).Update(*db));

  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{
                "ERROR, SQldb::Exec, command: INSERT OR IGNORE INTO Users (UserName, PassWord, "
                "Rights) VALUES ('doctor', '*****', 1), refused",
                "ERROR, refused",
                "ERROR, UserDB::Insert, INSERT OR IGNORE INTO Users (UserName, PassWord, Rights) "
                "VALUES ('doctor', '*****', 1)",
                "ERROR, SQldb::Exec, command: UPDATE Users SET PassWord='*****', Rights=1 WHERE "
                "UserName='nurse', refused",
                "refused"}));
  ExpectLogFreeOf("top-secret");
  EXPECT_TRUE(VerifyPassword("first-pw", Stored("nurse").first));
}

#ifndef __SANITIZE_ADDRESS__  // its shadow memory needs no address-space limit
// A password that cannot be hashed (no memory for it here) fails the write
// as a database error does: the caller can tell it from a taken or unknown
// name.
TEST_F(UserDBTest, APasswordThatCannotBeHashedIsAFailure) {
  UserDB kept = User("kept", "pw");
  ASSERT_TRUE(kept.Insert(*db));
  const auto child = [&] {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    // Room for the database, not for the hash's 19 MiB.
    const rlim_t room = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (4 << 20);
    const rlimit limit{room, room};
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    UserDB fresh = User("fresh", "new pw");
    const bool inserted = fresh.Insert(*db);
    const int insertResult = db->lastResult;
    UserDB changed = User("kept", "new pw");
    const bool updated = changed.Update(*db);
    const int updateResult = db->lastResult;
    std::_Exit(!inserted && insertResult != 0 && !updated && updateResult != 0 ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
  EXPECT_TRUE(Stored("fresh").first.empty());
}
#endif

}  // namespace
