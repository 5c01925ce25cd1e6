// RequestStream: a request read from memory, its answer written to the
// connection without blocking past the answer's time.
#include "platform/HttpRequestStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Fills ip and port from getpeername or getsockname; on failure, or for a family other than IPv4
// or IPv6, ip is "" and port is -1.
void Address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ip.clear();
  port = -1;
  if (r != 0) return;
  char host[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  ip = host;
}

// Milliseconds left until the deadline, 0 once it has passed, ready for poll's timeout.
int MillisUntil(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

RequestStream::RequestStream(int fd, const std::string& address, const char* data, size_t size,
                             const std::shared_ptr<HttpWait>* held)
    : fd_(fd),
      address_(address),
      data_(data),
      size_(size),
      held_(held),
      deadline_(Clock::now() + std::chrono::seconds(HttpServer::kIoTime)) {}

ssize_t RequestStream::read(char* ptr, size_t size) {
  // Serves the request already held in memory; gives 0 once all size_ bytes have been read.
  const size_t n = std::min(size, size_ - pos_);
  std::memcpy(ptr, data_ + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t RequestStream::write(const char* ptr, size_t size) {
  // While the handler waits (held_ points to a set wait), output is reported as written and
  // discarded.
  if (held_ && *held_) return static_cast<ssize_t>(size);  // answered when the wait is over
  // The body is here already: the library's "100 Continue" is not sent.
  if (status_ == 0 && size >= 13 && std::memcmp(ptr, "HTTP/1.1 100 ", 13) == 0)
    return static_cast<ssize_t>(size);
  // The first status line sets status_: "HTTP/1.1 404 Not Found" gives 4 * 100 + 0 * 10 + 4 = 404,
  // and the answer gets a fresh kIoTime in which to be sent.
  if (status_ == 0 && size >= 12 && std::memcmp(ptr, "HTTP/1.1 ", 9) == 0) {
    status_ = (ptr[9] - '0') * 100 + (ptr[10] - '0') * 10 + (ptr[11] - '0');
    deadline_ = Clock::now() + std::chrono::seconds(HttpServer::kIoTime);
  }
  size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; MSG_DONTWAIT lets the
    // loop bound its waits by the deadline.
    ssize_t n = send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      const int wait = MillisUntil(deadline_);
      // Waits for room only until deadline_; a timeout or a poll error falls through to the return
      // below.
      if (wait > 0 && poll(&p, 1, wait) >= 0 && (p.revents & POLLOUT)) continue;
    }
    // A partial send reports the bytes already sent; when nothing was sent the result is -1.
    return sent ? static_cast<ssize_t>(sent) : -1;
  }
  return static_cast<ssize_t>(sent);
}

void RequestStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  Address(fd_, true, ip, port);
  // Falls back to the address given at construction when the socket no longer names its peer.
  if (ip.empty()) ip = address_;
}

void RequestStream::get_local_ip_and_port(std::string& ip, int& port) const {
  Address(fd_, false, ip, port);
}
