// Clock: the current local time, which tests may fix so that date-driven
// behaviour (log switch, worklist ageing, order defaults) can be checked.
#include "platform/Clock.h"

#include <atomic>
#include <cstdint>
#include <limits>

namespace {

constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();

// Fixed time in system-clock ticks since the epoch, or kUnset.
std::atomic<int64_t> fixedTicks{kUnset};

}  // namespace

ClockTime ClockNow() {
  int64_t ticks = fixedTicks.load(std::memory_order_acquire);
  if (ticks == kUnset) return std::chrono::system_clock::now();
  return ClockTime(ClockTime::duration(ticks));
}

void SetClock(ClockTime t) {
  fixedTicks.store(t.time_since_epoch().count(), std::memory_order_release);
}

void ResetClock() { fixedTicks.store(kUnset, std::memory_order_release); }

ClockTime MakeLocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

ClockTime DaysBefore(ClockTime t, int days) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Only a time beyond the years a tm can hold fails; it is beyond ageing too.
  if (localtime_r(&secs, &tm) == nullptr) return t - std::chrono::hours(24) * days;
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string FormatClockTime(const char* pattern, ClockTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return "";
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}
