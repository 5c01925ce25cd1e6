// Whether the peer of a connection is getting on with the exchange in hand:
// sending its message, or taking our answer, at a useful rate. A listener
// that must close a connection to make room reads it to spare the peers
// that make progress.
//
// Contract:
// - The connection's own thread tells what happens: Open() for a new
//   connection (all before is forgotten), Begin() when it starts to wait
//   for a message (or the rest of one), Arriving() when the first bytes of
//   a message come, Finished() when a message (or an association request)
//   was whole, Moved() for bytes received from the peer. What we send
//   counts once the peer has taken it: Handed() for bytes handed to the
//   system to send, Queued() for a look at how many of them the peer has
//   not acknowledged yet. Any thread may read at any time.
// - Progress is at least kBytes moved within kWindowMs. Less than that is
//   none, however long it goes on: a byte every few seconds never counts,
//   since the window starts afresh each time it passes without kBytes.
// - A message far shorter than kBytes gets on too while its bytes come at
//   that rate or faster: its first bytes (Arriving(), or the first Moved()
//   of a connection) earn kHeldBackMs, and each byte moved from then on,
//   the answer's taken included, earns kWindowMs / kBytes of getting on,
//   at most kWindowMs ahead. Once the bytes fall behind, the peer has
//   paused, and only the rate since the first bytes can catch up. The time
//   we take to answer is not the peer's: bytes handed to send earn
//   kHeldBackMs from then, whatever went before.
// - Moving(now) holds while the last progress is less than kWindowMs old,
//   or a message gets on by its rate, whatever exchange it was part of:
//   the taking of an answer goes on while the connection's thread already
//   waits for the next message.
// - WaitingSince(now) is when the exchange began or, when later, when the
//   peer last made progress (while a message gets on by its rate, its
//   first bytes): how long it has held its place without getting on.
// - Opening() holds from Open() until the first Finished().
// - AnswerPending() holds from bytes handed until a look finds them all
//   taken by the peer: an answer is still on its way, whatever the
//   connection's thread does meanwhile.
// - Times are steady-clock nanoseconds (SteadyNanoseconds()).
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class PeerProgress {
 public:
  // About 200 bytes a second: far below any modality or order sender on a
  // network, far above a peer that only pretends to send or read. The
  // window is long because a slow reader's system takes our bytes in
  // chunks of up to a sixteenth of its receive buffer, seconds apart.
  static constexpr uint64_t kBytes = 4096;
  static constexpr int64_t kWindowMs = 20000;
  // How long a peer's system may hold back the rest of a message, or its
  // acknowledgement of ours: a delayed acknowledgement holds it up to
  // 200 ms, and a sender that waits for it (Nagle's algorithm) holds back
  // the rest of a message as long.
  static constexpr int64_t kHeldBackMs = 200;

  void Open(int64_t nowNs);
  void Begin(int64_t nowNs);
  void Arriving(int64_t nowNs);
  void Finished() { opening_ = false; }
  void Moved(uint64_t bytes, int64_t nowNs);
  void Handed(uint64_t bytes, int64_t nowNs);
  void Queued(uint64_t unacknowledged, int64_t nowNs);
  // For the connection's thread: bytes handed that no look has seen taken.
  bool Unseen() const { return handed_ > seen_; }

  bool Opening() const { return opening_; }
  bool AnswerPending() const { return pending_; }
  bool Moving(int64_t nowNs) const;
  int64_t WaitingSince(int64_t nowNs) const;

 private:
  static constexpr int64_t kWindowNs = kWindowMs * 1000000;
  static constexpr int64_t kHeldBackNs = kHeldBackMs * 1000000;

  // Written by the connection's thread only.
  int64_t windowStartNs_ = 0;
  uint64_t windowBytes_ = 0;
  uint64_t handed_ = 0;
  uint64_t seen_ = 0;  // of those, taken by the peer at the last look
  std::atomic<bool> opening_{true};
  std::atomic<bool> pending_{false};
  std::atomic<int64_t> beganNs_{0};
  std::atomic<int64_t> lastMovedNs_{0};  // 0: no progress since Open
  // The exchange now going on: when its first bytes came, and until when
  // what moved since keeps it getting on.
  bool flowStarted_ = false;
  std::atomic<int64_t> flowUntilNs_{0};
  std::atomic<int64_t> flowFromNs_{0};  // its start; 0 before the first bytes
};

// Nanoseconds of the steady clock.
int64_t SteadyNanoseconds();

}  // namespace platform
