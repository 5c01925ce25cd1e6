// TcpServer: a thread-per-connection TCP server on POSIX sockets, standing in
// for the component that the HL7 listener was designed around.
#include "platform/TcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// How long an idle connection thread sleeps before it looks at the stop flag.
constexpr int kPollMs = 200;
// A peer that stops reading our answers cannot hold a thread longer than this.
constexpr int kSendTimeoutSec = 30;
// How long a stop lets a callback at work finish and send its answer.
constexpr auto kStopAnswerGrace = std::chrono::seconds(2);

// The clock the peers' progress is counted on.
long long NowNs() { return platform::SteadyNanoseconds(); }

long long NowMs() { return NowNs() / 1000000; }

std::string PeerText(const sockaddr_in& addr) {
  char host[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace

TcpConnection::TcpConnection(int fd, std::string peer)
    : fd_(fd), peer_(std::move(peer)), address_(peer_.substr(0, peer_.rfind(':'))) {
  progress_.Open(NowNs());
}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) close(fd_);
}

std::string TcpConnection::ReadBytes(size_t count) {
  if (count >= input_.size()) return std::exchange(input_, std::string());
  std::string out = input_.substr(0, count);
  input_.erase(0, count);
  return out;
}

bool TcpConnection::Write(const std::string& data) {
  size_t sent = 0;
  while (sent < data.size() && connected_) {
    ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      connected_ = false;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return sent == data.size();
}

bool TcpConnection::Fill(int waitMs) {
  if (!connected_ || peerClosed_) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = poll(&p, 1, waitMs);
  if (r < 0) return errno == EINTR;
  if (r == 0) return true;
  {
    // From here on the bytes are ours: the connection may not be closed to
    // make room until they have been handled. Under the lock, so that an
    // attempt to close it is either final or never seen.
    std::lock_guard<std::mutex> lock(stateLock_);
    if (state_ == kEvicted) return false;
    state_ = kBusy;
  }
  // Straight into the input buffer, as much as has come: no buffer of
  // the thread's own holds a copy.
  size_t got = 0;
  while (input_.size() < kMaxInputBuffer) {
    int ready = 0;
    if (ioctl(fd_, FIONREAD, &ready) != 0 || ready <= 0) ready = 1;  // a close, or an error
    const size_t want = std::min(kMaxInputBuffer - input_.size(), static_cast<size_t>(ready));
    const size_t had = input_.size();
    input_.resize(had + want);
    ssize_t n = recv(fd_, input_.data() + had, want, MSG_DONTWAIT);
    input_.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) {
      got += static_cast<size_t>(n);
      // A short read took all there was: asking again would only answer
      // "nothing", and a close behind the bytes shows at the next wait.
      if (static_cast<size_t>(n) < want) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    peerClosed_ = true;  // orderly close (0) or a socket error
    break;
  }
  uncounted_ += got;
  return got > 0 || !peerClosed_;
}

void TcpConnection::CountProgress() {
  const size_t counted = uncounted_ - std::min(uncounted_, noProgress_);
  uncounted_ = noProgress_ = 0;
  const long long now = NowNs();
  if (std::exchange(arriving_, false)) progress_.Arriving(now);
  if (counted > 0) progress_.Moved(counted, now);
}

void TcpConnection::MarkIdle() {
  std::lock_guard<std::mutex> lock(stateLock_);
  if (state_ != kBusy) return;
  if (leaving_) {
    // Chosen to make room after its callback looked: it goes now.
    state_ = kEvicted;
    Shutdown();
    return;
  }
  state_ = kIdle;
}

void TcpConnection::SetHolding(bool holding) {
  if (holding && !holding_) messageSinceNs_ = NowNs();
  holding_ = holding;
}

void TcpConnection::BeginMessage() {
  messageSinceNs_ = NowNs();
  holding_ = true;
  arriving_ = true;
}

void TcpConnection::MessageDone() {
  progress_.Finished();
  progress_.Begin(NowNs());
}

bool TcpConnection::WaitsWithoutProgress(long long nowNs) const {
  return state_ == kIdle && connected_ && !progress_.Moving(nowNs);
}

platform::Standing TcpConnection::Standing(long long nowNs) const {
  // Bytes in hand: it goes last, and only once they are handled.
  if (state_ == kBusy) return platform::Standing::Queued;
  if (progress_.Moving(nowNs)) return platform::Standing::Moving;
  return holding_ || progress_.Opening() ? platform::Standing::Stalled : platform::Standing::Idle;
}

long long TcpConnection::InsideMessageNs(long long nowNs) const {
  return holding_ ? nowNs - messageSinceNs_ : -1;
}

bool TcpConnection::Evict() {
  // The connection's thread cannot claim bytes while we decide: either it
  // waits (and is closed now, what it has not taken dropped), or what it
  // took is handled first.
  std::lock_guard<std::mutex> lock(stateLock_);
  if (!connected_ || state_ == kEvicted || leaving_) return false;
  if (state_ == kBusy) {
    leaving_ = true;
    return true;
  }
  state_ = kEvicted;
  Shutdown();
  return true;
}

void TcpConnection::ShutdownWhenIdle() {
  std::lock_guard<std::mutex> lock(stateLock_);
  if (state_ != kBusy) Shutdown();
}

void TcpConnection::Shutdown() {
  connected_ = false;
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

TcpServer::TcpServer() = default;

TcpServer::~TcpServer() { Stop(); }

void TcpServer::SetActive(bool active) {
  if (!active) {
    Stop();
    return;
  }
  if (Active()) return;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("Could not create socket: ") + strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port_);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    std::string reason = strerror(errno);
    close(fd);
    throw std::runtime_error("Could not bind socket on port " + std::to_string(port_) + ": " +
                             reason);
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    std::string reason = strerror(errno);
    close(fd);
    throw std::runtime_error("Could not create event: " + reason);
  }
  listenFd_ = fd;
  wakeFd_ = wake;
  stopping_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void TcpServer::Stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) {
    // The accept loop also looks at the flag on its own poll time-out.
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  // No new workers can appear now.
  {
    std::lock_guard<std::mutex> lock(workersLock_);
    for (auto& w : workers_) w.connection->ShutdownWhenIdle();
  }
  // A callback at work may finish and answer; one that takes longer (a
  // peer that does not take the answer) is cut off.
  const auto graceEnd = std::chrono::steady_clock::now() + kStopAnswerGrace;
  auto allDone = [this] {
    return std::all_of(workers_.begin(), workers_.end(),
                       [](const Worker& w) { return w.done.load(); });
  };
  while (!allDone() && std::chrono::steady_clock::now() < graceEnd)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard<std::mutex> lock(workersLock_);
    for (auto& w : workers_)
      if (!w.done) w.connection->Shutdown();
  }
  // Join them all outside the lock.
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  workers_.clear();
  close(listenFd_);
  close(wakeFd_);
  listenFd_ = -1;
  wakeFd_ = -1;
}

void TcpServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = poll(p, 2, 1000);
    ReapFinished();
    if (r <= 0 || stopping_) continue;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or a connection reset before accept: wait a
      // little instead of spinning, then go on listening.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ReportAcceptError(errno);
        poll(nullptr, 0, 100);
      }
      continue;
    }
    Admit(fd, PeerText(addr));
  }
}

size_t TcpServer::OpenLocked() const {
  size_t open = 0;
  for (const auto& w : workers_) open += w.done || w.evicted ? 0 : 1;
  return open;
}

size_t TcpServer::ConnectionCount() {
  std::lock_guard<std::mutex> lock(workersLock_);
  return OpenLocked();
}

size_t TcpServer::WaitingCount() {
  const long long now = NowNs();
  std::lock_guard<std::mutex> lock(workersLock_);
  size_t waiting = 0;
  for (const auto& w : workers_)
    if (!w.done && !w.evicted && w.connection->WaitsWithoutProgress(now)) ++waiting;
  return waiting;
}

void TcpServer::ReportAcceptError(int error) {
  long long now = NowMs();
  if (now - lastAcceptErrorMs_ < 1000 || !onAcceptError_) return;
  lastAcceptErrorMs_ = now;
  try {
    onAcceptError_(strerror(error));
  } catch (...) {
    // The accepting thread must live on.
  }
}

bool TcpServer::MakeRoom(const std::string& address) {
  const long long now = NowNs();
  std::vector<platform::Place> places;
  std::vector<Worker*> held;
  for (auto& w : workers_) {
    if (w.done || w.evicted) continue;
    const TcpConnection& c = *w.connection;
    places.push_back({c.ClientAddress(), c.Standing(now), c.Progress().WaitingSince(now)});
    held.push_back(&w);
  }
  const platform::AddressShares shares(maxConnections_, maxConnections_);
  // A connection that has ended meanwhile frees its place anyway: the next
  // choice is made without it.
  for (size_t tries = 0; tries < places.size(); ++tries) {
    const platform::Admission admission = shares.Decide(places, address);
    if (admission.toGo == platform::Admission::kNobody) return false;
    platform::Place& place = places[admission.toGo];
    TcpConnection& c = *held[admission.toGo]->connection;
    const bool inside = c.Holding();
    if (!c.Evict()) {
      place.standing = platform::Standing::AtWork;
      continue;
    }
    held[admission.toGo]->evicted = true;
    if (onEvicted_) {
      Eviction eviction;
      eviction.peer = c.PeerAddress();
      const long long waitedMs = (now - place.since) / 1000000;
      eviction.waitedMs = waitedMs < 0 ? 0 : waitedMs;
      eviction.insideMessage = inside;
      eviction.gettingOn = place.standing == platform::Standing::Moving;
      eviction.addressHeld = static_cast<size_t>(
          std::count_if(places.begin(), places.end(),
                        [&](const platform::Place& p) { return p.address == place.address; }));
      try {
        onEvicted_(eviction);
      } catch (...) {
        // The accepting thread must live on.
      }
    }
    return true;
  }
  return false;
}

// Serves the accepted socket on a thread of its own, or closes it when the
// server is full and no idle connection can make room, or no thread can be
// had.
void TcpServer::Admit(int fd, const std::string& peer) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A peer that vanished without a close must not hold its place for ever.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  timeval tv{kSendTimeoutSec, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Refused, it is closed after the refusal callback.
  auto connection = std::make_unique<TcpConnection>(fd, peer);
  {
    std::lock_guard<std::mutex> lock(workersLock_);
    if (OpenLocked() < maxConnections_ || MakeRoom(connection->ClientAddress())) {
      Worker& w = workers_.emplace_back();
      w.connection = std::move(connection);
      try {
        w.thread = std::thread([this, &w] { Serve(w); });
        return;
      } catch (const std::system_error&) {
        connection = std::move(w.connection);
        workers_.pop_back();
      }
    }
  }
  try {
    if (onRefused_) onRefused_(peer);
  } catch (...) {
    // The accepting thread must live on.
  }
}

void TcpServer::Serve(Worker& worker) {
  TcpConnection& c = *worker.connection;
  try {
    while (!stopping_ && c.Connected()) {
      const long long inside = c.InsideMessageNs(NowNs());
      if (inside > messageLimitMs_ * 1000000) {
        if (onMessageTimeout_) onMessageTimeout_(c, inside / 1000000);
        break;
      }
      if (c.InputBufferSize() == 0) {
        c.MarkIdle();
        if (!c.Fill(kPollMs)) break;
      }
      if (c.InputBufferSize() == 0) continue;
      if (onExecute_) {
        onExecute_(c);
      } else {
        c.ReadBytes(c.InputBufferSize());
      }
      c.CountProgress();
      if (c.Leaving()) break;  // chosen to make room while at work
      // Whatever arrived while the callback ran is taken by the next wait,
      // which returns at once; until then the unread bytes keep the
      // connection from being closed to make room (Evict).
    }
  } catch (...) {
    // A failing callback ends its own connection only.
  }
  if (onDisconnect_) {
    try {
      onDisconnect_(c);
    } catch (...) {
    }
  }
  c.Shutdown();
  worker.done = true;
}

void TcpServer::ReapFinished() {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> lock(workersLock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  for (auto& w : finished) {
    if (w.thread.joinable()) w.thread.join();
  }
}
