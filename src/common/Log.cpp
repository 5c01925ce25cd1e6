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

// Messages carry values from peers (AE titles, query keys, HL7 fields); a CR
// or LF inside one must not start a line of its own that reads like ours.
std::string OneLine(const std::string& message) {
  if (message.find_first_of("\r\n") == std::string::npos) return message;
  std::string out;
  out.reserve(message.size() + 8);
  for (char c : message) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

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
    const std::string text = OneLine(message);
    AppendLogFile(TimeOfDay() + ", " + text + "\n");
    if (!LogWindowClass.empty() || !LogWindowName.empty())
      SendLogCopy(LogWindowClass, LogWindowName, text);
  } catch (...) {
    // The log never fails towards its caller; the line is lost.
  }
}
