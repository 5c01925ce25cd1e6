// TimerThread: the service's clock. It imports the order files once a
// minute and, every ten minutes, starts the new day's log file and ages the
// worklist: old scheduled entries are discontinued, entries whose study the
// PACS already holds are completed.
#include "service/TimerThread.h"

#include "common/Log.h"
#include "common/Util.h"
#include "hl7/HL7FileImport.h"
#include "platform/Clock.h"
#include "platform/ProgramFolder.h"
#include "service/WorklistHousekeeping.h"
#include "settings/ServiceSettings.h"

TimerThread::TimerThread(int interval) : intervalMs(interval) {}

TimerThread::~TimerThread() {
  Terminate();
  if (thread_.joinable()) thread_.join();
}

void TimerThread::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Execute(); });
}

void TimerThread::Terminate() {
  std::lock_guard<std::mutex> g(lock_);
  terminated_ = true;
  wake_.notify_all();
}

bool TimerThread::Terminated() const {
  std::lock_guard<std::mutex> g(lock_);
  return terminated_;
}

bool TimerThread::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(lock_);
  return wake_.wait_for(g, limit, [this] { return finished_; });
}

void TimerThread::Execute() {
  while (true) {
    {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait_for(g, std::chrono::milliseconds(intervalMs), [this] { return terminated_; });
      if (terminated_) break;
    }
    try {
      Tick();
    } catch (const std::exception& e) {
      WriteLog(std::string("ERROR, Exception TimerThread::Execute, ") + e.what());
    } catch (...) {
      WriteLog("ERROR, Exception TimerThread::Execute");
    }
  }
  std::lock_guard<std::mutex> g(lock_);
  finished_ = true;
  wake_.notify_all();
}

void TimerThread::Tick() {
  ++tickCount;
  if (tickCount % 60 == 0) {
    ClockTime now = ClockNow();
    std::string day = FormatClockTime("%d", now);
    if (day != lastDay) {
      SetLogTargets(ServiceSettings::LogsDir + FormatClockTime("%Y%m%d", now) + "_ostrapel.log", "",
                    "");
      WriteLog("INFO, VANTIK V" + GetFileVersion(ProgramFile()));
    }
    lastDay = day;
    WorklistHousekeeping(ServiceSettings::PACS_AET, ServiceSettings::PACS_IP,
                         ServiceSettings::PACS_Port, ServiceSettings::WL_AET,
                         ServiceSettings::DeletePACS, ServiceSettings::DeleteOld);
  }
  if (tickCount % 6 == 0) CheckHL7Messages();
}
