// Authenticate: password checks of the web users, with a small memory of
// successful ones, turns for the checks themselves (each costs tens of
// milliseconds of a core and its memory), and one check for requests with
// the same credentials at once. The memory holds no password: only a hash
// keyed with a random key of this process, next to the stored hash it was
// checked with.
#include "web/Authenticate.h"

#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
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

// The turns of the verifications: a few at once, one per client address,
// a short line of waiting ones, and a refusal at once past that line.
class VerificationGate {
 public:
  static constexpr size_t kRunning = 2;
  static constexpr size_t kRunningPerAddress = 1;
  static constexpr size_t kWaiting = 16;
  static constexpr size_t kWaitingPerAddress = 3;
  // A turn that does not come within this answers busy.
  static constexpr auto kLongestWait = std::chrono::seconds(4);

  // False when the address (or everyone) has too many waiting already.
  bool Enter(const std::string& address) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (MayRun(address)) {
      Start(address);
      return true;
    }
    if (queue_.size() >= kWaiting || Count(waitingBy_, address) >= kWaitingPerAddress) return false;
    Waiter me{address};
    queue_.push_back(&me);
    ++waitingBy_[address];
    if (!turn_.wait_for(lock, kLongestWait, [&me] { return me.granted; })) {
      queue_.remove(&me);
      Drop(waitingBy_, address);
      return false;
    }
    return true;
  }

  void Leave(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    Drop(runningBy_, address);
    // The waiting ones in the order they came, each when its address may.
    for (auto it = queue_.begin(); it != queue_.end() && running_ < kRunning;) {
      Waiter* w = *it;
      if (!MayRun(w->address)) {
        ++it;
        continue;
      }
      it = queue_.erase(it);
      Drop(waitingBy_, w->address);
      Start(w->address);
      w->granted = true;
    }
    turn_.notify_all();
  }

 private:
  struct Waiter {
    std::string address;
    bool granted = false;
  };

  static size_t Count(const std::map<std::string, size_t>& counts, const std::string& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
  }
  static void Drop(std::map<std::string, size_t>& counts, const std::string& key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  }
  bool MayRun(const std::string& address) const {
    return running_ < kRunning && Count(runningBy_, address) < kRunningPerAddress;
  }
  void Start(const std::string& address) {
    ++running_;
    ++runningBy_[address];
  }

  std::mutex mutex_;
  std::condition_variable turn_;
  size_t running_ = 0;
  std::map<std::string, size_t> runningBy_;
  std::map<std::string, size_t> waitingBy_;
  std::list<Waiter*> queue_;
};

VerificationGate& TheGate() {
  static VerificationGate gate;
  return gate;
}

// A hash of today's parameters that no password matches: a name that is
// not in the table is checked against it, at the cost of a wrong password.
const std::string& NobodysHash() {
  static const std::string hash = [] {
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    return HashPassword(std::string(reinterpret_cast<char*>(secret), sizeof secret));
  }();
  return hash;
}

// Stores a hash of today's parameters in place of an older one, unless the
// row changed meanwhile; the hash in the table afterwards.
std::string StoreRenewedHash(const std::string& userName, const std::string& renewed,
                             const std::string& stored) {
  SQLdb db(kDatabaseName, kOpenReadWrite);
  if (!db.isOpen) return stored;
  if (db.Exec("UPDATE Users SET PassWord=" + SQLQuote(renewed) +
                  " WHERE UserName=" + SQLQuote(userName) + " AND PassWord=" + SQLQuote(stored),
              "UPDATE Users SET PassWord='*****' WHERE UserName=" + SQLQuote(userName)) != 0 ||
      db.Changes() != 1)
    return stored;
  return renewed;
}

// Verifications in progress, by user name and keyed password: a request
// with the same credentials as one being checked waits for that check
// (a browser's or a program's first requests at once, or one wrong
// password sent over and over) instead of a verification of its own.
class Flights {
 public:
  static constexpr size_t kJoiners = 32;

  struct Flight {
    bool done = false;
    AuthResult result = AuthResult::Busy;
    std::string stored;  // the hash in the table after the check
    size_t joiners = 0;
  };

  // The flight to wait for (`mine` false), or a new one this caller flies
  // (`mine` true); null when too many wait for it already.
  std::shared_ptr<Flight> Join(const std::string& key, bool& mine) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = flights_.find(key);
    mine = it == flights_.end();
    if (mine) return flights_[key] = std::make_shared<Flight>();
    if (it->second->joiners >= kJoiners) return nullptr;
    ++it->second->joiners;
    return it->second;
  }

  // The result of the flight; Busy when it does not land in time.
  AuthResult Await(const std::shared_ptr<Flight>& flight, std::string& stored) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!landed_.wait_for(lock, VerificationGate::kLongestWait + std::chrono::seconds(2),
                          [&] { return flight->done; }))
      return AuthResult::Busy;
    stored = flight->stored;
    return flight->result;
  }

  void Land(const std::string& key, const std::shared_ptr<Flight>& flight, AuthResult result,
            const std::string& stored) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flight->done = true;
      flight->result = result;
      flight->stored = stored;
      flights_.erase(key);
    }
    landed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable landed_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

Flights& TheFlights() {
  static Flights flights;
  return flights;
}

// One verification of the credentials against the row found (or, for a
// name without one row, against a hash nobody's password matches), in its
// turn; `stored` is the row's hash afterwards.
AuthResult Verify(const std::string& address, const std::string& userName,
                  const std::string& password, bool oneRow, std::string& stored) {
  std::string renewed;
  const AuthResult result = [&] {
    if (!TheGate().Enter(address)) return AuthResult::Busy;
    struct Turn {
      const std::string& address;
      ~Turn() { TheGate().Leave(address); }
    } turn{address};
    if (!oneRow) {
      (void)VerifyPassword(password, NobodysHash());
      return AuthResult::Refused;
    }
    if (!VerifyPassword(password, stored)) return AuthResult::Refused;
    if (PasswordHashIsOutdated(stored)) renewed = HashPassword(password);
    return AuthResult::Accepted;
  }();
  // The write may wait for a busy database: after the turn, so that it
  // holds no place of the verifications.
  if (!renewed.empty()) stored = StoreRenewedHash(userName, renewed, stored);
  return result;
}

}  // namespace

AuthResult AuthenticateClient(const std::string& address, const std::string& userName,
                              const std::string& password, int& rights) {
  if (userName.empty() || password.empty()) return AuthResult::Refused;
  std::vector<std::string> rows;
  {  // the connection goes back before a verification waits or runs
    SQLdb db(kDatabaseName, kOpenReadWrite);
    if (!db.isOpen) return AuthResult::Refused;
    if (db.Query(
            "SELECT UserName, PassWord, Rights FROM Users WHERE UserName=" + SQLQuote(userName),
            rows) != 0) {
      WriteLog("ERROR, " + db.errorText);
      return AuthResult::Refused;
    }
  }
  std::string stored = rows.size() == 1 ? GetField(2, ";", rows.front()) : std::string();
  Memory& memory = TheMemory();
  const std::string key = memory.PasswordKey(userName, password);
  const bool oneRow = rows.size() == 1;
  if (!oneRow || !memory.Knows(userName, key, stored)) {
    AuthResult result;
    if (key.empty()) {  // no keyed hash to share a check by
      result = Verify(address, userName, password, oneRow, stored);
    } else {
      const std::string flightKey = std::to_string(userName.size()) + ":" + userName + key;
      bool mine = false;
      std::shared_ptr<Flights::Flight> flight = TheFlights().Join(flightKey, mine);
      if (!flight) return AuthResult::Busy;
      if (mine) {
        result = AuthResult::Busy;
        try {
          result = Verify(address, userName, password, oneRow, stored);
        } catch (...) {
          TheFlights().Land(flightKey, flight, result, stored);
          throw;
        }
        TheFlights().Land(flightKey, flight, result, stored);
      } else {
        result = TheFlights().Await(flight, stored);
      }
    }
    if (result != AuthResult::Accepted) return result;
    memory.Remember(userName, key, stored);
  }
  rights = DecimalOr(Trim(GetField(3, ";", rows.front())), 0);
  return AuthResult::Accepted;
}

bool Authenticate(const std::string& userName, const std::string& password, int& rights) {
  return AuthenticateClient("", userName, password, rights) == AuthResult::Accepted;
}

void ForgetAuthentications() { TheMemory().Clear(); }
