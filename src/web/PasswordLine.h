// The turns of the password checks of the web users. A verification costs
// tens of milliseconds of a core and its memory (the heaviest stored hash
// verified, 64 MiB, a few times that), so at most kRunning run at once and
// one per client address;
// the others wait in a line, without a thread (a check is the HttpWait its
// request waits for in the web server).
//
// - The line is served in rotation by address: the address whose last
//   turn lies furthest back goes next (one that had none first), within it
//   the check that came first. So a client waits for at most one check of
//   each other address that waits. Addresses with a password refused in
//   the last kRefusedFor come after all others, so that wrong passwords
//   from however many addresses do not stand between a user and the login.
// - The line holds kWaiting checks. When it is full, the address holding
//   the most places (of those, the one whose turn comes last) gives up its
//   newest, as long as it holds more than the address of the new check;
//   else the new check is busy at once. So a new address always finds a
//   place.
// - Checks with the same credentials (the same key) share one
//   verification: the first one flies, up to kJoiners others wait for its
//   result.
// - A check that waits longer than its Longest() is busy; a check that
//   ends (its request answered or its connection gone) gives back its turn
//   or its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/HttpServer.h"
#include "web/Authenticate.h"

class PasswordLine;
struct PasswordFlight;

// One request's part in a verification.
class PasswordCheck final : public HttpWait {
 public:
  PasswordCheck(PasswordLine& line, const std::string& address);
  ~PasswordCheck() override;
  PasswordCheck(const PasswordCheck&) = delete;
  PasswordCheck& operator=(const PasswordCheck&) = delete;

  void WhenReady(std::function<void()> ready) override;
  std::chrono::milliseconds Longest() const override;

 private:
  friend class PasswordLine;
  enum class Turn { None, Waiting, Granted, Used, Lost };

  PasswordLine& line_;
  const std::string address_;
  // Under the line's lock:
  std::shared_ptr<PasswordFlight> flight_;  // null without a key
  bool joiner_ = false;
  Turn turn_ = Turn::None;
  unsigned long long arrived_ = 0;
  std::function<void()> ready_;
};

class PasswordLine {
 public:
  static constexpr std::size_t kRunning = 2;
  static constexpr std::size_t kRunningPerAddress = 1;
  static constexpr std::size_t kWaiting = 64;
  static constexpr std::size_t kJoiners = 32;
  // Waiting holds no thread, so a client may wait for a turn as long as a
  // few slow checks take on a loaded machine rather than be refused.
  static constexpr std::chrono::milliseconds kLongestWait{10000};
  static constexpr std::chrono::milliseconds kLongestJoin{12000};
  static constexpr std::chrono::seconds kRefusedFor{60};
  static constexpr std::size_t kRefusedKept = 4096;  // addresses remembered

  enum class Step {
    Verify,  // the check has its turn: verify, then EndTurn and Land
    Wait,    // wait for the check (WhenReady), then Resume
    Busy,    // refused: too many checks
    Done,    // a joiner's result is there
  };

  // A new check with credentials of `key` ("" for none): it joins the
  // verification of the same key, verifies at once, waits, or is busy.
  [[nodiscard]] Step Begin(PasswordCheck& check, const std::string& key);
  // A check that waited, once it was ready or its time passed: Verify in
  // its turn, Done with the result of the verification it joined (into
  // `result` and `stored`, and when a refusal may be answered into
  // `answerAt`), else Busy.
  [[nodiscard]] Step Resume(PasswordCheck& check, AuthResult& result, std::string& stored,
                            std::chrono::steady_clock::time_point* answerAt = nullptr);
  // The verification is over with `result`: the next checks may run.
  void EndTurn(PasswordCheck& check, AuthResult result);
  // The result for the checks that joined; `stored` is the stored
  // password it was checked against (or renewed to), `answerAt` the time
  // before which they answer no refusal.
  void Land(PasswordCheck& check, AuthResult result, const std::string& stored,
            std::chrono::steady_clock::time_point answerAt = {});

  // Checks waiting for a turn, and running.
  std::size_t Waiting();
  std::size_t Running();

 private:
  friend class PasswordCheck;
  using Callbacks = std::vector<std::function<void()>>;
  struct Address {
    std::size_t waiting = 0;
    std::size_t running = 0;
    unsigned long long lastTurn = 0;  // 0: none while it has been in line
  };

  void WhenReady(PasswordCheck& check, std::function<void()> ready);
  void Drop(PasswordCheck& check);

  bool MayRun(const std::string& address) const;
  void Grant(PasswordCheck& check);
  void Leave(PasswordCheck& check);
  void Tidy(const std::string& address);
  void EndTurnLocked(PasswordCheck& check, Callbacks& due);
  void NoteRefused(const std::string& address);
  bool RefusedLately(const std::string& address) const;
  bool PushOut(const std::string& address, Callbacks& due);
  void LandLocked(PasswordCheck& check, AuthResult result, const std::string& stored,
                  Callbacks& due, std::chrono::steady_clock::time_point answerAt = {});

  std::mutex mutex_;
  std::size_t running_ = 0;
  unsigned long long clock_ = 0;
  std::map<std::string, Address> addresses_;
  std::list<PasswordCheck*> queue_;
  std::map<std::string, std::shared_ptr<PasswordFlight>> flights_;
  std::map<std::string, std::chrono::steady_clock::time_point> refused_;
};
