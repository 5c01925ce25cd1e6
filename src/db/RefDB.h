// RefDB: one row of the lookup table Referrers.
#pragma once

#include <string>

class SQLdb;

class RefDB {
 public:
  // Creates the table Referrers; true when SQLdb::Exec returned 0.
  [[nodiscard]] static bool CreateTable(SQLdb& db);

  std::string Name;
  std::string Address;
  std::string Phone;
  std::string Email;
};
