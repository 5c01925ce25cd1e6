// Log lines that a flood of requests or connections can cause, such as
// refusals: the first ones of each second reach the log, the rest are
// counted, and the count reaches it as one line before the next line of a
// later second (or at Tick or Flush), so that a flood costs a few lines a
// second, not one a request. Lines let through go to the log past any
// LogHold of the thread: they are limited already.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class LogFlood {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // `what` names the lines in the count line: "WARNING, " + count + " more
  // " + what + " not logged".
  explicit LogFlood(std::string what, std::size_t perSecond = 10);

  void Write(const std::string& line) { Write(line, std::chrono::steady_clock::now()); }
  void Write(const std::string& line, Time now);
  // The lines of one event (say, all a failed request caused), written
  // together or counted as one; none: nothing happens.
  void WriteLines(const std::vector<std::string>& lines) {
    WriteLines(lines, std::chrono::steady_clock::now());
  }
  void WriteLines(const std::vector<std::string>& lines, Time now);
  // Writes the count of lines left out in seconds gone by, if any: for a
  // caller that passes by now and then while no line comes.
  void Tick() { Tick(std::chrono::steady_clock::now()); }
  void Tick(Time now);
  // Writes the count of lines left out so far, if any.
  void Flush();

 private:
  // Under mutex_: whether the next line of `now` may be written (else it
  // is counted).
  bool AdmitLocked(Time now);
  void FlushLocked();

  const std::string what_;
  const std::size_t perSecond_;
  std::mutex mutex_;
  std::int64_t second_ = -1;
  std::size_t written_ = 0;
  // Changed under mutex_; read without it by Tick, which has nothing to do
  // while it is 0.
  std::atomic<std::uint64_t> dropped_{0};
};
