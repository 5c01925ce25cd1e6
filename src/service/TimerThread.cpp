// TimerThread: the service's clock. It imports the order files once a
// minute and, every ten minutes, starts the new day's log file and a pass
// that ages the worklist: old scheduled entries are discontinued, entries
// whose study the PACS already holds are completed.
#include "service/TimerThread.h"

#include <exception>
#include <string>
#include <utility>

#include "common/Log.h"
#include "common/Util.h"
#include "db/SQLdb.h"
#include "hl7/HL7FileImport.h"
#include "net/Socket.h"
#include "platform/Clock.h"
#include "platform/ProgramFolder.h"
#include "service/WorklistHousekeeping.h"
#include "settings/ServiceSettings.h"

namespace {

// Past this the write-ahead log is folded back into the database file and
// truncated. Commits keep it near 4 MB on their own (SQLite's checkpoint
// after 1000 pages); it grows beyond only while a reader holds an old state
// of the file, so in ordinary running this costs nothing.
constexpr long long kLargeLogBytes = 16LL << 20;
// How long writers may wait for that checkpoint (and it for them).
constexpr int kShrinkBusyMs = 100;

}  // namespace

TimerThread::TimerThread(int interval) : intervalMs(interval) {}

TimerThread::~TimerThread() {
  Terminate();
  if (thread_.joinable()) thread_.join();
  if (pass_.joinable()) pass_.join();
}

void TimerThread::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Execute(); });
}

void TimerThread::Terminate() {
  {
    std::lock_guard<std::mutex> g(lock_);
    terminated_ = true;
    wake_.notify_all();
  }
  stop_.Raise(EndAllWaits);
}

bool TimerThread::Terminated() const {
  std::lock_guard<std::mutex> g(lock_);
  return terminated_;
}

bool TimerThread::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(lock_);
  return wake_.wait_for(g, limit, [this] { return finished_ && !passRunning_; });
}

bool TimerThread::WaitForPass(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(lock_);
  return wake_.wait_for(g, limit, [this] { return !passRunning_; });
}

namespace {

// A tick's work must never end the clock.
template <typename Work>
void Guarded(const char* where, Work work) {
  try {
    work();
  } catch (const std::exception& e) {
    WriteLog(std::string("ERROR, Exception ") + where + ", " + e.what());
  } catch (...) {
    WriteLog(std::string("ERROR, Exception ") + where);
  }
}

}  // namespace

void TimerThread::Execute() {
  while (true) {
    {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait_for(g, std::chrono::milliseconds(intervalMs), [this] { return terminated_; });
      if (terminated_) break;
    }
    Guarded("TimerThread::Execute", [this] { Tick(); });
  }
  std::lock_guard<std::mutex> g(lock_);
  finished_ = true;
  wake_.notify_all();
}

void TimerThread::StartPass() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (terminated_) return;
    if (passRunning_) {
      WriteLog("WARNING, WorklistHousekeeping, the last pass still runs: no new one now");
      return;
    }
  }
  // Read here, so that what this tick imports after it is not in the pass.
  std::vector<SQLRow> rows;
  if (!ReadScheduledEntries(rows) || rows.empty()) return;
  if (pass_.joinable()) pass_.join();  // the last pass has ended
  std::lock_guard<std::mutex> g(lock_);
  passRunning_ = true;
  try {
    pass_ = std::thread([this, rows = std::move(rows)] { RunPass(rows); });
  } catch (...) {
    passRunning_ = false;
    throw;
  }
}

void TimerThread::RunPass(const std::vector<SQLRow>& rows) {
  Guarded("WorklistHousekeeping", [&] {
    const size_t done = AgeScheduledEntries(
        rows, ServiceSettings::PACS_AET, ServiceSettings::PACS_IP, ServiceSettings::PACS_Port,
        ServiceSettings::WL_AET, ServiceSettings::DeletePACS, ServiceSettings::DeleteOld, &stop_);
    if (done < rows.size() && stop_.Level() >= EndAllWaits)
      WriteLog("INFO, WorklistHousekeeping, the stop ended the pass after " + std::to_string(done) +
               " of " + std::to_string(rows.size()) + " entries");
  });
  std::lock_guard<std::mutex> g(lock_);
  passRunning_ = false;
  wake_.notify_all();
}

void TimerThread::ShrinkLargeLog() {
  const std::string file = DatabaseFile(ServiceSettings::BaseDir);
  const long long before = WriteAheadLogBytes(file);
  const WalShrink result = ShrinkWriteAheadLog(file, kLargeLogBytes, kShrinkBusyMs);
  switch (result) {
    case WalShrink::Small:
    case WalShrink::Busy:  // the next tick tries again
      break;
    case WalShrink::Shrunk:
      WriteLog("INFO, TimerThread, the write-ahead log of " + std::to_string(before) +
               " bytes was folded into the database file");
      break;
    case WalShrink::Held:
      // Said once; the next ticks try again quietly.
      if (lastShrink_ != result)
        WriteLog("WARNING, TimerThread, the write-ahead log has grown to " +
                 std::to_string(before) +
                 " bytes: a reader holds an old state of the database; it is folded back once "
                 "that reader ends");
      break;
    case WalShrink::Failed:
      if (lastShrink_ != result)
        WriteLog("WARNING, TimerThread, the write-ahead log of " + std::to_string(before) +
                 " bytes could not be folded into the database file");
      break;
  }
  if (result != WalShrink::Busy) lastShrink_ = result;
}

void TimerThread::Tick() {
  ++tickCount;
  ShrinkLargeLog();
  if (tickCount % 60 == 0) {
    ClockTime now = ClockNow();
    std::string day = FormatClockTime("%d", now);
    if (day != lastDay) {
      SetLogTargets(ServiceSettings::DayLogFile(now), "", "");
      WriteLog("INFO, VANTIK V" + GetFileVersion(ProgramFile()));
    }
    lastDay = day;
    StartPass();
  }
  if (tickCount % 6 == 0) CheckHL7Messages([this] { return Terminated(); });
}
