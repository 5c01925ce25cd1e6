// UserDB: the table Users and the writing of one web user. The password
// goes into the table only as its hash, and neither it nor its hash ever
// reaches a log line: statements are logged with "*****" in its place.
#include "db/UserDB.h"

#include <sqlite3.h>

#include "common/Log.h"
#include "db/PasswordHash.h"
#include "db/SQLQuote.h"
#include "db/SQLdb.h"
#include "db/WorklistDB.h"
#include "db/dbInsert.h"

namespace {

const char kCreateUsers[] =
    "CREATE TABLE Users (UserName VARCHAR(64) PRIMARY KEY,PassWord VARCHAR(64),Rights INTEGER);";

// An empty password stays empty, so it never verifies. A hash that could
// not be made is a failure of the write, as the connection reports one.
bool StoredPassword(SQLdb& db, const std::string& password, std::string& stored,
                    const char* where) {
  stored = password.empty() ? std::string() : HashPassword(password);
  if (password.empty() || !stored.empty()) return true;
  db.lastResult = SQLITE_ERROR;
  db.errorText = "the password could not be hashed";
  WriteLog(std::string("ERROR, ") + where + ", " + db.errorText);
  return false;
}

// The row may lose Rights 1 (or go): it has other rights, or another user
// has Rights 1.
std::string KeepsAnAdministrator(const std::string& userName) {
  return " AND (Rights IS NOT 1 OR EXISTS (SELECT 1 FROM Users WHERE Rights=1 AND UserName<>" +
         SQLQuote(userName) + "))";
}

}  // namespace

bool UserDB::CreateTable(SQLdb& db) { return db.Exec(kCreateUsers) == 0; }

bool UserDB::Insert(SQLdb& db) {
  if (dbLocate(db, "Users", "UserName", UserName)) return false;
  std::string stored;
  if (!StoredPassword(db, PassWord, stored, "UserDB::Insert")) return false;
  dbInsert insert;
  insert.Add("UserName", UserName);
  insert.AddSecret("PassWord", stored);
  insert.AddInt("Rights", Rights);
  if (!insert.Exec(db, "Users")) {
    WriteLog("ERROR, " + db.errorText);
    WriteLog("ERROR, UserDB::Insert, " + LogSafe(insert.LogText()));
    return false;
  }
  return db.Changes() > 0;  // 0: the name was taken meanwhile
}

bool UserDB::Update(SQLdb& db) {
  if (UserName.empty()) {
    WriteLog("ERROR, UserName can't be empty");
    return false;
  }
  const std::string missing = "ERROR, UserName=" + LogSafe(UserName) + ", does not exists";
  if (!dbLocate(db, "Users", "UserName", UserName)) {
    WriteLog(missing);
    return false;
  }
  std::string stored;
  if (!StoredPassword(db, PassWord, stored, "UserDB::Update")) return false;
  lastAdministrator_ = false;
  const std::string tail = ", Rights=" + std::to_string(Rights) +
                           " WHERE UserName=" + SQLQuote(UserName) +
                           (Rights == 1 ? std::string() : KeepsAnAdministrator(UserName));
  if (db.Exec("UPDATE Users SET PassWord=" + SQLQuote(stored) + tail,
              "UPDATE Users SET PassWord='*****'" + tail) != 0) {
    WriteLog(db.errorText);
    return false;
  }
  if (db.Changes() == 0) return Unchanged(db);
  WriteLog("INFO, User updated for UserName=" + LogSafe(UserName));
  return true;
}

bool UserDB::UpdateRights(SQLdb& db) {
  if (UserName.empty()) {
    WriteLog("ERROR, UserName can't be empty");
    return false;
  }
  lastAdministrator_ = false;
  if (db.Exec("UPDATE Users SET Rights=" + std::to_string(Rights) +
              " WHERE UserName=" + SQLQuote(UserName) +
              (Rights == 1 ? std::string() : KeepsAnAdministrator(UserName))) != 0) {
    WriteLog(db.errorText);
    return false;
  }
  if (db.Changes() == 0) return Unchanged(db);
  WriteLog("INFO, User updated for UserName=" + LogSafe(UserName));
  return true;
}

bool UserDB::Delete(SQLdb& db) {
  lastAdministrator_ = false;
  if (db.Exec("DELETE FROM Users WHERE UserName=" + SQLQuote(UserName) +
              KeepsAnAdministrator(UserName)) != 0)
    return false;
  if (db.Changes() == 0 && dbLocate(db, "Users", "UserName", UserName)) {
    lastAdministrator_ = true;
    WriteLog("ERROR, UserName=" + LogSafe(UserName) + ", the last user with ADMIN rights");
    return false;
  }
  return true;
}

// Why an UPDATE changed no row: the row went meanwhile, or it holds the
// last Rights 1.
bool UserDB::Unchanged(SQLdb& db) {
  if (dbLocate(db, "Users", "UserName", UserName)) {
    lastAdministrator_ = true;
    WriteLog("ERROR, UserName=" + LogSafe(UserName) + ", the last user with ADMIN rights");
  } else {
    WriteLog("ERROR, UserName=" + LogSafe(UserName) + ", does not exists");
  }
  return false;
}
