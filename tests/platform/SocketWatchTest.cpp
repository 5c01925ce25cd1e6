// Tests of SocketWatch on loopback TCP connections: which events make a
// watch ready, one-shot watches, and many closes at once.
#include "platform/SocketWatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Connected loopback pairs: `ours` is watched, `theirs` plays the peer.
class Pairs {
 public:
  struct Pair {
    int ours = -1, theirs = -1;
  };

  explicit Pairs(size_t count) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 512) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    for (size_t i = 0; i < count; ++i) {
      Pair p;
      p.theirs = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(p.theirs, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
      p.ours = accept(listener_, nullptr, nullptr);
      if (p.ours < 0) break;
      pairs_.push_back(p);
    }
  }
  ~Pairs() {
    for (Pair& p : pairs_) {
      if (p.ours >= 0) close(p.ours);
      if (p.theirs >= 0) close(p.theirs);
    }
    if (listener_ >= 0) close(listener_);
  }
  size_t size() const { return pairs_.size(); }
  Pair& operator[](size_t i) { return pairs_[i]; }
  void ClosePeer(size_t i) {
    close(pairs_[i].theirs);
    pairs_[i].theirs = -1;
  }

 private:
  int listener_ = -1;
  std::vector<Pair> pairs_;
};

std::vector<uint64_t> WaitNow(platform::SocketWatch& watch, int timeoutMs = 0) {
  std::vector<uint64_t> ready;
  EXPECT_TRUE(watch.Wait(timeoutMs, ready));
  std::sort(ready.begin(), ready.end());
  return ready;
}

TEST(SocketWatch, KindsDecideWhatMakesAWatchReadyAndEachWatchFiresOnce) {
  platform::SocketWatch watch;
  ASSERT_TRUE(watch.Valid());
  Pairs pairs(3);
  ASSERT_EQ(pairs.size(), 3u);
  ASSERT_TRUE(watch.Watch(pairs[0].ours, platform::SocketWatch::Kind::PeerClosed, 10));
  ASSERT_TRUE(watch.Watch(pairs[1].ours, platform::SocketWatch::Kind::Readable, 11));
  ASSERT_TRUE(watch.Watch(pairs[2].ours, platform::SocketWatch::Kind::PeerClosed, 12));

  // Bytes: only the Readable watch hears of them.
  for (size_t i : {0u, 1u}) ASSERT_EQ(send(pairs[i].theirs, "x", 1, 0), 1);
  EXPECT_EQ(WaitNow(watch, 1000), (std::vector<uint64_t>{11}));
  // One-shot: the unread byte is not reported again until the watch is re-armed.
  EXPECT_TRUE(WaitNow(watch).empty());
  ASSERT_TRUE(watch.Watch(pairs[1].ours, platform::SocketWatch::Kind::Readable, 11));
  EXPECT_EQ(WaitNow(watch, 1000), (std::vector<uint64_t>{11}));

  // A close: the PeerClosed watches hear of it; a closed handle is never reported.
  pairs.ClosePeer(0);
  pairs.ClosePeer(2);
  close(pairs[2].ours);
  pairs[2].ours = -1;
  EXPECT_EQ(WaitNow(watch, 1000), (std::vector<uint64_t>{10}));

  // Wake ends a wait without a key.
  watch.Wake();
  EXPECT_TRUE(WaitNow(watch, 10000).empty());
}

// The close pause holds thousands of connections under load; when their
// peers close together, one wait must hand over every one of them, or the
// descriptors pile up while the rest wait for the next round.
TEST(SocketWatch, OneWaitReportsEveryWatchReadyByThen) {
  platform::SocketWatch watch;
  ASSERT_TRUE(watch.Valid());
  Pairs pairs(300);
  ASSERT_EQ(pairs.size(), 300u);
  for (size_t i = 0; i < pairs.size(); ++i)
    ASSERT_TRUE(watch.Watch(pairs[i].ours, platform::SocketWatch::Kind::PeerClosed, i));
  for (size_t i = 0; i < pairs.size(); ++i) pairs.ClosePeer(i);
  // Every close has arrived before the one wait.
  for (size_t i = 0; i < pairs.size(); ++i) {
    pollfd p{pairs[i].ours, POLLRDHUP, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
  }
  std::vector<uint64_t> ready = WaitNow(watch, 1000);
  ASSERT_EQ(ready.size(), pairs.size());
  for (size_t i = 0; i < ready.size(); ++i) EXPECT_EQ(ready[i], i);
}

}  // namespace
