// HttpServer: the web administration's HTTP server. One thread reads every
// connection's request as bytes arrive and decides where each request
// ends; only a whole request goes to one of a fixed set of handler threads,
// where cpp-httplib parses it and writes the answer. This file owns the
// connections (their number, their bytes, their time, the share of one
// client address) and turns httplib's request and response into the
// fields the pages use.
#include "platform/HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "platform/AddressShares.h"
#include "platform/HttpRequestFramer.h"
#include "platform/HttpRequestStream.h"

namespace {

using Clock = std::chrono::steady_clock;
using SteadyTime = Clock::time_point;

// Bytes taken from one connection at a time, so that each gets its turn.
constexpr size_t kReadChunk = 16 * 1024;
// What one address's requests in flight may hold of the budget.
constexpr size_t kByteShare = HttpServer::kBufferBudget - HttpServer::kBufferBudget / 4;
// A refused connection is read (and the bytes dropped) this long at most
// before it is closed, so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 2 * 1024 * 1024;
// How long a handler thread waits for the next request of a kept
// connection before it hands the connection back to the reading thread.
constexpr int kLingerMs = 20;

// Set by the request conversion when the answer must close the connection.
thread_local bool t_closeAfter = false;
// Set by the request conversion when the handler made the answer: a status
// of its own (a page refusing bad input) is no refusal of the library.
thread_local bool t_handled = false;
// The wait a request comes back from, and the one its handler set now (no
// answer is written then).
thread_local std::shared_ptr<HttpWait> t_waited;
thread_local std::shared_ptr<HttpWait> t_waitFor;

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Base64Decode(const std::string& in) {
  std::string out;
  int value = 0, bits = 0;
  for (char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z')
      d = c - 'A';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      d = c - '0' + 52;
    else if (c == '+')
      d = 62;
    else if (c == '/')
      d = 63;
    else
      break;  // '=' padding or the end
    value = (value << 6) | d;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The non-empty "&"-pieces of a url-encoded text, "+" as a blank and then
// percent escapes decoded.
void AppendFormPieces(const std::string& text, std::vector<std::string>& params) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string::npos) amp = text.size();
    std::string piece = text.substr(start, amp - start);
    if (!piece.empty()) {
      for (char& c : piece)
        if (c == '+') c = ' ';
      params.push_back(PercentDecode(piece));
    }
    start = amp + 1;
  }
}

int MillisUntil(SteadyTime deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Sends what fits into the socket now; for the short answers the reading
// thread gives itself, which must never wait for a client.
void SendNow(int fd, const std::string& text) {
  (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string ShortAnswer(int status, const char* reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace

namespace {

// Waits that are over, for the reading thread: posted from any thread,
// also from one that holds the engine's lock (a wait may end when its
// connection is closed), so this takes a lock of its own only.
struct Wakeups {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> due;  // connection, its wait
  int fd = -1;  // the reading thread's wake; -1 once the engine stops

  void Post(std::uint64_t id, std::uint64_t wait) {
    std::lock_guard<std::mutex> lock(mutex);
    if (fd < 0) return;
    due.emplace_back(id, wait);
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

}  // namespace

class HttpServer::Engine : public httplib::Server {
 public:
  Engine(const HttpServer::Handler& handler, const ProblemHandler& problem, size_t threads,
         const TimeLimits& limits)
      : handler_(handler),
        problem_(problem),
        limits_(limits),
        threads_(threads),
        threadShare_(threads - threads / 4),
        places_(kHeldPerThread * threads, kHeldPerThread * threads - kHeldPerThread * threads / 4) {
    set_payload_max_length(kBodyLimit);
    set_keep_alive_timeout(limits.keepAlive);
    set_keep_alive_max_count(kKeepAliveRequests);
    auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
    Get(".*", serve);
    Post(".*", serve);
  }

  ~Engine() override {
    if (listenFd_ >= 0) close(listenFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  void Listen(uint16_t port) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (listenFd_ < 0 || wakeFd_ < 0) Fail(port, errno);
    int one = 1;
    // Not SO_REUSEPORT: a second server must not share the port unnoticed.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // A burst of browsers should not wait for a retransmitted SYN.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 128) != 0)
      Fail(port, errno);
    wakeups_->fd = wakeFd_;
    // The library stops writing a file's content when it sees no
    // listening socket.
    svr_sock_ = listenFd_;
    for (size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { Work(); });
    reader_ = std::thread([this] { Read(); });
  }

  // Closes every connection and waits up to the grace for the handlers;
  // the number still running after it.
  size_t Shutdown() {
    {
      std::lock_guard<std::mutex> lock(wakeups_->mutex);
      wakeups_->fd = -1;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    Wake();
    if (reader_.joinable()) reader_.join();
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto& [id, c] : conns_)
      if (c->stage == Stage::Working) ::shutdown(c->fd, SHUT_RDWR);
    work_.notify_all();
    done_.wait_for(lock, std::chrono::seconds(kStopGrace), [this] { return working_ == 0; });
    const size_t left = working_;
    lock.unlock();
    for (std::thread& t : workers_) {
      if (left == 0)
        t.join();
      else
        t.detach();  // the engine is kept for them (see SetActive)
    }
    if (left) Problem(std::to_string(left) + " requests still running at the stop; left to end");
    return left;
  }

  Load CurrentLoad() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t parked = 0;
    for (auto& [id, c] : conns_) parked += c->stage == Stage::Parked;
    return Load{conns_.size(), ready_.size(), working_, parked};
  }

 private:
  // Parked: a whole request whose handler waits for its WaitFor.
  enum class Stage { Idle, Reading, Ready, Working, Parked, Closing };

  struct Conn {
    std::uint64_t id = 0;
    int fd = -1;
    std::string address;
    Stage stage = Stage::Idle;
    SteadyTime placeSince;    // since it waits for its next request
    SteadyTime messageStart;  // the first byte of the request
    SteadyTime closeBy;
    std::string buf;     // bytes read and not yet answered
    size_t counted = 0;  // buf's storage, in buffered_
    size_t drained = 0;  // bytes dropped while closing
    size_t served = 0;
    bool continueSent = false;
    // Whether the reading thread has looked for its bytes since it was
    // accepted: until then its peer has had no chance to make progress.
    bool looked = false;
    RequestFramer framer;
    std::shared_ptr<HttpWait> wait;  // while parked, and for the handler after
    std::uint64_t waits = 0;         // waits so far: tells a late wake-up
    SteadyTime wakeBy;               // the longest wait of a parked request
  };

  struct Share {
    size_t held = 0;
    size_t working = 0;
    size_t bytes = 0;  // of buffered_
  };

  [[noreturn]] static void Fail(uint16_t port, int err) {
    throw std::runtime_error("cannot listen on port " + std::to_string(port) +
                             (err ? std::string(": ") + std::strerror(err) : std::string()));
  }

  void Wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  void Problem(const std::string& text) {
    if (problem_) problem_(text);
  }

  // --- the reading thread -------------------------------------------------

  void Read() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    std::vector<std::string> problems;
    SteadyTime acceptAgain{};
    for (;;) {
      fds.clear();
      ids.clear();
      int timeout = 1000;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
        fds.push_back({wakeFd_, POLLIN, 0});
        ids.push_back(0);
        if (Clock::now() >= acceptAgain) {
          fds.push_back({listenFd_, POLLIN, 0});
          ids.push_back(0);
        }
        for (auto& [id, c] : conns_) {
          if (c->stage == Stage::Parked) timeout = std::min(timeout, MillisUntil(Deadline(*c)) + 1);
          if (c->stage != Stage::Idle && c->stage != Stage::Reading && c->stage != Stage::Closing)
            continue;
          fds.push_back({c->fd, POLLIN, 0});
          ids.push_back(id);
          timeout = std::min(timeout, MillisUntil(Deadline(*c)) + 1);
        }
      }
      if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) timeout = 10;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
        for (size_t i = 0; i < fds.size(); ++i)
          if (ids[i] != 0)
            if (Conn* c = Find(ids[i])) c->looked = true;
        for (size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents == 0) continue;
          if (fds[i].fd == wakeFd_ && ids[i] == 0) {
            std::uint64_t count;
            (void)!::read(wakeFd_, &count, sizeof count);
          } else if (ids[i] == 0) {
            if (!Accept(problems)) acceptAgain = Clock::now() + std::chrono::milliseconds(100);
          } else if (Conn* c = Find(ids[i])) {
            if (c->stage == Stage::Idle || c->stage == Stage::Reading || c->stage == Stage::Closing)
              Take(*c, problems);
          }
        }
        // Requests whose wait is over.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> woken;
        {
          std::lock_guard<std::mutex> wakeLock(wakeups_->mutex);
          woken.swap(wakeups_->due);
        }
        for (auto [id, wait] : woken)
          if (Conn* c = Find(id); c && c->stage == Stage::Parked && c->waits == wait) Unpark(*c);
        // Connections handed back holding the start of their next request.
        std::vector<std::uint64_t> back;
        back.swap(returned_);
        for (std::uint64_t id : back)
          if (Conn* c = Find(id); c && c->stage == Stage::Idle && !c->buf.empty())
            Advance(*c, problems);
        Expire(problems);
      }
      for (const std::string& p : problems) Problem(p);
      problems.clear();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    svr_sock_ = INVALID_SOCKET;
    close(listenFd_);
    listenFd_ = -1;
    std::vector<std::uint64_t> all;
    for (auto& [id, c] : conns_)
      if (c->stage != Stage::Working) all.push_back(id);
    for (std::uint64_t id : all) CloseNow(*Find(id));
  }

  Conn* Find(std::uint64_t id) {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.get();
  }

  SteadyTime Deadline(const Conn& c) const {
    switch (c.stage) {
      case Stage::Idle:
        return c.placeSince + std::chrono::seconds(limits_.keepAlive);
      case Stage::Reading:
        return c.framer.HeadDone() ? c.messageStart + std::chrono::seconds(limits_.request)
                                   : c.messageStart + std::chrono::seconds(limits_.head);
      case Stage::Closing:
        return c.closeBy;
      case Stage::Parked:
        return c.wakeBy;
      default:
        return SteadyTime::max();
    }
  }

  // Accepts what waits; false when the system has no descriptor or memory
  // left (then the listening socket rests a moment).
  bool Accept(std::vector<std::string>& problems) {
    for (int n = 0; n < 64; ++n) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          problems.push_back(std::string("cannot accept a connection: ") + std::strerror(errno));
          return false;
        }
        return true;
      }
      char host[INET6_ADDRSTRLEN] = "";
      if (addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, host, sizeof host);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Admit(fd, host, problems);
    }
    return true;
  }

  void Admit(int fd, const std::string& address, std::vector<std::string>& problems) {
    auto share = shares_.find(address);
    const size_t mine = share == shares_.end() ? 0 : share->second.held;
    const bool atABound = mine >= places_.PerAddress() || conns_.size() >= places_.Places();
    if (atABound && !MakeRoom(address, problems)) {
      SendNow(fd, ShortAnswer(503, "Service Unavailable"));
      ::shutdown(fd, SHUT_RDWR);
      close(fd);
      problems.push_back("too many connections, refused " + address);
      return;
    }
    auto c = std::make_unique<Conn>();
    c->id = ++lastId_;
    c->fd = fd;
    c->address = address;
    c->placeSince = Clock::now();
    ++shares_[address].held;
    conns_.emplace(c->id, std::move(c));
  }

  // How a connection's client gets on, for the share of places: a
  // connection whose handler runs, or that was accepted and not yet looked
  // at (its request may wait unread), never goes; a whole request waiting
  // for a thread goes only to another address; any other goes by how long
  // it has kept its place without a request handled.
  static platform::Place PlaceOf(const Conn& c) {
    const auto ns = [](SteadyTime t) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    if (!c.looked) return {c.address, platform::Standing::AtWork, ns(c.placeSince)};
    switch (c.stage) {
      case Stage::Working:
        return {c.address, platform::Standing::AtWork, ns(c.placeSince)};
      case Stage::Ready:
        return {c.address, platform::Standing::Queued, ns(c.messageStart)};
      case Stage::Idle:
        return {c.address, platform::Standing::Idle, ns(c.placeSince)};
      default:
        return {c.address, platform::Standing::Stalled, ns(c.placeSince)};
    }
  }

  // Closes the connection that gives its place to a newcomer of `address`
  // (platform/AddressShares.h); false when none may.
  bool MakeRoom(const std::string& address, std::vector<std::string>& problems) {
    std::vector<platform::Place> places;
    std::vector<Conn*> held;
    places.reserve(conns_.size());
    held.reserve(conns_.size());
    for (auto& [id, c] : conns_) {
      places.push_back(PlaceOf(*c));
      held.push_back(c.get());
    }
    const platform::Admission admission = places_.Decide(places, address);
    if (admission.toGo == platform::Admission::kNobody) return admission.admitted;
    Conn& going = *held[admission.toGo];
    if (going.stage == Stage::Reading) {
      SendNow(going.fd, ShortAnswer(503, "Service Unavailable"));
      problems.push_back("closed an unfinished request of " + going.address + " to make room");
    } else if (going.stage == Stage::Parked || going.stage == Stage::Ready) {
      SendNow(going.fd, ShortAnswer(503, "Service Unavailable"));
      problems.push_back("closed a waiting request of " + going.address + " to make room");
    }
    CloseNow(going);
    return true;
  }

  // Reads what the connection has sent.
  void Take(Conn& c, std::vector<std::string>& problems) {
    char scratch[kReadChunk];
    if (c.stage == Stage::Closing) {
      ssize_t n;
      while ((n = recv(c.fd, scratch, sizeof scratch, 0)) > 0) c.drained += static_cast<size_t>(n);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
          c.drained > kLingerBytes)
        CloseNow(c);
      return;
    }
    // Within the address's share of the budget of all requests in flight,
    // and within the budget: the longest waiting unfinished request (of
    // the address, then of anyone) makes room, be it this one. The share
    // keeps whole requests of one address that wait for a thread from
    // taking all of it.
    const std::uint64_t id = c.id;
    const std::string address = c.address;
    const auto used = [&] { return shares_[address].bytes; };
    const size_t growth = Growth(c);
    for (const std::string* of : {&address, static_cast<const std::string*>(nullptr)}) {
      const size_t budget = of ? kByteShare : kBufferBudget;
      while (growth > 0 && (of ? used() : buffered_) + growth > budget) {
        Conn* oldest = nullptr;
        for (auto& [other, o] : conns_)
          if ((o->stage == Stage::Reading || o->stage == Stage::Parked) && o->counted > 0 &&
              (!of || o->address == *of) && (!oldest || o->placeSince < oldest->placeSince))
            oldest = o.get();
        if (!oldest) break;
        problems.push_back("closed an unfinished request of " + oldest->address +
                           " to keep within the memory budget");
        Refuse(*oldest, 503, "Service Unavailable", "", problems, false);
        if (!Find(id) || (c.stage != Stage::Idle && c.stage != Stage::Reading)) return;
      }
    }
    if (growth > 0 && (buffered_ + growth > kBufferBudget || used() + growth > kByteShare)) {
      Refuse(c, 503, "Service Unavailable", "", problems, false);
      return;
    }
    ssize_t n = recv(c.fd, scratch, sizeof scratch, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {  // the client went away
      CloseNow(c);
      return;
    }
    c.buf.append(scratch, static_cast<size_t>(n));
    Recount(c);
    Advance(c, problems);
  }

  // Moves the connection on with the bytes it holds: a request that is
  // whole goes to the handler threads, a malformed one is refused.
  void Advance(Conn& c, std::vector<std::string>& problems, bool wakeThread = true) {
    if (c.stage == Stage::Idle) {
      // Empty lines before a request line are allowed and dropped.
      const size_t start = c.buf.find_first_not_of("\r\n");
      c.buf.erase(0, start == std::string::npos ? c.buf.size() : start);
      Recount(c);
      if (c.buf.empty()) return;
      c.stage = Stage::Reading;
      c.messageStart = Clock::now();
      c.framer = RequestFramer();
      c.continueSent = false;
    }
    switch (c.framer.Scan(c.buf)) {
      case Framed::NeedMore:
        if (!c.continueSent && c.framer.HeadDone() && c.framer.WantsContinue(c.buf.size())) {
          SendNow(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
          c.continueSent = true;
        }
        return;
      case Framed::Whole:
        c.framer.DropTrailers(c.buf);
        Recount(c);
        c.stage = Stage::Ready;
        ready_.push_back(c.id);
        readyCount_ = ready_.size();
        if (wakeThread) work_.notify_one();
        return;
      case Framed::Bad:
        Refuse(c, 400, "Bad Request", c.framer.Reason(), problems, true);
        return;
      case Framed::NotImplemented:
        Refuse(c, 501, "Not Implemented", c.framer.Reason(), problems, true);
        return;
      case Framed::TooLarge:
        Refuse(c, 413, "Payload Too Large", "", problems, true);
        return;
      case Framed::HeadTooLarge:
        problems.push_back("request head too large from " + c.address);
        Refuse(c, 400, "Bad Request", "", problems, false);
        return;
    }
  }

  void Refuse(Conn& c, int status, const char* text, const std::string& reason,
              std::vector<std::string>& problems, bool report) {
    SendNow(c.fd, ShortAnswer(status, text));
    if (report)
      problems.push_back("request refused with " + std::to_string(status) + " from " + c.address +
                         (reason.empty() ? std::string() : ": " + reason));
    StartClosing(c);
  }

  // The answer is out: the connection stops sending and what the client
  // still sends is dropped for a moment, so that a reset does not destroy
  // the answer before the client read it.
  void StartClosing(Conn& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.wait.reset();
    GiveBack(c);
    c.stage = Stage::Closing;
    c.closeBy = Clock::now() + kLingerTime;
  }

  void CloseNow(Conn& c) {
    close(c.fd);
    GiveBack(c);
    auto share = shares_.find(c.address);
    if (share != shares_.end() && --share->second.held == 0 && share->second.working == 0)
      shares_.erase(share);
    if (c.stage == Stage::Ready) {
      ready_.erase(std::find(ready_.begin(), ready_.end(), c.id));
      readyCount_ = ready_.size();
    }
    conns_.erase(c.id);
  }

  // What a connection holds is its buffer's storage, not only the bytes in
  // it: a buffer grown for a large request and kept by an idle or closing
  // connection holds its memory all the same.
  void Recount(Conn& c) {
    const size_t held = c.buf.capacity();
    buffered_ = buffered_ - c.counted + held;
    if (auto share = shares_.find(c.address); share != shares_.end())
      share->second.bytes = share->second.bytes - c.counted + held;
    c.counted = held;
  }

  // The storage the next read may add to the connection's buffer: the
  // buffer grows by doubling.
  static size_t Growth(const Conn& c) {
    const size_t capacity = c.buf.capacity();
    if (c.buf.size() + kReadChunk <= capacity) return 0;
    return std::max(2 * capacity, c.buf.size() + kReadChunk) - capacity;
  }

  // Lets go of the buffer, its storage too.
  void GiveBack(Conn& c) {
    std::string().swap(c.buf);
    Recount(c);
  }

  void Expire(std::vector<std::string>& problems) {
    const SteadyTime now = Clock::now();
    std::vector<std::uint64_t> due;
    for (auto& [id, c] : conns_)
      if (now >= Deadline(*c)) due.push_back(id);
    for (std::uint64_t id : due) {
      Conn& c = *Find(id);
      if (c.stage == Stage::Reading) {
        problems.push_back("request not complete in time from " + c.address);
        Refuse(c, 408, "Request Timeout", "", problems, false);
      } else if (c.stage == Stage::Parked) {
        Unpark(c);  // its handler answers that the wait was too long
      } else {
        CloseNow(c);
      }
    }
  }

  // The request's wait is over (or its time): its handler runs again.
  void Unpark(Conn& c) {
    c.stage = Stage::Ready;
    ready_.push_back(c.id);
    readyCount_ = ready_.size();
    work_.notify_one();
  }

  // --- the handler threads ------------------------------------------------

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      Conn* c = nullptr;
      work_.wait(lock, [&] { return stopping_ || (c = NextReady()) != nullptr; });
      if (stopping_) return;
      c->stage = Stage::Working;
      ++shares_[c->address].working;
      ++working_;
      const std::uint64_t id = c->id;
      const int fd = c->fd;
      const std::string address = c->address;
      const bool last = c->served + 1 >= kKeepAliveRequests;
      RequestStream stream(fd, address, c->buf.data(), c->framer.End(), &t_waitFor);
      t_waited = std::move(c->wait);
      lock.unlock();
      // Only this thread touches a working connection's bytes.
      bool closed = false;
      t_closeAfter = false;
      t_handled = false;
      const bool ok = process_request(stream, last, closed, {});
      t_waited.reset();
      if (t_waitFor) {
        Park(id, address, std::move(t_waitFor), lock);
        continue;
      }
      const int status = stream.AnswerStatus();
      // After a request the library refused, nothing more is read.
      const bool refused =
          !t_handled && (status == 400 || status == 413 || status == 414 || status == 431);
      if (refused) Problem("request refused with " + std::to_string(status) + " from " + address);
      const bool keep = ok && !closed && !last && !t_closeAfter && !refused;
      // A client on a kept connection mostly sends its next request at
      // once: while no other request waits, this thread waits a moment
      // for it instead of handing the connection back to the reading
      // thread (bytes read here may pass the budget by a chunk a thread).
      std::string next;
      if (keep && readyCount_ == 0 && c->buf.size() == c->framer.End()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kLingerMs) > 0) {
          char chunk[kReadChunk];
          const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (n > 0) next.assign(chunk, static_cast<size_t>(n));
        }
      }
      std::vector<std::string> problems;
      c = HandlerDone(id, address, lock);
      if (!c) continue;
      // The storage of the request answered goes with it.
      std::string rest = c->buf.substr(c->framer.End()) + next;
      c->buf.swap(rest);
      Recount(*c);
      ++c->served;
      c->framer = RequestFramer();
      if (!keep) {
        StartClosing(*c);
      } else {
        c->stage = Stage::Idle;
        c->placeSince = Clock::now();
        if (!c->buf.empty()) Advance(*c, problems, false);
      }
      // A whole next request waits for this thread's next turn (or, behind
      // others, for another thread's); anything else goes back to the
      // reading thread.
      if (c->stage == Stage::Ready && ready_.size() > 1) work_.notify_one();
      if (c->stage != Stage::Ready) {
        returned_.push_back(id);
        Wake();
      }
      if (!problems.empty()) {
        lock.unlock();
        for (const std::string& problem : problems) Problem(problem);
        lock.lock();
      }
    }
  }

  // A handler thread is done with the connection: takes `lock` and gives
  // the thread back; null when the server stops (the connection is then
  // closed).
  Conn* HandlerDone(std::uint64_t id, const std::string& address,
                    std::unique_lock<std::mutex>& lock) {
    lock.lock();
    Conn* c = Find(id);
    --working_;
    if (auto share = shares_.find(address); share != shares_.end()) --share->second.working;
    if (!stopping_) return c;
    CloseNow(*c);
    done_.notify_all();
    return nullptr;
  }

  // The handler waits for `wait`: the request is kept, without a thread,
  // until the wait is over or its time has passed. Takes `lock` and
  // returns holding it.
  void Park(std::uint64_t id, const std::string& address, std::shared_ptr<HttpWait> wait,
            std::unique_lock<std::mutex>& lock) {
    Conn* c = HandlerDone(id, address, lock);
    if (!c) return;
    c->stage = Stage::Parked;
    c->wait = wait;
    c->wakeBy = Clock::now() + wait->Longest();
    const std::uint64_t turn = ++c->waits;
    Wake();  // the reading thread keeps the time
    lock.unlock();
    wait->WhenReady([wakeups = wakeups_, id, turn] { wakeups->Post(id, turn); });
    wait.reset();
    lock.lock();
  }

  // The first whole request whose address is below its share of threads.
  Conn* NextReady() {
    for (auto it = ready_.begin(); it != ready_.end(); ++it) {
      Conn* c = Find(*it);
      if (shares_[c->address].working >= threadShare_) continue;
      ready_.erase(it);
      readyCount_ = ready_.size();
      return c;
    }
    return nullptr;
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    HttpRequestInfo in;
    in.Command = req.method;
    in.RemoteIP = req.remote_addr;
    in.Waited = t_waited;
    for (const auto& [k, v] : req.headers) in.Headers.emplace_back(k, v);
    const std::string& target = req.target;
    size_t q = target.find('?');
    const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
    in.Document = PercentDecode(target.substr(0, q));

    const std::string contentType = req.get_header_value("Content-Type");
    const std::string media = Lower(Trimmed(contentType.substr(0, contentType.find(';'))));
    for (size_t at = contentType.find(';'); at != std::string::npos;
         at = contentType.find(';', at + 1)) {
      std::string param =
          Trimmed(contentType.substr(at + 1, contentType.find(';', at + 1) - at - 1));
      if (Lower(param.substr(0, 8)) == "charset=") {
        in.CharSet = param.substr(8);
        if (in.CharSet.size() >= 2 && in.CharSet.front() == '"' && in.CharSet.back() == '"')
          in.CharSet = in.CharSet.substr(1, in.CharSet.size() - 2);
      }
    }
    if (in.CharSet.empty() && media.rfind("text/", 0) == 0)
      in.CharSet = (media == "text/xml" || media == "text/xml-external-parsed-entity")
                       ? "us-ascii"
                       : "ISO-8859-1";

    const bool post = req.method == "POST";
    if (post && media == "application/x-www-form-urlencoded") {
      AppendFormPieces(req.body, in.Params);
      in.UnparsedParams = req.body;
      if (!query.empty())
        in.UnparsedParams = in.UnparsedParams.empty() ? query : in.UnparsedParams + "&" + query;
    } else {
      in.UnparsedParams = query;
      if (post) {
        in.PostStream = req.body;
        in.HasPostStream = true;
      }
    }
    AppendFormPieces(query, in.Params);

    // Credentials without a colon have no user name to tell: the whole
    // text could be a password, so neither field gets it.
    const std::string auth = req.get_header_value("Authorization");
    if (Lower(auth.substr(0, 6)) == "basic ") {
      std::string pair = Base64Decode(Trimmed(auth.substr(6)));
      size_t colon = pair.find(':');
      if (colon != std::string::npos) {
        in.AuthUsername = pair.substr(0, colon);
        in.AuthPassword = pair.substr(colon + 1);
      }
    }

    HttpResponseInfo out;
    try {
      if (handler_) handler_(in, out);
    } catch (...) {
      out.ResponseNo = 500;
      out.WaitFor.reset();
    }
    if (out.WaitFor) {
      t_waitFor = std::move(out.WaitFor);
      return;
    }
    t_handled = true;
    Answer(out, res);
  }

  static void Answer(HttpResponseInfo& out, httplib::Response& res) {
    for (const auto& [k, v] : out.extraHeaders) res.set_header(k, v);
    if (!out.AuthRealm.empty()) {
      res.status = 401;
      std::string realm;
      for (char c : out.AuthRealm)
        if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) realm += c;
      res.set_header("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
      res.set_content("<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>",
                      "text/html; charset=ISO-8859-1");
      res.set_header("Connection", "close");
      t_closeAfter = true;
      return;
    }
    if (out.CloseConnection) {
      res.set_header("Connection", "close");
      t_closeAfter = true;
    }
    res.status = out.ResponseNo;
    std::string type = out.ContentType;
    if (type.rfind("text/", 0) == 0 && Lower(type).find("charset") == std::string::npos)
      type += "; charset=ISO-8859-1";
    if (!out.servePath.empty() && out.ResponseNo == 200) {
      auto file = std::make_shared<std::ifstream>(out.servePath, std::ios::binary);
      if (!*file) {
        res.status = 404;
        return;
      }
      if (type.empty()) type = GetFileMIMEType(out.servePath);
      res.set_content_provider(static_cast<size_t>(out.serveSize), type,
                               [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                 char buf[65536];
                                 file->clear();
                                 file->seekg(static_cast<std::streamoff>(offset));
                                 size_t want = std::min(length, sizeof buf);
                                 file->read(buf, static_cast<std::streamsize>(want));
                                 std::streamsize got = file->gcount();
                                 if (got <= 0) return false;  // the file shrank meanwhile
                                 return sink.write(buf, static_cast<size_t>(got));
                               });
      return;
    }
    if (!out.ContentText.empty() || !type.empty())
      res.set_content(out.ContentText, type.empty() ? "text/html; charset=ISO-8859-1" : type);
  }

  const HttpServer::Handler handler_;
  const ProblemHandler problem_;
  const TimeLimits limits_;
  const size_t threads_;
  const size_t threadShare_;  // handler threads one address may have
  // Connections held, and of them one address's share.
  const platform::AddressShares places_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread reader_;
  std::vector<std::thread> workers_;

  std::mutex mutex_;
  std::condition_variable work_;  // a request is ready, or the stop
  std::condition_variable done_;  // a handler returned
  bool stopping_ = false;
  std::uint64_t lastId_ = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::map<std::string, Share> shares_;
  std::deque<std::uint64_t> ready_;
  std::atomic<size_t> readyCount_{0};    // ready_.size(), read without the lock
  std::vector<std::uint64_t> returned_;  // handed back by the handler threads
  const std::shared_ptr<Wakeups> wakeups_ = std::make_shared<Wakeups>();
  size_t working_ = 0;
  size_t buffered_ = 0;
};

HttpServer::HttpServer() = default;

HttpServer::Load HttpServer::CurrentLoad() const {
  return engine_ ? engine_->CurrentLoad() : Load{};
}

HttpServer::~HttpServer() { SetActive(false); }

void HttpServer::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    auto engine = std::make_unique<Engine>(onCommandGet_, onProblem_, maxConnections_, timeLimits_);
    engine->Listen(port_);
    engine_ = std::move(engine);
    leftRunning_ = 0;
  } else {
    leftRunning_ = engine_->Shutdown();
    if (leftRunning_ == 0) {
      engine_.reset();
    } else {
      // Threads still run in it: it stays for as long as the process.
      static auto* kept = new std::vector<std::unique_ptr<Engine>>;
      kept->push_back(std::move(engine_));
    }
  }
}
