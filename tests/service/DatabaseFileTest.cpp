// The database as one whole file: after a clean stop of the running service,
// and after every program that creates or fills a database, a copy of
// database/quillon.db alone holds everything (no write-ahead log is left
// beside it). While the service runs, a log that an outside reader let grow
// is folded back once that reader is gone.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/SQLdb.h"
#include "support/HL7TestSupport.h"
#include "support/ServiceKit.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FileExists;

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// Copies <baseDir>database/quillon.db alone (nothing beside it) into a
// folder of its own and answers `sql` there.
class FileAlone {
 public:
  explicit FileAlone(const std::string& baseDir) {
    std::filesystem::create_directories(copy_.file("database"));
    std::filesystem::copy_file(baseDir + "database/quillon.db", copy_.file("database/quillon.db"));
  }
  std::vector<std::string> Select(const std::string& sql) const {
    return servicekit::Select(copy_.path(), sql);
  }

 private:
  testsupport::TempDir copy_;
};

// Nothing but the file itself lies in the database folder.
void ExpectOnlyTheFile(const std::string& baseDir) {
  for (const char* beside : {"database/quillon.db-wal", "database/quillon.db-shm"})
    EXPECT_FALSE(FileExists(baseDir + beside)) << beside;
}

std::string Accession(const std::string& row) { return row.substr(0, row.size() - 1); }

TEST(DatabaseFile, ACleanStopAfterOrdersAndAWorklistQueryLeavesOneWholeFile) {
  REQUIRE_PEERS({"findscu", "dump2dcm"});
  servicekit::Installation inst;
  ASSERT_TRUE(inst.Start());
  std::vector<std::string> accepted;
  {
    hl7test::RawClient client(inst.hl7Port());
    ASSERT_TRUE(client.ok());
    for (int n = 1; n <= 5; ++n) {
      const std::string acc = "STOP" + std::to_string(n);
      ASSERT_TRUE(client.Send(hl7test::Frame(hl7test::NewOrder("C" + acc, acc, "P" + acc))));
      const auto acks = client.ReadAcks(1);
      ASSERT_EQ(acks.size(), 1u) << acc;
      ASSERT_EQ(hl7test::AckField(acks[0], "MSA", 2), "AA") << acks[0];
      accepted.push_back(acc);
    }
  }
  // The last connection the service used only read.
  const auto found = servicekit::FindWorklist(inst.port(), "(0008,0050) SH\n(0010,0010) PN\n");
  ASSERT_TRUE(found.ok) << found.output;
  EXPECT_EQ(found.responses.size(), accepted.size());

  EXPECT_EQ(inst.Stop(), 0);
  ExpectOnlyTheFile(inst.dir());
  const FileAlone copy(inst.dir());
  EXPECT_EQ(copy.Select("PRAGMA integrity_check"), std::vector<std::string>{"ok;"});
  std::vector<std::string> stored;
  for (const auto& row : copy.Select("SELECT AccessionNumber FROM Worklist ORDER BY 1"))
    stored.push_back(Accession(row));
  EXPECT_EQ(stored, accepted);
}

// The outside reader holds a read transaction while another connection
// writes 24 MB: the log cannot be reused and grows. Once the reader is gone
// the running service folds it back, and orders still go through.
TEST(DatabaseFile, TheLogShrinksWhileRunningOnceAnOutsideReaderIsGone) {
  servicekit::Installation inst;
  ASSERT_TRUE(inst.Start());
  const std::string file = inst.dir() + "database/quillon.db";
  auto exec = [](sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string why = error ? error : "";
    sqlite3_free(error);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << why;
  };

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  exec(reader, "BEGIN");
  exec(reader, "SELECT count(*) FROM Worklist");  // the read transaction starts here

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(writer, 10000);
  exec(writer, "CREATE TABLE Bulk (b BLOB)");
  for (int i = 0; i < 24; ++i) exec(writer, "INSERT INTO Bulk VALUES (randomblob(1048576))");
  sqlite3_close(writer);
  ASSERT_GT(WriteAheadLogBytes(file), 24LL << 20);

  // While the reader holds its state of the file the log stays; the
  // service says why.
  EXPECT_TRUE(inst.WaitForLog("WARNING, TimerThread, the write-ahead log has grown to"))
      << inst.Log();
  EXPECT_GT(WriteAheadLogBytes(file), 24LL << 20);

  exec(reader, "COMMIT");
  sqlite3_close(reader);  // read-only: its close folds nothing itself
  EXPECT_TRUE(WaitFor([&] { return WriteAheadLogBytes(file) < (1LL << 20); }, 120s))
      << WriteAheadLogBytes(file) << " bytes\n"
      << inst.Log();
  // The line follows the fold; wait for it rather than race it.
  EXPECT_TRUE(inst.WaitForLog("INFO, TimerThread, the write-ahead log of ")) << inst.Log();

  hl7test::RawClient client(inst.hl7Port());
  ASSERT_TRUE(client.Send(hl7test::Frame(hl7test::NewOrder("CAFTER", "AFTER1"))));
  const auto acks = client.ReadAcks(1);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(hl7test::AckField(acks[0], "MSA", 2), "AA") << acks[0];
  EXPECT_EQ(inst.Stop(), 0);
  ExpectOnlyTheFile(inst.dir());
  const FileAlone copy(inst.dir());
  EXPECT_EQ(copy.Select("SELECT count(*) FROM Bulk"), std::vector<std::string>{"24;"});
  EXPECT_EQ(copy.Select("SELECT AccessionNumber FROM Worklist"),
            std::vector<std::string>{"AFTER1;"});
}

// Every program that makes a database leaves it whole when it returns.
TEST(DatabaseFile, EveryProgramThatMakesADatabaseLeavesItWhole) {
  const struct {
    const char* what;
    std::function<std::vector<std::string>(const std::string& dir)> command;
    std::string entries;
  } cases[] = {
      {"VANTIK --create-database",
       [](const std::string& dir) {
         testsupport::CopyFile(OSTRAPEL_VANTIK, dir + "VANTIK");
         return std::vector<std::string>{dir + "VANTIK", "--create-database"};
       },
       "0;"},
#ifdef OSTRAPEL_BENCH_WORKLIST_LOAD
      {"bench_worklist_load --prepare",
       [](const std::string& dir) {
         return std::vector<std::string>{OSTRAPEL_BENCH_WORKLIST_LOAD, "--prepare", dir};
       },
       "10000;"},
      {"bench_worklist_find --prepare",
       [](const std::string& dir) {
         return std::vector<std::string>{OSTRAPEL_BENCH_WORKLIST_FIND, "--prepare", dir, "2000"};
       },
       "2000;"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const auto made = testsupport::Run(c.command(dir.path()), 300s);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ExpectOnlyTheFile(dir.path());
    const FileAlone copy(dir.path());
    EXPECT_EQ(copy.Select("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              (std::vector<std::string>{"MPPS;", "Referrers;", "StudyDescription;", "Users;",
                                        "Worklist;"}));
    EXPECT_EQ(copy.Select("SELECT UserName, Rights FROM Users"),
              std::vector<std::string>{"admin;1;"});
    EXPECT_EQ(copy.Select("SELECT count(*) FROM Worklist"), std::vector<std::string>{c.entries});
  }
}

// An empty first administrator password makes no database, says so on the
// terminal and in the service's log, and a later run with a password set
// creates it.
TEST(DatabaseFile, CreateDatabaseRefusesAnEmptyAdminPassword) {
  testsupport::TempDir dir;
  testsupport::CopyFile(OSTRAPEL_VANTIK, dir.file("VANTIK"));
  testsupport::WriteFile(dir.file("PELOMA.ini"), "[VANTIK]\nInitialAdminPassword=\n");
  const auto refused = testsupport::Run({dir.file("VANTIK"), "--create-database"});
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  const std::string why = "InitialAdminPassword in PELOMA.ini is empty";
  EXPECT_NE(refused.output.find(why), std::string::npos) << refused.output;
  EXPECT_FALSE(FileExists(dir.file("database/quillon.db")));
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("logs")))
    log += testsupport::ReadFile(entry.path().string());
  EXPECT_NE(log.find("ERROR, " + why), std::string::npos) << log;

  testsupport::WriteFile(dir.file("PELOMA.ini"), "[VANTIK]\nInitialAdminPassword=n0t-empty\n");
  const auto made = testsupport::Run({dir.file("VANTIK"), "--create-database"});
  EXPECT_EQ(made.exitCode, 0) << made.output;
  EXPECT_EQ(servicekit::Select(dir.path(), "SELECT UserName FROM Users"),
            std::vector<std::string>{"admin;"});
}

}  // namespace
