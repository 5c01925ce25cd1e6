// RequestMemory: one atomic count of the shared budget in use; each charge
// knows how much of it is its own. Receiving charges that hold shared
// memory are listed, so that a charge short of room can find the one that
// has gone longest without progress.
#include "common/RequestMemory.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/PeerProgress.h"
#include "platform/ProcessMemory.h"

namespace {

// Returned shared memory from which on the allocator is asked to give its
// free memory back: what a large request leaves free in its thread's arena
// would otherwise stay resident, and the next large request on another
// thread would add to it.
constexpr size_t kReturnToSystem = size_t{1} << 20;

// How often a charge waiting for room looks again, for holders that have
// aged past the grace meanwhile.
constexpr std::chrono::milliseconds kRoomLook{50};

std::atomic<size_t> sharedInUse{0};
std::atomic<size_t> sharedLimit{RequestMemoryLimits{}.shared};
std::atomic<size_t> perRequestLimit{RequestMemoryLimits{}.perRequest};
std::atomic<size_t> allowanceLimit{RequestMemoryLimits{}.allowance};
std::atomic<int64_t> stallGraceNs{
    std::chrono::nanoseconds(RequestMemoryLimits{}.stallGrace).count()};
std::atomic<int64_t> roomWaitNs{std::chrono::nanoseconds(RequestMemoryLimits{}.roomWait).count()};

}  // namespace

// A receiving request as the other charges see it. The owner writes
// `progressNs` and `receiving`; everything else that others read changes
// under the budget's lock.
struct MemoryCharge::Holder {
  std::function<void()> giveUp;
  // The request's progress clock: its start, moved on by each piece that
  // arrives by the time kProgressRate would take for it, never past now.
  std::atomic<int64_t> progressNs{0};
  bool receiving = false;  // owner only
  // Under the lock (changed only by the owner, so the owner reads them
  // without it).
  bool listed = false;
  bool waiting = false;  // waiting for room itself: its peer is not to blame
  size_t shared = 0;
  Holder* prev = nullptr;
  Holder* next = nullptr;
  std::atomic<bool> asked{false};
};

namespace {

// The receiving charges that hold shared memory, and the waits for room.
struct Registry {
  std::mutex lock;
  std::condition_variable freed;
  MemoryCharge::Holder* first = nullptr;
};

// Charges waiting for room; outside the registry so that a release needs
// nothing else while none waits.
std::atomic<size_t> waiters{0};

Registry& Holders() {
  static Registry registry;
  return registry;
}

void Link(Registry& r, MemoryCharge::Holder& h) {
  h.prev = nullptr;
  h.next = r.first;
  if (r.first) r.first->prev = &h;
  r.first = &h;
  h.listed = true;
}

void Unlink(Registry& r, MemoryCharge::Holder& h) {
  if (h.prev) h.prev->next = h.next;
  if (h.next) h.next->prev = h.prev;
  if (r.first == &h) r.first = h.next;
  h.prev = h.next = nullptr;
  h.listed = false;
  h.shared = 0;
}

// Under the lock: the shared memory that asked holders are about to return.
size_t Pending(const Registry& r) {
  size_t pending = 0;
  for (const MemoryCharge::Holder* h = r.first; h; h = h->next)
    if (h->asked) pending += h->shared;
  return pending;
}

// Under the lock: the holder that has gone longest without progress, past
// the grace; on a tie the one listed first (the list is newest first).
MemoryCharge::Holder* Oldest(const Registry& r, int64_t now) {
  const int64_t grace = stallGraceNs.load(std::memory_order_relaxed);
  MemoryCharge::Holder* oldest = nullptr;
  int64_t oldestAge = 0;
  for (MemoryCharge::Holder* h = r.first; h; h = h->next) {
    if (h->asked || h->waiting) continue;
    const int64_t age = now - h->progressNs.load(std::memory_order_relaxed);
    if (age < grace) continue;
    if (!oldest || age >= oldestAge) {
      oldest = h;
      oldestAge = age;
    }
  }
  return oldest;
}

}  // namespace

RequestMemoryLimits GetRequestMemoryLimits() {
  return {sharedLimit.load(), perRequestLimit.load(), allowanceLimit.load(),
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::nanoseconds(stallGraceNs.load())),
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::nanoseconds(roomWaitNs.load()))};
}

void SetRequestMemoryLimits(const RequestMemoryLimits& limits) {
  sharedLimit = limits.shared;
  perRequestLimit = limits.perRequest;
  allowanceLimit = limits.allowance;
  stallGraceNs = std::chrono::nanoseconds(limits.stallGrace).count();
  roomWaitNs = std::chrono::nanoseconds(limits.roomWait).count();
}

size_t SharedRequestMemoryInUse() { return sharedInUse.load(); }

const char* ChargeRefusalText(ChargeResult result) {
  switch (result) {
    case ChargeResult::Taken:
      return "";
    case ChargeResult::OverRequestBound:
      return "the memory one request may hold is used up";
    case ChargeResult::OverSharedBudget:
      return "the memory shared by all requests in flight is used up";
  }
  return "";
}

MemoryCharge::MemoryCharge() = default;

MemoryCharge::~MemoryCharge() {
  Received();
  ReleaseAll();
}

MemoryCharge::MemoryCharge(MemoryCharge&& other) noexcept {
  other.Received();
  held_ = std::exchange(other.held_, 0);
  shared_ = std::exchange(other.shared_, 0);
}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
  if (this != &other) {
    Received();
    ReleaseAll();
    other.Received();
    held_ = std::exchange(other.held_, 0);
    shared_ = std::exchange(other.shared_, 0);
  }
  return *this;
}

bool MemoryCharge::TakeShared(size_t more) {
  const size_t limit = sharedLimit.load(std::memory_order_relaxed);
  size_t inUse = sharedInUse.load(std::memory_order_relaxed);
  do {
    if (inUse > limit || more > limit - inUse) return false;
  } while (!sharedInUse.compare_exchange_weak(inUse, inUse + more, std::memory_order_relaxed));
  return true;
}

bool MemoryCharge::TakeSharedWithRoom(size_t more) {
  Registry& r = Holders();
  const int64_t start = platform::SteadyNanoseconds();
  const int64_t deadline = start + roomWaitNs.load(std::memory_order_relaxed);
  std::unique_lock<std::mutex> hold(r.lock);
  ++waiters;
  Holder* self = holder_ && holder_->receiving ? holder_.get() : nullptr;
  if (self) self->waiting = true;
  bool taken = false;
  for (;;) {
    if (TakeShared(more)) {
      taken = true;
      break;
    }
    // Asked to give up itself: it is going, waiting would only delay that.
    if (self && self->asked) break;
    const int64_t now = platform::SteadyNanoseconds();
    if (now >= deadline) break;
    // Room that asked holders are about to return counts as coming; only
    // when that is not enough is another one asked.
    const size_t limit = sharedLimit.load(std::memory_order_relaxed);
    const size_t inUse = sharedInUse.load(std::memory_order_relaxed);
    if (inUse + more > limit + Pending(r)) {
      if (Holder* oldest = Oldest(r, now)) {
        oldest->asked = true;
        if (oldest->giveUp) oldest->giveUp();
        continue;
      }
    }
    r.freed.wait_for(hold, std::min<std::chrono::nanoseconds>(
                               kRoomLook, std::chrono::nanoseconds(deadline - now)));
  }
  --waiters;
  if (self) {
    self->waiting = false;
    // The time spent waiting for room is ours, not the peer's.
    const int64_t now = platform::SteadyNanoseconds();
    self->progressNs = std::min(now, self->progressNs.load() + (now - start));
  }
  return taken;
}

ChargeResult MemoryCharge::Take(size_t bytes) {
  if (bytes == 0) return ChargeResult::Taken;
  const size_t perRequest = perRequestLimit.load(std::memory_order_relaxed);
  if (bytes > perRequest || held_ > perRequest - bytes) return ChargeResult::OverRequestBound;
  const size_t held = held_ + bytes;
  const size_t allowance = allowanceLimit.load(std::memory_order_relaxed);
  const size_t shared = std::max(shared_, held > allowance ? held - allowance : 0);
  const size_t more = shared - shared_;
  if (more > 0 && !TakeShared(more) && !TakeSharedWithRoom(more))
    return ChargeResult::OverSharedBudget;
  held_ = held;
  shared_ = shared;
  if (more > 0 && holder_ && holder_->receiving) NoteShared();
  return ChargeResult::Taken;
}

void MemoryCharge::Release(size_t bytes) {
  if (held_ == 0) return;
  held_ -= std::min(bytes, held_);
  const size_t allowance = allowanceLimit.load(std::memory_order_relaxed);
  const size_t shared = std::min(shared_, held_ > allowance ? held_ - allowance : 0);
  const size_t returned = shared_ - shared;
  if (returned == 0) return;  // within the allowance: the shared count is not touched
  sharedInUse.fetch_sub(returned, std::memory_order_relaxed);
  shared_ = shared;
  if (holder_ && holder_->listed) NoteShared();
  if (waiters.load() > 0) {
    // Under the lock, so that a charge between its look and its wait
    // cannot miss the news.
    Registry& r = Holders();
    { std::lock_guard<std::mutex> hold(r.lock); }
    r.freed.notify_all();
  }
  if (returned >= kReturnToSystem) ReturnFreeMemory();
}

void MemoryCharge::NoteShared() {
  Registry& r = Holders();
  std::lock_guard<std::mutex> hold(r.lock);
  Holder& h = *holder_;
  if (shared_ == 0 || !h.receiving) {
    if (h.listed) Unlink(r, h);
    return;
  }
  if (!h.listed) Link(r, h);
  h.shared = shared_;
}

void MemoryCharge::Receiving(std::function<void()> giveUp) {
  if (!holder_) holder_ = std::make_unique<Holder>();
  Holder& h = *holder_;
  if (h.receiving) return;
  h.giveUp = std::move(giveUp);
  h.asked = false;
  h.progressNs = platform::SteadyNanoseconds();
  h.receiving = true;
  if (shared_ > 0) NoteShared();
}

void MemoryCharge::Progress(size_t bytes) {
  if (!holder_ || !holder_->receiving) return;
  Holder& h = *holder_;
  const int64_t now = platform::SteadyNanoseconds();
  const int64_t credit =
      static_cast<int64_t>(std::min<size_t>(bytes, kProgressRate * 3600) * 1'000'000'000 /
                           kProgressRate);
  h.progressNs.store(std::min(now, h.progressNs.load(std::memory_order_relaxed) + credit),
                     std::memory_order_relaxed);
}

void MemoryCharge::Received() {
  if (!holder_ || !holder_->receiving) return;
  holder_->receiving = false;
  if (holder_->listed) NoteShared();
}

bool MemoryCharge::AskedToGiveUp() const { return holder_ && holder_->asked; }
