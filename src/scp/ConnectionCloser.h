// The close pause of ended associations, without a thread per connection:
// one thread holds every connection whose association has ended until its
// pause has passed, so the association threads go back to work at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/LogBudget.h"
#include "platform/SocketWatch.h"
#include "platform/TcpSocket.h"

// Each connection handed over is closed (shutdown, then close) when its
// pause ends, and "Close Connection: " + its number is logged then when
// LogLevel > 0, as when the association's own thread slept the pause (each
// line through `lines`, when given, below the debug level). A
// connection whose peer closes first is closed at once, which frees its
// descriptor early; nothing else about it changes.
//
// A refused connection gets the refusal bytes once its request has begun to
// arrive, and closes as above, without the log line; a peer that sends
// nothing is closed when the pause ends.
//
// Every method may be called from any thread.
class ConnectionCloser {
 public:
  explicit ConnectionCloser(std::chrono::milliseconds pause, LogBudget* lines = nullptr);
  // Closes whatever is still held and ends the thread.
  ~ConnectionCloser();
  ConnectionCloser(const ConnectionCloser&) = delete;
  ConnectionCloser& operator=(const ConnectionCloser&) = delete;

  // Takes the handle over (NoSocket when the connection is already closed:
  // then only the log line is left to write). `number` is the handle as the
  // association's log lines named it.
  void Close(platform::SocketHandle handle, int number);
  // Takes a connection over that is refused before its association began.
  void Refuse(platform::SocketHandle handle, std::string answer);
  // Closes everything held now, each with its log line, and ends the thread;
  // later hand-overs close at once. For the service stop.
  void CloseAll();
  // Connections held.
  size_t Held() const;
  // Called on the closer's thread each time the last connection held has
  // closed: no association has ended for a whole pause. Set before the
  // first hand-over.
  void SetOnDrained(std::function<void()> drained) { drained_ = std::move(drained); }

 private:
  struct Entry {
    uint64_t key = 0;
    platform::SocketHandle handle = platform::NoSocket;  // NoSocket once closed
    int number = 0;
    std::chrono::steady_clock::time_point due;
    bool refused = false;
    bool answered = false;  // refusals: the answer is sent
    std::string answer;
  };

  bool StartThread();
  void Run();
  // Under lock_: the entry with that key, or null once it has gone.
  Entry* Find(uint64_t key);
  // Under lock_: the peer of the entry is ready (closed, or data came).
  void Handle(Entry& entry);
  void Add(Entry entry, platform::SocketWatch::Kind kind);
  static void Shut(platform::SocketHandle handle);
  void WriteCloseLines(const std::vector<std::string>& lines);

  const std::chrono::milliseconds pause_;
  LogBudget* const lines_;
  platform::SocketWatch watch_;
  mutable std::mutex lock_;
  std::deque<Entry> held_;  // in the order of `due`
  uint64_t nextKey_ = 1;
  bool closing_ = false;
  bool running_ = false;
  std::function<void()> drained_;
  std::thread thread_;
};
