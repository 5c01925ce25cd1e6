// SQLdb: the one wrapper around a connection to the SQLite database file.
// Each operation of the system takes its own connection, runs its
// statements through Exec (which rides out a busy database for a few
// seconds) and Query (which returns rows as ';'-terminated field lists),
// and lets it go again.
//
// Opening a connection and loading the schema into it cost more than a
// typical query, so a connection let go outside a transaction is kept idle
// in a small process-wide pool and handed to the next SQLdb for the same
// file and open flags. A pooled connection is only reused while the path
// still names the file it was opened on (same device and inode): a
// database replaced or deleted meanwhile is opened anew, exactly as
// without the pool.
//
// Compiling a statement costs about as much as running a small query, so
// QueryPrepared keeps what it compiled with the connection (SQLite lists a
// connection's statements itself) and finds it again by its text; the
// values are bound, so the same text serves every request of one shape.
#include "db/SQLdb.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "common/Log.h"
#include "db/FoldedLike.h"
#include "db/SQLQuote.h"
#include "db/StoredUtf8.h"
#include "platform/FileIdentity.h"
#include "platform/ProgramFolder.h"
#include "settings/ServiceSettings.h"

namespace {

constexpr int kBusyTries = 4;
constexpr auto kBusyPause = std::chrono::milliseconds(1000);
// Statements kept on one connection; past this they are all let go.
constexpr int kMaxKeptStatements = 16;
const char kNulRefused[] = "statement holds a NUL byte";

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// True when the file SQLite holds open is no longer the one the path
// names (SQLite compares its descriptor's inode with the path's).
bool HasMoved(sqlite3* handle) {
  int moved = 1;
  if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK)
    return true;
  return moved != 0;
}

// A connection cannot close while statements of it exist.
void CloseConnection(sqlite3* handle) {
  while (sqlite3_stmt* statement = sqlite3_next_stmt(handle, nullptr)) sqlite3_finalize(statement);
  sqlite3_close(handle);
}

// True while a statement of the connection is in the middle of a run.
bool StatementRunning(sqlite3* handle) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s; s = sqlite3_next_stmt(handle, s))
    if (sqlite3_stmt_busy(s)) return true;
  return false;
}

// The kept statement compiled from exactly `sql`, or nullptr; `kept`
// receives how many statements the connection holds.
sqlite3_stmt* KeptStatement(sqlite3* handle, const std::string& sql, int& kept) {
  kept = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s; s = sqlite3_next_stmt(handle, s)) {
    ++kept;
    const char* text = sqlite3_sql(s);
    if (text && sql == text) return s;
  }
  return nullptr;
}

// Idle connections, oldest first. An idle connection keeps its file open,
// so the pool is bounded per file and in all.
class ConnectionPool {
 public:
  // An idle connection for `key` opened on the file `current` (none when
  // the path names no file). Idle connections to `path` on another file,
  // whatever their flags, are closed first: in write-ahead logging the log
  // beside the path belongs to the file they hold, and their close folds it
  // into that file and removes it, so it never meets the new file.
  sqlite3* Take(const std::string& key, const std::string& path, const FileIdentity* current) {
    sqlite3* found = nullptr;
    std::vector<sqlite3*> stale;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = idle_.end(); it != idle_.begin();) {
        --it;
        if (it->path != path) continue;
        if (!current || !(it->file == *current)) {
          stale.push_back(it->handle);
        } else if (it->key == key && !found) {
          found = it->handle;
        } else {
          continue;
        }
        it = idle_.erase(it);
      }
    }
    for (sqlite3* handle : stale) CloseConnection(handle);
    return found;
  }

  // Closes the idle connections to `path` (to every file when empty), the
  // read-only ones first: only a connection that may write can fold the
  // write-ahead log into the file when it is the last one to close.
  void Close(const std::string& path) {
    std::vector<Idle> closing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (!path.empty() && it->path != path) {
          ++it;
          continue;
        }
        closing.push_back(*it);
        it = idle_.erase(it);
      }
    }
    std::stable_partition(closing.begin(), closing.end(),
                          [](const Idle& entry) { return entry.readOnly; });
    for (const Idle& entry : closing) CloseConnection(entry.handle);
  }

  void Give(const std::string& key, const std::string& path, sqlite3* handle,
            const FileIdentity& file, bool readOnly) {
    std::vector<sqlite3*> evicted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle_.push_back(Idle{key, path, handle, file, readOnly});
      size_t sameKey = 0;
      for (const Idle& entry : idle_)
        if (entry.key == key) ++sameKey;
      for (auto it = idle_.begin(); sameKey > kMaxIdlePerFile && it != idle_.end();) {
        if (it->key != key) {
          ++it;
          continue;
        }
        evicted.push_back(it->handle);
        it = idle_.erase(it);
        --sameKey;
      }
      while (idle_.size() > kMaxIdle) {
        evicted.push_back(idle_.front().handle);
        idle_.pop_front();
      }
    }
    for (sqlite3* h : evicted) CloseConnection(h);
  }

 private:
  // As many as associations that commonly query at once: past the bound,
  // every query opens a connection of its own, reads the schema again and
  // starts with an empty page cache (64 querying modalities ran at half
  // the rate of 16 with a bound of 16). Their page caches stay within the
  // memory limit for all connections together.
  static constexpr size_t kMaxIdlePerFile = 64;
  static constexpr size_t kMaxIdle = 128;
  struct Idle {
    std::string key;
    std::string path;
    sqlite3* handle;
    FileIdentity file;
    bool readOnly;
  };
  std::mutex mutex_;
  std::deque<Idle> idle_;
};

// Never destroyed: a thread may still let go of a connection while the
// process exits. The idle connections hold no transaction, so leaving them
// open at exit loses nothing.
ConnectionPool& Pool() {
  static ConnectionPool* const pool = new ConnectionPool;
  return *pool;
}

}  // namespace

void CloseIdleConnections() { Pool().Close(""); }

long long WriteAheadLogBytes(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path + "-wal", error);
  return error ? 0 : static_cast<long long>(size);
}

namespace {

bool LogExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path + "-wal", error);
}

// Copies the log into the file and, when no reader uses it any more,
// truncates it to nothing, on a connection of its own that is closed
// again (as the last connection to the file, its close also removes the
// log). A checkpoint that only copies comes first: it never waits, so a
// reader that still holds an older state of the file makes this give up
// at once rather than hold writers back while it waits for that reader.
WalShrink Checkpoint(const std::string& path, int busyMs) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return WalShrink::Failed;
  }
  sqlite3_busy_timeout(handle, busyMs);
  // Reading the schema opens the log, which the checkpoint works on.
  int rc = sqlite3_exec(handle, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  int logFrames = 0, copiedFrames = 0;
  if (rc == SQLITE_OK)
    rc = sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames,
                                   &copiedFrames);
  WalShrink result = WalShrink::Failed;
  if (rc == SQLITE_OK && copiedFrames < logFrames) {
    result = WalShrink::Held;
  } else if (rc == SQLITE_OK) {
    rc = sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    result = rc == SQLITE_OK     ? WalShrink::Shrunk
             : rc == SQLITE_BUSY ? WalShrink::Busy
                                 : WalShrink::Failed;
  }
  sqlite3_close(handle);
  return result;
}

}  // namespace

WalShrink ShrinkWriteAheadLog(const std::string& path, long long largerThan, int busyMs) {
  if (!LogExists(path) || WriteAheadLogBytes(path) <= largerThan) return WalShrink::Small;
  return Checkpoint(path, busyMs);
}

bool FoldWriteAheadLog(const std::string& path, int busyMs) {
  Pool().Close(path);
  if (!LogExists(path)) return true;
  if (Checkpoint(path, busyMs) == WalShrink::Failed) return false;
  return WriteAheadLogBytes(path) == 0;
}

void LimitDatabaseMemory(long long bytes) {
  // The previous limit is of no interest.
  (void)sqlite3_soft_heap_limit64(bytes);
}

std::string LogSafe(const std::string& text) {
  // WriteLog shows a NUL byte as "\0" itself; written here already, it
  // would read as a backslash and a zero.
  return text;
}

std::string DefaultBaseDir() {
  return ServiceSettings::BaseDir.empty() ? ProgramFolder() : ServiceSettings::BaseDir;
}

std::string DatabaseFile(const std::string& baseDir, const std::string& name) {
  return baseDir + "database/" + name + ".db";
}

SQLdb::SQLdb(const std::string& name, int flags) : SQLdb(name, flags, DefaultBaseDir()) {}

SQLdb::SQLdb(const std::string& dbName, int flags, const std::string& baseDir)
    : isOpen(true), name(dbName) {
  const std::string path = DatabaseFile(baseDir, name);
  poolKey = std::to_string(flags) + ':' + path;
  poolPath = path;
  std::optional<FileIdentity> file = IdentifyPath(path);
  handle = Pool().Take(poolKey, poolPath, file ? &*file : nullptr);
  if (handle) {
    // As a fresh connection: no busy time-out until Query sets one, and
    // Changes counts only what this SQLdb changes.
    sqlite3_busy_timeout(handle, 0);
    changesAtStart = sqlite3_total_changes(handle);
    reusable = true;
    fileIdentity = *file;
    return;
  }
  // One thread at a time uses a connection (the pool hands it over under
  // its lock), so SQLite need not lock it for every call: each value read
  // would take and give back a mutex.
  lastResult = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (lastResult != SQLITE_OK) {
    errorText = sqlite3_errmsg(handle);
    WriteLog("ERROR, SQLdb(), " + errorText);
    sqlite3_close(handle);
    handle = nullptr;
    isOpen = false;
    return;
  }
  char* error = nullptr;
  lastResult = sqlite3_exec(handle, "PRAGMA temp_store = MEMORY", nullptr, nullptr, &error);
  errorText = error ? error : "";
  sqlite3_free(error);
  if (lastResult != SQLITE_OK) WriteLog("WARNING, Setting temp_store to MEMORY, " + errorText);
  // Kept with the connection in the pool, so every SQLdb has it.
  if (AddFoldedLike(handle) != SQLITE_OK)
    WriteLog(std::string("WARNING, Adding the function ") + kFoldedLike + ", " +
             sqlite3_errmsg(handle));
  if (AddStoredUtf8(handle) != SQLITE_OK)
    WriteLog(std::string("WARNING, Adding the function ") + kStoredUtf8 + ", " +
             sqlite3_errmsg(handle));
  if (flags & SQLITE_OPEN_READWRITE) SetDurableJournal();
  // Identify the path, then let SQLite confirm it still names the file it
  // holds: a replacement racing with the open is never pooled.
  file = IdentifyPath(path);
  reusable = file && !HasMoved(handle);
  if (file) fileIdentity = *file;
}

// Write-ahead logging lets readers go on while one writer commits, and a
// commit costs one sync of the log instead of the journal's several. FULL
// keeps that sync on every commit, so a committed change survives a crash or
// power loss. The journal mode is stored in the file: the first writer to
// open an older database switches it, every later one finds it set.
void SQLdb::SetDurableJournal() {
  sqlite3_busy_timeout(handle, kQueryBusyTimeoutMs);  // the switch needs the file to itself
  std::string mode;
  char* error = nullptr;
  int rc = sqlite3_exec(
      handle, "PRAGMA journal_mode = WAL",
      [](void* out, int columns, char** values, char**) {
        if (columns > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &mode, &error);
  std::string why = error ? error : "";
  sqlite3_free(error);
  if (rc != SQLITE_OK || mode != "wal")
    WriteLog("WARNING, Setting journal_mode to WAL, " + (why.empty() ? "mode " + mode : why));
  rc = sqlite3_exec(handle, "PRAGMA synchronous = FULL", nullptr, nullptr, &error);
  why = error ? error : "";
  sqlite3_free(error);
  if (rc != SQLITE_OK) WriteLog("WARNING, Setting synchronous to FULL, " + why);
  sqlite3_busy_timeout(handle, 0);
}

void SQLdb::SetBusyTimeout(int ms) {
  if (handle) sqlite3_busy_timeout(handle, ms);
}

bool SQLdb::InTransaction() const { return handle && sqlite3_get_autocommit(handle) == 0; }

SQLdb::~SQLdb() {
  if (!handle) return;
  // Only a connection with no transaction open and no statement running
  // is clean enough to hand to another operation.
  if (reusable && sqlite3_get_autocommit(handle) != 0 && !StatementRunning(handle))
    Pool().Give(poolKey, poolPath, handle, fileIdentity, sqlite3_db_readonly(handle, "main") == 1);
  else
    CloseConnection(handle);
}

int SQLdb::Exec(const std::string& sql) { return Exec(sql, sql); }

int SQLdb::Exec(const std::string& sql, const std::string& logText) {
  if (!isOpen) {
    lastResult = SQLITE_ERROR;
    return lastResult;
  }
  if (HasNul(sql)) {
    // sqlite3_exec would silently cut the text there.
    lastResult = SQLITE_ERROR;
    errorText = kNulRefused;
    WriteLog("ERROR, SQldb::Exec, command: " + LogSafe(logText) + ", " + errorText);
    return lastResult;
  }
  return RetryBusy(
      [&] {
        char* error = nullptr;
        lastResult = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
        errorText = error ? error : "";
        sqlite3_free(error);
        return lastResult;
      },
      [&] { return logText; });
}

int SQLdb::RetryBusy(const std::function<int()>& once,
                     const std::function<std::string()>& logText) {
  for (int busy = 0;;) {
    if (once() == SQLITE_OK) return 0;
    if (lastResult != SQLITE_BUSY) {
      WriteLog("ERROR, SQldb::Exec, command: " + logText() + ", " + errorText);
      return lastResult;
    }
    WriteLog("WARNING, SQldb::Exec, SQLITE_BUSY: sleeping for a while...");
    std::this_thread::sleep_for(kBusyPause);
    if (++busy >= kBusyTries) {
      WriteLog("ERROR, SQldb::Exec, SQLITE_BUSY: time-out reached, command: " + logText());
      return SQLITE_BUSY;
    }
  }
}

int SQLdb::ExecPrepared(const std::string& sql) {
  return ExecPrepared(sql, {}, [&sql] { return sql; });
}

int SQLdb::ExecPrepared(const std::string& sql, const std::vector<std::string>& values,
                        const std::function<std::string()>& logText) {
  if (!isOpen) {
    lastResult = SQLITE_ERROR;
    return lastResult;
  }
  for (const std::string& value : values) {
    if (!HasNul(value)) continue;
    // Bound, it would be stored whole; Exec has always refused it.
    lastResult = SQLITE_ERROR;
    errorText = kNulRefused;
    WriteLog("ERROR, SQldb::Exec, command: " + LogSafe(logText()) + ", " + errorText);
    return lastResult;
  }
  sqlite3_stmt* statement = KeptOrCompiled(sql);
  if (!statement) {
    if (lastResult != SQLITE_OK)
      WriteLog("ERROR, SQldb::Exec, command: " + logText() + ", " + errorText);
    return lastResult;
  }
  if (sqlite3_bind_parameter_count(statement) != static_cast<int>(values.size())) {
    lastResult = SQLITE_RANGE;
    errorText = "statement has " + std::to_string(sqlite3_bind_parameter_count(statement)) +
                " parameters, " + std::to_string(values.size()) + " values given";
    WriteLog("ERROR, SQldb::Exec, command: " + logText() + ", " + errorText);
    sqlite3_finalize(statement);
    return lastResult;
  }
  return RetryBusy(
      [&] {
        for (size_t i = 0; i < values.size(); ++i) {
          // The values outlive the run; they are unbound again below.
          lastResult = sqlite3_bind_text(statement, static_cast<int>(i + 1), values[i].data(),
                                         static_cast<int>(values[i].size()), SQLITE_STATIC);
          if (lastResult != SQLITE_OK) {
            errorText = sqlite3_errmsg(handle);
            sqlite3_clear_bindings(statement);
            return lastResult;
          }
        }
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        }
        lastResult = rc == SQLITE_DONE ? SQLITE_OK : rc;
        errorText = lastResult == SQLITE_OK ? "" : sqlite3_errmsg(handle);
        // Kept for the next run: no lock, no snapshot and no pointer into
        // `values` may stay with it.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return lastResult;
      },
      logText);
}

sqlite3_stmt* SQLdb::KeptOrCompiled(const std::string& sql) {
  int kept = 0;
  sqlite3_stmt* statement = KeptStatement(handle, sql, kept);
  lastResult = SQLITE_OK;
  if (statement) return statement;
  if (kept >= kMaxKeptStatements)
    while (sqlite3_stmt* old = sqlite3_next_stmt(handle, nullptr)) sqlite3_finalize(old);
  lastResult =
      sqlite3_prepare_v3(handle, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  if (lastResult != SQLITE_OK) {
    errorText = sqlite3_errmsg(handle);
    return nullptr;
  }
  return statement;
}

bool SQLdb::StartQuery(const std::string& sql) {
  rowCount = 0;
  if (!isOpen) {
    lastResult = SQLITE_ERROR;
    errorText = "database not open";
    WriteLog("ERROR, SQLdb::Query, sqlite3_prepare_v2, " + errorText);
    return false;
  }
  sqlite3_busy_timeout(handle, kQueryBusyTimeoutMs);
  if (HasNul(sql)) {
    lastResult = SQLITE_ERROR;
    errorText = kNulRefused;
    WriteLog("ERROR, SQLdb::Query, sqlite3_prepare_v2, " + errorText);
    return false;
  }
  return true;
}

int SQLdb::Compile(const std::string& sql, unsigned flags, sqlite3_stmt*& statement) {
  statement = nullptr;
  lastResult = sqlite3_prepare_v3(handle, sql.c_str(), -1, flags, &statement, nullptr);
  if (lastResult != SQLITE_OK) {
    errorText = sqlite3_errmsg(handle);
    WriteLog("ERROR, SQLdb::Query, sqlite3_prepare_v2, " + errorText);
  }
  return lastResult;
}

int SQLdb::StepRows(sqlite3_stmt* statement, std::vector<SQLRow>& rows) {
  columnCount = sqlite3_column_count(statement);
  for (;;) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      SQLRow& row = rows.emplace_back(static_cast<size_t>(columnCount));
      for (int i = 0; i < columnCount; ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        if (text)
          row[static_cast<size_t>(i)].assign(
              reinterpret_cast<const char*>(text),
              static_cast<size_t>(sqlite3_column_bytes(statement, i)));
      }
      ++rowCount;
      continue;
    }
    if (rc == SQLITE_DONE) {
      lastResult = SQLITE_OK;
    } else {
      lastResult = rc;
      errorText = sqlite3_errmsg(handle);
      WriteLog("ERROR, SQLdb::Query, sqlite3_step, " + errorText);
    }
    return lastResult;
  }
}

int SQLdb::Query(const std::string& sql, std::vector<SQLRow>& rows) {
  if (!StartQuery(sql)) return lastResult;
  sqlite3_stmt* statement = nullptr;
  if (Compile(sql, 0, statement) != SQLITE_OK) return lastResult;
  if (!statement) {  // empty text or only a comment: no rows
    columnCount = 0;
    return lastResult;
  }
  StepRows(statement, rows);
  sqlite3_finalize(statement);
  return lastResult;
}

sqlite3_stmt* SQLdb::Bound(const std::string& sql, const std::vector<int64_t>& integers,
                           const std::vector<std::string>& values) {
  if (!StartQuery(sql)) return nullptr;
  sqlite3_stmt* statement = KeptOrCompiled(sql);
  if (!statement) {
    if (lastResult != SQLITE_OK) WriteLog("ERROR, SQLdb::Query, sqlite3_prepare_v2, " + errorText);
    columnCount = 0;
    return nullptr;
  }
  const size_t parameters = integers.size() + values.size();
  if (sqlite3_bind_parameter_count(statement) != static_cast<int>(parameters)) {
    // A text that does not fit its values is never run half bound.
    lastResult = SQLITE_RANGE;
    errorText = "statement has " + std::to_string(sqlite3_bind_parameter_count(statement)) +
                " parameters, " + std::to_string(parameters) + " values given";
    WriteLog("ERROR, SQLdb::Query, sqlite3_bind_text, " + errorText);
    sqlite3_finalize(statement);
    return nullptr;
  }
  int at = 1;
  for (int64_t value : integers) {
    int rc = sqlite3_bind_int64(statement, at++, value);
    if (rc != SQLITE_OK) {
      lastResult = rc;
      errorText = sqlite3_errmsg(handle);
      WriteLog("ERROR, SQLdb::Query, sqlite3_bind_int64, " + errorText);
      sqlite3_clear_bindings(statement);
      return nullptr;
    }
  }
  for (const std::string& value : values) {
    // The values outlive the run; they are unbound again after it.
    int rc = sqlite3_bind_text(statement, at++, value.data(), static_cast<int>(value.size()),
                               SQLITE_STATIC);
    if (rc != SQLITE_OK) {
      lastResult = rc;
      errorText = sqlite3_errmsg(handle);
      WriteLog("ERROR, SQLdb::Query, sqlite3_bind_text, " + errorText);
      sqlite3_clear_bindings(statement);
      return nullptr;
    }
  }
  return statement;
}

int SQLdb::QueryPrepared(const std::string& sql, const std::vector<std::string>& values,
                         std::vector<SQLRow>& rows) {
  sqlite3_stmt* statement = Bound(sql, {}, values);
  if (!statement) return lastResult;
  StepRows(statement, rows);
  // Kept for the next run: no lock, no snapshot and no pointer into
  // `values` may stay with it.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return lastResult;
}

int SQLdb::QueryEach(const std::string& sql, const std::vector<int64_t>& integers,
                     const std::vector<std::string>& values,
                     const std::function<bool(const SQLResultRow&)>& each) {
  sqlite3_stmt* statement = Bound(sql, integers, values);
  if (!statement) return lastResult;
  columnCount = sqlite3_column_count(statement);
  const SQLResultRow row(statement);
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      ++rowCount;
      bool more = false;
      try {
        more = each(row);
      } catch (...) {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        throw;
      }
      if (more) continue;
      lastResult = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
      lastResult = SQLITE_OK;
    } else {
      lastResult = rc;
      errorText = sqlite3_errmsg(handle);
      WriteLog("ERROR, SQLdb::Query, sqlite3_step, " + errorText);
    }
    break;
  }
  // The read ends here: no lock, snapshot or pointer into `values` stays.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return lastResult;
}

int SQLResultRow::Columns() const { return sqlite3_column_count(statement_); }

bool SQLResultRow::IsNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::string_view SQLResultRow::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_, column);
  if (!text) return {};
  return {reinterpret_cast<const char*>(text),
          static_cast<size_t>(sqlite3_column_bytes(statement_, column))};
}

int64_t SQLResultRow::Integer(int column) const { return sqlite3_column_int64(statement_, column); }

int SQLResultRow::Rank(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_NULL:
      return 0;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return 1;
    case SQLITE_TEXT:
      return 2;
    default:
      return 3;
  }
}

void SQLResultRow::AppendTo(SQLRow& row, int first) const {
  const int columns = Columns();
  if (columns > first) row.reserve(row.size() + static_cast<size_t>(columns - first));
  for (int i = first; i < columns; ++i) row.emplace_back(Text(i));
}

int SQLdb::Changes() const {
  if (!handle) return 0;
  // Nothing changed since this SQLdb got the connection: a fresh one would
  // say 0, whatever an earlier user of a pooled one changed last.
  if (sqlite3_total_changes(handle) == changesAtStart) return 0;
  return sqlite3_changes(handle);
}

bool dbLocate(SQLdb& db, const std::string& table, const std::string& field,
              const std::string& value) {
  const std::string sql =
      "SELECT * FROM " + table + " WHERE " + table + "." + field + "=" + SQLQuote(value);
  try {
    std::vector<SQLRow> rows;
    if (db.Query(sql, rows) != SQLITE_OK) {
      WriteLog("ERROR, dbLocate for: " + LogSafe(value) + ", " + db.errorText);
      return false;
    }
    return !rows.empty();
  } catch (const std::exception& e) {
    WriteLog("ERROR, Exception at dbLocate, " + LogSafe(sql) + ", " + e.what());
    return true;
  }
}
