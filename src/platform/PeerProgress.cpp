// PeerProgress: bytes a peer moves, counted in windows and against the rate
// from a message's first bytes, so that a trickle never passes for progress
// and a short message that comes whole does.
#include "platform/PeerProgress.h"

#include <algorithm>
#include <chrono>

namespace platform {

int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PeerProgress::Open(int64_t nowNs) {
  opening_ = true;
  handed_ = seen_ = 0;
  pending_ = false;
  windowStartNs_ = nowNs;
  windowBytes_ = 0;
  lastMovedNs_ = 0;
  beganNs_ = nowNs;
  flowStarted_ = false;
  flowUntilNs_ = 0;
  flowFromNs_ = 0;
}

void PeerProgress::Begin(int64_t nowNs) { beganNs_ = nowNs; }

void PeerProgress::Arriving(int64_t nowNs) {
  flowStarted_ = true;
  flowFromNs_ = nowNs;
  flowUntilNs_ = nowNs + kHeldBackNs;
}

void PeerProgress::Handed(uint64_t bytes, int64_t nowNs) {
  handed_ += bytes;
  pending_ = true;
  // max keeps any later deadline already earned, so handing bytes never shortens the flow.
  flowUntilNs_ = std::max(flowUntilNs_.load(), nowNs + kHeldBackNs);
}

void PeerProgress::Moved(uint64_t bytes, int64_t nowNs) {
  if (!flowStarted_) Arriving(nowNs);
  // Bytes beyond kBytes earn no more than kBytes do: 1024 bytes earn 1024 * 20e9 / 4096 = 5e9 ns,
  // 5 s, and the product stays near 8.2e13 at most, well inside int64_t.
  const int64_t earned =
      static_cast<int64_t>(std::min(bytes, kBytes)) * kWindowNs / static_cast<int64_t>(kBytes);
  // The cap keeps a burst from banking more than one window ahead of now.
  flowUntilNs_ = std::min(flowUntilNs_.load() + earned, nowNs + kWindowNs);
  if (nowNs - windowStartNs_ >= kWindowNs) {
    windowStartNs_ = nowNs;
    windowBytes_ = 0;
  }
  windowBytes_ += bytes;
  // Only a full kBytes within one window counts as progress, and it starts the next window afresh.
  if (windowBytes_ < kBytes) return;
  lastMovedNs_ = nowNs;
  windowStartNs_ = nowNs;
  windowBytes_ = 0;
}

void PeerProgress::Queued(uint64_t unacknowledged, int64_t nowNs) {
  // Taken is what left the send queue: handed 10000 with 3000 unacknowledged gives 7000, and with
  // seen_ at 4000 only the new 3000 go to Moved.
  const uint64_t taken = unacknowledged < handed_ ? handed_ - unacknowledged : 0;
  if (taken > seen_) {
    Moved(taken - seen_, nowNs);
    seen_ = taken;
  }
  pending_ = handed_ > seen_;
}

bool PeerProgress::Moving(int64_t nowNs) const {
  const int64_t last = lastMovedNs_;
  return (last != 0 && nowNs - last < kWindowNs) || nowNs < flowUntilNs_;
}

int64_t PeerProgress::WaitingSince(int64_t nowNs) const {
  const int64_t flowing = nowNs < flowUntilNs_ ? flowFromNs_.load() : 0;
  return std::max({beganNs_.load(), lastMovedNs_.load(), flowing});
}

}  // namespace platform
