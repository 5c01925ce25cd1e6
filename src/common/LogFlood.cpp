// LogFlood: a bound on the lines of one kind per second.
#include "common/LogFlood.h"

#include "common/Log.h"

LogFlood::LogFlood(std::string what, std::size_t perSecond)
    : what_(std::move(what)), perSecond_(perSecond) {}

void LogFlood::Write(const std::string& line, Time now) {
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::lock_guard<std::mutex> lock(mutex_);
  if (second != second_) {
    FlushLocked();
    second_ = second;
    written_ = 0;
  }
  if (written_ < perSecond_) {
    ++written_;
    WriteLog(line);
  } else {
    ++dropped_;
  }
}

void LogFlood::Tick(Time now) {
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
  if (dropped_ == 0) return;
  WriteLog("WARNING, " + std::to_string(dropped_) + " more " + what_ + " not logged");
  dropped_ = 0;
}
