// CreateTables: makes a new database file with its tables and the first
// administrator, the one way the database comes into being (the
// service itself never creates it).
#include "db/CreateTables.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "common/Log.h"
#include "db/DescDB.h"
#include "db/MppsTable.h"
#include "db/RefDB.h"
#include "db/SQLdb.h"
#include "db/UserDB.h"
#include "db/WorklistDB.h"
#include "platform/IniFile.h"
#include "settings/SettingsKeys.h"

std::string InitialAdminPassword(const std::string& baseDir) {
  return ReadSettingText(IniFile(SettingsFile(baseDir)), setting::InitialAdminPassword);
}

namespace {

std::vector<std::string> MakeTables(const std::string& baseDir) {
  std::vector<std::string> failures;
  SQLdb db(kDatabaseName, kOpenReadWriteCreate, baseDir);
  auto step = [&](bool created, const std::string& table) {
    if (created) {
      WriteLog("INFO, " + table + " Table created.");
    } else {
      failures.push_back("ERROR, creating " + table + " Table: " + db.errorText);
      WriteLog(failures.back());
    }
  };

  step(WorklistDB::CreateTable(db), "Worklist");

  const bool users = UserDB::CreateTable(db);
  if (users) {
    UserDB admin;
    admin.UserName = "admin";
    admin.PassWord = InitialAdminPassword(baseDir);
    admin.Rights = 1;
    // The table counts as created either way; without this row nobody can
    // log in to the web pages, so the caller hears of it.
    if (admin.PassWord.empty()) {
      failures.push_back("ERROR, InitialAdminPassword is empty: the user admin was not created");
      WriteLog(failures.back());
    } else if (!admin.Insert(db)) {
      failures.push_back("ERROR, storing the user admin");
    }
  }
  step(users, "User");

  step(RefDB::CreateTable(db), "Referrers");
  step(DescDB::CreateTable(db), "StudyDescription");
  step(CreateMppsTable(db), "MPPS");
  return failures;
}

}  // namespace

DatabaseSetup EnsureDatabase(const std::string& baseDir, std::vector<std::string>* failures) {
  std::error_code error;
  if (std::filesystem::exists(DatabaseFile(baseDir), error)) return DatabaseSetup::Kept;
  std::vector<std::string> failed;
  if (InitialAdminPassword(baseDir).empty()) {
    // A database whose only user can never log in would be kept as it is
    // at every later start; with no file made, the next start after the
    // password is set creates it whole.
    failed.push_back(kEmptyAdminPassword);
    WriteLog(failed.back());
  } else {
    std::filesystem::create_directories(baseDir + "database", error);
    failed = CreateTables(baseDir);
  }
  const DatabaseSetup result = failed.empty() ? DatabaseSetup::Created : DatabaseSetup::Failed;
  if (failures != nullptr) *failures = std::move(failed);
  return result;
}

std::vector<std::string> CreateTables(const std::string& baseDir) {
  std::vector<std::string> failures = MakeTables(baseDir);
  // The tables lie in the write-ahead log until it is folded into the file;
  // a copy of the file alone must hold them.
  if (!FoldWriteAheadLog(DatabaseFile(baseDir))) {
    failures.push_back("ERROR, folding the write-ahead log into " + DatabaseFile(baseDir));
    WriteLog(failures.back());
  }
  return failures;
}
