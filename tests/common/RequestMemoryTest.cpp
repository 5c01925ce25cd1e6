// The memory requests in flight may hold: each its own allowance, beyond
// that a budget shared by all, and a bound per request.
#include "common/RequestMemory.h"

#include <gtest/gtest.h>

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

}  // namespace
