// The service's clock: a thread that ticks every intervalMs, imports the
// order files every 6th tick and, every 60th, switches the log file when
// the day has changed and ages the worklist. At every tick it folds a
// write-ahead log that a long reader let grow back into the database file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "db/SQLdb.h"

class TimerThread {
 public:
  // Made suspended; Start() runs it. The service passes 10000 ms.
  explicit TimerThread(int intervalMs = 10000);
  // Asks the thread to end and waits for it.
  ~TimerThread();
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  void Start();
  // Asks the thread to end: a sleeping tick wakes at once and the thread
  // ends without further work; a tick at work finishes first.
  void Terminate();
  bool Terminated() const;
  // Waits until the thread body has returned; false when `limit` passed.
  [[nodiscard]] bool WaitFor(std::chrono::milliseconds limit);

  // The work of one tick (what the thread does after each sleep).
  void Tick();

  std::string lastDay;  // "dd" seen at the last ten-minute tick
  const int intervalMs;
  int tickCount = 0;

 private:
  void Execute();
  void ShrinkLargeLog();

  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool terminated_ = false;
  bool finished_ = false;
  std::thread thread_;
  WalShrink lastShrink_ = WalShrink::Small;
};
