// The process-wide log. One writer at a time holds LogBusy while it builds,
// appends and copies its line, so lines never mix; the file is opened and
// closed for every line, so it can be switched between any two lines and
// each line is on disk when WriteLog returns.
#include "common/Log.h"

#include <cstdio>

#include "platform/Clock.h"
#include "platform/LogCopy.h"

namespace {

// Targets of the live copy; guarded by LogBusy like LogFile.
std::string LogWindowName;
std::string LogWindowClass;

std::string TimeOfDay() { return FormatClockTime("%H:%M:%S", ClockNow()); }

}  // namespace

void SetLogTargets(const std::string& file, const std::string& windowName,
                   const std::string& windowClass) {
  std::lock_guard<std::mutex> lock(LogBusy);
  if (!file.empty()) LogFile = file;
  if (!windowName.empty()) LogWindowName = windowName;
  if (!windowClass.empty()) LogWindowClass = windowClass;
}

void ClearLogTargets() {
  std::lock_guard<std::mutex> lock(LogBusy);
  LogFile.clear();
  LogWindowName.clear();
  LogWindowClass.clear();
}

void AppendLogFile(const std::string& line) {
  if (LogFile.empty()) return;
  std::FILE* f = std::fopen(LogFile.c_str(), "a");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

void WriteLog(const std::string& message) {
  try {
    std::lock_guard<std::mutex> lock(LogBusy);
    if (LogFile.empty() && LogWindowClass.empty() && LogWindowName.empty()) return;
    AppendLogFile(TimeOfDay() + ", " + message + "\n");
    if (!LogWindowClass.empty() || !LogWindowName.empty())
      SendLogCopy(LogWindowClass, LogWindowName, message);
  } catch (...) {
    // The log never fails towards its caller; the line is lost.
  }
}
