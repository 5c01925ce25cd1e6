#pragma once
// A small multi-threaded TCP server: one listening socket, one thread per
// accepted connection, and an execute callback that the connection's thread
// calls whenever bytes have arrived.
//
// Contract:
// - SetActive(true) binds 0.0.0.0:DefaultPort and listens; it throws
//   std::runtime_error (with the system's reason) when the port cannot be
//   bound. SetActive(false) and the destructor stop accepting, close every
//   open connection and wait until each connection thread has left the
//   callback and ended: after they return, the callback is never called
//   again. A connection whose callback is running is closed once that call
//   has returned, so what it writes (an answer to what it was handling)
//   still goes out; after 2 s it is closed all the same (its writes fail).
// - The callback (OnExecute) runs on the connection's own thread, for one
//   connection at a time; callbacks of different connections run at the same
//   time. Before each call the thread has moved everything the peer has sent
//   so far (up to kMaxInputBuffer bytes) into the connection's input buffer;
//   it calls again at once while bytes stay in the buffer, and otherwise waits
//   for more data. A connection ends when the peer closes it (after its last
//   bytes were offered to the callback), when a read or write fails, when the
//   callback calls Disconnect() or throws, or when the server stops.
// - The disconnect callback (OnDisconnect), when set, runs once on the
//   connection's thread after its last execute callback, however the
//   connection ended; writes from it may fail.
// - At most MaxConnections() connections are served at once. When a new
//   connection finds them all taken, an open connection gives its place
//   by the rule of platform/AddressShares.h: the client address holding
//   the most connections gives one up, as long as it holds more than the
//   new connection's address; an address holding as many as any makes room
//   among its own. Within an address the connection whose peer makes the
//   least progress goes (see PeerProgress.h; the bytes the callback takes
//   count, except those it calls no progress, from the last time it marked
//   a message finished with MessageDone): first one that has not finished
//   what it began (inside a message, SetHolding, or no message finished
//   since its accept), then an idle one (a message finished, nothing of the
//   next one come), then one that gets on, the slowest; within each the one
//   waiting longest, counted from its accept, its last finished message or
//   its last progress; last, one whose thread is handling bytes, and only
//   to a newcomer of another address. A lone connection of its address
//   goes only while it makes no progress. The chosen connection is closed
//   at once when its thread waits for data; when its thread is handling
//   bytes, it ends once the callback has returned (an answer being written
//   is never cut), and the new connection is served meanwhile. The eviction callback
//   (OnEvicted, on the accepting thread) is told about the closed
//   connection (Eviction); that connection then ends as if the peer had
//   closed it (its disconnect callback runs). When no connection may be closed, or no thread can be
//   had, the new connection gets no execute or disconnect callback: the
//   refusal callback (OnRefused, on the accepting thread) is told its peer
//   address, then it is closed. Both callbacks must return quickly: nothing
//   is accepted meanwhile.
// - A message has a time limit counted from its first byte, not its last:
//   a connection that has been inside a message (SetHolding, BeginMessage)
//   for longer than SetMessageTimeLimit (2 minutes by default) is closed by
//   its own thread, however slowly its bytes still come; the time-out
//   callback (OnMessageTimeout) is told the connection and the time first,
//   then its disconnect callback runs.
// - When accept fails for want of descriptors or memory, the accept error
//   callback (OnAcceptError) is told the reason, at most once per second;
//   the server goes on listening and accepts again once descriptors are
//   free.
// - The callback must not block for long without need: stopping the server
//   waits for it to return.
// - TcpConnection objects are owned by the server; a callback must not keep
//   a reference to one after it returns.

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/AddressShares.h"
#include "platform/PeerProgress.h"

// One accepted connection, as the execute callback sees it.
class TcpConnection {
 public:
  // Most bytes held in the input buffer; the rest waits in the socket. As
  // much as one receive takes: what the connection holds beyond it is the
  // callback's, which can account for it.
  static constexpr size_t kMaxInputBuffer = 64 << 10;

  explicit TcpConnection(int fd, std::string peer);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Number of received bytes waiting in the input buffer.
  size_t InputBufferSize() const { return input_.size(); }
  // Takes up to `count` bytes from the front of the input buffer; never
  // blocks. Taking them all hands the buffer over, so an idle connection
  // keeps no buffer of its own.
  std::string ReadBytes(size_t count);
  // Sends all of `data`; false (and the connection ends) when that fails.
  [[nodiscard]] bool Write(const std::string& data);
  // Ends the connection after the callback returns.
  void Disconnect() { connected_ = false; }
  // Marks the connection as inside a message (between callbacks too): the
  // message's time limit runs from the first call with true.
  void SetHolding(bool holding);
  // Inside a message that begins now: its time limit runs from here, even
  // when the connection was inside something else before, and how fast
  // its bytes come counts from the bytes of this call.
  void BeginMessage();
  bool Holding() const { return holding_; }
  // Of the bytes taken in this call, `bytes` are no progress of the peer
  // (bytes that belong to no message).
  void NoProgress(size_t bytes) { noProgress_ += bytes; }
  // A message of this peer was complete: it is idle from now on.
  void MessageDone();
  bool Connected() const { return connected_; }
  // The peer's address as "a.b.c.d:port", and without its port.
  const std::string& PeerAddress() const { return peer_; }
  const std::string& ClientAddress() const { return address_; }
  // State that the callback keeps between its calls on this connection.
  std::any& Data() { return data_; }

  // Used by the server's connection thread.
  // Waits up to `waitMs` for data and appends what arrived to the input
  // buffer; the connection counts as busy from the moment bytes arrive.
  // Returns false when the connection is over (peer closed, error, or closed
  // to make room) and no new bytes came.
  [[nodiscard]] bool Fill(int waitMs);
  // Counts the bytes taken since the last call as the peer's progress, but
  // those the callback called no progress.
  void CountProgress();
  // The connection waits for data again, idle from now on.
  void MarkIdle();
  // Wakes a thread blocked in Fill and makes reads and writes fail.
  void Shutdown();
  // Shutdown, unless bytes taken by Fill are being handled: the thread then
  // ends the connection after its callback (the server is stopping).
  void ShutdownWhenIdle();

  // Used by the accepting thread: whether the connection's thread waits for
  // data, its callback not running, without progress from its peer;
  // nowNs on the steady clock.
  bool WaitsWithoutProgress(long long nowNs) const;
  // How its peer gets on, counted by its thread.
  const platform::PeerProgress& Progress() const { return progress_; }
  // How the connection stands for the share of places (AddressShares.h),
  // by how its peer gets on.
  platform::Standing Standing(long long nowNs) const;
  // Closes the connection to make room, however its peer gets on: at once
  // when its thread waits for data (bytes not taken yet are dropped), or
  // else once the bytes its thread took have been handled (Leaving() is
  // set; the callback's answer still goes out). False when it has ended or
  // was closed already.
  [[nodiscard]] bool Evict();
  // Chosen to make room while its bytes were being handled: its thread
  // ends it after the callback.
  bool Leaving() const { return leaving_; }
  // Nanoseconds since the message it is inside began, or -1 when it is not
  // inside one.
  long long InsideMessageNs(long long nowNs) const;

 private:
  enum State : int { kIdle, kBusy, kEvicted };

  int fd_;
  std::string peer_;
  std::string address_;
  std::string input_;
  size_t uncounted_ = 0;   // bytes taken, not yet counted as progress
  size_t noProgress_ = 0;  // of them, what the callback called no progress
  bool arriving_ = false;  // a message began in this call
  std::atomic<bool> connected_{true};
  std::atomic<bool> holding_{false};
  std::mutex stateLock_;  // orders Fill's claim of bytes against Evict
  std::atomic<int> state_{kIdle};
  std::atomic<bool> leaving_{false};
  platform::PeerProgress progress_;
  std::atomic<long long> messageSinceNs_{0};
  bool peerClosed_ = false;
  std::any data_;
};

class TcpServer {
 public:
  using ExecuteHandler = std::function<void(TcpConnection&)>;
  using RefusedHandler = std::function<void(const std::string& peer)>;
  // A connection closed to make room.
  struct Eviction {
    std::string peer;
    long long waitedMs = 0;  // without progress, or since its last progress
    bool insideMessage = false;
    bool gettingOn = false;  // its peer made progress
    size_t addressHeld = 0;  // connections its address held
  };
  using EvictedHandler = std::function<void(const Eviction&)>;
  using TimeoutHandler = std::function<void(TcpConnection&, long long messageMs)>;
  using AcceptErrorHandler = std::function<void(const std::string& reason)>;

  // Generous for order senders, yet a bound on threads and buffers.
  static constexpr size_t kMaxConnections = 256;
  // A sender finishes a message within seconds; one still inside it after
  // two minutes is not sending an order.
  static constexpr long long kMessageTimeLimitMs = 120000;

  TcpServer();
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  void SetDefaultPort(uint16_t port) { port_ = port; }
  uint16_t DefaultPort() const { return port_; }
  // Must be set before the server is activated.
  void SetOnExecute(ExecuteHandler handler) { onExecute_ = std::move(handler); }
  void SetOnDisconnect(ExecuteHandler handler) { onDisconnect_ = std::move(handler); }
  void SetOnRefused(RefusedHandler handler) { onRefused_ = std::move(handler); }
  void SetOnEvicted(EvictedHandler handler) { onEvicted_ = std::move(handler); }
  void SetOnAcceptError(AcceptErrorHandler handler) { onAcceptError_ = std::move(handler); }
  void SetOnMessageTimeout(TimeoutHandler handler) { onMessageTimeout_ = std::move(handler); }
  void SetMaxConnections(size_t count) { maxConnections_ = count; }
  // How long a connection may be inside one message, from its first byte.
  void SetMessageTimeLimit(std::chrono::milliseconds limit) { messageLimitMs_ = limit.count(); }
  size_t MaxConnections() const { return maxConnections_; }
  // Connections accepted and served now (neither ended nor pushed out).
  [[nodiscard]] size_t ConnectionCount();
  // Of those, the ones whose thread waits for data without progress from
  // their peer (see TcpConnection::WaitsWithoutProgress).
  [[nodiscard]] size_t WaitingCount();

  void SetActive(bool active);
  bool Active() const { return listenFd_ >= 0; }

 private:
  struct Worker {
    std::unique_ptr<TcpConnection> connection;
    std::thread thread;
    std::atomic<bool> done{false};
    bool evicted = false;  // closed to make room; its thread is ending
  };

  void AcceptLoop();
  // Connections neither ended nor pushed out; workersLock_ held.
  size_t OpenLocked() const;
  void Admit(int fd, const std::string& peer);
  // Closes the connection that makes room for a newcomer of `address`, as
  // the contract says; false when none may be closed. Called with
  // workersLock_ held.
  bool MakeRoom(const std::string& address);
  void ReportAcceptError(int error);
  void Serve(Worker& worker);
  void ReapFinished();
  void Stop();

  uint16_t port_ = 0;
  ExecuteHandler onExecute_;
  ExecuteHandler onDisconnect_;
  RefusedHandler onRefused_;
  EvictedHandler onEvicted_;
  AcceptErrorHandler onAcceptError_;
  TimeoutHandler onMessageTimeout_;
  long long lastAcceptErrorMs_ = -1000000;
  size_t maxConnections_ = kMaxConnections;
  std::atomic<long long> messageLimitMs_{kMessageTimeLimitMs};
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the accept loop
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex workersLock_;
  std::list<Worker> workers_;
};
