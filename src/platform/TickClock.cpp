// TickClock: the machine's monotonic millisecond clock and a clock that
// tests move by hand.
#include "platform/TickClock.h"

#include <chrono>
#include <thread>

namespace {

class SteadyTickClock : public TickClock {
 public:
  std::uint32_t Ticks() override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The cast keeps only the low 32 bits of the count, so the ticks wrap: 4294967396 ms reads as
    // 100.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }
  void Sleep(std::uint32_t milliseconds) override {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

}  // namespace

TickClock& SystemTickClock() {
  static SteadyTickClock clock;
  return clock;
}

std::uint32_t ManualTickClock::Ticks() {
  // The step is added before the reading, so with a step of 5 from a start of 0 the first Ticks()
  // returns 5.
  now_ += step_;
  return now_;
}

void ManualTickClock::Sleep(std::uint32_t milliseconds) {
  now_ += milliseconds;
  slept_ += milliseconds;
  // A Sleep(0) is counted here too, though it moves nothing.
  ++sleeps_;
}
