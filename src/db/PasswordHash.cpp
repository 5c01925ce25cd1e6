// PasswordHash: web user passwords are kept only as libsodium password
// hashes (Argon2id with a random salt, parameters inside the text).
#include "db/PasswordHash.h"

#include <sodium.h>

#include <cstring>

namespace {

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string HashPassword(const std::string& password) {
  if (!SodiumReady()) return "";
  char out[crypto_pwhash_STRBYTES] = {};
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return "";
  return out;
}

bool VerifyPassword(const std::string& password, const std::string& storedHash) {
  if (password.empty() || storedHash.empty() || !SodiumReady()) return false;
  // The verifier reads a NUL-terminated text of at most STRBYTES.
  if (storedHash.size() >= crypto_pwhash_STRBYTES || storedHash.find('\0') != std::string::npos)
    return false;
  char stored[crypto_pwhash_STRBYTES] = {};
  std::memcpy(stored, storedHash.data(), storedHash.size());
  return crypto_pwhash_str_verify(stored, password.data(), password.size()) == 0;
}
