// Password hashes of the web users: salted, slow and self-describing
// (libsodium crypto_pwhash_str), so the table never holds a password.
#pragma once

#include <string>

// The hash of `password`; "" when hashing failed (out of memory). Argon2id
// with 19 MiB and two passes: some 50 ms here, a cost that fits a login
// and still makes guessing slow.
[[nodiscard]] std::string HashPassword(const std::string& password);

// True when `password` matches `storedHash`, whatever the parameters the
// hash was made with (older ones used 64 MiB). An empty password, an empty
// or malformed stored text never matches.
[[nodiscard]] bool VerifyPassword(const std::string& password, const std::string& storedHash);

// True when `storedHash` was made with other parameters than HashPassword
// uses now: the caller may store a new hash once the password verified.
[[nodiscard]] bool PasswordHashIsOutdated(const std::string& storedHash);
