// The memory that requests in flight hold: the bytes of a message while it
// is assembled, the data set parsed from it and the copies made to answer
// it. Whatever peers send, the service's peak stays within a fixed budget:
// each request may hold a small allowance of its own, what it holds beyond
// that comes out of one budget shared by all requests, and no request may
// hold more than a per-request bound. A request that would pass either is
// refused by its handler; the association goes on.
#pragma once

#include <cstddef>

// The bounds in bytes. The allowance covers every ordinary request (a
// worklist identifier or an MPPS data set is a few kilobytes), so they
// never touch the shared budget; the association cap bounds how many
// allowances are held at once.
struct RequestMemoryLimits {
  size_t shared = size_t{128} << 20;     // all requests together, beyond their allowances
  size_t perRequest = size_t{64} << 20;  // one request in all
  size_t allowance = size_t{128} << 10;  // one request's own, not taken from the shared budget
};

// The limits in force; tests set smaller ones. Changing them while charges
// are held is allowed only for charges that are released under the same
// limits (tests set them between requests).
RequestMemoryLimits GetRequestMemoryLimits();
void SetRequestMemoryLimits(const RequestMemoryLimits& limits);

// Bytes of the shared budget in use now.
size_t SharedRequestMemoryInUse();

// What a charge could not take.
enum class ChargeResult {
  Taken,
  OverRequestBound,  // the request would hold more than perRequest
  OverSharedBudget,  // the requests in flight together would pass the shared budget
};

// Why a charge was refused, as a phrase for log lines.
const char* ChargeRefusalText(ChargeResult result);

// The memory one request holds, returned when the charge goes (or is
// released). Move-only; used by one thread at a time.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  ~MemoryCharge() { ReleaseAll(); }
  MemoryCharge(MemoryCharge&& other) noexcept;
  MemoryCharge& operator=(MemoryCharge&& other) noexcept;
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;

  // Takes `bytes` more, or nothing at all when that would pass a bound.
  [[nodiscard]] ChargeResult Take(size_t bytes);
  // Returns up to `bytes` of what is held; the caller has freed them. When
  // much of the shared budget comes back, the allocator's free memory is
  // handed back to the system.
  void Release(size_t bytes);
  void ReleaseAll() { Release(held_); }
  size_t Held() const { return held_; }

 private:
  size_t held_ = 0;    // in all
  size_t shared_ = 0;  // of it, taken from the shared budget
};
