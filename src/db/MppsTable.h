// The table MPPS: one row per Modality Performed Procedure Step instance the
// service accepted, so that its later N-SETs are answered by what was
// accepted (also for a procedure without a worklist entry, and across a
// restart), and a step once COMPLETED or DISCONTINUED stays so.
#pragma once

#include <string>

class SQLdb;

// Columns: SOPInstanceUID (the key), AccessionNumber (the worklist entry
// the instance was linked to; empty for an unscheduled procedure) and
// PPSStatus (the instance's status as last stored).
inline constexpr const char* kMppsColumns =
    "(SOPInstanceUID VARCHAR(64) PRIMARY KEY,AccessionNumber VARCHAR(16),PPSStatus VARCHAR(16));";

// Creates the table on an open connection; true when it was created.
[[nodiscard]] bool CreateMppsTable(SQLdb& db);

// What AddMissingMppsTable found and did.
enum class MppsTableSetup {
  Present,  // the table was there
  Created,  // it was missing and has been created
  NoFile,   // no database file: nothing is created
  Failed,   // it is missing and could not be created (logged)
};

// Databases made before the table existed get it when the service starts:
// creates it in <baseDir>database/quillon.db when the file exists and the
// table does not. Never creates the file. Logs "INFO, MPPS Table created."
// or the failure as an ERROR line with the database's reason.
[[nodiscard]] MppsTableSetup AddMissingMppsTable(const std::string& baseDir);

// For each MPPS message: true at once when this process has found or made
// the table in that same database file before; otherwise AddMissingMppsTable
// (so a table that could not be made at the start, say on a full disk, is
// made once there is room), true when the table is there now.
[[nodiscard]] bool EnsureMppsTable(const std::string& baseDir);
