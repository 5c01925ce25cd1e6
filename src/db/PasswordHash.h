// Password hashes of the web users: salted, slow and self-describing
// (libsodium crypto_pwhash_str), so the table never holds a password.
#pragma once

#include <string>

// The hash of `password`; "" when hashing failed (out of memory).
[[nodiscard]] std::string HashPassword(const std::string& password);

// True when `password` matches `storedHash`. An empty password, an empty
// or malformed stored text never matches.
[[nodiscard]] bool VerifyPassword(const std::string& password, const std::string& storedHash);
