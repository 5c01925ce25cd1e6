// PasswordLine: the turns of the password checks. Callbacks of the checks
// whose wait is over run after the line's lock is let go, so that they may
// take locks of their own (the web server's).
#include "web/PasswordLine.h"

#include <algorithm>
#include <tuple>
#include <utility>

// A verification in progress, by key (user name and keyed password).
struct PasswordFlight {
  std::string key;
  bool done = false;
  AuthResult result = AuthResult::Busy;
  std::string stored;
  std::chrono::steady_clock::time_point answerAt;
  std::vector<PasswordCheck*> joiners;
};

namespace {

void CallAll(std::vector<std::function<void()>>& callbacks) {
  for (auto& call : callbacks) call();
}

}  // namespace

PasswordCheck::PasswordCheck(PasswordLine& line, const std::string& address)
    : line_(line), address_(address) {}

PasswordCheck::~PasswordCheck() { line_.Drop(*this); }

void PasswordCheck::WhenReady(std::function<void()> ready) {
  line_.WhenReady(*this, std::move(ready));
}

std::chrono::milliseconds PasswordCheck::Longest() const {
  return joiner_ ? PasswordLine::kLongestJoin : PasswordLine::kLongestWait;
}

PasswordLine::Step PasswordLine::Begin(PasswordCheck& check, const std::string& key) {
  Callbacks due;
  Step step = Step::Wait;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!key.empty()) {
      if (auto it = flights_.find(key); it != flights_.end()) {
        if (it->second->joiners.size() >= kJoiners) return Step::Busy;
        check.joiner_ = true;
        check.flight_ = it->second;
        it->second->joiners.push_back(&check);
        return Step::Wait;
      }
      check.flight_ = flights_[key] = std::make_shared<PasswordFlight>();
      check.flight_->key = key;
    }
    if (MayRun(check.address_)) {
      Grant(check);
      return Step::Verify;
    }
    if (queue_.size() >= kWaiting && !PushOut(check.address_, due)) {
      check.turn_ = PasswordCheck::Turn::Lost;
      LandLocked(check, AuthResult::Busy, "", due);
      step = Step::Busy;
    } else {
      check.turn_ = PasswordCheck::Turn::Waiting;
      check.arrived_ = ++clock_;
      queue_.push_back(&check);
      ++addresses_[check.address_].waiting;
    }
  }
  CallAll(due);
  return step;
}

PasswordLine::Step PasswordLine::Resume(PasswordCheck& check, AuthResult& result,
                                        std::string& stored,
                                        std::chrono::steady_clock::time_point* answerAt) {
  Callbacks due;
  Step step = Step::Busy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (check.joiner_) {
      if (check.flight_->done) {
        result = check.flight_->result;
        stored = check.flight_->stored;
        if (answerAt != nullptr) *answerAt = check.flight_->answerAt;
        step = Step::Done;
      }
    } else if (check.turn_ == PasswordCheck::Turn::Granted) {
      step = Step::Verify;
    } else if (check.turn_ == PasswordCheck::Turn::Waiting) {  // its time is up
      Leave(check);
      check.turn_ = PasswordCheck::Turn::Lost;
      LandLocked(check, AuthResult::Busy, "", due);
    }
  }
  CallAll(due);
  return step;
}

void PasswordLine::EndTurn(PasswordCheck& check, AuthResult result) {
  Callbacks due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (result == AuthResult::Refused) NoteRefused(check.address_);
    EndTurnLocked(check, due);
  }
  CallAll(due);
}

void PasswordLine::Land(PasswordCheck& check, AuthResult result, const std::string& stored,
                        std::chrono::steady_clock::time_point answerAt) {
  Callbacks due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    LandLocked(check, result, stored, due, answerAt);
  }
  CallAll(due);
}

std::size_t PasswordLine::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

std::size_t PasswordLine::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void PasswordLine::WhenReady(PasswordCheck& check, std::function<void()> ready) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool over =
        check.joiner_ ? check.flight_->done : check.turn_ != PasswordCheck::Turn::Waiting;
    if (!over) {
      check.ready_ = std::move(ready);
      return;
    }
  }
  ready();
}

void PasswordLine::Drop(PasswordCheck& check) {
  Callbacks due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (check.joiner_) {
      std::erase(check.flight_->joiners, &check);
    } else {
      if (check.turn_ == PasswordCheck::Turn::Waiting) Leave(check);
      EndTurnLocked(check, due);
      LandLocked(check, AuthResult::Busy, "", due);
    }
  }
  CallAll(due);
}

bool PasswordLine::MayRun(const std::string& address) const {
  if (running_ >= kRunning) return false;
  auto it = addresses_.find(address);
  return it == addresses_.end() || it->second.running < kRunningPerAddress;
}

void PasswordLine::Grant(PasswordCheck& check) {
  check.turn_ = PasswordCheck::Turn::Granted;
  ++running_;
  Address& a = addresses_[check.address_];
  ++a.running;
  a.lastTurn = ++clock_;
}

void PasswordLine::Leave(PasswordCheck& check) {
  queue_.remove(&check);
  --addresses_[check.address_].waiting;
  Tidy(check.address_);
}

// An address without checks is forgotten, its last turn too.
void PasswordLine::Tidy(const std::string& address) {
  auto it = addresses_.find(address);
  if (it != addresses_.end() && it->second.waiting == 0 && it->second.running == 0)
    addresses_.erase(it);
}

void PasswordLine::EndTurnLocked(PasswordCheck& check, Callbacks& due) {
  if (check.turn_ != PasswordCheck::Turn::Granted) return;
  check.turn_ = PasswordCheck::Turn::Used;
  --running_;
  --addresses_[check.address_].running;
  Tidy(check.address_);
  while (running_ < kRunning) {
    PasswordCheck* next = nullptr;
    std::tuple<bool, unsigned long long, unsigned long long> nextKey;
    for (PasswordCheck* w : queue_) {
      if (!MayRun(w->address_)) continue;
      const auto key = std::make_tuple(RefusedLately(w->address_), addresses_[w->address_].lastTurn,
                                       w->arrived_);
      if (!next || key < nextKey) {
        next = w;
        nextKey = key;
      }
    }
    if (!next) break;
    Leave(*next);
    Grant(*next);
    if (next->ready_) due.push_back(std::move(next->ready_));
  }
}

void PasswordLine::NoteRefused(const std::string& address) {
  refused_[address] = std::chrono::steady_clock::now();
  if (refused_.size() <= kRefusedKept) return;
  auto oldest = refused_.begin();
  for (auto it = refused_.begin(); it != refused_.end(); ++it)
    if (it->second < oldest->second) oldest = it;
  refused_.erase(oldest);
}

bool PasswordLine::RefusedLately(const std::string& address) const {
  auto it = refused_.find(address);
  return it != refused_.end() && std::chrono::steady_clock::now() - it->second < kRefusedFor;
}

bool PasswordLine::PushOut(const std::string& address, Callbacks& due) {
  const auto held = [this](const std::string& a) {
    auto it = addresses_.find(a);
    return it == addresses_.end() ? std::make_pair(std::size_t{0}, 0ULL)
                                  : std::make_pair(it->second.waiting, it->second.lastTurn);
  };
  const std::size_t mine = held(address).first;
  PasswordCheck* victim = nullptr;
  std::pair<std::size_t, unsigned long long> most{0, 0};
  // From the newest: the first met of an address is its newest.
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    const auto theirs = held((*it)->address_);
    if (theirs.first > mine && (!victim || theirs > most)) {
      most = theirs;
      victim = *it;
    }
  }
  if (!victim) return false;
  Leave(*victim);
  victim->turn_ = PasswordCheck::Turn::Lost;
  LandLocked(*victim, AuthResult::Busy, "", due);
  if (victim->ready_) due.push_back(std::move(victim->ready_));
  return true;
}

void PasswordLine::LandLocked(PasswordCheck& check, AuthResult result, const std::string& stored,
                              Callbacks& due, std::chrono::steady_clock::time_point answerAt) {
  if (!check.flight_ || check.flight_->done) return;
  PasswordFlight& flight = *check.flight_;
  flight.done = true;
  flight.result = result;
  flight.stored = stored;
  flight.answerAt = answerAt;
  if (auto it = flights_.find(flight.key); it != flights_.end() && it->second == check.flight_)
    flights_.erase(it);
  for (PasswordCheck* joiner : flight.joiners) {
    if (result == AuthResult::Refused) NoteRefused(joiner->address_);
    if (joiner->ready_) due.push_back(std::move(joiner->ready_));
  }
}
