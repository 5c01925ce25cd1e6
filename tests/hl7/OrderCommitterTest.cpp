// Group commit of HL7 orders: orders committed at the same time from many
// threads each get their own result, and an order whose transaction cannot
// commit is never reported as stored.
#include "hl7/OrderCommitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/HL7TestSupport.h"

using namespace hl7test;
using namespace std::chrono_literals;

namespace {

class OrderCommitterTest : public ServiceFolder {};

TEST_F(OrderCommitterTest, OrdersFromManyThreadsEachGetTheirOwnResult) {
  constexpr int kThreads = 16, kOrders = 10;
  struct Order {
    std::string text;
    WorklistResult expected;
  };
  std::vector<std::vector<Order>> work(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    const std::string id = std::to_string(t);
    for (int i = 0; i < kOrders; ++i) {
      std::string acc = "G" + id + "-" + std::to_string(i);
      work[t].push_back({NewOrder("C" + acc, acc), WorklistResult::Done});
    }
    work[t].push_back({NewOrder("D" + id, "G" + id + "-0"), WorklistResult::AccessionUsed});
    work[t].push_back(
        {NewOrder("X" + id, "NOPE" + id, "P1", "XO"), WorklistResult::NotStoredOnChange});
    work[t].push_back(
        {NewOrder("R" + id, "NOPE" + id, "P1", "CA"), WorklistResult::NotStoredOnCancel});
    work[t].push_back({Join({Msh("N" + id), Seg("PID", {{3, "P1"}})}), WorklistResult::Failed});
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (const Order& o : work[t])
        if (OrderCommitter::Commit(o.text) != o.expected) ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(EntryCount(), kThreads * kOrders);
}

// Another writer holds the database past every wait: the orders waiting at
// that moment all fail and nothing of them is stored; once it lets go, the
// next orders are stored.
TEST_F(OrderCommitterTest, OrdersFailWhenTheirTransactionCannotBegin) {
  SQLdb other("quillon", kOpenReadWrite);
  ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), 0);
  auto first = std::async(std::launch::async,
                          [] { return OrderCommitter::Commit(NewOrder("L1", "LOCK1")); });
  auto second = std::async(std::launch::async,
                           [] { return OrderCommitter::Commit(NewOrder("L2", "LOCK2")); });
  EXPECT_EQ(first.get(), WorklistResult::Failed);
  EXPECT_EQ(second.get(), WorklistResult::Failed);
  ASSERT_EQ(other.Exec("COMMIT"), 0);
  EXPECT_TRUE(LogHas("ERROR, OrderCommitter, "));
  EXPECT_EQ(EntryCount(), 0);

  EXPECT_EQ(OrderCommitter::Commit(NewOrder("L3", "LOCK3")), WorklistResult::Done);
  EXPECT_TRUE(Entry("LOCK3"));
}

}  // namespace
