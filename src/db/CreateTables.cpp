// CreateTables: makes a new database file with its four tables and the
// first administrator, the one way the database comes into being (the
// service itself never creates it).
#include "db/CreateTables.h"

#include <filesystem>
#include <system_error>

#include "common/Log.h"
#include "db/DescDB.h"
#include "db/RefDB.h"
#include "db/SQLdb.h"
#include "db/UserDB.h"
#include "db/WorklistDB.h"
#include "platform/IniFile.h"
#include "settings/SettingsKeys.h"

std::string InitialAdminPassword(const std::string& baseDir) {
  return ReadSettingText(IniFile(SettingsFile(baseDir)), setting::InitialAdminPassword);
}

bool EnsureDatabase(const std::string& baseDir) {
  std::error_code error;
  if (std::filesystem::exists(DatabaseFile(baseDir), error)) return false;
  std::filesystem::create_directories(baseDir + "database", error);
  CreateTables(baseDir);
  return true;
}

void CreateTables(const std::string& baseDir) {
  SQLdb db(kDatabaseName, kOpenReadWriteCreate, baseDir);

  if (WorklistDB::CreateTable(db))
    WriteLog("INFO, Worklist Table created.");
  else
    WriteLog("ERROR, creating Worklist Table: " + db.errorText);

  if (UserDB::CreateTable(db)) {
    UserDB admin;
    admin.UserName = "admin";
    admin.PassWord = InitialAdminPassword(baseDir);
    admin.Rights = 1;
    admin.Insert(db);
    WriteLog("INFO, User Table created.");
  } else {
    WriteLog("ERROR, creating User Table: " + db.errorText);
  }

  if (RefDB::CreateTable(db))
    WriteLog("INFO, Referrers Table created.");
  else
    WriteLog("ERROR, creating Referrers Table: " + db.errorText);

  if (DescDB::CreateTable(db))
    WriteLog("INFO, StudyDescription Table created.");
  else
    WriteLog("ERROR, creating StudyDescription Table: " + db.errorText);
}
