// Authentication of the web users against the table Users.
#pragma once

#include <string>

enum class AuthResult {
  Accepted,  // one row has this name and its hash verifies the password
  Refused,   // anything else
  Busy,      // not checked: too many checks at once (see below)
};

// Checks the credentials that a client at `address` sent: Accepted when
// exactly one row of Users has this user name and its stored hash verifies
// the password; `rights` then receives the row's Rights (0 when it is not
// a number). An empty name or password is refused without the database.
//
// A verification costs tens of milliseconds (older stored hashes up to a
// second) and its memory, so at most two run at once and one per client
// address; a few more of an address, and a few in all, wait for their
// turn, and past that a check answers Busy at once, so that a flood of
// wrong passwords from one address holds neither the server's threads nor
// the other clients' logins. A name that is not in the table costs the
// same as a wrong password. A successful check is remembered (by the user
// name and a keyed hash of the password) for as long as the stored hash
// stays the same, and one made against a hash of older parameters stores
// a new hash of today's.
[[nodiscard]] AuthResult AuthenticateClient(const std::string& address, const std::string& userName,
                                            const std::string& password, int& rights);

// AuthenticateClient for a caller of its own address; Busy counts as
// refused.
bool Authenticate(const std::string& userName, const std::string& password, int& rights);

// Forgets every remembered verification.
void ForgetAuthentications();
