// PasswordHash: web user passwords are kept as libsodium password hashes
// (Argon2id with a random salt, parameters inside the text); plain ones
// that a database may still hold are compared without telling their
// content or length through the time taken.
#include "db/PasswordHash.h"

#include <sodium.h>

#include <array>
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

// Equal texts, in a time that depends on neither: both are reduced to
// digests under a key of this process, and the digests compared.
bool SameText(const std::string& a, const std::string& b) {
  static const auto key = [] {
    std::array<unsigned char, crypto_generichash_KEYBYTES> k;
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  unsigned char da[crypto_generichash_BYTES], db[crypto_generichash_BYTES];
  crypto_generichash(da, sizeof da, reinterpret_cast<const unsigned char*>(a.data()), a.size(),
                     key.data(), key.size());
  crypto_generichash(db, sizeof db, reinterpret_cast<const unsigned char*>(b.data()), b.size(),
                     key.data(), key.size());
  return sodium_memcmp(da, db, sizeof da) == 0;
}

// Reads "<name>=<decimal>" and the character `end` after it, moving `at`
// past them; false for anything else, or a number of more than 12 digits.
bool ReadParameter(const std::string& text, std::size_t& at, char name, char end,
                   std::uint64_t& value) {
  if (at + 2 > text.size() || text[at] != name || text[at + 1] != '=') return false;
  at += 2;
  const std::size_t start = at;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 12)
    value = value * 10 + static_cast<std::uint64_t>(text[at++] - '0');
  if (at == start || at >= text.size() || text[at] != end) return false;
  ++at;
  return true;
}

}  // namespace

bool PasswordHashIsWithinBounds(const std::string& stored) {
  // "$argon2id$v=19$m=65536,t=2,p=1$salt$hash"; the version may be left out.
  std::size_t at;
  if (stored.rfind("$argon2id$", 0) == 0)
    at = 10;
  else if (stored.rfind("$argon2i$", 0) == 0)
    at = 9;
  else
    return false;
  std::uint64_t version, memory, passes, lanes;
  if (stored.compare(at, 2, "v=") == 0 && !ReadParameter(stored, at, 'v', '$', version))
    return false;
  if (!ReadParameter(stored, at, 'm', ',', memory) ||
      !ReadParameter(stored, at, 't', ',', passes) || !ReadParameter(stored, at, 'p', '$', lanes))
    return false;
  // Memory first: the product cannot overflow then.
  return memory <= kMaxHashMemoryKiB && passes >= 1 && memory * passes <= kMaxHashWorkKiB &&
         lanes >= 1 && lanes <= kMaxHashLanes;
}

std::string HashPassword(const std::string& password) {
  if (!SodiumReady()) return "";
  char out[crypto_pwhash_STRBYTES] = {};
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kPasses, kMemory,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    return "";
  return out;
}

bool IsPasswordHash(const std::string& stored) {
  return stored.rfind("$argon2id$", 0) == 0 || stored.rfind("$argon2i$", 0) == 0;
}

bool VerifyPassword(const std::string& password, const std::string& stored) {
  if (password.empty() || stored.empty() || !SodiumReady()) return false;
  if (!IsPasswordHash(stored)) return SameText(password, stored);
  char text[crypto_pwhash_STRBYTES];
  if (!PasswordHashIsWithinBounds(stored) || !AsHashText(stored, text)) return false;
  return crypto_pwhash_str_verify(text, password.data(), password.size()) == 0;
}

bool PasswordHashIsOutdated(const std::string& stored) {
  if (!IsPasswordHash(stored)) return true;
  char text[crypto_pwhash_STRBYTES];
  if (!SodiumReady() || !AsHashText(stored, text)) return false;
  return crypto_pwhash_str_needs_rehash(text, kPasses, kMemory) == 1;
}
