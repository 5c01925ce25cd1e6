// dbInsert: an "INSERT OR IGNORE" statement under construction.
#pragma once

#include <string>

class SQLdb;

class dbInsert {
 public:
  // Appends a column and its value as a string literal (stored unchanged).
  void Add(const std::string& column, const std::string& value);
  // Same, but log lines show the value as "*****".
  void AddSecret(const std::string& column, const std::string& value);
  // Appends a column and a bare decimal number.
  void AddInt(const std::string& column, int value);

  // Builds "INSERT OR IGNORE INTO table (...) VALUES (...)" into
  // `statement`, empties columns and values, runs it. True when SQLdb::Exec
  // returned 0 (use SQLdb::Changes to tell an ignored row).
  [[nodiscard]] bool Exec(SQLdb& db, const std::string& table);
  // Builds `statement` and LogText() as Exec does, empties columns and
  // values, and runs nothing.
  void Build(const std::string& table);

  // The last statement as it may be logged (secrets masked).
  const std::string& LogText() const { return logStatement; }

  std::string columns;
  std::string values;
  std::string statement;

 private:
  std::string logValues;
  std::string logStatement;
};
