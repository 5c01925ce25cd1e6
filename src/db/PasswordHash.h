// Password hashes of the web users: salted, slow and self-describing
// (libsodium crypto_pwhash_str), so the table never holds a password
// written by this service. A database written by hand or by an older
// installation may hold plain passwords; those still verify, and the
// caller replaces them by a hash at the first good login.
#pragma once

#include <string>

// The hash of `password`; "" when hashing failed (out of memory). Argon2id
// with 19 MiB and two passes: some 50 ms here, a cost that fits a login
// and still makes guessing slow.
[[nodiscard]] std::string HashPassword(const std::string& password);

// True when `stored` is one of this service's hashes (Argon2 in the text
// form of libsodium, "$argon2id$..." or "$argon2i$..."), well formed or not.
[[nodiscard]] bool IsPasswordHash(const std::string& stored);

// True when `password` matches `stored`: a hash, whatever the parameters
// it was made with (older ones used 64 MiB), verifies it; any other stored
// text is compared as it stands, in constant time. An empty password, an
// empty or malformed hash never matches.
[[nodiscard]] bool VerifyPassword(const std::string& password, const std::string& stored);

// True when `stored` is not a hash of the parameters HashPassword uses
// now (a plain password, or a hash of other parameters): the caller may
// store a new hash once the password verified.
[[nodiscard]] bool PasswordHashIsOutdated(const std::string& stored);
