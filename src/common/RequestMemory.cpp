// RequestMemory: one atomic count of the shared budget in use; each charge
// knows how much of it is its own.
#include "common/RequestMemory.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/ProcessMemory.h"

namespace {

// Returned shared memory from which on the allocator is asked to give its
// free memory back: what a large request leaves free in its thread's arena
// would otherwise stay resident, and the next large request on another
// thread would add to it.
constexpr size_t kReturnToSystem = size_t{1} << 20;

std::atomic<size_t> sharedInUse{0};
std::atomic<size_t> sharedLimit{RequestMemoryLimits{}.shared};
std::atomic<size_t> perRequestLimit{RequestMemoryLimits{}.perRequest};
std::atomic<size_t> allowanceLimit{RequestMemoryLimits{}.allowance};

}  // namespace

RequestMemoryLimits GetRequestMemoryLimits() {
  return {sharedLimit.load(), perRequestLimit.load(), allowanceLimit.load()};
}

void SetRequestMemoryLimits(const RequestMemoryLimits& limits) {
  sharedLimit = limits.shared;
  perRequestLimit = limits.perRequest;
  allowanceLimit = limits.allowance;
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

MemoryCharge::MemoryCharge(MemoryCharge&& other) noexcept
    : held_(std::exchange(other.held_, 0)), shared_(std::exchange(other.shared_, 0)) {}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
  if (this != &other) {
    ReleaseAll();
    held_ = std::exchange(other.held_, 0);
    shared_ = std::exchange(other.shared_, 0);
  }
  return *this;
}

ChargeResult MemoryCharge::Take(size_t bytes) {
  if (bytes == 0) return ChargeResult::Taken;
  const size_t perRequest = perRequestLimit.load(std::memory_order_relaxed);
  if (bytes > perRequest || held_ > perRequest - bytes) return ChargeResult::OverRequestBound;
  const size_t held = held_ + bytes;
  const size_t allowance = allowanceLimit.load(std::memory_order_relaxed);
  const size_t shared = std::max(shared_, held > allowance ? held - allowance : 0);
  const size_t more = shared - shared_;
  if (more > 0) {
    const size_t limit = sharedLimit.load(std::memory_order_relaxed);
    size_t inUse = sharedInUse.load(std::memory_order_relaxed);
    do {
      if (inUse > limit || more > limit - inUse) return ChargeResult::OverSharedBudget;
    } while (!sharedInUse.compare_exchange_weak(inUse, inUse + more, std::memory_order_relaxed));
  }
  held_ = held;
  shared_ = shared;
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
  if (returned >= kReturnToSystem) ReturnFreeMemory();
}
