// Authentication of the web users against the table Users.
#pragma once

#include <string>

// True when exactly one row of Users has this user name and its stored hash
// verifies the password; `rights` then receives the row's Rights (0 when it
// is not a number). An empty name or password never authenticates.
//
// A verification costs about 0.2 s and 64 MiB, so at most a few run at once,
// and a successful one is remembered (by the user name and a keyed hash of
// the password) for as long as the stored hash stays the same: a page with
// its style sheet, script and pictures costs one verification, not five.
bool Authenticate(const std::string& userName, const std::string& password, int& rights);

// Forgets every remembered verification.
void ForgetAuthentications();
