// Whether the peer of a connection is getting on with the exchange in hand:
// sending its message, or taking our answer, at a useful rate. A listener
// that must close a connection to make room reads it to spare the peers
// that make progress.
//
// Contract:
// - The connection's own thread tells what happens: Open() for a new
//   connection, Begin() when it starts to wait for a message (or the rest
//   of one), Finished() when a message (or an association request) was
//   whole, Moved() for bytes received from the peer or taken by it from
//   what was sent. Any thread may read at any time.
// - Progress is at least kBytes moved within kWindowMs. Less than that is
//   none, however long it goes on: a byte every few seconds never counts,
//   since the window starts afresh each time it passes without kBytes.
// - Moving(now) holds while the last progress since the last Begin (or
//   Open) is less than kWindowMs old.
// - WaitingSince() is when the exchange began or, when later, when the
//   peer last made progress: how long it has held its place without
//   getting on.
// - Opening() holds from Open() until the first Finished().
// - Times are steady-clock nanoseconds (SteadyNanoseconds()).
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class PeerProgress {
 public:
  // About 200 bytes a second: far below any modality or order sender on a
  // network, far above a peer that only pretends to send or read.
  static constexpr uint64_t kBytes = 1024;
  static constexpr int64_t kWindowMs = 5000;

  void Open(int64_t nowNs);
  void Begin(int64_t nowNs);
  void Finished() { opening_ = false; }
  void Moved(uint64_t bytes, int64_t nowNs);

  bool Opening() const { return opening_; }
  bool Moving(int64_t nowNs) const;
  int64_t WaitingSince() const;

 private:
  static constexpr int64_t kWindowNs = kWindowMs * 1000000;

  // Written by the connection's thread only.
  int64_t windowStartNs_ = 0;
  uint64_t windowBytes_ = 0;
  std::atomic<bool> opening_{true};
  std::atomic<int64_t> beganNs_{0};
  std::atomic<int64_t> lastMovedNs_{0};  // 0: no progress since the last Begin
};

// Nanoseconds of the steady clock.
int64_t SteadyNanoseconds();

}  // namespace platform
