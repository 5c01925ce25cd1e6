// The process-wide log. One writer at a time holds LogBusy while it builds,
// appends and copies its line, so lines never mix. Each line is handed to
// the system before WriteLog returns, and the file can be switched between
// any two lines. The file stays open between lines (opening it for every
// line cost more than a worklist query's own work); it is opened again when
// the path changes, and when the path names another file than the open one
// (moved, deleted or replaced by hand). That second check runs at most every
// quarter second, since every writer waits for it.
#include "common/Log.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "platform/Clock.h"
#include "platform/FileIdentity.h"
#include "platform/LogCopy.h"

namespace {

// Targets of the live copy; guarded by LogBusy like LogFile.
std::string LogWindowName;
std::string LogWindowClass;

// The open log file; guarded by LogBusy.
std::FILE* OpenFile = nullptr;
std::string OpenPath;
std::optional<FileIdentity> OpenIdentity;
std::chrono::steady_clock::time_point IdentityCheckedAt;
constexpr auto kIdentityCheckInterval = std::chrono::milliseconds(250);

void CloseLogFile() {
  if (OpenFile) std::fclose(OpenFile);
  OpenFile = nullptr;
  OpenPath.clear();
}

// True when the open file is no longer the one the path names.
bool OpenFileWasMoved() {
  const auto now = std::chrono::steady_clock::now();
  if (now - IdentityCheckedAt < kIdentityCheckInterval) return false;
  IdentityCheckedAt = now;
  return IdentifyPath(LogFile) != OpenIdentity;
}

std::FILE* CurrentLogFile() {
  if (OpenFile && (OpenPath != LogFile || OpenFileWasMoved())) CloseLogFile();
  if (!OpenFile && !LogFile.empty()) {
    OpenFile = std::fopen(LogFile.c_str(), "ae");  // not inherited by child programs
    if (OpenFile) {
      OpenPath = LogFile;
      OpenIdentity = IdentifyStream(OpenFile);
      IdentityCheckedAt = std::chrono::steady_clock::now();
    }
  }
  return OpenFile;
}

std::string TimeOfDay() { return FormatClockTime("%H:%M:%S", ClockNow()); }

// Messages carry values from peers (AE titles, query keys, HL7 fields); a CR
// or LF inside one must not start a line of its own that reads like ours.
std::string OneLine(const std::string& message) {
  if (message.find_first_of("\r\n") == std::string::npos) return message;
  std::string out;
  out.reserve(message.size() + 8);
  for (char c : message) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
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
  CloseLogFile();
  LogWindowName.clear();
  LogWindowClass.clear();
}

void AppendLogFile(const std::string& line) {
  std::FILE* f = CurrentLogFile();
  if (!f) return;
  bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  if (std::fflush(f) != 0 || !ok) CloseLogFile();  // try a fresh open next line
}

void WriteLog(const std::string& message) {
  try {
    std::lock_guard<std::mutex> lock(LogBusy);
    if (LogFile.empty() && LogWindowClass.empty() && LogWindowName.empty()) return;
    const std::string text = OneLine(message);
    AppendLogFile(TimeOfDay() + ", " + text + "\n");
    // The live copy is a courtesy: nobody listening loses it, by design.
    if (!LogWindowClass.empty() || !LogWindowName.empty())
      (void)SendLogCopy(LogWindowClass, LogWindowName, text);
  } catch (...) {
    // The log never fails towards its caller; the line is lost.
  }
}
