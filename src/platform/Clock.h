#pragma once
// The current local time for the service's own decisions: the daily log
// switch, the ageing of worklist entries, the defaults of HL7 orders and the
// control IDs of acknowledgements.
//
// Contract:
// - ClockNow() is the real system time unless a test has fixed it with
//   SetClock(); it is safe to call from any thread at any time.
// - SetClock() and ResetClock() may be called from any thread; readers see
//   either the old or the new value, never a mix.
// - The service itself never sets the clock; only tests do.
// - Formatting and broken-down times use the process's local time zone.
// - FormatClockTime gives "" when the text would pass 127 bytes, or when
//   no local time can be had for the moment.

#include <chrono>
#include <ctime>
#include <string>

using ClockTime = std::chrono::system_clock::time_point;

// Now: the fixed time when one is set, else the system clock.
[[nodiscard]] ClockTime ClockNow();

// Fixes the time that ClockNow() answers until ResetClock().
void SetClock(ClockTime t);
void ResetClock();

// The local time of the given moment, from year to second.
[[nodiscard]] ClockTime MakeLocalTime(int year, int month, int day, int hour, int minute,
                                      int second = 0);

// The same local time of day `days` calendar days earlier. Across a change
// to or from summer time that is not days * 24 hours; a time of day that
// the earlier day skipped is moved forward past the gap.
[[nodiscard]] ClockTime DaysBefore(ClockTime t, int days);

// The moment formatted as local time with a strftime pattern, e.g.
// FormatClockTime("%Y%m%d", ClockNow()) gives "yyyymmdd".
[[nodiscard]] std::string FormatClockTime(const char* pattern, ClockTime t);
