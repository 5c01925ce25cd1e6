// Authentication of the web users against the table Users.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/HttpServer.h"

enum class AuthResult {
  Accepted,  // one row has this name and its stored password verifies
  Refused,   // anything else
  Busy,      // not checked: too many checks at once (see below)
  Waiting,   // the check waits for its turn, or its refusal for its time (see below)
};

// How long after its verification began a refused password check is
// answered. The heaviest stored hash verified (64 MiB, see PasswordHash.h)
// takes some 100 ms on an idle machine and up to 270 ms on a busy one
// (bench_login), today's some 20 ms; the rest is room for a loaded machine.
// So the time of a refusal tells nothing of the stored hash's parameters,
// nor whether the name exists.
inline constexpr std::chrono::milliseconds kRefusalTime{500};

// Checks the credentials that a client at `address` sent: Accepted when
// exactly one row of Users has this user name and its stored password
// verifies the password; `rights` then receives the row's Rights (0 when it
// is not a number). An empty name or password is refused without the
// database. A stored password is one of this service's hashes; a stored
// text that is none (a database written with plain passwords) is compared
// as it stands, in constant time, and a hash takes its place at the first
// good login, as it does for a hash of older parameters.
//
// A verification takes its turn (PasswordLine): when it has to wait, the
// call answers Waiting and sets `wait`, and the caller, holding no thread
// meanwhile, calls again with the same credentials and that `wait` once it
// is ready or its Longest() has passed. A password check that refuses
// (the verification, or the one it joined, refused) answers Refused no
// sooner than kRefusalTime after that verification began: until then it
// answers Waiting with a `wait` that only time ends, holding no place in
// the line (and no thread). Accepted and Busy are answered at once, and so
// is a refusal that needs no check (an empty name or password).
// Busy: the line had no place, or the turn did not come in time. Requests
// with the same credentials as a verification in progress wait for its
// result instead of one of their own. A name that is not in the table
// costs the same as a wrong password, and so does a wrong password against
// a plain stored one. A successful check is remembered (by the user name
// and a keyed hash of the password) for as long as the stored text stays
// the same, and a remembered login never waits for a turn.
[[nodiscard]] AuthResult AuthenticateClient(const std::string& address, const std::string& userName,
                                            const std::string& password, int& rights,
                                            std::shared_ptr<HttpWait>& wait);

// AuthenticateClient for a caller of its own address, waiting on this
// thread for its turn and for a refusal's time; Busy counts as refused.
bool Authenticate(const std::string& userName, const std::string& password, int& rights);

// The steady clock the refusal times are read on: the machine's unless a
// test sets one of its own (nullptr sets the machine's again).
using AuthenticationClock = std::chrono::steady_clock::time_point (*)();
void SetAuthenticationClock(AuthenticationClock now);

// Forgets every remembered verification.
void ForgetAuthentications();
