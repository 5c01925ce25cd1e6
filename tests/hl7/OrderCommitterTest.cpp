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

// Waits (generously) until `count` orders are in the committer.
bool WaitForPending(size_t count) {
  for (int i = 0; i < 6000; ++i) {
    if (OrderCommitter::Pending() == count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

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

// One order of a shared transaction makes SQLite roll it back (a trigger
// plays the failure): that order alone fails; the orders before it, whose
// work went with the rollback, and those after it are stored and get the
// results they would have had without it.
TEST_F(OrderCommitterTest, AnOrderThatRollsBackItsTransactionFailsAlone) {
  {
    SQLdb db("quillon", kOpenReadWrite);
    ASSERT_EQ(db.Exec("CREATE TRIGGER refuse BEFORE INSERT ON Worklist "
                      "WHEN NEW.AccessionNumber='BAD' "
                      "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"),
              0);
  }
  // The first order's transaction waits for this lock; the others queue
  // behind it, in this order, and share the next transaction.
  SQLdb other("quillon", kOpenReadWrite);
  ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), 0);
  auto first =
      std::async(std::launch::async, [] { return OrderCommitter::Commit(NewOrder("F", "FIRST")); });
  ASSERT_TRUE(WaitForPending(1));
  struct Case {
    std::string text;
    WorklistResult expected;
  };
  const Case cases[] = {
      {NewOrder("1", "B1"), WorklistResult::Done},
      {NewOrder("2", "FIRST"), WorklistResult::AccessionUsed},
      {NewOrder("3", "BAD"), WorklistResult::Failed},
      {NewOrder("4", "B2"), WorklistResult::Done},
      {NewOrder("5", "NOPE", "P1", "CA"), WorklistResult::NotStoredOnCancel},
  };
  std::vector<std::future<WorklistResult>> results;
  for (const Case& c : cases) {
    results.push_back(
        std::async(std::launch::async, [&c] { return OrderCommitter::Commit(c.text); }));
    ASSERT_TRUE(WaitForPending(results.size() + 1));
  }
  ASSERT_EQ(other.Exec("COMMIT"), 0);
  EXPECT_EQ(first.get(), WorklistResult::Done);
  for (size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i].get(), cases[i].expected) << cases[i].text;

  for (const char* stored : {"FIRST", "B1", "B2"}) EXPECT_TRUE(Entry(stored)) << stored;
  EXPECT_FALSE(Entry("BAD"));
  EXPECT_EQ(EntryCount(), 3);
  EXPECT_TRUE(
      LogHas("ERROR, OrderCommitter, 1 order(s) not stored: the transaction was rolled "
             "back, refused"));
  EXPECT_TRUE(
      LogHas("WARNING, OrderCommitter, 4 order(s) of the rolled back transaction run "
             "again"));
}

}  // namespace
