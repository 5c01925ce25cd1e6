// Authenticate: password checks of the web users, with a small memory of
// successful ones. The memory holds no password: only a hash keyed with a
// random key of this process, next to the stored hash it was checked with.
#include "web/Authenticate.h"

#include <sodium.h>

#include <map>
#include <mutex>
#include <semaphore>
#include <vector>

#include "common/Log.h"
#include "common/Util.h"
#include "db/PasswordHash.h"
#include "db/SQLQuote.h"
#include "db/SQLdb.h"
#include "web/WebText.h"

namespace {

constexpr size_t kRemembered = 256;

struct Remembered {
  std::string passwordKey;  // keyed hash of the password
  std::string storedHash;   // the stored hash it verified against
  unsigned long long used = 0;
};

class Memory {
 public:
  Memory() {
    if (sodium_init() < 0) return;
    randombytes_buf(key_, sizeof key_);
    ready_ = true;
  }

  // Empty when hashing is not available (then nothing is remembered).
  std::string PasswordKey(const std::string& userName, const std::string& password) const {
    if (!ready_) return "";
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash_state state;
    crypto_generichash_init(&state, key_, sizeof key_, sizeof out);
    const std::string length = std::to_string(userName.size()) + ":";
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(length.data()),
                              length.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(userName.data()),
                              userName.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password.data()),
                              password.size());
    crypto_generichash_final(&state, out, sizeof out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
  }

  bool Knows(const std::string& userName, const std::string& passwordKey,
             const std::string& storedHash) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(userName);
    if (it == entries_.end()) return false;
    if (it->second.storedHash != storedHash) {  // the password was changed
      entries_.erase(it);
      return false;
    }
    if (passwordKey.empty() ||
        sodium_memcmp(it->second.passwordKey.data(), passwordKey.data(), passwordKey.size()) != 0)
      return false;
    it->second.used = ++clock_;
    return true;
  }

  void Remember(const std::string& userName, const std::string& passwordKey,
                const std::string& storedHash) {
    if (passwordKey.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kRemembered && !entries_.count(userName)) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.used < oldest->second.used) oldest = it;
      entries_.erase(oldest);
    }
    entries_[userName] = Remembered{passwordKey, storedHash, ++clock_};
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  unsigned char key_[crypto_generichash_KEYBYTES] = {};
  bool ready_ = false;
  std::mutex mutex_;
  std::map<std::string, Remembered> entries_;
  unsigned long long clock_ = 0;
};

Memory& TheMemory() {
  static Memory memory;
  return memory;
}

// Verifications that may run at once.
std::counting_semaphore<> verifications(2);

}  // namespace

bool Authenticate(const std::string& userName, const std::string& password, int& rights) {
  if (userName.empty() || password.empty()) return false;
  std::vector<std::string> rows;
  {  // the connection goes back before a verification waits or runs
    SQLdb db(kDatabaseName, kOpenReadWrite);
    if (!db.isOpen) return false;
    if (db.Query(
            "SELECT UserName, PassWord, Rights FROM Users WHERE UserName=" + SQLQuote(userName),
            rows) != 0) {
      WriteLog("ERROR, " + db.errorText);
      return false;
    }
  }
  if (rows.size() != 1) return false;
  const std::string stored = GetField(2, ";", rows.front());
  Memory& memory = TheMemory();
  const std::string key = memory.PasswordKey(userName, password);
  bool verified = memory.Knows(userName, key, stored);
  if (!verified) {
    verifications.acquire();
    // A page's other requests wait here while its first one verifies.
    verified = memory.Knows(userName, key, stored) || VerifyPassword(password, stored);
    verifications.release();
    if (verified) memory.Remember(userName, key, stored);
  }
  if (!verified) return false;
  rights = DecimalOr(Trim(GetField(3, ";", rows.front())), 0);
  return true;
}

void ForgetAuthentications() { TheMemory().Clear(); }
