// The live copy of log lines to another program on this machine. A program
// that wants the copy listens on a local datagram socket named after its
// window class and window name; the log sends each message there.
//
// Contract:
// - The address is the abstract-namespace Unix socket
//   "Ostrapel.LogCopy/" + windowClass + "/" + windowName (either part may be
//   empty). Names that do not fit a socket address are never reached.
// - SendLogCopy sends one datagram: the message bytes and a zero byte. It
//   waits at most 500 ms for room at the listener and returns whether the
//   datagram was handed over. With nobody listening, a full listener, or a
//   message too large for one datagram, the copy is lost and it returns
//   false at once or after the 500 ms. It never raises a signal.
// - LogCopyReceiver binds the address for as long as it lives (ok() tells
//   whether the bind worked: only one receiver per address). Receive waits
//   at most `limit` for one datagram and returns the message without its
//   zero byte, or nullopt. One receiver is used by one thread at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

[[nodiscard]] bool SendLogCopy(const std::string& windowClass, const std::string& windowName,
                               const std::string& message);

class LogCopyReceiver {
 public:
  LogCopyReceiver(const std::string& windowClass, const std::string& windowName);
  ~LogCopyReceiver();
  LogCopyReceiver(const LogCopyReceiver&) = delete;
  LogCopyReceiver& operator=(const LogCopyReceiver&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] std::optional<std::string> Receive(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};
