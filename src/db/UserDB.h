// UserDB: one row of the table Users (a web user). The password is held in
// memory as typed; the table only ever receives its hash (PasswordHash).
#pragma once

#include <string>

class SQLdb;

class UserDB {
 public:
  // Adds the row; false when the user name exists already or on failure.
  [[nodiscard]] bool Insert(SQLdb& db);
  // Sets password and rights of an existing user; false when the user name
  // is empty, unknown, or on failure.
  [[nodiscard]] bool Update(SQLdb& db);

  // Sets only the rights of an existing user and keeps the stored
  // password; false when the user name is empty, unknown, or on failure.
  [[nodiscard]] bool UpdateRights(SQLdb& db);

  // Creates the table Users; true when SQLdb::Exec returned 0.
  [[nodiscard]] static bool CreateTable(SQLdb& db);

  std::string UserName;
  std::string PassWord;  // as typed; an empty one is stored empty (no login)
  int Rights = 0;        // 0 general user, 1 administrator
};
