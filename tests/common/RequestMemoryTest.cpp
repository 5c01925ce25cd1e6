// The memory requests in flight may hold: each its own allowance, beyond
// that a budget shared by all, and a bound per request; at the shared
// budget, room comes from the receiving request longest without progress.
#include "common/RequestMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace {

// Small limits for the test's duration: 100 shared, 60 per request, 10 of
// a request's own.
class RequestMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetRequestMemoryLimits();
    ASSERT_EQ(SharedRequestMemoryInUse(), 0u);
    SetRequestMemoryLimits({100, 60, 10});
  }
  void TearDown() override {
    EXPECT_EQ(SharedRequestMemoryInUse(), 0u);
    SetRequestMemoryLimits(saved_);
  }
  RequestMemoryLimits saved_;
};

TEST_F(RequestMemory, AllowanceThenSharedBudgetThenRequestBound) {
  MemoryCharge a;
  EXPECT_EQ(a.Take(10), ChargeResult::Taken);
  EXPECT_EQ(SharedRequestMemoryInUse(), 0u);  // within the allowance
  EXPECT_EQ(a.Take(40), ChargeResult::Taken);
  EXPECT_EQ(SharedRequestMemoryInUse(), 40u);
  EXPECT_EQ(a.Take(11), ChargeResult::OverRequestBound);  // 61 > 60
  EXPECT_EQ(a.Held(), 50u);                               // nothing taken
  EXPECT_EQ(a.Take(10), ChargeResult::Taken);             // exactly the bound

  MemoryCharge b;
  EXPECT_EQ(b.Take(60), ChargeResult::Taken);  // 50 shared: 100 in all
  EXPECT_EQ(SharedRequestMemoryInUse(), 100u);
  MemoryCharge c;
  EXPECT_EQ(c.Take(10), ChargeResult::Taken);  // its allowance is its own
  EXPECT_EQ(c.Take(1), ChargeResult::OverSharedBudget);
  EXPECT_EQ(c.Held(), 10u);

  a.Release(25);  // 35 held, 25 shared
  EXPECT_EQ(SharedRequestMemoryInUse(), 75u);
  EXPECT_EQ(c.Take(25), ChargeResult::Taken);
  EXPECT_EQ(SharedRequestMemoryInUse(), 100u);
  a.Release(1000);  // no more than is held
  EXPECT_EQ(a.Held(), 0u);
  EXPECT_EQ(SharedRequestMemoryInUse(), 75u);
}

TEST_F(RequestMemory, ChargesReturnWhatTheyHoldWhenTheyGo) {
  MemoryCharge moved;
  {
    MemoryCharge a;
    ASSERT_EQ(a.Take(30), ChargeResult::Taken);
    MemoryCharge b;
    ASSERT_EQ(b.Take(30), ChargeResult::Taken);
    EXPECT_EQ(SharedRequestMemoryInUse(), 40u);
    moved = std::move(a);
    EXPECT_EQ(a.Held(), 0u);
    EXPECT_EQ(moved.Held(), 30u);
  }
  EXPECT_EQ(SharedRequestMemoryInUse(), 20u);  // b went, the moved charge stays
  MemoryCharge other;
  ASSERT_EQ(other.Take(15), ChargeResult::Taken);
  moved = std::move(other);  // what `moved` held is returned first
  EXPECT_EQ(SharedRequestMemoryInUse(), 5u);
  moved.ReleaseAll();
  EXPECT_EQ(SharedRequestMemoryInUse(), 0u);
}


using namespace std::chrono_literals;

// A charge held for a request its peer is still sending; `asked` tells
// whether it was asked to make room.
struct Receiver {
  explicit Receiver(size_t bytes) {
    charge.Receiving([this] { asked = true; });
    EXPECT_EQ(charge.Take(bytes), ChargeResult::Taken);
    charge.Progress(bytes);
  }
  MemoryCharge charge;
  std::atomic<bool> asked{false};
};

bool WaitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 6000 && !flag; ++i) std::this_thread::sleep_for(10ms);
  return flag;
}

// B began first but keeps sending; A began later and only trickles; the
// handled request and B are never asked. Two charges that need room at
// once ask only A, whose memory covers both, and both get it once A has
// let go.
TEST_F(RequestMemory, TheReceivingRequestLongestWithoutProgressMakesRoom) {
  SetRequestMemoryLimits({100, 60, 10, 0ms, 60s});
  Receiver b(40);
  std::this_thread::sleep_for(1ms);
  Receiver a(40);
  MemoryCharge handled;
  ASSERT_EQ(handled.Take(50), ChargeResult::Taken);  // 40 shared: the budget is used up
  ASSERT_EQ(SharedRequestMemoryInUse(), 100u);
  std::this_thread::sleep_for(1ms);
  a.charge.Progress(1);
  std::this_thread::sleep_for(1ms);
  b.charge.Progress(kProgressRate * 10);  // ten seconds' worth: current now

  auto need = [](size_t bytes) {
    return std::async(std::launch::async, [bytes] {
      MemoryCharge charge;
      const ChargeResult result = charge.Take(bytes);
      return std::make_pair(result, charge.Held());
    });
  };
  auto first = need(30);   // 20 shared
  auto second = need(15);  // 5 shared
  ASSERT_TRUE(WaitFor(a.asked));
  EXPECT_TRUE(a.charge.AskedToGiveUp());
  a.charge.Received();
  a.charge.ReleaseAll();
  EXPECT_EQ(first.get(), std::make_pair(ChargeResult::Taken, size_t{30}));
  EXPECT_EQ(second.get(), std::make_pair(ChargeResult::Taken, size_t{15}));
  EXPECT_FALSE(b.asked);
  EXPECT_FALSE(b.charge.AskedToGiveUp());
}

// No room comes when every holder is making progress or being handled:
// the charge is refused after its wait and nobody is asked.
TEST_F(RequestMemory, NoRoomFromRequestsInProgressOrInHand) {
  const struct {
    const char* name;
    std::chrono::milliseconds grace;
    bool received;
  } cases[] = {{"still within the grace", std::chrono::hours(1), false},
               {"received, now handled", 0ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetRequestMemoryLimits({100, 60, 10, c.grace, 50ms});
    Receiver a(60);
    Receiver b(60);
    if (c.received) {
      a.charge.Received();
      b.charge.Received();
    }
    MemoryCharge late;
    EXPECT_EQ(late.Take(30), ChargeResult::OverSharedBudget);
    EXPECT_EQ(late.Held(), 0u);
    EXPECT_FALSE(a.asked);
    EXPECT_FALSE(b.asked);
  }
}

}  // namespace
