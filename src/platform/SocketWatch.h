// Watches many connections with one waiting thread (epoll), so that work
// which only waits for a peer (a connection in its close pause, a refused
// connection waiting for its request) needs no thread of its own.
//
// Contract:
//  - Watch(handle, kind, key) arms a one-shot watch: the first Wait() that
//    finds the handle ready reports `key` once; Watch it again to hear of it
//    again (a handle already watched is re-armed, possibly for another kind).
//    PeerClosed: ready when the peer has ended its sending side, or the
//    connection failed; bytes that arrive do not make it ready. Readable:
//    ready when bytes arrive, as well as on a close or failure.
//  - Closing a handle ends its watch: no later Wait() reports its key. A
//    handle must not be closed while another thread is inside Watch() for it.
//  - Wait() waits up to timeoutMs (negative: no limit) for ready watches or
//    a Wake(), and appends the keys of all watches ready by then to
//    `ready`, however many they are. It returns false only when the wait
//    itself failed.
//  - Watch() and Wake() may be called from any thread at any time; Wait()
//    from one thread at a time.
//  - Holds two descriptors (the epoll set and an eventfd) for its life;
//    Valid() is false when they could not be had, and then every call fails.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/TcpSocket.h"

namespace platform {

class SocketWatch {
 public:
  enum class Kind { PeerClosed, Readable };

  SocketWatch();
  ~SocketWatch();
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  bool Valid() const { return set_ >= 0 && wake_ >= 0; }
  [[nodiscard]] bool Watch(SocketHandle handle, Kind kind, uint64_t key);
  [[nodiscard]] bool Wait(int timeoutMs, std::vector<uint64_t>& ready);
  void Wake();

 private:
  int set_ = -1;
  int wake_ = -1;
};

}  // namespace platform
