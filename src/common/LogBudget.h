// Log lines that peers can cause in any number, held to a rate in bytes: in
// the long run at most `bytesPerSecond` of them reach the log, in bursts
// of at most `burst` bytes, so a quiet service logs each event whole while
// a flood adds a known amount a day. The lines of one event are written
// together or left out together; what was left out is counted, and the
// count reaches the log as one line with the next event written (or at
// Flush). Bytes are those LogLineBytes counts, the count line's included,
// so the log grows from these lines by at most burst + bytesPerSecond per
// second passed, plus one count line at Flush.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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
