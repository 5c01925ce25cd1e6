// Password hashes of the web users: salted, slow and self-describing
// (libsodium crypto_pwhash_str), so the table never holds a password
// written by this service. A database written by hand or by an older
// installation may hold plain passwords; those still verify, and the
// caller replaces them by a hash at the first good login.
#pragma once

#include <cstdint>
#include <string>

// The hash of `password`; "" when hashing failed (out of memory). Argon2id
// with 19 MiB and two passes: some 50 ms here, a cost that fits a login
// and still makes guessing slow.
[[nodiscard]] std::string HashPassword(const std::string& password);

// True when `stored` is one of this service's hashes (Argon2 in the text
// form of libsodium, "$argon2id$..." or "$argon2i$..."), well formed or not.
[[nodiscard]] bool IsPasswordHash(const std::string& stored);

// The heaviest stored hash this service computes: older installations
// wrote Argon2id of 64 MiB and two passes (libsodium's interactive
// parameters), older libsodium Argon2i of 32 MiB and four; both do the work
// of 64 MiB over two passes. Lanes add no work here (libsodium fills them
// one after another); other tools write up to 8. A stored hash that asks
// for more memory, work or lanes (written by hand, say with an absurd
// memory cost) is never computed, so no row can make a check cost
// unbounded time or memory.
inline constexpr std::uint64_t kMaxHashMemoryKiB = 64 * 1024;
inline constexpr std::uint64_t kMaxHashWorkKiB = 2 * kMaxHashMemoryKiB;  // memory × passes
inline constexpr std::uint64_t kMaxHashLanes = 8;

// True when `stored` is one of this service's hashes with parameters within
// the bounds above, so that VerifyPassword computes it.
[[nodiscard]] bool PasswordHashIsWithinBounds(const std::string& stored);

// True when `password` matches `stored`: a hash within the bounds above,
// whatever the parameters it was made with, verifies it; any other stored
// text is compared as it stands, in constant time. An empty password, an
// empty or malformed hash, or one beyond the bounds never matches.
[[nodiscard]] bool VerifyPassword(const std::string& password, const std::string& stored);

// True when `stored` is not a hash of the parameters HashPassword uses
// now (a plain password, or a hash of other parameters): the caller may
// store a new hash once the password verified.
[[nodiscard]] bool PasswordHashIsOutdated(const std::string& stored);
