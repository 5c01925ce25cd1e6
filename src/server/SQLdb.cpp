// SQLdb: the one wrapper around a connection to the SQLite database file.
// Each operation of the system opens its own connection, runs its
// statements through Exec (which rides out a busy database for a few
// seconds) and Query (which returns rows as ';'-terminated field lists),
// and closes it again.
#include "server/SQLdb.h"

#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <thread>

#include "common/Log.h"
#include "platform/ProgramFolder.h"
#include "server/ServiceSettings.h"

namespace {

// Exec waits kBusyPause after each SQLITE_BUSY and gives up once busy reaches kBusyTries: with 4
// and 1000 ms that is four attempts and about four seconds of sleeping, the last pause coming just
// before SQLITE_BUSY is returned.
constexpr int kBusyTries = 4;
constexpr auto kBusyPause = std::chrono::milliseconds(1000);
// Query does not loop; it lets SQLite's own busy handler wait up to this many milliseconds before
// a step or prepare reports busy.
constexpr int kQueryBusyTimeoutMs = 1000;
const char kNulRefused[] = "statement holds a NUL byte";

// Text is handed to SQLite through c_str(), so an embedded NUL would end the statement early; both
// Exec and Query refuse such text.
bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::string DefaultBaseDir() {
  return ServiceSettings::BaseDir.empty() ? ProgramFolder() : ServiceSettings::BaseDir;
}

}  // namespace

// Doubles each single quote and wraps the whole in quotes, so the value is one SQL string literal:
// it's becomes 'it''s'.
std::string SQLQuote(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Text without NUL comes back as is; otherwise each NUL becomes the two characters backslash and
// zero, so the log line is not cut short.
std::string LogSafe(const std::string& text) {
  if (!HasNul(text)) return text;
  std::string out;
  for (char c : text) {
    if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

SQLdb::SQLdb(const std::string& name, int flags) : SQLdb(name, flags, DefaultBaseDir()) {}

// The path is baseDir + "database/" + name + ".db", so baseDir must end in '/' (SetFolders adds
// one). On a failed open the handle is closed and nulled and isOpen is false, after which Exec and
// Query return SQLITE_ERROR.
SQLdb::SQLdb(const std::string& dbName, int flags, const std::string& baseDir)
    : isOpen(true), name(dbName) {
  const std::string path = baseDir + "database/" + name + ".db";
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
}

SQLdb::~SQLdb() {
  if (handle) sqlite3_close(handle);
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
  // Set on every call, since the handle may have been opened without a timeout.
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
  // sqlite3_prepare_v2 succeeds with no statement for text holding no SQL; `rows` is left
  // untouched.
  if (!statement) {  // empty text or only a comment: no rows
    columnCount = 0;
    return lastResult;
  }
  columnCount = sqlite3_column_count(statement);
  for (;;) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      // Each column's text is followed by ';', and a NULL gives an empty field; a ';' inside a
      // value becomes ':' so fields split cleanly: "a;b" and NULL give "a:b;;".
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
      // Rows are appended to what the caller passed in; rowCount counts only those added by this
      // call.
      rows.push_back(std::move(row));
      ++rowCount;
      continue;
    }
    if (rc == SQLITE_DONE) {
      lastResult = SQLITE_OK;
    } else {
      // Rows read before a failing step stay in `rows`, and the step's code is returned.
      lastResult = rc;
      errorText = sqlite3_errmsg(handle);
      WriteLog("ERROR, SQLdb::Query, sqlite3_step, " + errorText);
    }
    break;
  }
  sqlite3_finalize(statement);
  return lastResult;
}

// 0 when the connection never opened.
int SQLdb::Changes() const { return handle ? sqlite3_changes(handle) : 0; }

// Table and field go into the text as given; only the value is quoted. A failed query gives false,
// as does a query that finds no row.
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
