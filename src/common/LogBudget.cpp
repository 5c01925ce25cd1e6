// LogBudget: a byte bucket in front of the log, filled at the long-run rate
// up to the burst.
#include "common/LogBudget.h"

#include <algorithm>

#include "common/Log.h"

// The bucket starts full, so the first event after construction may spend the whole burst at once.
LogBudget::LogBudget(std::string what, std::size_t bytesPerSecond, std::size_t burst)
    : what_(std::move(what)),
      bytesPerSecond_(static_cast<double>(bytesPerSecond)),
      burst_(static_cast<double>(burst)),
      bytes_(static_cast<double>(burst)) {}

std::string LogBudget::CountLineLocked() const { return LinesLeftOut(dropped_, what_); }

bool LogBudget::WriteLines(const std::vector<std::string>& lines, Time now) {
  if (lines.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Refill by the time passed, capped at the burst: at 1000 bytes a second, 0.5 s adds 500 bytes.
  // A `now` at or before last_ adds nothing.
  if (started_ && now > last_) {
    const double passed = std::chrono::duration<double>(now - last_).count();
    bytes_ = std::min(burst_, bytes_ + passed * bytesPerSecond_);
  }
  // last_ never moves back, so an out-of-order call cannot make the same interval count twice.
  if (!started_ || now > last_) last_ = now;
  started_ = true;
  std::vector<std::string> out;
  out.reserve(lines.size() + 1);
  // The pending count line goes first and is charged with the event. When the event is refused,
  // the count keeps growing and the line is tried again with the next event.
  if (dropped_ > 0) out.push_back(CountLineLocked());
  out.insert(out.end(), lines.begin(), lines.end());
  size_t needed = 0;
  for (const std::string& line : out) needed += LogLineBytes(line);
  // All or nothing: with 300 bytes at hand and 350 needed, the whole event is counted and bytes_
  // stays 300.
  if (static_cast<double>(needed) > bytes_) {
    // Only the event's own lines are counted, never the count line.
    dropped_ += lines.size();
    return false;
  }
  bytes_ -= static_cast<double>(needed);
  dropped_ = 0;
  // Under the lock, so that lines of two events never mix.
  WriteLogLinesPastHolds(out);
  return true;
}

void LogBudget::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dropped_ == 0) return;
  WriteLogLinesPastHolds({CountLineLocked()});
  dropped_ = 0;
}

void LogEvent::End() {
  // A second End, or an event without a budget, has nothing held.
  if (!hold_) return;
  std::vector<std::string> lines = hold_->Take();
  // The hold ends before the lines go out, so this event's own hold does not catch them again.
  hold_.reset();
  if (keep_)
    WriteLogLines(lines);
  else
    (void)budget_->WriteLines(lines);
}
