// UserDB: one row of the table Users (a web user). The password is held in
// memory as typed; the table only ever receives its hash (PasswordHash).
#pragma once

#include <string>

class SQLdb;

// There is always a user with Rights 1: a change or a deletion that would
// leave none is refused, within the statement itself, so that two
// administrators demoting each other at once cannot both succeed.
class UserDB {
 public:
  // Adds the row; false when the user name exists already or on failure
  // (then db.lastResult is not 0, also when the password could not be
  // hashed).
  [[nodiscard]] bool Insert(SQLdb& db);
  // Sets password and rights of an existing user; false when the user name
  // is empty, unknown, when it would take the last Rights 1 away
  // (LastAdministrator() then tells), or on failure (db.lastResult then
  // not 0, as for Insert).
  [[nodiscard]] bool Update(SQLdb& db);

  // Sets only the rights of an existing user and keeps the stored
  // password; false as Update.
  [[nodiscard]] bool UpdateRights(SQLdb& db);

  // Deletes the row of UserName; false when it holds the last Rights 1
  // (LastAdministrator() then tells) or on failure. A name without a row
  // counts as deleted.
  [[nodiscard]] bool Delete(SQLdb& db);

  // True when the last Update, UpdateRights or Delete was refused because
  // no other user has Rights 1.
  bool LastAdministrator() const { return lastAdministrator_; }

  // Creates the table Users; true when SQLdb::Exec returned 0.
  [[nodiscard]] static bool CreateTable(SQLdb& db);

  std::string UserName;
  std::string PassWord;  // as typed; an empty one is stored empty (no login)
  int Rights = 0;        // 0 general user, 1 administrator

 private:
  bool Unchanged(SQLdb& db);
  bool lastAdministrator_ = false;
};
