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
#include "db/SQLdb.h"

#include <sqlite3.h>

#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "common/Log.h"
#include "db/SQLQuote.h"
#include "platform/FileIdentity.h"
#include "platform/ProgramFolder.h"
#include "settings/ServiceSettings.h"

namespace {

constexpr int kBusyTries = 4;
constexpr auto kBusyPause = std::chrono::milliseconds(1000);
constexpr int kQueryBusyTimeoutMs = 1000;
const char kNulRefused[] = "statement holds a NUL byte";

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::string DefaultBaseDir() {
  return ServiceSettings::BaseDir.empty() ? ProgramFolder() : ServiceSettings::BaseDir;
}

// True when the file SQLite holds open is no longer the one the path
// names (SQLite compares its descriptor's inode with the path's).
bool HasMoved(sqlite3* handle) {
  int moved = 1;
  if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK)
    return true;
  return moved != 0;
}

// Idle connections, oldest first. An idle connection keeps its file open,
// so the pool is bounded per file and in all.
class ConnectionPool {
 public:
  // An idle connection for `key` opened on the file `current` (none when
  // the path names no file). Idle connections for `key` on another file
  // are closed. nullptr when none fits.
  sqlite3* Take(const std::string& key, const FileIdentity* current) {
    sqlite3* found = nullptr;
    std::vector<sqlite3*> stale;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = idle_.end(); it != idle_.begin();) {
        --it;
        if (it->key != key) continue;
        if (current && it->file == *current && !found) {
          found = it->handle;
        } else if (!current || !(it->file == *current)) {
          stale.push_back(it->handle);
        } else {
          continue;
        }
        it = idle_.erase(it);
      }
    }
    for (sqlite3* handle : stale) sqlite3_close(handle);
    return found;
  }

  void Give(const std::string& key, sqlite3* handle, const FileIdentity& file) {
    std::vector<sqlite3*> evicted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle_.push_back(Idle{key, handle, file});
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
    for (sqlite3* h : evicted) sqlite3_close(h);
  }

 private:
  static constexpr size_t kMaxIdlePerFile = 16;
  static constexpr size_t kMaxIdle = 64;
  struct Idle {
    std::string key;
    sqlite3* handle;
    FileIdentity file;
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

std::string LogSafe(const std::string& text) {
  if (!HasNul(text)) return text;
  std::string out;
  for (char c : text) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

std::string DatabaseFile(const std::string& baseDir, const std::string& name) {
  return baseDir + "database/" + name + ".db";
}

SQLdb::SQLdb(const std::string& name, int flags) : SQLdb(name, flags, DefaultBaseDir()) {}

SQLdb::SQLdb(const std::string& dbName, int flags, const std::string& baseDir)
    : isOpen(true), name(dbName) {
  const std::string path = DatabaseFile(baseDir, name);
  poolKey = std::to_string(flags) + ':' + path;
  std::optional<FileIdentity> file = IdentifyPath(path);
  handle = Pool().Take(poolKey, file ? &*file : nullptr);
  if (handle) {
    // As a fresh connection: no busy time-out until Query sets one, and
    // Changes counts only what this SQLdb changes.
    sqlite3_busy_timeout(handle, 0);
    changesAtStart = sqlite3_total_changes(handle);
    reusable = true;
    fileIdentity = *file;
    return;
  }
  lastResult = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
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
  // Identify the path, then let SQLite confirm it still names the file it
  // holds: a replacement racing with the open is never pooled.
  file = IdentifyPath(path);
  reusable = file && !HasMoved(handle);
  if (file) fileIdentity = *file;
}

SQLdb::~SQLdb() {
  if (!handle) return;
  // Only a connection with no transaction open and no statement pending
  // is clean enough to hand to another operation.
  if (reusable && sqlite3_get_autocommit(handle) != 0 && !sqlite3_next_stmt(handle, nullptr))
    Pool().Give(poolKey, handle, fileIdentity);
  else
    sqlite3_close(handle);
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
  for (int busy = 0;;) {
    char* error = nullptr;
    lastResult = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
    errorText = error ? error : "";
    sqlite3_free(error);
    if (lastResult == SQLITE_OK) return 0;
    if (lastResult != SQLITE_BUSY) {
      WriteLog("ERROR, SQldb::Exec, command: " + logText + ", " + errorText);
      return lastResult;
    }
    WriteLog("WARNING, SQldb::Exec, SQLITE_BUSY: sleeping for a while...");
    std::this_thread::sleep_for(kBusyPause);
    if (++busy >= kBusyTries) {
      WriteLog("ERROR, SQldb::Exec, SQLITE_BUSY: time-out reached, command: " + logText);
      return SQLITE_BUSY;
    }
  }
}

int SQLdb::Query(const std::string& sql, std::vector<std::string>& rows) {
  rowCount = 0;
  if (!isOpen) {
    lastResult = SQLITE_ERROR;
    errorText = "database not open";
    WriteLog("ERROR, SQLdb::Query, sqlite3_prepare_v2, " + errorText);
    return lastResult;
  }
  sqlite3_busy_timeout(handle, kQueryBusyTimeoutMs);
  if (HasNul(sql)) {
    lastResult = SQLITE_ERROR;
    errorText = kNulRefused;
    WriteLog("ERROR, SQLdb::Query, sqlite3_prepare_v2, " + errorText);
    return lastResult;
  }
  sqlite3_stmt* statement = nullptr;
  lastResult = sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr);
  if (lastResult != SQLITE_OK) {
    errorText = sqlite3_errmsg(handle);
    WriteLog("ERROR, SQLdb::Query, sqlite3_prepare_v2, " + errorText);
    return lastResult;
  }
  if (!statement) {  // empty text or only a comment: no rows
    columnCount = 0;
    return lastResult;
  }
  columnCount = sqlite3_column_count(statement);
  for (;;) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < columnCount; ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        if (text) {
          std::string value(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(statement, i)));
          for (char& c : value)
            if (c == ';') c = ':';
          row += value;
        }
        row += ';';
      }
      rows.push_back(std::move(row));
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
    break;
  }
  sqlite3_finalize(statement);
  return lastResult;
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
    std::vector<std::string> rows;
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
