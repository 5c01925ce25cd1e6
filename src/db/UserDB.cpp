// UserDB: the table Users and the writing of one web user. The password
// goes into the table only as its hash, and neither it nor its hash ever
// reaches a log line: statements are logged with "*****" in its place.
#include "db/UserDB.h"

#include "common/Log.h"
#include "db/PasswordHash.h"
#include "db/SQLQuote.h"
#include "db/SQLdb.h"
#include "db/WorklistDB.h"
#include "db/dbInsert.h"

namespace {

const char kCreateUsers[] =
    "CREATE TABLE Users (UserName VARCHAR(64) PRIMARY KEY,PassWord VARCHAR(64),Rights INTEGER);";

// An empty password stays empty, so it never verifies.
bool StoredPassword(const std::string& password, std::string& stored) {
  stored = password.empty() ? std::string() : HashPassword(password);
  return password.empty() || !stored.empty();
}

}  // namespace

bool UserDB::CreateTable(SQLdb& db) { return db.Exec(kCreateUsers) == 0; }

bool UserDB::Insert(SQLdb& db) {
  if (dbLocate(db, "Users", "UserName", UserName)) return false;
  std::string stored;
  if (!StoredPassword(PassWord, stored)) {
    WriteLog("ERROR, UserDB::Insert, the password could not be hashed");
    return false;
  }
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
  if (!StoredPassword(PassWord, stored)) {
    WriteLog("ERROR, UserDB::Update, the password could not be hashed");
    return false;
  }
  const std::string tail =
      ", Rights=" + std::to_string(Rights) + " WHERE UserName=" + SQLQuote(UserName);
  if (db.Exec("UPDATE Users SET PassWord=" + SQLQuote(stored) + tail,
              "UPDATE Users SET PassWord='*****'" + tail) != 0) {
    WriteLog(db.errorText);
    return false;
  }
  if (db.Changes() == 0) {  // deleted meanwhile
    WriteLog(missing);
    return false;
  }
  WriteLog("INFO, User updated for UserName=" + LogSafe(UserName));
  return true;
}

bool UserDB::UpdateRights(SQLdb& db) {
  if (UserName.empty()) {
    WriteLog("ERROR, UserName can't be empty");
    return false;
  }
  const std::string missing = "ERROR, UserName=" + LogSafe(UserName) + ", does not exists";
  if (db.Exec("UPDATE Users SET Rights=" + std::to_string(Rights) +
              " WHERE UserName=" + SQLQuote(UserName)) != 0) {
    WriteLog(db.errorText);
    return false;
  }
  if (db.Changes() == 0) {
    WriteLog(missing);
    return false;
  }
  WriteLog("INFO, User updated for UserName=" + LogSafe(UserName));
  return true;
}
