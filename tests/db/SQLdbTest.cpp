// SQLdb and dbLocate: opening, the row text of queries, the busy retry
// against a second connection holding a write lock, and literals that
// hostile values cannot break out of.
#include "db/SQLdb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "db/SQLQuote.h"
#include "db/WorklistDB.h"
#include "support/SQLdbTestSupport.h"

namespace {

using namespace std::chrono_literals;

class SQLdbTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    MakeEmptyDb();
    SQLdb db("quillon", kOpenReadWrite);
    ASSERT_EQ(db.Exec("CREATE TABLE T (a TEXT, b TEXT, c)"), 0);
  }

  // Waits (generously) until the log holds a line starting with `prefix`.
  bool WaitForLine(const std::string& prefix, int count = 1) {
    for (int i = 0; i < 6000; ++i) {
      if (CountLines(prefix) >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

const char kBusyWarning[] = "WARNING, SQldb::Exec, SQLITE_BUSY: sleeping for a while...";

// Each value comes back whole: a ';' in a value is no separator.
TEST_F(SQLdbTest, QueryRowsHoldEachValueWhole) {
  SQLdb db("quillon", kOpenReadWrite);
  ASSERT_TRUE(db.isOpen);
  EXPECT_EQ(db.lastResult, 0);
  ASSERT_EQ(db.Exec("INSERT INTO T VALUES ('x', NULL, 'z')"), 0);
  ASSERT_EQ(db.Exec("INSERT INTO T VALUES ('a;b', '', 42)"), 0);
  EXPECT_EQ(db.errorText, "");

  std::vector<SQLRow> rows{{"kept"}};
  EXPECT_EQ(db.Query("SELECT * FROM T ORDER BY a DESC", rows), 0);
  EXPECT_EQ(rows, (std::vector<SQLRow>{{"kept"}, {"x", "", "z"}, {"a;b", "", "42"}}));
  EXPECT_EQ(db.rowCount, 2);
  EXPECT_EQ(db.columnCount, 3);

  rows.clear();
  EXPECT_EQ(db.Query("SELECT a FROM T WHERE a='none'", rows), 0);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(db.rowCount, 0);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(SQLdbTest, ErrorsAreLoggedWithSQLiteText) {
  SQLdb db("quillon", kOpenReadWrite);
  std::vector<SQLRow> rows;
  EXPECT_NE(db.Query("SELECT * FROM Missing", rows), 0);
  EXPECT_EQ(db.rowCount, 0);
  EXPECT_EQ(CountLines("ERROR, SQLdb::Query, sqlite3_prepare_v2, no such table: Missing"), 1);

  EXPECT_EQ(db.Exec("INSERT INTO Missing VALUES (1)"), 1);
  EXPECT_EQ(
      CountLines("ERROR, SQldb::Exec, command: INSERT INTO Missing VALUES (1), no such table"), 1);

  // A failed statement logs the text it is given for the log, not the SQL.
  EXPECT_EQ(
      db.Exec("INSERT INTO Missing VALUES ('secret')", "INSERT INTO Missing VALUES ('*****')"), 1);
  EXPECT_EQ(LogText().find("secret"), std::string::npos);
  EXPECT_EQ(CountLines("ERROR, SQldb::Exec, command: INSERT INTO Missing VALUES ('*****')"), 1);
}

TEST_F(SQLdbTest, MissingDatabaseFailsEveryOperationAndCreatesNoFile) {
  std::filesystem::remove(DbFile());
  for (int flags : {kOpenReadOnly, kOpenReadWrite}) {
    SQLdb db("quillon", flags);
    EXPECT_FALSE(db.isOpen);
    EXPECT_EQ(db.handle, nullptr);
    EXPECT_NE(db.lastResult, 0);
    EXPECT_EQ(db.Exec("CREATE TABLE X (a)"), 1);
    std::vector<SQLRow> rows;
    EXPECT_NE(db.Query("SELECT 1", rows), 0);
    EXPECT_FALSE(dbLocate(db, "Worklist", "AccessionNumber", "A1"));
  }
  EXPECT_EQ(CountLines("ERROR, SQLdb(), unable to open database file"), 2);
  EXPECT_EQ(CountLines("ERROR, dbLocate for: A1, "), 2);
  EXPECT_EQ(CountLines("ERROR, SQldb::Exec"), 0);  // Exec on a failed open is silent

  // The worklist operations each end with a line of their own.
  SQLdb db("quillon", kOpenReadWrite);
  WorklistDB entry;
  entry.PatientName = "DOE^JOHN";
  entry.PatientID = "P1";
  entry.AccessionNumber = "A1";
  entry.Modality = "CT";
  EXPECT_EQ(entry.Insert(db), WorklistResult::Failed);
  EXPECT_EQ(CountLines("ERROR, WorklistDB::Insert, QueryString: INSERT OR IGNORE INTO Worklist"),
            1);
  // A change whose look-up fails counts as not stored, with its warning.
  EXPECT_EQ(entry.Update(db), WorklistResult::NotStoredOnChange);
  EXPECT_EQ(CountLines("WARNING, WorklistDB::Update, AccessionNumber=A1, does not exists"), 1);
  EXPECT_FALSE(entry.SetStatus(db, "COMPLETED"));
  EXPECT_EQ(entry.Delete(db), WorklistResult::Failed);
  EXPECT_EQ(CountLines("ERROR, WorklistDB::Delete, "), 1);
  // Update and SetStatus look the key up; an insert needs no look-up.
  EXPECT_EQ(CountLines("ERROR, dbLocate for: A1, "), 4);

  EXPECT_FALSE(testsupport::FileExists(DbFile()));
}

// Exec and ExecPrepared ride out another writer's lock alike.
TEST_F(SQLdbTest, BusyDatabaseIsRetriedUntilTheLockGoes) {
  const std::function<int(SQLdb&)> writes[] = {
      [](SQLdb& db) { return db.Exec("INSERT INTO T VALUES ('after', 'lock', 1)"); },
      [](SQLdb& db) {
        return db.ExecPrepared("INSERT INTO T VALUES (?, ?, 1)", {"after", "lock"},
                               [] { return std::string("the insert"); });
      },
  };
  for (const auto& write : writes) {
    ASSERT_EQ(SQLdb("quillon", kOpenReadWrite).Exec("DELETE FROM T"), 0);
    RestartLog();
    std::promise<void> locked;
    std::thread holder([&] {
      SQLdb other("quillon", kOpenReadWrite);
      ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), 0);
      locked.set_value();
      WaitForLine(kBusyWarning);
      EXPECT_EQ(other.Exec("COMMIT"), 0);
    });
    locked.get_future().wait();
    SQLdb db("quillon", kOpenReadWrite);
    int rc = write(db);
    holder.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(CountLines(kBusyWarning), 1);
    EXPECT_EQ(CountLines("ERROR"), 0);
    EXPECT_EQ(Rows("SELECT a FROM T"), std::vector<std::string>{"after;"});
  }
}

TEST_F(SQLdbTest, BusyDatabaseGivesUpAfterFourTries) {
  std::promise<void> locked;
  std::atomic<bool> done{false};
  std::thread holder([&] {
    SQLdb other("quillon", kOpenReadWrite);
    ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), 0);
    locked.set_value();
    while (!done) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(other.Exec("COMMIT"), 0);
  });
  locked.get_future().wait();
  int rc;
  {
    SQLdb db("quillon", kOpenReadWrite);
    rc = db.Exec("INSERT INTO T VALUES ('never', '', 0)");
  }
  done = true;
  holder.join();
  EXPECT_EQ(rc, 5);
  EXPECT_EQ(CountLines(kBusyWarning), 4);
  auto lines = LogLines();
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  EXPECT_EQ(last.rfind("ERROR, SQldb::Exec, SQLITE_BUSY", 0), 0u) << last;
  EXPECT_NE(last.find("time-out"), std::string::npos) << last;
  EXPECT_TRUE(last.ends_with("INSERT INTO T VALUES ('never', '', 0)")) << last;
  EXPECT_TRUE(Rows("SELECT a FROM T").empty());
}

TEST_F(SQLdbTest, LiteralsKeepHostileValuesInside) {
  const std::string hostile[] = {"O'BRIEN", "' OR '1'='1", "%",  "_", "x'; DROP TABLE T; --",
                                 "a;b",     "''",          "\\'"};
  SQLdb db("quillon", kOpenReadWrite);
  ASSERT_EQ(db.Exec("INSERT INTO T VALUES ('plain', '', '')"), 0);
  for (const std::string& v : hostile) {
    EXPECT_FALSE(dbLocate(db, "T", "a", v)) << v;
    ASSERT_EQ(db.Exec("INSERT INTO T (a) VALUES (" + SQLQuote(v) + ")"), 0) << v;
    EXPECT_TRUE(dbLocate(db, "T", "a", v)) << v;
    std::vector<SQLRow> rows;
    ASSERT_EQ(db.Query("SELECT a FROM T WHERE a=" + SQLQuote(v), rows), 0);
    ASSERT_EQ(rows.size(), 1u) << v;
    EXPECT_EQ(rows[0], SQLRow{v});
  }
  EXPECT_EQ(Rows("SELECT count(*) FROM T"), std::vector<std::string>{"9;"});
  EXPECT_EQ(CountLines("ERROR"), 0);
}

TEST_F(SQLdbTest, StatementsWithNulBytesAreRefused) {
  const std::string value("A\0' OR '1'='1", 13);
  SQLdb db("quillon", kOpenReadWrite);
  ASSERT_EQ(db.Exec("INSERT INTO T (a) VALUES ('A')"), 0);
  EXPECT_EQ(db.Exec("DELETE FROM T WHERE a=" + SQLQuote(value)), 1);
  EXPECT_EQ(CountLines("ERROR, SQldb::Exec, command: DELETE FROM T WHERE a='A\\0'' OR ''1''=''1', "
                       "statement holds a NUL byte"),
            1);
  std::vector<SQLRow> rows;
  EXPECT_EQ(db.Query("SELECT * FROM T WHERE a=" + SQLQuote(value), rows), 1);
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(dbLocate(db, "T", "a", value));
  EXPECT_EQ(CountLines("ERROR, dbLocate for: A\\0' OR '1'='1, statement holds a NUL byte"), 1);
  EXPECT_EQ(Rows("SELECT a FROM T"), std::vector<std::string>{"A;"});
}

// Idle connections are reused, but never on a file the path no longer
// names: a database replaced by rename is read anew, a deleted one fails
// to open as it always did.
TEST_F(SQLdbTest, PooledConnectionsFollowTheFileAtThePath) {
  sqlite3* first;
  {
    SQLdb db("quillon", kOpenReadWrite);
    ASSERT_EQ(db.Exec("INSERT INTO T VALUES ('old', '', 1)"), 0);
    EXPECT_EQ(db.Changes(), 1);
    first = db.handle;
  }
  {
    SQLdb db("quillon", kOpenReadWrite);
    EXPECT_EQ(db.handle, first);  // reused
    EXPECT_EQ(db.Changes(), 0);   // as a fresh connection
  }
  EXPECT_EQ(Rows("SELECT a FROM T"), std::vector<std::string>{"old;"});

  {
    SQLdb other("other", kOpenReadWriteCreate);
    ASSERT_EQ(other.Exec("CREATE TABLE T (a TEXT, b TEXT, c)"), 0);
    ASSERT_EQ(other.Exec("INSERT INTO T VALUES ('new', '', 2)"), 0);
    // A whole file, as a backup gives it: nothing left in its write-ahead log.
    ASSERT_EQ(other.Exec("PRAGMA journal_mode = DELETE"), 0);
  }
  // Replaced as a database in write-ahead logging must be: the file and,
  // beside it, no log or index of the old one.
  std::filesystem::rename(dir.file("database/other.db"), DbFile());
  std::filesystem::remove(DbFile() + "-wal");
  std::filesystem::remove(DbFile() + "-shm");
  EXPECT_EQ(Rows("SELECT a FROM T"), std::vector<std::string>{"new;"});
  {
    SQLdb db("quillon", kOpenReadWrite);
    ASSERT_EQ(db.Exec("INSERT INTO T VALUES ('more', '', 3)"), 0);
  }
  EXPECT_EQ(Rows("SELECT a FROM T ORDER BY c"), (std::vector<std::string>{"new;", "more;"}));

  std::filesystem::remove(DbFile());
  for (int flags : {kOpenReadOnly, kOpenReadWrite}) {
    SQLdb db("quillon", flags);
    EXPECT_FALSE(db.isOpen);
    std::vector<SQLRow> rows;
    EXPECT_NE(db.Query("SELECT a FROM T", rows), 0);
    EXPECT_TRUE(rows.empty());
  }
  EXPECT_EQ(CountLines("ERROR, SQLdb(), unable to open database file"), 2);
  EXPECT_FALSE(testsupport::FileExists(DbFile()));
}

// A pooled reader that read a large file must follow it when a writer
// shrinks it, not read past its new end.
TEST_F(SQLdbTest, PooledReaderFollowsAFileThatShrank) {
  {
    SQLdb db("quillon", kOpenReadWrite);
    ASSERT_EQ(db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                      "WHERE i < 3000) INSERT INTO T SELECT i, hex(randomblob(500)), i FROM n"),
              0);
    std::vector<SQLRow> ignored;
    ASSERT_EQ(db.Query("PRAGMA wal_checkpoint(TRUNCATE)", ignored), 0);
  }
  std::vector<SQLRow> rows;
  {
    SQLdb reader("quillon", kOpenReadOnly);
    ASSERT_EQ(reader.Query("SELECT count(*), sum(length(b)) FROM T", rows), 0);
  }
  EXPECT_EQ(rows, (std::vector<SQLRow>{{"3000", "3000000"}}));
  const auto sizeBefore = std::filesystem::file_size(DbFile());
  {
    SQLdb db("quillon", kOpenReadWrite);
    ASSERT_EQ(db.Exec("DELETE FROM T WHERE c > 10"), 0);
    ASSERT_EQ(db.Exec("VACUUM"), 0);
    std::vector<SQLRow> ignored;
    ASSERT_EQ(db.Query("PRAGMA wal_checkpoint(TRUNCATE)", ignored), 0);
  }
  EXPECT_LT(std::filesystem::file_size(DbFile()), sizeBefore / 10);
  rows.clear();
  SQLdb reader("quillon", kOpenReadOnly);
  ASSERT_EQ(reader.Query("SELECT count(*), sum(length(b)) FROM T", rows), 0);
  EXPECT_EQ(rows, (std::vector<SQLRow>{{"10", "10000"}}));
}

// A connection left inside a transaction is closed, not pooled: the next
// user neither sees the open transaction nor is blocked by it.
TEST_F(SQLdbTest, ConnectionInATransactionIsNotReused) {
  {
    SQLdb db("quillon", kOpenReadWrite);
    ASSERT_EQ(db.Exec("BEGIN"), 0);
    ASSERT_EQ(db.Exec("INSERT INTO T VALUES ('uncommitted', '', 1)"), 0);
  }
  SQLdb db("quillon", kOpenReadWrite);
  EXPECT_NE(sqlite3_get_autocommit(db.handle), 0);
  ASSERT_EQ(db.Exec("INSERT INTO T VALUES ('committed', '', 2)"), 0);
  EXPECT_EQ(Rows("SELECT a FROM T"), std::vector<std::string>{"committed;"});
  EXPECT_EQ(CountLines("ERROR"), 0);
}

// Folding makes the file whole whichever idle connection was the last to
// be let go, and refuses to claim it while an outside reader still holds an
// older state of the file in the log.
TEST_F(SQLdbTest, FoldingLeavesOneWholeFile) {
  for (int last : {kOpenReadOnly, kOpenReadWrite}) {
    SCOPED_TRACE(last == kOpenReadOnly ? "a reader last" : "a writer last");
    {
      SQLdb writer("quillon", kOpenReadWrite);
      ASSERT_EQ(writer.Exec("INSERT INTO T VALUES ('row', '', " + std::to_string(last) + ")"), 0);
    }
    {
      SQLdb givenBackLast("quillon", last);
      SQLdb givenBackFirst("quillon", last == kOpenReadOnly ? kOpenReadWrite : kOpenReadOnly);
      std::vector<SQLRow> rows;
      ASSERT_EQ(givenBackLast.Query("SELECT count(*) FROM T", rows), 0);
      ASSERT_EQ(givenBackFirst.Query("SELECT count(*) FROM T", rows), 0);
    }  // both idle in the pool
    ASSERT_GT(WriteAheadLogBytes(DbFile()), 0);
    EXPECT_TRUE(FoldWriteAheadLog(DbFile()));
    EXPECT_FALSE(testsupport::FileExists(DbFile() + "-wal"));
    EXPECT_FALSE(testsupport::FileExists(DbFile() + "-shm"));
    testsupport::TempDir alone;
    std::filesystem::create_directories(alone.file("database"));
    std::filesystem::copy_file(DbFile(), alone.file("database/quillon.db"));
    SQLdb copy("quillon", kOpenReadOnly, alone.path());
    std::vector<SQLRow> rows;
    ASSERT_EQ(copy.Query("SELECT c FROM T ORDER BY c", rows), 0);
    EXPECT_EQ(rows.back(), SQLRow{std::to_string(last)});
  }

  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open_v2(DbFile().c_str(), &outside, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN; SELECT count(*) FROM T", nullptr, nullptr, nullptr), 0);
  {
    SQLdb writer("quillon", kOpenReadWrite);
    ASSERT_EQ(writer.Exec("INSERT INTO T VALUES ('late', '', 9)"), 0);
  }
  EXPECT_FALSE(FoldWriteAheadLog(DbFile(), 0));
  ASSERT_EQ(sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr), 0);
  sqlite3_close(outside);
  EXPECT_TRUE(FoldWriteAheadLog(DbFile()));
  EXPECT_FALSE(testsupport::FileExists(DbFile() + "-wal"));
}

// While a program runs: a log below the bound is left alone; a large one
// is held while an outside reader uses an older state of the file, and
// truncated once that reader is gone, with every row in the file.
TEST_F(SQLdbTest, ALargeLogShrinksOnceNoReaderHoldsIt) {
  SQLdb user("quillon", kOpenReadWrite);  // a connection the program keeps open
  ASSERT_EQ(user.Exec("INSERT INTO T VALUES ('first', '', 1)"), 0);
  const long long small = WriteAheadLogBytes(DbFile());
  ASSERT_GT(small, 0);
  EXPECT_EQ(ShrinkWriteAheadLog(DbFile(), small, 100), WalShrink::Small);
  EXPECT_EQ(WriteAheadLogBytes(DbFile()), small);

  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open_v2(DbFile().c_str(), &outside, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN; SELECT count(*) FROM T", nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(user.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                      "2000) INSERT INTO T SELECT 'bulk', hex(randomblob(1000)), i FROM n"),
            0);
  const long long large = WriteAheadLogBytes(DbFile());
  ASSERT_GT(large, 2 * small);
  EXPECT_EQ(ShrinkWriteAheadLog(DbFile(), small, 100), WalShrink::Held);
  EXPECT_EQ(WriteAheadLogBytes(DbFile()), large);

  ASSERT_EQ(sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr), 0);
  sqlite3_close(outside);
  EXPECT_EQ(ShrinkWriteAheadLog(DbFile(), small, 100), WalShrink::Shrunk);
  EXPECT_EQ(WriteAheadLogBytes(DbFile()), 0);
  EXPECT_EQ(Rows("SELECT count(*) FROM T"), std::vector<std::string>{"2001;"});
  // The connection kept open writes on as before.
  EXPECT_EQ(user.Exec("INSERT INTO T VALUES ('after', '', 2)"), 0);
  EXPECT_EQ(CountLines("ERROR"), 0);
}

int KeptStatements(sqlite3* handle) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s; s = sqlite3_next_stmt(handle, s))
    ++n;
  return n;
}

// Bound values match only themselves, whatever they hold, and one compiled
// statement serves every value on every later user of the connection.
TEST_F(SQLdbTest, PreparedQueriesBindValuesAndReuseTheStatement) {
  const std::vector<std::string> values = {"plain", "' OR '1'='1", "x'; DROP TABLE T; --",
                                           "%",     "back\\slash", ";"};
  {
    SQLdb db("quillon", kOpenReadWrite);
    for (size_t i = 0; i < values.size(); ++i)
      ASSERT_EQ(db.Exec("INSERT INTO T VALUES (" + SQLQuote(values[i]) + ", 'k', " +
                        std::to_string(i) + ")"),
                0);
  }
  const std::string sql = "SELECT c, b FROM T WHERE a = ? AND b = ?";
  sqlite3* handle = nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    SQLdb db("quillon", kOpenReadOnly);
    std::vector<SQLRow> rows;
    ASSERT_EQ(db.QueryPrepared(sql, {values[i], "k"}, rows), 0) << i;
    EXPECT_EQ(rows, (std::vector<SQLRow>{{std::to_string(i), "k"}})) << i;
    EXPECT_EQ(db.rowCount, 1);
    EXPECT_EQ(db.columnCount, 2);
    if (handle) {
      EXPECT_EQ(db.handle, handle);  // the pooled connection
    }
    handle = db.handle;
    EXPECT_EQ(KeptStatements(db.handle), 1);
  }
  SQLdb db("quillon", kOpenReadOnly);
  std::vector<SQLRow> rows;
  EXPECT_EQ(db.QueryPrepared(sql, {"%", "%"}, rows), 0);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(CountLines("ERROR"), 0);
}

// A kept statement holds no lock between runs: a writer on another
// connection gets through at once.
TEST_F(SQLdbTest, KeptStatementLeavesTheDatabaseFree) {
  SQLdb reader("quillon", kOpenReadOnly);
  {
    SQLdb db("quillon", kOpenReadWrite);
    ASSERT_EQ(db.Exec("INSERT INTO T VALUES ('a', 'b', 1)"), 0);
    ASSERT_EQ(db.Exec("INSERT INTO T VALUES ('a', 'b', 2)"), 0);
  }
  std::vector<SQLRow> rows;
  ASSERT_EQ(reader.QueryPrepared("SELECT c FROM T WHERE a = ? ORDER BY c", {"a"}, rows), 0);
  EXPECT_EQ(rows.size(), 2u);
  SQLdb writer("quillon", kOpenReadWrite);
  EXPECT_EQ(writer.Exec("INSERT INTO T VALUES ('a', 'b', 3)"), 0);
  rows.clear();
  ASSERT_EQ(reader.QueryPrepared("SELECT c FROM T WHERE a = ? ORDER BY c", {"a"}, rows), 0);
  EXPECT_EQ(rows, (std::vector<SQLRow>{{"1"}, {"2"}, {"3"}}));
  EXPECT_EQ(CountLines("WARNING"), 0);
}

// Rows handed over as they are read, with integers bound before the text
// values: a reader that stops early has ended its read when QueryEach
// returns, so a writer gets through at once.
TEST_F(SQLdbTest, RowsHandedOverAsReadLeaveNoReadOpen) {
  {
    SQLdb db("quillon", kOpenReadWrite);
    for (const char* row : {"('a', NULL, 1)", "('b', 'k', 2)", "('c', 'k', 3)"})
      ASSERT_EQ(db.Exec(std::string("INSERT INTO T VALUES ") + row), 0);
  }
  SQLdb reader("quillon", kOpenReadOnly);
  std::vector<std::string> seen;
  auto each = [&](const SQLResultRow& row) {
    seen.push_back(std::to_string(row.Integer(0)) + ":" + std::string(row.Text(1)) + ":" +
                   std::to_string(row.Rank(2)) + ":" + std::to_string(row.Rank(3)));
    return seen.size() < 2;
  };
  const std::string sql =
      "SELECT rowid, a, b, c FROM T WHERE rowid IN (?, ?, ?) AND a <> ? ORDER BY rowid";
  ASSERT_EQ(reader.QueryEach(sql, {1, 2, 3}, {"zz"}, each), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:a:0:1", "2:b:2:1"}));
  for (sqlite3_stmt* s = sqlite3_next_stmt(reader.handle, nullptr); s;
       s = sqlite3_next_stmt(reader.handle, s))
    EXPECT_FALSE(sqlite3_stmt_busy(s));
  SQLdb writer("quillon", kOpenReadWrite);
  writer.SetBusyTimeout(0);
  EXPECT_EQ(writer.Exec("INSERT INTO T VALUES ('d', 'k', 4)"), 0);
  int logFrames = -1, copied = -1;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(writer.handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                      &logFrames, &copied),
            SQLITE_OK);
  SQLRow whole;
  ASSERT_EQ(reader.QueryEach("SELECT a, b, c FROM T WHERE rowid = ?", {4}, {},
                             [&](const SQLResultRow& row) {
                               row.AppendTo(whole, 0);
                               return true;
                             }),
            0);
  EXPECT_EQ(whole, (SQLRow{"d", "k", "4"}));
  EXPECT_EQ(CountLines("ERROR"), 0);
}

// A kept insert stores bound values exactly on every later user of the
// connection; what Exec refuses or fails on, it refuses or fails on with
// Exec's lines, and nothing of it is stored.
TEST_F(SQLdbTest, PreparedStatementsStoreBoundValuesAndFailAsExecDoes) {
  const std::string sql = "INSERT INTO T VALUES (?, ?, 1)";
  const std::vector<std::string> hostile = {"O'BRIEN", "x'); DROP TABLE T; --", "a;b", "%"};
  for (const std::string& v : hostile) {
    SQLdb db("quillon", kOpenReadWrite);
    ASSERT_EQ(db.ExecPrepared(sql, {v, "k"}, [] { return std::string(); }), 0) << v;
    EXPECT_EQ(db.Changes(), 1);
    EXPECT_EQ(KeptStatements(db.handle), 1);
  }
  EXPECT_EQ(Rows("SELECT count(*) FROM T WHERE b='k'"), std::vector<std::string>{"4;"});
  SQLdb check("quillon", kOpenReadOnly);
  for (const std::string& v : hostile) EXPECT_TRUE(dbLocate(check, "T", "a", v)) << v;

  ASSERT_EQ(SQLdb("quillon", kOpenReadWrite).Exec("CREATE UNIQUE INDEX TA ON T (a)"), 0);
  struct Case {
    std::string sql;
    std::vector<std::string> values;
    const char* line;
  };
  const Case cases[] = {
      {sql,
       {std::string("N\0UL", 4), "k"},
       "ERROR, SQldb::Exec, command: shown, statement holds a NUL byte"},
      {sql, {"O'BRIEN", "k"}, "ERROR, SQldb::Exec, command: shown, UNIQUE constraint failed: T.a"},
      {sql,
       {"one"},
       "ERROR, SQldb::Exec, command: shown, statement has 2 parameters, 1 values given"},
      {"INSERT INTO Missing VALUES (?)",
       {"a"},
       "ERROR, SQldb::Exec, command: shown, no such table: Missing"},
  };
  for (const Case& c : cases) {
    RestartLog();
    SQLdb db("quillon", kOpenReadWrite);
    EXPECT_NE(db.ExecPrepared(c.sql, c.values, [] { return std::string("shown"); }), 0) << c.line;
    EXPECT_EQ(LogLines(), std::vector<std::string>{c.line});
    EXPECT_FALSE(db.InTransaction());
  }
  EXPECT_EQ(Rows("SELECT count(*) FROM T"), std::vector<std::string>{"4;"});
}

TEST_F(SQLdbTest, PreparedQueryFailuresRunNothing) {
  SQLdb db("quillon", kOpenReadWrite);
  ASSERT_EQ(db.Exec("INSERT INTO T VALUES ('a', 'b', 1)"), 0);
  struct Case {
    const char* sql;
    std::vector<std::string> values;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"SELECT c FROM T WHERE a = ?", {}, "ERROR, SQLdb::Query, sqlite3_bind_text, "},
      {"SELECT c FROM T WHERE a = ?", {"a", "b"}, "ERROR, SQLdb::Query, sqlite3_bind_text, "},
      {"SELECT c FROM Missing WHERE a = ?",
       {"a"},
       "ERROR, SQLdb::Query, sqlite3_prepare_v2, no such table: Missing"},
  };
  for (const Case& c : cases) {
    RestartLog();
    std::vector<SQLRow> rows;
    EXPECT_NE(db.QueryPrepared(c.sql, c.values, rows), 0) << c.sql;
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(CountLines(c.line), 1) << c.sql;
  }
  // Many shapes keep a bounded number of statements; a dropped table fails
  // the kept statement cleanly.
  for (int i = 0; i < 40; ++i) {
    std::vector<SQLRow> rows;
    ASSERT_EQ(
        db.QueryPrepared("SELECT c FROM T WHERE a = ? AND c > " + std::to_string(i), {"a"}, rows),
        0);
  }
  EXPECT_LE(KeptStatements(db.handle), 16);
  std::vector<SQLRow> rows;
  ASSERT_EQ(db.QueryPrepared("SELECT c FROM T WHERE a = ?", {"a"}, rows), 0);
  ASSERT_EQ(db.Exec("DROP TABLE T"), 0);
  RestartLog();
  rows.clear();
  EXPECT_NE(db.QueryPrepared("SELECT c FROM T WHERE a = ?", {"a"}, rows), 0);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(CountLines("ERROR, SQLdb::Query"), 1);
}

// Many threads taking and returning connections at once each see their own
// answers; failures and abandoned transactions in between leave no trace.
// folded_like is LIKE on case-folded texts, on every connection, pooled
// ones too; older rows' Windows-1252 is read as such.
TEST_F(SQLdbTest, FoldedLikeIgnoresCaseInEveryScript) {
  {
    SQLdb db("quillon", kOpenReadWrite);
    ASSERT_EQ(db.Exec("INSERT INTO T (a, b) VALUES ('straße%', 'STRASSER'), ('σ%', 'ς'), "
                      "('dvo_ák', 'DVOŘÁK'), ('m%', NULL), (NULL, 'M'), ('müller', 'MÜLLER'), "
                      "('müller', CAST(X'4DDC4C4C4552' AS TEXT)), ('a%', 'B'), ('abc', 'ABCD'), "
                      "('ab%', 'aB'), ('ss%', 'ß'), ('ß', 'ss'), ('ИВ%', 'иванов'), ('%', 'x'), "
                      "('pa_i%', 'PATIENT'), ('abc%', 'AB'), ('łu%', 'LUKASZ'), ('łu%', 'ŁUKASZ')"),
              0);
  }
  const std::vector<SQLRow> expected = {{"1"}, {"1"}, {"1"}, {""},  {""},  {"1"}, {"1"}, {"0"}, {"0"},
                                        {"1"}, {"1"}, {"1"}, {"1"}, {"1"}, {"1"}, {"0"}, {"0"}, {"1"}};
  for (int flags : {kOpenReadOnly, kOpenReadWrite, kOpenReadOnly}) {
    SQLdb db("quillon", flags);
    std::vector<SQLRow> rows;
    ASSERT_EQ(db.Query("SELECT folded_like(a, b) FROM T ORDER BY rowid", rows), 0) << flags;
    EXPECT_EQ(rows, expected) << flags;
  }
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(SQLdbTest, ConcurrentOperationsGetCorrectResults) {
  constexpr int kThreads = 16, kRounds = 150;
  {
    SQLdb db("quillon", kOpenReadWrite);
    ASSERT_EQ(db.Exec("BEGIN"), 0);
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i <= t; ++i)
        ASSERT_EQ(db.Exec("INSERT INTO T VALUES ('v" + std::to_string(t) + "', '" +
                          std::to_string(t) + "', " + std::to_string(i) + ")"),
                  0);
    ASSERT_EQ(db.Exec("COMMIT"), 0);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      const std::string key = std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        SQLdb db("quillon", i % 2 ? kOpenReadOnly : kOpenReadWrite);
        std::vector<SQLRow> rows;
        if (db.Query("SELECT count(*), min(a) FROM T WHERE b='" + key + "'", rows) != 0 ||
            rows != std::vector<SQLRow>{{std::to_string(t + 1), "v" + key}} || db.Changes() != 0 ||
            !dbLocate(db, "T", "a", "v" + key))
          ++wrong;
        if (i % 7 == 0 && db.Query("SELECT * FROM Missing", rows) == 0) ++wrong;
        if (i % 5 == 0 && db.Exec("BEGIN") == 0 && db.Query("SELECT 1", rows) != 0)  // left open
          ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(Rows("SELECT count(*) FROM T"), std::vector<std::string>{"136;"});
  EXPECT_EQ(CountLines("ERROR, SQLdb::Query, sqlite3_prepare_v2, no such table: Missing"),
            kThreads * ((kRounds + 6) / 7));
  EXPECT_EQ(CountLines("ERROR"), kThreads * ((kRounds + 6) / 7));
}

}  // namespace
