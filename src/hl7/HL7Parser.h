// The HL7 order parser: one ORM^O01 message becomes inserts, updates or
// deletes of worklist entries.
#pragma once

#include <string>

#include "db/WorklistDB.h"

// Parses the whole message (segments split at CR, LF or CR LF, fields at '|',
// components at '^') and runs one worklist operation per ORC(NW/XO/CA)+OBR
// pair, on one database connection. Returns the result of the last operation
// run (NW: Done, AccessionUsed or Failed; XO: Done, NotStoredOnChange or
// Failed; CA: Done, NotStoredOnCancel or Failed); Failed when none ran or the
// database did not open. Safe to call from several threads at once.
[[nodiscard]] WorklistResult ParseORM(const std::string& text);
// Same on a connection the caller opened (and may hold a transaction on).
// When that transaction ends under it (SQLite rolls back after some
// errors), no further operation runs and the result is Failed.
[[nodiscard]] WorklistResult ParseORM(const std::string& text, SQLdb& db);
