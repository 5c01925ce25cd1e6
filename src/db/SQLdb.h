// SQLdb: one connection to the database file <base>/database/<name>.db for
// one operation of one thread: create, test isOpen, run statements, destroy.
// Never shared between threads. Behind it, an idle connection to the same
// file may be reused rather than opened anew; callers see no difference.
// Every connection that may write puts the file in write-ahead logging with
// a sync at every commit (journal_mode WAL, synchronous FULL).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileIdentity.h"

struct sqlite3;
struct sqlite3_stmt;

// The one database of the system, "database/quillon.db" below the base
// folder.
inline constexpr const char* kDatabaseName = "quillon";

// The path of the database file `name` below `baseDir` (ends with '/').
std::string DatabaseFile(const std::string& baseDir, const std::string& name = kDatabaseName);

// The folder SQLdb(name, flags) opens below: ServiceSettings::BaseDir, or
// the program folder while that is empty.
std::string DefaultBaseDir();

// How long a query waits for another connection's lock before it answers
// busy (Query sets it on the connection).
inline constexpr int kQueryBusyTimeoutMs = 1000;

// One row a query returned: the value of each column in order, NULL as "".
using SQLRow = std::vector<std::string>;

// One result row of SQLdb::QueryEach while it is being read: its values
// are valid only until the next row.
class SQLResultRow {
 public:
  explicit SQLResultRow(sqlite3_stmt* statement) : statement_(statement) {}
  int Columns() const;
  bool IsNull(int column) const;
  // A value as text (NULL gives ""), and as an integer.
  std::string_view Text(int column) const;
  int64_t Integer(int column) const;
  // Where ORDER BY puts the value's storage class: NULL 0, a number 1, text
  // 2, a blob 3 (values of one class then compare among themselves).
  int Rank(int column) const;
  // The values from `first` on appended to `row` as Query gives them.
  void AppendTo(SQLRow& row, int first) const;

 private:
  sqlite3_stmt* statement_;
};

// SQLite open flags as the callers pass them.
inline constexpr int kOpenReadOnly = 1;         // SQLITE_OPEN_READONLY
inline constexpr int kOpenReadWrite = 2;        // SQLITE_OPEN_READWRITE
inline constexpr int kOpenReadWriteCreate = 6;  // READWRITE | CREATE

class SQLdb {
 public:
  // Opens <ServiceSettings::BaseDir or, when that is empty, the program
  // folder>/database/<name>.db. Never throws; see isOpen, lastResult,
  // errorText. Flags without create never create a file.
  SQLdb(const std::string& name, int flags);
  // Same below an explicit base folder (ends with '/').
  SQLdb(const std::string& name, int flags, const std::string& baseDir);
  ~SQLdb();
  SQLdb(const SQLdb&) = delete;
  SQLdb& operator=(const SQLdb&) = delete;

  // Runs SQL that returns no rows; retries up to four tries in all on
  // SQLITE_BUSY with a 1 s pause after each busy answer. Returns SQLite's
  // result code (0 ok, 1 when not open, 5 when still busy). `logText` is
  // what the log lines show in place of the statement: give it when the
  // statement carries a secret.
  [[nodiscard]] int Exec(const std::string& sql);
  [[nodiscard]] int Exec(const std::string& sql, const std::string& logText);

  // As Exec, for one statement whose `?` parameters take `values` (bound as
  // text, in order, never spliced into the statement), compiled once and
  // kept with the connection as QueryPrepared keeps its statements. Busy
  // retries, results and log lines are Exec's; `logText` makes the text
  // those lines show for the statement and is called only when one is
  // written. A value holding a NUL byte is refused as Exec refuses such a
  // statement, and nothing runs.
  [[nodiscard]] int ExecPrepared(const std::string& sql, const std::vector<std::string>& values,
                                 const std::function<std::string()>& logText);
  [[nodiscard]] int ExecPrepared(const std::string& sql);

  // Runs the first statement of `sql` and appends one row per result row
  // to `rows`: each column's value whole, as stored (NULL gives an empty
  // value). Returns 0 when all rows were read. Sets a 1000 ms busy
  // time-out on this connection from now on.
  [[nodiscard]] int Query(const std::string& sql, std::vector<SQLRow>& rows);

  // As Query, for one statement whose `?` parameters take `values` (bound
  // as text, in order, never spliced into the statement). The compiled
  // statement stays with the connection and is reused by every later call
  // with the same text, also by a later SQLdb that gets the connection from
  // the pool: a text that differs only in its values must carry them as
  // parameters. A count of values that differs from the statement's
  // parameters fails before anything runs.
  [[nodiscard]] int QueryPrepared(const std::string& sql, const std::vector<std::string>& values,
                                  std::vector<SQLRow>& rows);

  // As QueryPrepared, handing each row to `each` as it is read instead of
  // keeping it; `each` answers false to stop reading (the result is then
  // still 0). The first `integers.size()` parameters take those integers,
  // the ones after them `values`. The statement's read ends before this
  // returns, however it ended.
  [[nodiscard]] int QueryEach(const std::string& sql, const std::vector<int64_t>& integers,
                              const std::vector<std::string>& values,
                              const std::function<bool(const SQLResultRow&)>& each);

  // Rows changed by the last INSERT, UPDATE or DELETE on this connection
  // (sqlite3_changes); 0 when not open.
  [[nodiscard]] int Changes() const;

  // Lets SQLite itself wait up to `ms` for a lock on this connection before
  // a statement answers busy (0: answer at once).
  void SetBusyTimeout(int ms);
  // True while a transaction begun on this connection is open (SQLite ends
  // one on its own after some errors).
  [[nodiscard]] bool InTransaction() const;

  sqlite3* handle = nullptr;
  int lastResult = 0;
  int rowCount = 0;
  int columnCount = 0;
  std::string errorText;
  bool isOpen = false;
  std::string name;

 private:
  // Query and QueryPrepared: the checks before any statement, the compile
  // with its log line, and the row loop.
  bool StartQuery(const std::string& sql);
  int Compile(const std::string& sql, unsigned flags, sqlite3_stmt*& statement);
  // The kept statement for `sql`, compiled now when there is none; null
  // when compiling failed (lastResult, errorText) or `sql` holds none.
  sqlite3_stmt* KeptOrCompiled(const std::string& sql);
  // Runs `once` again while it answers busy, up to the tries of Exec, with
  // Exec's log lines.
  int RetryBusy(const std::function<int()>& once, const std::function<std::string()>& logText);
  int StepRows(sqlite3_stmt* statement, std::vector<SQLRow>& rows);
  // QueryPrepared's and QueryEach's compile and bind; null (logged) on
  // failure.
  sqlite3_stmt* Bound(const std::string& sql, const std::vector<int64_t>& integers,
                      const std::vector<std::string>& values);
  void SetDurableJournal();

  std::string poolKey;        // open flags and path: which idle connections fit
  std::string poolPath;       // the database file's path
  bool reusable = false;      // fileIdentity is that of the open file
  FileIdentity fileIdentity;  // of the path when the connection was opened
  int changesAtStart = 0;     // sqlite3_total_changes when handed to us
};

// Closes the idle connections of the pool, the read-only ones first.
void CloseIdleConnections();

// How long the folding of the write-ahead log waits for another
// connection's lock by default.
inline constexpr int kFoldBusyTimeoutMs = 5000;

// Makes the database file at `path` whole: closes the idle connections to
// it (the read-only ones first) and folds its write-ahead log into it,
// waiting up to `busyMs` for other connections. With no other connection
// open the log and its index are removed as well. True when the file alone
// holds every commit (no log left, or an empty one); false when another
// connection still reads from the log, or on an error. Call it when a
// program has created or filled a database, and when it stops.
[[nodiscard]] bool FoldWriteAheadLog(const std::string& path, int busyMs = kFoldBusyTimeoutMs);

// Size of the write-ahead log beside the database file `path`; 0 when there
// is none.
[[nodiscard]] long long WriteAheadLogBytes(const std::string& path);

enum class WalShrink {
  Small,   // no log, or not larger than asked: nothing done
  Shrunk,  // copied into the file and truncated to nothing
  Held,    // a reader still uses an older state of the file: try again later
  Busy,    // copied, but a writer or a reader was at work meanwhile: try again
  Failed,  // the file could not be opened or checkpointed
};

// While the program runs: when the write-ahead log beside `path` has grown
// larger than `largerThan` bytes (a reader that held an old state of the
// file kept the checkpoints from reusing it), copies it into the file and
// truncates it. Writers wait at most about `busyMs` for it.
[[nodiscard]] WalShrink ShrinkWriteAheadLog(const std::string& path, long long largerThan,
                                            int busyMs);

// Bounds the memory that all connections of the process together give to
// their page caches (a soft limit: past it, cached pages are reused rather
// than more taken), so many connections at once cannot grow the process
// without end. 0 lifts the bound.
void LimitDatabaseMemory(long long bytes);

// `text` for a log line. WriteLog shows NUL and every other control byte
// as text itself, so a line stays one line; the text goes as it is.
std::string LogSafe(const std::string& text);

// True when `table` holds a row whose `field` equals `value` exactly.
// Query error: logs and answers false (db.lastResult is then non-zero).
[[nodiscard]] bool dbLocate(SQLdb& db, const std::string& table, const std::string& field,
                            const std::string& value);
