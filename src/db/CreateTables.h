// Creation of the database file with its four tables and the first
// administrator; used by the configuration program and the run script.
#pragma once

#include <string>

// When <baseDir>database/quillon.db does not exist (symlinks followed):
// creates the folder "database" and runs CreateTables. An existing file is
// left untouched. Returns true when it created the database. baseDir ends
// with '/'.
bool EnsureDatabase(const std::string& baseDir);

// Creates the tables Worklist, Users (with the user "admin", rights 1 and
// the hash of InitialAdminPassword), Referrers and StudyDescription in
// <baseDir>database/quillon.db, logging one line per step. A failed step
// does not stop the next.
void CreateTables(const std::string& baseDir);

// Setting InitialAdminPassword from section VANTIK of <baseDir>PELOMA.ini;
// "vexol" when missing.
std::string InitialAdminPassword(const std::string& baseDir);
