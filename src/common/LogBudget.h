// Log lines that peers can cause in any number, held to a rate in bytes: in
// the long run at most `bytesPerSecond` of them reach the log, in bursts
// of at most `burst` bytes, so a quiet service logs each event whole while
// a flood adds a known amount a day. The lines of one event are written
// together or left out together; what was left out is counted, and the
// count reaches the log as one line with the next event written (or at
// Flush). Bytes are those LogLineBytes counts, the count line's included,
// so the log grows from these lines by at most burst + bytesPerSecond per
// second passed, plus one count line at Flush. Lines let through go to the
// log past any LogHold of the thread: a hold around them would charge them
// again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Log.h"

class LogBudget {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // `what` names the lines in the count line: "WARNING, " + count + " more
  // " + what + " not logged".
  LogBudget(std::string what, std::size_t bytesPerSecond, std::size_t burst);

  // Writes the lines of one event when the budget holds their bytes (and
  // those of a count line that must go first); else counts them as left
  // out. True when they were written; none: nothing happens.
  bool WriteLines(const std::vector<std::string>& lines) {
    return WriteLines(lines, std::chrono::steady_clock::now());
  }
  bool WriteLines(const std::vector<std::string>& lines, Time now);
  // Writes the count of lines left out so far, if any (the stop calls it).
  void Flush();

 private:
  std::string CountLineLocked() const;

  const std::string what_;
  const double bytesPerSecond_;
  const double burst_;
  std::mutex mutex_;
  double bytes_;  // of the burst, at hand at last_
  bool started_ = false;
  Time last_{};
  std::uint64_t dropped_ = 0;  // lines left out since the last count line
};

// One event of a peer's (a message and its answer, say), as its lines come:
// while alive it holds what its thread logs; when it ends, those lines go
// through `budget` as one event, or to the log as they are when the event
// is kept (Keep: its lines record work that was stored). Lines a limiter
// lets through meanwhile (another budget, a LogFlood) pass it. Without a
// budget (null) nothing is held and lines go out as they come, as at the
// debug level.
class LogEvent {
 public:
  explicit LogEvent(LogBudget* budget) : budget_(budget) {
    if (budget_) hold_.emplace();
  }
  ~LogEvent() { End(); }
  LogEvent(const LogEvent&) = delete;
  LogEvent& operator=(const LogEvent&) = delete;

  void Keep() { keep_ = true; }
  // Its lines go out now; later ones are not held.
  void End();

 private:
  LogBudget* const budget_;
  std::optional<LogHold> hold_;
  bool keep_ = false;
};
