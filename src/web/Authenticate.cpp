// Authenticate: password checks of the web users, with a small memory of
// successful ones, turns for the checks themselves (PasswordLine), and one
// check for requests with the same credentials at once. The memory holds
// no password: only a hash keyed with a random key of this process, next
// to the stored text it was checked with.
#include "web/Authenticate.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "common/Log.h"
#include "common/LogFlood.h"
#include "common/Util.h"
#include "db/PasswordHash.h"
#include "db/SQLQuote.h"
#include "db/SQLdb.h"
#include "web/PasswordLine.h"
#include "web/WebText.h"

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

constexpr size_t kRemembered = 256;

std::atomic<AuthenticationClock> theClock{nullptr};

TimePoint Now() {
  const AuthenticationClock now = theClock.load();
  return now != nullptr ? now() : std::chrono::steady_clock::now();
}

// A refusal waiting for its time. Only the time ends it: the server goes on
// with the request once Longest() has passed.
class RefusalHold final : public HttpWait {
 public:
  explicit RefusalHold(TimePoint answerAt) : answerAt(answerAt) {}
  void WhenReady(std::function<void()>) override {}
  std::chrono::milliseconds Longest() const override {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(answerAt - Now()));
  }

  const TimePoint answerAt;
};

// Refused once `answerAt` has come; Waiting until then, with `wait` set.
AuthResult RefuseAt(TimePoint answerAt, std::shared_ptr<HttpWait>& wait) {
  if (Now() >= answerAt) return AuthResult::Refused;
  wait = std::make_shared<RefusalHold>(answerAt);
  return AuthResult::Waiting;
}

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

PasswordLine& TheLine() {
  static PasswordLine line;
  return line;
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

// Stores a hash of today's parameters in place of an older one (or of a
// plain password), unless the row changed meanwhile; the text in the table
// afterwards.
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

// One verification of the password against the stored text of the row
// found (or, for a name without one row, against a hash nobody's password
// matches), in the check's turn; `stored` is the row's text afterwards.
AuthResult Verify(PasswordCheck& check, const std::string& userName, const std::string& password,
                  bool oneRow, std::string& stored) {
  AuthResult result = AuthResult::Refused;
  std::string renewed;
  // A plain stored password, and a hash beyond what is ever computed (it
  // verifies nothing), cost what a hash costs, so that the rate of guesses
  // does not differ.
  if (!oneRow || !PasswordHashIsWithinBounds(stored)) (void)VerifyPassword(password, NobodysHash());
  if (oneRow && IsPasswordHash(stored) && !PasswordHashIsWithinBounds(stored)) {
    // Tries of that name would write it again and again.
    static LogFlood flood("lines of stored password hashes beyond the bounds");
    flood.Write("WARNING, Authenticate, User=" + LogPiece(userName) +
                ": the stored password hash asks for more memory or work than this service "
                "computes; nobody logs in as this user until a new password is set");
  }
  if (oneRow && VerifyPassword(password, stored)) {
    result = AuthResult::Accepted;
    if (PasswordHashIsOutdated(stored)) renewed = HashPassword(password);
  }
  // The write may wait for a busy database: after the turn, so that it
  // holds no place of the verifications.
  TheLine().EndTurn(check, result);
  if (!renewed.empty()) stored = StoreRenewedHash(userName, renewed, stored);
  return result;
}

}  // namespace

AuthResult AuthenticateClient(const std::string& address, const std::string& userName,
                              const std::string& password, int& rights,
                              std::shared_ptr<HttpWait>& wait) {
  const TimePoint called = Now();
  if (auto hold = std::dynamic_pointer_cast<RefusalHold>(wait)) {
    wait.reset();
    return RefuseAt(hold->answerAt, wait);
  }
  std::shared_ptr<PasswordCheck> check = std::dynamic_pointer_cast<PasswordCheck>(wait);
  wait.reset();
  if (userName.empty() || password.empty()) return AuthResult::Refused;
  std::vector<SQLRow> rows;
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
  const bool oneRow = rows.size() == 1 && rows.front().size() == 3;
  std::string stored = oneRow ? rows.front()[1] : std::string();
  Memory& memory = TheMemory();
  const std::string key = memory.PasswordKey(userName, password);
  PasswordLine& line = TheLine();
  AuthResult result = AuthResult::Busy;
  TimePoint answerAt{};
  PasswordLine::Step step;
  if (check) {
    std::string landed;
    step = line.Resume(*check, result, landed, &answerAt);
    // A joiner's row must still hold what the flight verified.
    if (step == PasswordLine::Step::Done && result == AuthResult::Accepted &&
        (!oneRow || landed != stored))
      result = AuthResult::Busy;
  } else {
    if (oneRow && memory.Knows(userName, key, stored)) {
      rights = DecimalOr(Trim(rows.front()[2]), 0);
      return AuthResult::Accepted;
    }
    check = std::make_shared<PasswordCheck>(line, address);
    const std::string flightKey =
        key.empty() ? std::string() : std::to_string(userName.size()) + ":" + userName + key;
    step = line.Begin(*check, flightKey);
    if (step == PasswordLine::Step::Wait) {
      wait = check;
      return AuthResult::Waiting;
    }
  }
  if (step == PasswordLine::Step::Busy) return AuthResult::Busy;
  if (step == PasswordLine::Step::Verify) {
    result = Verify(*check, userName, password, oneRow, stored);
    if (result == AuthResult::Accepted) memory.Remember(userName, key, stored);
    // From the start of this call, so that the look-up of the row is
    // inside the time too.
    answerAt = called + kRefusalTime;
    line.Land(*check, result, stored, answerAt);
  }
  if (result == AuthResult::Refused) return RefuseAt(answerAt, wait);
  if (result != AuthResult::Accepted) return result;
  rights = DecimalOr(Trim(rows.front()[2]), 0);
  return AuthResult::Accepted;
}

bool Authenticate(const std::string& userName, const std::string& password, int& rights) {
  std::shared_ptr<HttpWait> wait;
  AuthResult result = AuthenticateClient("", userName, password, rights, wait);
  while (result == AuthResult::Waiting) {
    struct Signal {
      std::mutex mutex;
      std::condition_variable ready;
      bool over = false;
    };
    auto signal = std::make_shared<Signal>();
    wait->WhenReady([signal] {
      {
        std::lock_guard<std::mutex> lock(signal->mutex);
        signal->over = true;
      }
      signal->ready.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(signal->mutex);
      signal->ready.wait_for(lock, wait->Longest(), [&] { return signal->over; });
    }
    result = AuthenticateClient("", userName, password, rights, wait);
  }
  return result == AuthResult::Accepted;
}

void ForgetAuthentications() { TheMemory().Clear(); }

void SetAuthenticationClock(AuthenticationClock now) { theClock = now; }
