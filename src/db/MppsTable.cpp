// MppsTable: the record of accepted MPPS instances, created with a new
// database and added to one made before it existed.
#include "db/MppsTable.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "common/Log.h"
#include "db/SQLdb.h"
#include "platform/FileIdentity.h"

namespace {

// The database file the table was last found or made in, as it was then
// (a file put in its place is looked at again).
std::mutex knownLock;
std::string knownPath;
std::optional<FileIdentity> knownFile;

void Remember(const std::string& path) {
  std::lock_guard<std::mutex> hold(knownLock);
  knownPath = path;
  knownFile = IdentifyPath(path);
}

bool Known(const std::string& path) {
  std::lock_guard<std::mutex> hold(knownLock);
  return knownFile && knownPath == path && IdentifyPath(path) == knownFile;
}

}  // namespace

bool CreateMppsTable(SQLdb& db) {
  return db.Exec(std::string("CREATE TABLE MPPS ") + kMppsColumns) == 0;
}

MppsTableSetup AddMissingMppsTable(const std::string& baseDir) {
  std::error_code error;
  if (!std::filesystem::exists(DatabaseFile(baseDir), error)) return MppsTableSetup::NoFile;
  SQLdb db(kDatabaseName, kOpenReadWrite, baseDir);
  if (!db.isOpen) {
    WriteLog("ERROR, creating MPPS Table: " + db.errorText);
    return MppsTableSetup::Failed;
  }
  std::vector<SQLRow> rows;
  if (db.Query("SELECT name FROM sqlite_master WHERE type='table' AND name='MPPS'", rows) != 0) {
    WriteLog("ERROR, creating MPPS Table: " + db.errorText);
    return MppsTableSetup::Failed;
  }
  if (!rows.empty()) {
    Remember(DatabaseFile(baseDir));
    return MppsTableSetup::Present;
  }
  // The instances stored before kept their UID on the Worklist row only;
  // they are recorded in the same transaction, so a replayed N-CREATE or a
  // late N-SET of one of them is judged as for any other. Another program
  // may add the table meanwhile.
  if (db.Exec("BEGIN IMMEDIATE") != 0 ||
      db.Exec(std::string("CREATE TABLE IF NOT EXISTS MPPS ") + kMppsColumns) != 0 ||
      db.Exec("INSERT OR IGNORE INTO MPPS (SOPInstanceUID, AccessionNumber, PPSStatus) "
              "SELECT SOPInstanceUID, AccessionNumber, SPSStatus FROM Worklist "
              "WHERE SOPInstanceUID<>''") != 0 ||
      db.Exec("COMMIT") != 0) {
    const std::string why = db.errorText;
    if (db.InTransaction()) (void)db.Exec("ROLLBACK");
    WriteLog("ERROR, creating MPPS Table: " + why);
    return MppsTableSetup::Failed;
  }
  WriteLog("INFO, MPPS Table created.");
  Remember(DatabaseFile(baseDir));
  return MppsTableSetup::Created;
}

bool EnsureMppsTable(const std::string& baseDir) {
  if (Known(DatabaseFile(baseDir))) return true;
  const MppsTableSetup setup = AddMissingMppsTable(baseDir);
  return setup == MppsTableSetup::Present || setup == MppsTableSetup::Created;
}
