// A millisecond tick count and a sleep, for waits that must be testable
// without waiting (the service control's polls and time limits).
//
// Contract:
// - Ticks() counts milliseconds from an arbitrary start and wraps at 2^32,
//   like GetTickCount; callers compare ticks only by their unsigned
//   difference, which stays right across the wrap.
// - Sleep(ms) returns after at least `ms` milliseconds of this clock have
//   passed; Sleep(0) returns at once.
// - SystemTickClock() is the machine's monotonic clock with real sleeps;
//   it is safe to use from any thread.
// - ManualTickClock moves only when it is slept on (and, when asked, by a
//   fixed step on every reading, for loops that poll without sleeping); it
//   is for the tests and belongs to one thread.
#pragma once

#include <cstdint>

class TickClock {
 public:
  virtual ~TickClock() = default;
  virtual std::uint32_t Ticks() = 0;
  virtual void Sleep(std::uint32_t milliseconds) = 0;
};

TickClock& SystemTickClock();

class ManualTickClock : public TickClock {
 public:
  explicit ManualTickClock(std::uint32_t start = 0) : now_(start) {}

  std::uint32_t Ticks() override;
  void Sleep(std::uint32_t milliseconds) override;

  // Every later Ticks() moves the clock on by `milliseconds` first.
  void AdvanceOnEachReading(std::uint32_t milliseconds) { step_ = milliseconds; }

  // Milliseconds and number of calls slept so far (Sleep(0) included).
  std::uint64_t Slept() const { return slept_; }
  int Sleeps() const { return sleeps_; }

 private:
  std::uint32_t now_;
  std::uint32_t step_ = 0;
  std::uint64_t slept_ = 0;
  int sleeps_ = 0;
};
