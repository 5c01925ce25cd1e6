// POSIX implementation of the IPv4 TCP layer: name and service look-up,
// listening, accepting, connecting, sending and receiving with a time-out.
// All the waiting is done with poll(), so a descriptor number never limits
// what can be waited on.

#include "platform/TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace platform {

namespace {

thread_local int lastError = 0;

void RememberError() { lastError = errno; }

// Callers use 0 as "no handle", so a socket must never get descriptor 0
// (possible when the process runs with stdin closed).
SocketHandle AboveZero(int fd) {
  if (fd != 0) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  if (moved < 0) RememberError();
  close(fd);
  return moved < 0 ? NoSocket : moved;
}

// Milliseconds left until the deadline, at least 0.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// Waits for the events on the handle, or for the breaker to reach `level`.
// A signal does not cut the wait short.
// timeoutMs < 0: no limit.
WaitResult WaitFor(SocketHandle handle, short events, int64_t timeoutMs, WaitBreaker* breaker,
                   int level) {
  const bool unlimited = timeoutMs < 0;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  const bool breakable = breaker != nullptr && breaker->Valid() && level > 0;
  if (breakable) breaker->BeginWait(level);
  struct EndMark {
    WaitBreaker* b;
    ~EndMark() {
      if (b) b->EndWait();
    }
  } endMark{breakable ? breaker : nullptr};
  for (;;) {
    // Raise() stores the level before it wakes the handle, so a raise
    // after this test still ends the poll below.
    if (breakable && breaker->Level() >= level) return WaitResult::Broken;
    pollfd entries[2] = {{handle, events, 0}, {breakable ? breaker->Handle() : -1, POLLIN, 0}};
    int result = poll(entries, breakable ? 2 : 1, unlimited ? -1 : MillisecondsLeft(deadline));
    if (result > 0) {
      if (entries[0].revents != 0) return WaitResult::Ready;
      breaker->Drain();  // raised below our level, or raced with Reset: look again
      continue;
    }
    if (result == 0) return WaitResult::TimedOut;
    if (errno != EINTR) {
      RememberError();
      return WaitResult::Failed;
    }
  }
}

// What the peer has taken of the bytes sent: one look at the send queue.
void LookAtQueue(SocketHandle handle, PeerProgress& progress) {
  int queued = 0;
  if (ioctl(handle, SIOCOUTQ, &queued) == 0 && queued >= 0)
    progress.Queued(static_cast<uint64_t>(queued), SteadyNanoseconds());
}

// A wait that watches a breaker also keeps its peer's progress: while bytes
// we sent are on their way (a wait for room to send, or any wait after an
// answer whose bytes the peer has not all taken), what the peer takes is
// looked at when the wait begins, after kFirstLookMs (most answers are
// taken by then), every kTakenLookMs and when it ends. A send queue can
// take long to drain far enough for the next send, or to drain at all
// after the last one, while the peer reads steadily.
constexpr int64_t kFirstLookMs = 100;
constexpr int64_t kTakenLookMs = 1000;

WaitResult WaitWatched(SocketHandle handle, short events, int64_t timeoutMs, WaitBreaker* breaker,
                       int level) {
  if (breaker == nullptr) return WaitFor(handle, events, timeoutMs, nullptr, level);
  PeerProgress& progress = breaker->Progress();
  const bool sending = (events & POLLOUT) != 0;
  if (!sending && !progress.Unseen()) return WaitFor(handle, events, timeoutMs, breaker, level);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  LookAtQueue(handle, progress);
  for (int64_t look = kFirstLookMs;; look = kTakenLookMs) {
    int64_t slice = look;
    bool last = false;
    if (!sending && !progress.Unseen()) {
      slice = timeoutMs < 0 ? -1 : MillisecondsLeft(deadline);
      last = true;
    } else if (timeoutMs >= 0 && MillisecondsLeft(deadline) <= look) {
      slice = MillisecondsLeft(deadline);
      last = true;
    }
    const WaitResult ready = WaitFor(handle, events, slice, breaker, level);
    if (sending || progress.Unseen()) LookAtQueue(handle, progress);
    if (ready != WaitResult::TimedOut || last) return ready;
  }
}

// accept(2) errors that concern only the one connection being taken.
bool IsTransientAcceptError(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

int64_t SteadyMilliseconds() { return SteadyNanoseconds() / 1000000; }

WaitBreaker::WaitBreaker() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    RememberError();
    return;
  }
  handle_ = AboveZero(fd);
}

WaitBreaker::~WaitBreaker() {
  if (handle_ != NoSocket) close(handle_);
}

void WaitBreaker::Raise(int level) {
  int seen = level_.load();
  while (seen < level && !level_.compare_exchange_weak(seen, level)) {
  }
  if (handle_ == NoSocket) return;
  uint64_t one = 1;
  // A full counter already wakes every wait; nothing is lost.
  if (write(handle_, &one, sizeof one) < 0) RememberError();
}

void WaitBreaker::Reset() {
  // Only a raise writes to the handle.
  if (level_.exchange(0) != 0) Drain();
  progress_.Open(SteadyNanoseconds());
}

void WaitBreaker::Drain() {
  uint64_t count = 0;
  if (handle_ != NoSocket && read(handle_, &count, sizeof count) < 0 && errno != EAGAIN)
    RememberError();
}

void WaitBreaker::BeginWait(int level) {
  waitingSince_ = SteadyMilliseconds();
  waitingLevel_ = level;
}

void WaitBreaker::MarkStart() { progress_.Begin(SteadyNanoseconds()); }

void WaitBreaker::EndWait() {
  waitingLevel_ = 0;
  waitingSince_ = 0;
}

// accept(2) errors that say the process or the system is short of
// descriptors or memory for now; they pass as connections end.
bool IsResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

long DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur == RLIM_INFINITY ? LONG_MAX : static_cast<long>(limit.rlim_cur);
}

WaitResult Pause(int milliseconds, WaitBreaker* breaker, int level) {
  const bool breakable = breaker != nullptr && breaker->Valid() && level > 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (breakable && breaker->Level() >= level) return WaitResult::Broken;
    int left = MillisecondsLeft(deadline);
    if (left == 0) return WaitResult::Ready;
    pollfd entry{breakable ? breaker->Handle() : -1, POLLIN, 0};
    if (poll(&entry, 1, left) > 0) breaker->Drain();
  }
}

bool StartSocketLibrary() { return true; }

void StopSocketLibrary() {}

bool ParseDottedIPv4(const std::string& text, uint32_t& address) {
  // inet_pton takes exactly four decimal parts of 0-255 and nothing else.
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  address = parsed.s_addr;
  return true;
}

bool LookupHost(const std::string& name, HostInfo& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  HostInfo result;
  result.Name = found->ai_canonname ? found->ai_canonname : name;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    bool seen = false;
    for (uint32_t known : result.AddressList) seen = seen || known == address;
    if (!seen) result.AddressList.push_back(address);
  }
  freeaddrinfo(found);
  host = std::move(result);
  return true;
}

bool LookupService(const std::string& name, const char* protocol, ServiceInfo& service) {
  if (name.empty()) return false;
  servent entry{};
  servent* found = nullptr;
  char scratch[2048];
  if (getservbyname_r(name.c_str(), protocol, &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr)
    return false;
  service.Name = found->s_name ? found->s_name : name;
  service.Protocol = found->s_proto ? found->s_proto : "";
  service.Port = static_cast<uint16_t>(found->s_port);
  return true;
}

std::string AddressText(uint32_t address) {
  in_addr in{};
  in.s_addr = address;
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

uint16_t HostToNetwork16(uint16_t value) { return htons(value); }

uint16_t NetworkToHost16(uint16_t value) { return ntohs(value); }

SocketHandle OpenTcpSocket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    RememberError();
    return NoSocket;
  }
  return AboveZero(fd);
}

bool SetAbortiveClose(SocketHandle handle) {
  linger value{1, 0};
  if (setsockopt(handle, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0) return true;
  RememberError();
  return false;
}

bool SetNoDelay(SocketHandle handle) {
  int on = 1;
  if (setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) return true;
  RememberError();
  return false;
}

bool SetReuseAddress(SocketHandle handle) {
  int on = 1;
  if (setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) return true;
  RememberError();
  return false;
}

bool BindAny(SocketHandle handle, uint16_t port, SocketAddress& bound) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = port;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  bound = SocketAddress{AF_INET, port, address.sin_addr.s_addr};
  if (bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  RememberError();
  return false;
}

bool StartListening(SocketHandle handle, int backlog) {
  if (listen(handle, backlog) == 0) return true;
  RememberError();
  return false;
}

SocketHandle AcceptConnection(SocketHandle listener, SocketAddress& peer) {
  for (;;) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC);
    if (fd >= 0) {
      peer = SocketAddress{AF_INET, address.sin_port, address.sin_addr.s_addr};
      return AboveZero(fd);
    }
    RememberError();
    if (!IsTransientAcceptError(errno)) return NoSocket;
  }
}

bool ConnectTo(SocketHandle handle, const SocketAddress& address, int timeoutSeconds,
               WaitBreaker* breaker, int level) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = address.Port;
  target.sin_addr.s_addr = address.Address;
  // With a limit the connect runs non-blocking and poll() keeps the time.
  const int flags = timeoutSeconds > 0 ? fcntl(handle, F_GETFL) : -1;
  const bool bounded = flags >= 0 && fcntl(handle, F_SETFL, flags | O_NONBLOCK) == 0;
  struct Restore {
    SocketHandle h;
    int f;
    bool on;
    ~Restore() {
      if (on) (void)fcntl(h, F_SETFL, f);
    }
  } restore{handle, flags, bounded};
  if (connect(handle, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return true;
  if (errno != EINTR && !(bounded && errno == EINPROGRESS)) {
    RememberError();
    return false;
  }
  // Under way in the background: wait for it.
  switch (WaitFor(handle, POLLOUT, bounded ? timeoutSeconds * 1000LL : -1, breaker, level)) {
    case WaitResult::Ready:
      break;
    case WaitResult::TimedOut:
      lastError = ETIMEDOUT;
      return false;
    case WaitResult::Broken:
      lastError = ECANCELED;
      return false;
    default:
      return false;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  lastError = error;
  return error == 0;
}

bool SendAllGathered(SocketHandle handle, const ByteRange* ranges, size_t count, int timeoutSeconds,
                     WaitBreaker* breaker, int level) {
  // A short send leaves the rest of the current piece and the pieces after
  // it; at most IOV_MAX pieces go to the kernel in one call.
  size_t first = 0;
  size_t offset = 0;  // bytes of ranges[first] already sent
  const bool breakable = breaker != nullptr && breaker->Valid() && level > 0;
  while (first < count) {
    // A peer that takes everything at once never makes the send wait: the
    // breaker is looked at before each piece goes out too.
    if (breakable && breaker->Level() >= level) {
      lastError = ECANCELED;
      return false;
    }
    iovec pieces[64];
    size_t used = 0;
    for (size_t i = first; i < count && used < 64 && used < IOV_MAX; ++i) {
      const char* bytes = static_cast<const char*>(ranges[i].Bytes);
      size_t skip = i == first ? offset : 0;
      if (ranges[i].Count == skip) continue;
      pieces[used].iov_base = const_cast<char*>(bytes + skip);
      pieces[used].iov_len = ranges[i].Count - skip;
      ++used;
    }
    if (used == 0) return true;
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = used;
    ssize_t sent = sendmsg(handle, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      if (breaker) breaker->Progress().Handed(static_cast<uint64_t>(sent), SteadyNanoseconds());
      size_t left = static_cast<size_t>(sent);
      while (first < count && left >= ranges[first].Count - offset) {
        left -= ranges[first].Count - offset;
        offset = 0;
        ++first;
      }
      offset += left;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      RememberError();
      return false;
    }
    WaitResult ready = WaitWatched(
        handle, POLLOUT, timeoutSeconds <= 0 ? -1 : timeoutSeconds * 1000LL, breaker, level);
    if (ready == WaitResult::TimedOut) {
      lastError = ETIMEDOUT;
      return false;
    }
    if (ready == WaitResult::Broken) {
      lastError = ECANCELED;
      return false;
    }
    if (ready != WaitResult::Ready) return false;
  }
  return true;
}

bool SendAll(SocketHandle handle, const void* bytes, size_t n, int timeoutSeconds,
             WaitBreaker* breaker, int level) {
  const ByteRange whole{bytes, n};
  return SendAllGathered(handle, &whole, 1, timeoutSeconds, breaker, level);
}

long SendNow(SocketHandle handle, const void* bytes, size_t n) {
  for (;;) {
    ssize_t sent = send(handle, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<long>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    RememberError();
    return -1;
  }
}

WaitResult WaitReadable(SocketHandle handle, int timeoutSeconds, WaitBreaker* breaker, int level) {
  return WaitWatched(handle, POLLIN, timeoutSeconds < 0 ? 0 : timeoutSeconds * 1000LL, breaker,
                     level);
}

WaitResult WaitReadableMs(SocketHandle handle, int64_t milliseconds, WaitBreaker* breaker,
                          int level) {
  return WaitWatched(handle, POLLIN, milliseconds < 0 ? 0 : milliseconds, breaker, level);
}

long Receive(SocketHandle handle, void* buffer, size_t capacity) {
  for (;;) {
    ssize_t received = recv(handle, buffer, capacity, 0);
    if (received >= 0) return static_cast<long>(received);
    if (errno != EINTR) {
      RememberError();
      return -1;
    }
  }
}

long ReceiveNow(SocketHandle handle, void* buffer, size_t capacity) {
  for (;;) {
    ssize_t received = recv(handle, buffer, capacity, MSG_DONTWAIT);
    if (received >= 0) return static_cast<long>(received);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return NothingYet;
    if (errno != EINTR) {
      RememberError();
      return -1;
    }
  }
}

void ShutdownBoth(SocketHandle handle) { shutdown(handle, SHUT_RDWR); }

void CloseSocket(SocketHandle handle) {
  if (close(handle) != 0) RememberError();
}

int LastSocketError() { return lastError; }

}  // namespace platform
