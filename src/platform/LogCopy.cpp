// Live log copy over abstract-namespace Unix datagram sockets: a sender that
// gives up after 500 ms and a receiver for whoever wants the lines.
#include "platform/LogCopy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace {

// Fills `addr` with the abstract address; returns its length, 0 when the
// name does not fit.
socklen_t CopyAddress(const std::string& windowClass, const std::string& windowName,
                      sockaddr_un& addr) {
  std::string name = "Ostrapel.LogCopy/" + windowClass + "/" + windowName;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof addr.sun_path) return 0;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] stays 0
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool SendLogCopy(const std::string& windowClass, const std::string& windowName,
                 const std::string& message) {
  sockaddr_un addr;
  socklen_t len = CopyAddress(windowClass, windowName, addr);
  if (len == 0) return false;
  Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  timeval limit{0, 500 * 1000};
  // Without the time limit a full listener would hold the logging thread:
  // then the copy is only sent when there is room at once.
  int flags = MSG_NOSIGNAL;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
    flags |= MSG_DONTWAIT;
  // The zero byte goes with the message, as the listeners expect a C string.
  ssize_t sent = sendto(fd.get(), message.c_str(), message.size() + 1, flags,
                        reinterpret_cast<const sockaddr*>(&addr), len);
  return sent == static_cast<ssize_t>(message.size() + 1);
}

LogCopyReceiver::LogCopyReceiver(const std::string& windowClass, const std::string& windowName) {
  sockaddr_un addr;
  socklen_t len = CopyAddress(windowClass, windowName, addr);
  if (len == 0) return;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

LogCopyReceiver::~LogCopyReceiver() {
  if (fd_ >= 0) close(fd_);
}

std::optional<std::string> LogCopyReceiver::Receive(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  // Ask the size of the waiting datagram first, so no copy is cut short.
  char probe;
  ssize_t size = recv(fd_, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (size < 0) return std::nullopt;
  std::string data(static_cast<size_t>(size > 0 ? size : 1), '\0');
  ssize_t got = recv(fd_, data.data(), data.size(), MSG_DONTWAIT);
  if (got < 0) return std::nullopt;
  data.resize(static_cast<size_t>(got));
  if (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}
