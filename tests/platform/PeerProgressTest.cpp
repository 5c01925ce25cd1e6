// What counts as a peer's progress: enough bytes within a window, however
// they come, or a message whose bytes come at that rate; a trickle never,
// a stall once a window has passed.
#include "platform/PeerProgress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using platform::PeerProgress;

constexpr int64_t kMs = 1000000;  // nanoseconds

TEST(PeerProgress, EnoughBytesWithinAWindowAndNothingLess) {
  struct Case {
    const char* name;
    uint64_t bytes;  // moved every `everyMs`
    int64_t everyMs;
    bool moving;      // after ten minutes of it
    int64_t stopsMs;  // never seen moving past this, unless `moving`
  } cases[] = {
      {"a modality reading 4 KiB per 100 ms", 4096, 100, true, 0},
      // Only its first byte, as the first bytes of any message.
      {"a byte every 3 s", 1, 3000, false, 0},
      {"a byte every 10 ms", 1, 10, false, 400},  // 500 bytes a window
      {"100 bytes every 400 ms", 100, 400, true, 0},
      // Its first kilobytes came at once; then it fell behind for good.
      {"1000 bytes every 6 s", 1000, 6000, false, 30000},
      {"64 bytes every 640 ms", 64, 640, false, 640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerProgress p;
    const int64_t start = 1000 * kMs;
    p.Open(start);
    bool later = false;  // past the first minute
    int64_t lastSeen = -1;
    int64_t now = start;
    for (; now < start + 600000 * kMs; now += c.everyMs * kMs) {
      p.Moved(c.bytes, now);
      if (!p.Moving(now)) continue;
      lastSeen = (now - start) / kMs;
      later = later || now >= start + 60000 * kMs;
    }
    EXPECT_EQ(p.Moving(now), c.moving);
    EXPECT_EQ(later, c.moving);
    if (!c.moving) {
      EXPECT_LE(lastSeen, c.stopsMs);
    }
    // How long it has held its place without getting on: since the start
    // for a trickle, since a moment ago for a steady peer.
    EXPECT_EQ(p.WaitingSince(now) == start, !c.moving);
  }
}

// A message far shorter than the bytes that count as progress gets on
// while its bytes come at that rate, from its first bytes: an N-CREATE or
// an association request that comes whole, however long the connection
// was idle before, and even when the peer's system holds its rest back a
// moment. Only a pause in the middle of one, a trickle, or a few bytes and
// then nothing are no progress.
TEST(PeerProgress, AShortMessageGetsOnWhileItsBytesKeepComing) {
  struct Step {
    int64_t ms;
    bool arriving;   // the first bytes of a message
    uint64_t bytes;  // moved then
  };
  // Whether it gets on at `ms`; it has waited since its message's first
  // bytes while it does, since it opened (0) when not.
  struct Look {
    int64_t ms;
    bool moving;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Look> looks;
  } cases[] = {
      {"an N-CREATE after a minute idle, command and data set 50 ms apart",
       {{60000, true, 150}, {60050, true, 300}},
       {{60000, true}, {60049, true}, {60050, true}, {61700, true}, {61800, false}}},
      {"an association request whole at once",
       {{5, true, 250}},
       {{5, true}, {1400, true}, {1500, false}}},
      {"a P-DATA's headers, its rest held back 190 ms",
       {{0, true, 12}, {190, false, 120}},
       {{0, true}, {189, true}, {190, true}, {700, true}, {1000, false}}},
      {"a request that pauses in its middle",
       {{1000, true, 100}, {5000, false, 100}},
       {{1000, true}, {1600, true}, {1700, false}, {5000, false}}},
      {"a few bytes, then nothing", {{10, true, 3}}, {{10, true}, {200, true}, {250, false}}},
      {"a kilobyte, then a byte every 100 ms",
       {{0, true, 1024}, {100, false, 1}, {4900, false, 1}, {5100, false, 1}, {5300, false, 1}},
       {{100, true}, {4900, true}, {5100, true}, {5300, false}}},
      {"a megabyte at once earns a window, no more",
       {{0, true, 1 << 20}},
       {{PeerProgress::kWindowMs - 1, true}, {PeerProgress::kWindowMs, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerProgress p;
    p.Open(0);
    p.Finished();
    int64_t fromMs = 0;
    auto look = c.looks.begin();
    auto check = [&](int64_t untilMs) {
      for (; look != c.looks.end() && look->ms < untilMs; ++look) {
        EXPECT_EQ(p.Moving(look->ms * kMs), look->moving) << look->ms << " ms";
        EXPECT_EQ(p.WaitingSince(look->ms * kMs), (look->moving ? fromMs : 0) * kMs)
            << look->ms << " ms";
      }
    };
    for (const Step& step : c.steps) {
      check(step.ms);
      if (step.arriving) {
        p.Arriving(step.ms * kMs);
        fromMs = step.ms;
      }
      p.Moved(step.bytes, step.ms * kMs);
    }
    check(INT64_MAX);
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
  EXPECT_EQ(p.WaitingSince(10 * kMs), 10 * kMs);
  EXPECT_TRUE(p.Moving((10 + PeerProgress::kWindowMs - 1) * kMs));
  EXPECT_FALSE(p.Moving((10 + PeerProgress::kWindowMs) * kMs));

  p.Finished();
  p.Begin(20 * kMs);  // the next message
  EXPECT_FALSE(p.Opening());
  EXPECT_TRUE(p.Moving(20 * kMs));
  EXPECT_EQ(p.WaitingSince(20 * kMs), 20 * kMs);
  p.Open(30 * kMs);  // a new connection
  EXPECT_TRUE(p.Opening());
  EXPECT_FALSE(p.Moving(30 * kMs));
}

// What we send counts once the peer has taken it, and until then an answer
// is pending. The time we took to answer is not the peer's: it has a
// moment from the answer's bytes to take them.
TEST(PeerProgress, SentBytesCountWhenThePeerHasTakenThem) {
  PeerProgress p;
  p.Open(0);
  p.Handed(1 << 20, 0);
  EXPECT_TRUE(p.Unseen());
  p.Queued(1 << 20, 1 * kMs);  // nothing taken yet
  EXPECT_TRUE(p.Moving(1 * kMs));
  EXPECT_FALSE(p.Moving(PeerProgress::kHeldBackMs * kMs));
  EXPECT_TRUE(p.AnswerPending());
  p.Queued((1 << 20) - PeerProgress::kBytes, 2 * kMs);
  EXPECT_TRUE(p.Moving(2 * kMs));
  EXPECT_TRUE(p.AnswerPending());
  p.Queued(0, 3 * kMs);
  EXPECT_FALSE(p.AnswerPending());
  EXPECT_FALSE(p.Unseen());
}

}  // namespace
