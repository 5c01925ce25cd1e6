// The service's clock: a thread that ticks every intervalMs, imports the
// order files every 6th tick and, every 60th, switches the log file when
// the day has changed and starts a housekeeping pass. The pass runs on a
// thread of its own (one PACS query per entry can take minutes), so the
// imports keep their minute; one pass at a time, and imports only on the
// clock's thread. At every tick it folds a write-ahead log that a long
// reader let grow back into the database file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/SQLdb.h"
#include "platform/TcpSocket.h"

class TimerThread {
 public:
  // Made suspended; Start() runs it. The service passes 10000 ms.
  explicit TimerThread(int intervalMs = 10000);
  // Asks the thread to end and waits for it and for the pass.
  ~TimerThread();
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  void Start();
  // Asks the thread to end: a sleeping tick wakes at once and the thread
  // ends without further work; an import ends before its next file; a pass
  // ends before its next entry, and its PACS query in flight at once.
  void Terminate();
  bool Terminated() const;
  // Waits until the thread body has returned and no pass runs; false when
  // `limit` passed.
  [[nodiscard]] bool WaitFor(std::chrono::milliseconds limit);
  // Waits until no pass runs; false when `limit` passed.
  [[nodiscard]] bool WaitForPass(std::chrono::milliseconds limit);

  // The work of one tick (what the thread does after each sleep). A pass
  // it starts has read its entries when it returns: an order imported
  // later is not aged by it.
  void Tick();

  std::string lastDay;  // "dd" seen at the last ten-minute tick
  const int intervalMs;
  int tickCount = 0;

 private:
  void Execute();
  void ShrinkLargeLog();
  void StartPass();
  void RunPass(const std::vector<SQLRow>& rows);

  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool terminated_ = false;
  bool finished_ = false;
  bool passRunning_ = false;
  std::thread thread_;
  std::thread pass_;
  // Raised by Terminate: ends the pass's waits for the PACS.
  platform::WaitBreaker stop_;
  WalShrink lastShrink_ = WalShrink::Small;
};
