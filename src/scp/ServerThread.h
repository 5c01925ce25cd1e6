// The DICOM front door: ServerThread listens on WL_Port and runs each
// accepted connection's association (ChildThread) on a thread of its pool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "net/Socket.h"
#include "platform/TcpSocket.h"
#include "scp/ChildThread.h"
#include "scp/ConnectionCloser.h"

// The listener and its association threads, owned by the service.
//
// Start() runs the accept loop on a thread of its own. Each accepted
// connection goes to an idle thread of the pool, or to a new one while
// fewer than maxAssociations run; threads are kept for the next
// association and end after a while without work. At the bound, an
// association gives its place by the rule of platform/AddressShares.h:
// the client address holding the most associations gives one up, as long
// as it holds more than the new connection's address; an address holding
// as many as any makes room among its own. Within an address, the one
// whose peer makes the least progress (platform/PeerProgress.h) is
// aborted: first one that has not finished what it began (its request, a
// message, the taking of an answer) and does not get on, then an idle one
// (associated, its answers taken, waiting for its next message), then one
// that gets on, the slowest; within each the one waiting longest, counted
// from that start or its last progress. It is aborted whatever it does
// while it waits for its peer, in the middle of sending an answer too;
// an association at work (not waiting for its peer) is left to finish,
// unless it works out the rest of an answer whose peer has not taken what
// it was sent (it ends at its next wait), and an address's only
// association goes only while it makes no progress. When none may go, the
// new connection is refused with an A-ASSOCIATE-RJ (transient, local limit
// exceeded). Both are logged, at most once a second.
//
// Stopping: Terminate(), then one connection to the port wakes the accept
// loop (the service stop does this), then Join(): associations waiting for
// their next message are aborted at once, those answering finish their
// answer, and whatever still runs after `grace` has every wait cut. Join
// returns when every thread has ended and every connection is closed.
class ServerThread {
 public:
  static constexpr size_t kMaxAssociations = 256;

  explicit ServerThread(size_t maxAssociations = kMaxAssociations,
                        std::chrono::milliseconds closePause = std::chrono::milliseconds(2000));
  // Stops as above when the owner has not, and waits for every thread.
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  std::string port;  // the WL_Port text
  // How long a peer has for its request and each message; set before Start.
  AssociationLimits limits;

  // Starts the accept loop. Call once; false when no thread could be had.
  [[nodiscard]] bool Start();
  // Asks the accept loop to end; it notices after the next accept returns.
  void Terminate();
  bool Terminated() const { return terminated_; }
  // True from Start() until the accept loop has ended.
  bool Running() const { return running_; }
  // True once the port is listened on (false again when the loop ended).
  bool Listening() const { return listening_; }
  // After Terminate and the wake-up connection: ends the associations as
  // described above and waits for every thread.
  void Join(std::chrono::milliseconds grace);

  // Called (on another thread) each time associations have come to an end
  // and none has ended for a close pause: the service uses it to give back
  // memory that a burst of work left. Set before Start().
  void SetOnQuiet(std::function<void()> quiet) { closer_.SetOnDrained(std::move(quiet)); }

  // Associations in hand; of those, the ones waiting for their next
  // message (or their request), and the ones waiting in the middle of a
  // message (for its rest, or to send); threads of the pool alive.
  size_t Associations() const;
  size_t Waiting() const;
  size_t MidMessage() const;
  size_t Threads() const;

  void Execute();

 private:
  struct Worker {
    std::thread thread;
    platform::WaitBreaker breaker;
    platform::SocketHandle handle = platform::NoSocket;  // association in hand
    std::string address;                                 // its client's
    bool finished = false;
  };
  // An accepted connection waiting for a thread.
  struct Queued {
    platform::SocketHandle handle = platform::NoSocket;
    std::string address;
  };

  void Admit(platform::SocketHandle handle, std::string address);
  void Serve(Worker& worker);
  // Under lock_: the association that makes room for a connection of
  // `address`, as described above; null when none may. The last queued
  // connection is that new one.
  Worker* ToMakeRoom(const std::string& address);
  size_t CountWaits(int level) const;
  void ReapFinished(std::unique_lock<std::mutex>& hold);
  void NoteLimit(bool refused);

  const size_t maxAssociations_;
  ConnectionLines lines_;
  ConnectionCloser closer_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> listening_{false};
  // Listens from Execute until Join: a wake-up connection that comes after
  // the accept loop has already ended still finds the port open.
  Socket listener_;
  std::atomic<platform::SocketHandle> listenHandle_{platform::NoSocket};
  platform::WaitBreaker acceptBreaker_;
  std::thread acceptThread_;

  mutable std::mutex lock_;
  std::condition_variable work_;   // a connection is queued, or the pool closes
  std::condition_variable ended_;  // an association ended
  std::list<Worker> workers_;
  std::deque<Queued> queue_;
  size_t idle_ = 0;                // workers waiting for a connection
  size_t busy_ = 0;                // workers with an association
  std::atomic<size_t> ending_{0};  // of those, ones whose association has ended
  bool closing_ = false;
  std::chrono::steady_clock::time_point lastLimitLine_{};
  size_t refusedSinceLine_ = 0;
  size_t abortedSinceLine_ = 0;
};
