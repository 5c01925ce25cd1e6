// The process-wide log. Each writer builds its lines on its own, takes the
// current file while it holds LogBusy, and appends them after letting go:
// each call's lines are one append, which the system never mixes with
// another, so lines never mix and writers do not queue behind each other's
// writes. A writer keeps the file it took open until it has written, so the
// file can be switched between any two calls; lines taken for the old file
// go to the old file. Each line is handed to the system before WriteLog
// returns. The file stays open between lines (opening it for every line
// cost more than a worklist query's own work); it is opened again when the
// path changes, and when the path names another file than the open one
// (moved, deleted or replaced by hand). That second check runs at most
// every quarter second, since every writer waits for it.
#include "common/Log.h"

#include <cstdint>
#include <cstring>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/AppendFile.h"
#include "platform/Charset.h"
#include "platform/Clock.h"
#include "platform/FileIdentity.h"
#include "platform/LogCopy.h"

namespace {

// Targets of the live copy; guarded by LogBusy like LogFile.
std::string LogWindowName;
std::string LogWindowClass;

// The open log file; guarded by LogBusy. Writers hold a share of it while
// they write.
std::shared_ptr<AppendFile> OpenFile;
std::string OpenPath;
std::optional<FileIdentity> OpenIdentity;
std::chrono::steady_clock::time_point IdentityCheckedAt;
constexpr auto kIdentityCheckInterval = std::chrono::milliseconds(250);

void CloseLogFile() {
  OpenFile.reset();
  OpenPath.clear();
}

// True when the open file is no longer the one the path names.
bool OpenFileWasMoved() {
  const auto now = std::chrono::steady_clock::now();
  if (now - IdentityCheckedAt < kIdentityCheckInterval) return false;
  IdentityCheckedAt = now;
  return IdentifyPath(LogFile) != OpenIdentity;
}

std::shared_ptr<AppendFile> CurrentLogFile() {
  if (OpenFile && (OpenPath != LogFile || OpenFileWasMoved())) CloseLogFile();
  if (!OpenFile && !LogFile.empty()) {
    OpenFile = AppendFile::Open(LogFile);
    if (OpenFile) {
      OpenPath = LogFile;
      OpenIdentity = OpenFile->Identity();
      IdentityCheckedAt = std::chrono::steady_clock::now();
    }
  }
  return OpenFile;
}

// After a failed write: a fresh open is tried for the next line, unless
// the file was switched meanwhile. The caller does not hold LogBusy.
void DropFailedFile(const std::shared_ptr<AppendFile>& file) {
  std::lock_guard<std::mutex> lock(LogBusy);
  if (OpenFile == file) CloseLogFile();
}

// The local time of day, "HH:MM:SS". Turning a time into local time takes a
// process-wide lock inside the C library, so each thread does it once per
// second and reuses the text in between.
std::string TimeOfDay() {
  thread_local std::time_t shownSecond = -1;
  thread_local std::string shown;
  const ClockTime now = ClockNow();
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != shownSecond) {
    shown = FormatClockTime("%H:%M:%S", now);
    shownSecond = second;
  }
  return shown;
}

// Messages carry values from peers (AE titles, query keys, HL7 fields). A
// control byte inside one must not start a line of its own that reads like
// ours, make grep take the file for binary, or reach a terminal as an
// escape sequence, so every one is written as text: \r, \n, \t, \0 or
// \xHH. The file is UTF-8: characters pass as they are, but a byte that is
// not part of valid UTF-8 (8-bit text nobody decoded) and a C1 control are
// written as \xHH too, so the line stays UTF-8 and no byte is lost. A
// backslash that could be read as the start of one of these is doubled, so
// every line reads back to the bytes it was made of.
bool Plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }

void AppendHex(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '\\';
  out += 'x';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void AppendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      AppendHex(out, c);
  }
}

// Whether a backslash before message[at] must be doubled: unless a plain
// character follows that starts none of the escapes above.
bool DoubleBackslashBefore(std::string_view message, size_t at) {
  if (at == message.size()) return false;
  const auto c = static_cast<unsigned char>(message[at]);
  if (!Plain(c)) return true;
  return c == 'x' || c == 'r' || c == 'n' || c == 't' || c == '0';
}

void AppendEscaped(std::string& out, std::string_view message) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  const size_t n = message.size();
  size_t i = 0;
  while (i < n) {
    // Plain ASCII, the common case, goes in runs.
    size_t run = i;
    while (run < n && Plain(bytes[run])) ++run;
    out.append(message.data() + i, run - i);
    i = run;
    if (i == n) break;
    const unsigned char c = bytes[i];
    if (c == '\\') {
      out += DoubleBackslashBefore(message, i + 1) ? "\\\\" : "\\";
      ++i;
    } else if (c < 0x80) {
      AppendControl(out, c);
      ++i;
    } else {
      unsigned cp = 0;
      const size_t len = Utf8Sequence(bytes + i, n - i, cp);
      if (len == 0) {
        AppendHex(out, c);  // then look again from the next byte
        ++i;
      } else if (cp < 0xA0) {
        for (size_t k = 0; k < len; ++k) AppendHex(out, bytes[i + k]);
        i += len;
      } else {
        out.append(message.data() + i, len);
        i += len;
      }
    }
  }
}

// Set while any target is: lets a line with nowhere to go cost nothing.
std::atomic<bool> AnyTarget{false};

void NoteTargets() {
  AnyTarget = !LogFile.empty() || !LogWindowName.empty() || !LogWindowClass.empty();
}

}  // namespace

void SetLogTargets(const std::string& file, const std::string& windowName,
                   const std::string& windowClass) {
  std::lock_guard<std::mutex> lock(LogBusy);
  if (!file.empty()) LogFile = file;
  if (!windowName.empty()) LogWindowName = windowName;
  if (!windowClass.empty()) LogWindowClass = windowClass;
  NoteTargets();
}

void ClearLogTargets() {
  std::lock_guard<std::mutex> lock(LogBusy);
  LogFile.clear();
  CloseLogFile();
  LogWindowName.clear();
  LogWindowClass.clear();
  NoteTargets();
}

void AppendLogFile(const std::string& line) {
  std::shared_ptr<AppendFile> file = CurrentLogFile();
  if (file && !file->Append(line)) CloseLogFile();  // try a fresh open next line
}

namespace {
thread_local LogHold* Holding = nullptr;
}  // namespace

LogHold::LogHold() : outer_(Holding) { Holding = this; }

LogHold::~LogHold() {
  Holding = outer_;
  WriteLogLines(lines_);
}

std::vector<std::string> LogHold::Take() { return std::exchange(lines_, {}); }

void WriteLog(const std::string& message) { WriteLogLines(&message, 1); }

void WriteLogLinesPastHolds(const std::vector<std::string>& messages) {
  LogHold* const held = std::exchange(Holding, nullptr);
  WriteLogLines(messages);  // never throws
  Holding = held;
}

std::string LinesLeftOut(std::uint64_t count, const std::string& what) {
  return "WARNING, " + std::to_string(count) + " more " + what + " not logged";
}

void WriteLogLines(const std::vector<std::string>& messages) {
  WriteLogLines(messages.data(), messages.size());
}

void WriteLogLines(const std::string* messages, size_t count) {
  if (Holding) {
    try {
      Holding->lines_.insert(Holding->lines_.end(), messages, messages + count);
    } catch (...) {
      // As a line that cannot be written: lost.
    }
    return;
  }
  if (!AnyTarget || count == 0) return;
  try {
    // The lines are built before the log is taken: writers wait for each
    // other only while finished lines are handed to the system.
    const std::string time = TimeOfDay();
    size_t size = 0;
    for (size_t i = 0; i < count; ++i) size += time.size() + messages[i].size() + 3;
    std::string lines;
    lines.reserve(size);
    for (size_t i = 0; i < count; ++i) {
      lines += time;
      lines += ", ";
      AppendEscaped(lines, messages[i]);
      lines += '\n';
    }
    std::shared_ptr<AppendFile> file;
    {
      std::lock_guard<std::mutex> lock(LogBusy);
      file = CurrentLogFile();
      // The live copy gets the bare messages (an escaped message holds no
      // line break). It is a courtesy: nobody listening loses it, by design.
      if (!LogWindowClass.empty() || !LogWindowName.empty()) {
        for (size_t start = 0; start < lines.size();) {
          const size_t end = lines.find('\n', start);
          const size_t text = start + time.size() + 2;
          (void)SendLogCopy(LogWindowClass, LogWindowName, lines.substr(text, end - text));
          start = end + 1;
        }
      }
    }
    if (file && !file->Append(lines)) DropFailedFile(file);
  } catch (...) {
    // The log never fails towards its caller; the lines are lost.
  }
}

namespace {

// True when every byte is printable ASCII other than '\\': the line is
// written as it is. Eight bytes at a time, since every query line is
// looked at.
bool NeedsNoEscape(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // Each test is exact for the word as a whole (a borrow or carry only
    // follows a byte that already fails it).
    const uint64_t control = (w - kOnes * 0x20) & ~w;  // a byte below 0x20
    const uint64_t high = (w + kOnes) | w;             // a byte of 0x7F or more
    const uint64_t slash = w ^ (kOnes * '\\');
    const uint64_t backslash = (slash - kOnes) & ~slash;  // a '\\'
    if ((control | high | backslash) & kHigh) return false;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F || c == '\\') return false;
  }
  return true;
}

}  // namespace

size_t LogLineBytes(const std::string& message) {
  size_t bytes = sizeof "HH:MM:SS, " - 1 + message.size() + 1;
  // Most lines need no escape; the others are counted as written.
  if (NeedsNoEscape(message)) return bytes;
  thread_local std::string escaped;
  escaped.clear();
  AppendEscaped(escaped, message);
  return bytes - message.size() + escaped.size();
}

std::string LogPiece(const std::string& value, size_t limit) {
  if (value.size() <= limit) return value;
  size_t cut = limit;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return value.substr(0, cut) + "... (" + std::to_string(value.size()) + " bytes)";
}
