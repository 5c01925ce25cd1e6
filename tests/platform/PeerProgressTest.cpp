// What counts as a peer's progress: enough bytes within a window, however
// they come; a trickle never, a stall once a window has passed.
#include "platform/PeerProgress.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using platform::PeerProgress;

constexpr int64_t kMs = 1000000;  // nanoseconds

TEST(PeerProgress, EnoughBytesWithinAWindowAndNothingLess) {
  struct Case {
    const char* name;
    uint64_t bytes;  // moved every `everyMs`
    int64_t everyMs;
    bool moving;  // after ten minutes of it
  } cases[] = {
      {"a modality reading 4 KiB per 100 ms", 4096, 100, true},
      {"a byte every 3 s", 1, 3000, false},
      {"a byte every 10 ms", 1, 10, false},  // 500 bytes a window
      {"100 bytes every 400 ms", 100, 400, true},
      {"1000 bytes every 6 s", 1000, 6000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerProgress p;
    const int64_t start = 1000 * kMs;
    p.Open(start);
    bool everMoving = false;
    int64_t now = start;
    for (; now < start + 600000 * kMs; now += c.everyMs * kMs) {
      p.Moved(c.bytes, now);
      everMoving = everMoving || p.Moving(now);
    }
    EXPECT_EQ(p.Moving(now), c.moving);
    EXPECT_EQ(everMoving, c.moving);
    // How long it has held its place without getting on: since the start
    // for a trickle, since a moment ago for a steady peer.
    EXPECT_EQ(p.WaitingSince() == start, !c.moving);
  }
}

// Progress lasts a window: past it, a peer that moved nothing since has
// stalled. A new message does not end the taking of the last answer; a new
// connection starts afresh.
TEST(PeerProgress, StallsOnceAWindowHasPassedAndOnlyANewConnectionForgets) {
  PeerProgress p;
  EXPECT_TRUE(p.Opening());
  p.Open(0);
  p.Moved(PeerProgress::kBytes, 10 * kMs);
  EXPECT_TRUE(p.Moving(10 * kMs));
  EXPECT_EQ(p.WaitingSince(), 10 * kMs);
  EXPECT_TRUE(p.Moving((10 + PeerProgress::kWindowMs - 1) * kMs));
  EXPECT_FALSE(p.Moving((10 + PeerProgress::kWindowMs) * kMs));

  p.Finished();
  p.Begin(20 * kMs);  // the next message
  EXPECT_FALSE(p.Opening());
  EXPECT_TRUE(p.Moving(20 * kMs));
  EXPECT_EQ(p.WaitingSince(), 20 * kMs);
  p.Open(30 * kMs);  // a new connection
  EXPECT_TRUE(p.Opening());
  EXPECT_FALSE(p.Moving(30 * kMs));
}

// What we send counts once the peer has taken it, and until then an answer
// is pending.
TEST(PeerProgress, SentBytesCountWhenThePeerHasTakenThem) {
  PeerProgress p;
  p.Open(0);
  p.Handed(1 << 20);
  EXPECT_TRUE(p.Unseen());
  p.Queued(1 << 20, 1 * kMs);  // nothing taken yet
  EXPECT_FALSE(p.Moving(1 * kMs));
  EXPECT_TRUE(p.AnswerPending());
  p.Queued((1 << 20) - PeerProgress::kBytes, 2 * kMs);
  EXPECT_TRUE(p.Moving(2 * kMs));
  EXPECT_TRUE(p.AnswerPending());
  p.Queued(0, 3 * kMs);
  EXPECT_FALSE(p.AnswerPending());
  EXPECT_FALSE(p.Unseen());
}

}  // namespace
