// dbInsert builds the INSERT statements that the worklist and the web users
// share; every value goes in as a quoted literal.
#include "db/dbInsert.h"

#include "db/SQLQuote.h"
#include "db/SQLdb.h"

namespace {

// Drops the trailing ", " separator: everything from the last ',' on.
std::string CutLastComma(const std::string& list) {
  size_t pos = list.rfind(',');
  return pos == std::string::npos ? std::string() : list.substr(0, pos);
}

}  // namespace

void dbInsert::Add(const std::string& column, const std::string& value) {
  columns += column + ", ";
  values += SQLQuote(value) + ", ";
  logValues += SQLQuote(value) + ", ";
}

void dbInsert::AddSecret(const std::string& column, const std::string& value) {
  columns += column + ", ";
  values += SQLQuote(value) + ", ";
  logValues += "'*****', ";
}

void dbInsert::AddInt(const std::string& column, int value) {
  columns += column + ", ";
  values += std::to_string(value) + ", ";
  logValues += std::to_string(value) + ", ";
}

void dbInsert::Build(const std::string& table) {
  const std::string head =
      "INSERT OR IGNORE INTO " + table + " (" + CutLastComma(columns) + ") VALUES (";
  statement = head + CutLastComma(values) + ")";
  logStatement = head + CutLastComma(logValues) + ")";
  columns.clear();
  values.clear();
  logValues.clear();
}

bool dbInsert::Exec(SQLdb& db, const std::string& table) {
  Build(table);
  return db.Exec(statement, logStatement) == 0;
}
