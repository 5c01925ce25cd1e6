// The HL7 order parser: one ORM^O01 message becomes inserts, updates or
// deletes of worklist entries.
#pragma once

#include <string>

// Parses the whole message (segments split at CR, LF or CR LF, fields at '|',
// components at '^') and runs one worklist operation per ORC(NW/XO/CA)+OBR
// pair, on one database connection. Returns the result of the last operation
// run: NW 0/1/-1, XO 0/3/-1, CA 0/2/-1; -1 when none ran or the database did
// not open. Safe to call from several threads at once.
int ParseORM(const std::string& text);
