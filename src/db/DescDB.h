// DescDB: one row of the lookup table StudyDescription.
#pragma once

#include <string>

class SQLdb;

class DescDB {
 public:
  // Creates the table StudyDescription; true when SQLdb::Exec returned 0.
  [[nodiscard]] static bool CreateTable(SQLdb& db);

  int Code = 0;
  std::string Modality;
  std::string Description;
};
