// LogFlood: a bound on the lines of one kind per second.
#include "common/LogFlood.h"

#include "common/Log.h"

LogFlood::LogFlood(std::string what, std::size_t perSecond)
    : what_(std::move(what)), perSecond_(perSecond) {}

bool LogFlood::AdmitLocked(Time now) {
  // Windows are whole seconds of the steady clock's epoch, not seconds from the first line.
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The previous second's count is written before the new second's first line. second_ starts at
  // -1 so that the first call opens a window.
  if (second != second_) {
    FlushLocked();
    second_ = second;
    written_ = 0;
  }
  // With perSecond_ 10, the 11th call within one second is counted. WriteLines admits or counts a
  // whole event as one.
  if (written_ < perSecond_) {
    ++written_;
    return true;
  }
  ++dropped_;
  return false;
}

void LogFlood::Write(const std::string& line, Time now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (AdmitLocked(now)) WriteLogLinesPastHolds({line});
}

void LogFlood::WriteLines(const std::vector<std::string>& lines, Time now) {
  if (lines.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (AdmitLocked(now)) WriteLogLinesPastHolds(lines);
}

void LogFlood::Tick(Time now) {
  // A stale zero from this unlocked read only delays the count to the next Tick or line.
  if (dropped_.load(std::memory_order_relaxed) == 0) return;
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::lock_guard<std::mutex> lock(mutex_);
  if (second != second_) FlushLocked();  // the running second still counts
}

void LogFlood::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked();
}

void LogFlood::FlushLocked() {
  // The exchange takes the count and zeroes it together, so each count is written once.
  const std::uint64_t dropped = dropped_.exchange(0);
  if (dropped == 0) return;
  WriteLogLinesPastHolds({LinesLeftOut(dropped, what_)});
}
