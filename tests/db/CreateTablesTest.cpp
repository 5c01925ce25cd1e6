// Database creation: the tables and the first administrator, created
// once in a missing file and never in an existing one.
#include "db/CreateTables.h"

#include <gtest/gtest.h>

#include "db/PasswordHash.h"
#include "support/SQLdbTestSupport.h"

namespace {

class CreateTablesTest : public DbTest {
 protected:
  std::vector<std::string> Tables() {
    return Rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  }
  std::vector<std::string> Users() { return Rows("SELECT * FROM Users"); }
};

TEST_F(CreateTablesTest, FirstStartCreatesTheTablesAndTheAdmin) {
  std::vector<std::string> failures{"stale"};
  EXPECT_EQ(EnsureDatabase(dir.path(), &failures), DatabaseSetup::Created);
  EXPECT_TRUE(failures.empty());
  ASSERT_TRUE(testsupport::FileExists(DbFile()));
  // Whole in its one file when the creation returns.
  EXPECT_FALSE(testsupport::FileExists(DbFile() + "-wal"));
  EXPECT_FALSE(testsupport::FileExists(DbFile() + "-shm"));
  EXPECT_EQ(Tables(), (std::vector<std::string>{"MPPS;", "Referrers;", "StudyDescription;",
                                                "Users;", "Worklist;"}));
  auto users = Users();
  ASSERT_EQ(users.size(), 1u);
  ASSERT_TRUE(users[0].starts_with("admin;") && users[0].ends_with(";1;")) << users[0];
  const std::string hash = users[0].substr(6, users[0].size() - 9);
  EXPECT_NE(hash, "vexol");
  EXPECT_TRUE(VerifyPassword("vexol", hash));
  EXPECT_EQ(Rows("SELECT count(*) FROM Worklist"), std::vector<std::string>{"0;"});
  EXPECT_EQ(Rows("SELECT count(*) FROM Referrers"), std::vector<std::string>{"0;"});
  EXPECT_EQ(Rows("SELECT count(*) FROM StudyDescription"), std::vector<std::string>{"0;"});
  EXPECT_EQ(Rows("SELECT count(*) FROM MPPS"), std::vector<std::string>{"0;"});
  EXPECT_EQ(Rows("SELECT name FROM pragma_table_info('MPPS') WHERE pk=1"),
            std::vector<std::string>{"SOPInstanceUID;"});
  // The column layouts that every "SELECT *" reader relies on.
  EXPECT_EQ(Rows("SELECT count(*) FROM pragma_table_info('Worklist')"),
            std::vector<std::string>{"22;"});
  EXPECT_EQ(Rows("SELECT name FROM pragma_table_info('Worklist') WHERE pk=1"),
            std::vector<std::string>{"AccessionNumber;"});
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "INFO, Worklist Table created.", "INFO, User Table created.",
                            "INFO, Referrers Table created.",
                            "INFO, StudyDescription Table created.", "INFO, MPPS Table created."}));
  EXPECT_EQ(LogText().find("$argon2"), std::string::npos);

  // A second start changes nothing.
  const std::string before = testsupport::ReadFile(DbFile());
  EXPECT_EQ(EnsureDatabase(dir.path()), DatabaseSetup::Kept);
  EXPECT_EQ(testsupport::ReadFile(DbFile()), before);
}

TEST_F(CreateTablesTest, AdminGetsTheConfiguredInitialPassword) {
  testsupport::WriteFile(dir.file("PELOMA.ini"),
                         "[Vantik]\r\nWL_AET=X\r\ninitialadminpassword=Str0ng'pw;\r\n");
  EXPECT_EQ(InitialAdminPassword(dir.path()), "Str0ng'pw;");
  ASSERT_EQ(EnsureDatabase(dir.path()), DatabaseSetup::Created);
  auto users = Rows("SELECT PassWord FROM Users WHERE UserName='admin' AND Rights=1");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_TRUE(VerifyPassword("Str0ng'pw;", users[0].substr(0, users[0].size() - 1)));
  EXPECT_FALSE(VerifyPassword("vexol", users[0].substr(0, users[0].size() - 1)));
  EXPECT_EQ(LogText().find("Str0ng"), std::string::npos);
}

// An admin who could never log in is not created, nor the database around
// it: a later start with a password set makes both.
TEST_F(CreateTablesTest, AnEmptyInitialPasswordCreatesNothingAndSaysWhy) {
  for (const char* line : {"InitialAdminPassword=", "InitialAdminPassword=  \t"}) {
    SCOPED_TRACE(line);
    RestartLog();
    testsupport::WriteFile(dir.file("PELOMA.ini"), std::string("[VANTIK]\n") + line + "\n");
    std::vector<std::string> failures;
    EXPECT_EQ(EnsureDatabase(dir.path(), &failures), DatabaseSetup::Failed);
    EXPECT_EQ(failures, std::vector<std::string>{kEmptyAdminPassword});
    EXPECT_EQ(LogLines(), std::vector<std::string>{kEmptyAdminPassword});
    EXPECT_FALSE(testsupport::FileExists(DbFile()));
  }
  testsupport::WriteFile(dir.file("PELOMA.ini"), "[VANTIK]\nInitialAdminPassword=set\n");
  EXPECT_EQ(EnsureDatabase(dir.path()), DatabaseSetup::Created);
  EXPECT_EQ(Users().size(), 1u);
}

TEST_F(CreateTablesTest, AnExistingFileIsLeftAsItIs) {
  std::filesystem::create_directories(dir.file("database"));
  testsupport::WriteFile(DbFile(), "");
  EXPECT_EQ(EnsureDatabase(dir.path()), DatabaseSetup::Kept);
  EXPECT_EQ(testsupport::ReadFile(DbFile()), "");
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(CreateTablesTest, EveryStepFailsOnItsOwnWhenTheFileCannotBeMade) {
  // "database" is a plain file, so the folder cannot be made.
  testsupport::WriteFile(dir.file("database"), "not a folder");
  std::vector<std::string> failures;
  EXPECT_EQ(EnsureDatabase(dir.path(), &failures), DatabaseSetup::Failed);
  auto lines = LogLines();
  // The caller hears of every failed step, in order.
  EXPECT_EQ(failures, std::vector<std::string>(lines.begin() + 1, lines.end()));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("ERROR, SQLdb(), ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("ERROR, creating Worklist Table: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("ERROR, creating User Table: ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("ERROR, creating Referrers Table: ", 0), 0u);
  EXPECT_EQ(lines[4].rfind("ERROR, creating StudyDescription Table: ", 0), 0u);
  EXPECT_EQ(lines[5].rfind("ERROR, creating MPPS Table: ", 0), 0u);
  EXPECT_EQ(testsupport::ReadFile(dir.file("database")), "not a folder");
}

// A new database is in write-ahead logging, so the web pages and the
// configuration program (another process) read while a writer holds the
// file: with a rollback journal, a writer's exclusive lock shuts every
// reader out.
TEST_F(CreateTablesTest, ANewDatabaseLetsReadersInWhileAWriterHoldsIt) {
  REQUIRE_PEERS({"sqlite3"});
  ASSERT_EQ(EnsureDatabase(dir.path()), DatabaseSetup::Created);
  EXPECT_EQ(Rows("PRAGMA journal_mode"), std::vector<std::string>{"wal;"});
  SQLdb writer("quillon", kOpenReadWrite);
  ASSERT_EQ(writer.Exec("BEGIN EXCLUSIVE"), 0);
  ASSERT_EQ(writer.Exec("DELETE FROM Users"), 0);

  EXPECT_EQ(Rows("SELECT count(*) FROM Users"), std::vector<std::string>{"1;"});
  auto other = testsupport::Run({"sqlite3", "-readonly", DbFile(), "SELECT count(*) FROM Users"});
  EXPECT_EQ(other.exitCode, 0) << other.output;
  EXPECT_EQ(other.output, "1\n");

  ASSERT_EQ(writer.Exec("COMMIT"), 0);
  EXPECT_EQ(Rows("SELECT count(*) FROM Users"), std::vector<std::string>{"0;"});
}

}  // namespace
