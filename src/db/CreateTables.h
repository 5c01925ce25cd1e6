// Creation of the database file with its tables and the first
// administrator; used by the configuration program and the run script.
#pragma once

#include <string>
#include <vector>

enum class DatabaseSetup {
  Kept,     // the file was there and is left untouched
  Created,  // made with every table and the first administrator
  Failed,   // a step failed (logged, and in `failures`); what could be made is there
};

// What EnsureDatabase reports (and logs) when the setting
// InitialAdminPassword is present but empty.
inline constexpr const char* kEmptyAdminPassword =
    "ERROR, InitialAdminPassword in PELOMA.ini is empty, and the user admin would never log in: "
    "the database was not created; set a password there and start again";

// When <baseDir>database/quillon.db does not exist (symlinks followed):
// creates the folder "database" and runs CreateTables. An existing file is
// left untouched. When InitialAdminPassword is empty nothing is created
// (kEmptyAdminPassword). The steps that failed go to `failures` when given
// (see CreateTables). baseDir ends with '/'.
[[nodiscard]] DatabaseSetup EnsureDatabase(const std::string& baseDir,
                                           std::vector<std::string>* failures = nullptr);

// Creates the tables Worklist, Users (with the user "admin", rights 1 and
// the hash of InitialAdminPassword), Referrers, StudyDescription and MPPS in
// <baseDir>database/quillon.db, logging one line per step. A failed step
// does not stop the next. Then folds the write-ahead log into the file, so
// the file alone holds what was made. Returns one line per failed step (a
// table, the user "admin" not stored, the fold); empty when everything was
// created.
[[nodiscard]] std::vector<std::string> CreateTables(const std::string& baseDir);

// Setting InitialAdminPassword from section VANTIK of <baseDir>PELOMA.ini;
// "vexol" when missing.
[[nodiscard]] std::string InitialAdminPassword(const std::string& baseDir);
