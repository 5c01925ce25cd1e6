// The service's clock: calendar days across summer time, the formatter's
// bound, and the fixed time of the tests.
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Runs a test in a time zone with summer time; the old zone comes back after.
class ClockInBerlin : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadZone_ = tz != nullptr;
    if (hadZone_) oldZone_ = tz;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (hadZone_)
      setenv("TZ", oldZone_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool hadZone_ = false;
  std::string oldZone_;
};

// 2026-03-29 has 23 hours in Berlin: a day before keeps the time of day, and
// a time that the earlier day skipped moves past the gap.
TEST_F(ClockInBerlin, DaysBeforeCountsCalendarDays) {
  struct Case {
    int day, hour, minute, days;
    const char* expected;
  } cases[] = {
      {30, 9, 0, 1, "202603290900"},   // across the change: 23 hours back
      {30, 2, 30, 1, "202603290330"},  // 02:30 did not exist on the 29th
      {31, 12, 0, 2, "202603291200"},
      {29, 1, 0, 0, "202603290100"},
  };
  for (const auto& c : cases) {
    ClockTime t = MakeLocalTime(2026, 3, c.day, c.hour, c.minute);
    EXPECT_EQ(FormatClockTime("%Y%m%d%H%M", DaysBefore(t, c.days)), c.expected)
        << c.day << " " << c.hour << ":" << c.minute;
  }
  ClockTime sunday = MakeLocalTime(2026, 3, 29, 9, 0);
  EXPECT_EQ(sunday - DaysBefore(sunday, 1), std::chrono::hours(23));
}

// A text longer than the formatter holds comes out empty, never cut.
TEST(Clock, ATooLongTextFormatsAsNothing) {
  EXPECT_EQ(FormatClockTime(std::string(127, 'x').c_str(), ClockNow()), std::string(127, 'x'));
  EXPECT_EQ(FormatClockTime(std::string(128, 'x').c_str(), ClockNow()), "");
}

TEST(Clock, AFixedTimeHoldsUntilReset) {
  ClockTime fixed = MakeLocalTime(2030, 1, 2, 3, 4, 5);
  SetClock(fixed);
  EXPECT_EQ(ClockNow(), fixed);
  EXPECT_EQ(FormatClockTime("%Y%m%d%H%M%S", ClockNow()), "20300102030405");
  ResetClock();
  EXPECT_GT(ClockNow(), MakeLocalTime(2020, 1, 1, 0, 0));
  EXPECT_LT(ClockNow(), fixed);
}

}  // namespace
