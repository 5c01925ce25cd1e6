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
//   again.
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
// - At most MaxConnections() connections are served at once. A connection
//   beyond that, or one for which no thread can be had, gets no execute or
//   disconnect callback: the refusal callback (OnRefused, on the accepting
//   thread) is told its peer address, then the connection is closed. The
//   refusal callback must return quickly: nothing is accepted meanwhile.
// - The callback must not block for long without need: stopping the server
//   waits for it to return.
// - TcpConnection objects are owned by the server; a callback must not keep
//   a reference to one after it returns.

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// One accepted connection, as the execute callback sees it.
class TcpConnection {
 public:
  // Most bytes held in the input buffer; the rest waits in the socket.
  static constexpr size_t kMaxInputBuffer = 1 << 20;

  explicit TcpConnection(int fd, std::string peer);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Number of received bytes waiting in the input buffer.
  size_t InputBufferSize() const { return input_.size(); }
  // Takes up to `count` bytes from the front of the input buffer; never blocks.
  std::string ReadBytes(size_t count);
  // Sends all of `data`; false (and the connection ends) when that fails.
  [[nodiscard]] bool Write(const std::string& data);
  // Ends the connection after the callback returns.
  void Disconnect() { connected_ = false; }
  bool Connected() const { return connected_; }
  // The peer's address as "a.b.c.d:port".
  const std::string& PeerAddress() const { return peer_; }
  // State that the callback keeps between its calls on this connection.
  std::any& Data() { return data_; }

  // Used by the server's connection thread.
  // Waits up to `waitMs` for data and appends what arrived to the input
  // buffer. Returns false when the connection is over (peer closed or error)
  // and no new bytes came.
  [[nodiscard]] bool Fill(int waitMs);
  // Wakes a thread blocked in Fill and makes reads and writes fail.
  void Shutdown();

 private:
  int fd_;
  std::string peer_;
  std::string input_;
  std::atomic<bool> connected_{true};
  bool peerClosed_ = false;
  std::any data_;
};

class TcpServer {
 public:
  using ExecuteHandler = std::function<void(TcpConnection&)>;
  using RefusedHandler = std::function<void(const std::string& peer)>;

  // Generous for order senders, yet a bound on threads and buffers.
  static constexpr size_t kMaxConnections = 256;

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
  void SetMaxConnections(size_t count) { maxConnections_ = count; }
  size_t MaxConnections() const { return maxConnections_; }

  void SetActive(bool active);
  bool Active() const { return listenFd_ >= 0; }

 private:
  struct Worker {
    std::unique_ptr<TcpConnection> connection;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void Admit(int fd, const std::string& peer);
  void Serve(Worker& worker);
  void ReapFinished();
  void Stop();

  uint16_t port_ = 0;
  ExecuteHandler onExecute_;
  ExecuteHandler onDisconnect_;
  RefusedHandler onRefused_;
  size_t maxConnections_ = kMaxConnections;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the accept loop
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex workersLock_;
  std::list<Worker> workers_;
};
