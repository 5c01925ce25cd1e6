// The process-wide log: one line per call, the time of day and the message,
// appended to the current log file, optionally copied live to a listener.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Verbosity, 0 at start. 1: the ordinary "INFO, " lines; 2: also the
// step-by-step lines and data set dumps; 3: also the packet dumps. Set once
// by the service before its threads start; callers compare it themselves.
inline std::atomic<int> LogLevel{0};

// Held by whoever takes the current log file to write to it and by whoever
// changes a target. Each call's lines then go to the file as one append,
// which never mixes with another, after the writer let go of it. Code that
// writes to LogFile itself, like the packet dump, holds it and calls
// AppendLogFile once per piece that must stay whole.
inline std::mutex LogBusy;

// Path of the current log file; empty means unset. Read or change it only
// while holding LogBusy (SetLogTargets and ClearLogTargets do that).
inline std::string LogFile;

// Every non-empty argument replaces its target; an empty one keeps it.
// The window name and class select the live copy (see platform/LogCopy.h).
void SetLogTargets(const std::string& file, const std::string& windowName,
                   const std::string& windowClass);

// Unsets all three targets: later lines go nowhere.
void ClearLogTargets();

// Writes "HH:MM:SS, " + message + "\n" to LogFile and copies the bare
// message to the window target when one is set. Never fails towards the
// caller: a file that cannot be opened or a copy nobody takes is lost.
// Every line written is UTF-8: the message should be (decode text from
// outside first); a control byte, a C1 control and every byte that is not
// part of valid UTF-8 is shown as \r, \n, \t, \0 or \xHH, and a backslash
// that would read as such an escape as \\, so the line reads back to the
// message's bytes.
void WriteLog(const std::string& message);

// Writes the messages as WriteLog would, one line each, in order and with
// no other line between them, handed to the system at once: for a caller
// that logs one line per item of a batch.
void WriteLogLines(const std::vector<std::string>& messages);
void WriteLogLines(const std::string* messages, size_t count);

// As WriteLogLines, past every LogHold alive on the thread: for lines a
// limiter (LogBudget, LogFlood) has let through, which no hold may take
// to have them charged or held a second time.
void WriteLogLinesPastHolds(const std::vector<std::string>& messages);
// The line a limiter writes for the `count` lines of `what` it left out.
std::string LinesLeftOut(std::uint64_t count, const std::string& what);

// While alive, holds back the lines its thread writes (WriteLog,
// WriteLogLines) instead of writing them, for lines whose worth is known
// only later: Take() hands them over for the owner to write or leave out;
// the destructor writes what it still holds. A hold made while another is
// alive on the thread takes the lines until it ends; what it then writes
// goes to the other, as any line would.
class LogHold {
 public:
  LogHold();
  ~LogHold();
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;

  [[nodiscard]] std::vector<std::string> Take();

 private:
  friend void WriteLogLines(const std::string* messages, size_t count);
  LogHold* outer_;
  std::vector<std::string> lines_;
};

// At most `limit` bytes of a value for a log line, cut at a character
// boundary, then "... (N bytes)" when it was longer: one value from outside
// cannot flood the log. Cut a value after decoding it to UTF-8.
[[nodiscard]] std::string LogPiece(const std::string& value, size_t limit = 64);

// The bytes WriteLog adds to the file for `message`: the time, the message
// with its control bytes written as text, the line end.
[[nodiscard]] size_t LogLineBytes(const std::string& message);

// Appends the bytes as they are to LogFile; nothing happens when no file is
// set or it cannot be opened. The caller must hold LogBusy.
void AppendLogFile(const std::string& line);
