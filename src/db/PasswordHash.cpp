// PasswordHash: web user passwords are kept only as libsodium password
// hashes (Argon2id with a random salt, parameters inside the text).
#include "db/PasswordHash.h"

#include <sodium.h>

#include <cstring>

namespace {

// The parameters of hashes written from now on (RFC 9106's memory-saving
// choice scaled down, as OWASP advises for web logins).
constexpr unsigned long long kPasses = 2;
constexpr size_t kMemory = 19 * 1024 * 1024;

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The verifier reads a NUL-terminated text of at most STRBYTES; false for
// a text that cannot be one.
bool AsHashText(const std::string& storedHash, char (&stored)[crypto_pwhash_STRBYTES]) {
  if (storedHash.empty() || storedHash.size() >= crypto_pwhash_STRBYTES ||
      storedHash.find('\0') != std::string::npos)
    return false;
  std::memset(stored, 0, sizeof stored);
  std::memcpy(stored, storedHash.data(), storedHash.size());
  return true;
}

}  // namespace

std::string HashPassword(const std::string& password) {
  if (!SodiumReady()) return "";
  char out[crypto_pwhash_STRBYTES] = {};
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kPasses, kMemory,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    return "";
  return out;
}

bool VerifyPassword(const std::string& password, const std::string& storedHash) {
  char stored[crypto_pwhash_STRBYTES];
  if (password.empty() || !SodiumReady() || !AsHashText(storedHash, stored)) return false;
  return crypto_pwhash_str_verify(stored, password.data(), password.size()) == 0;
}

bool PasswordHashIsOutdated(const std::string& storedHash) {
  char stored[crypto_pwhash_STRBYTES];
  if (!SodiumReady() || !AsHashText(storedHash, stored)) return false;
  return crypto_pwhash_str_needs_rehash(stored, kPasses, kMemory) == 1;
}
