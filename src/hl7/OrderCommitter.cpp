// OrderCommitter: group commit of HL7 orders. No thread of its own: the
// first caller that finds no transaction running leads one for every order
// queued at that moment; the others wait, and one of them leads the next.
// A leader leads one transaction only, so no caller waits longer for its own
// answer than the transaction before its own and the one holding it.
#include "hl7/OrderCommitter.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "common/Log.h"
#include "db/SQLdb.h"
#include "hl7/HL7Parser.h"

namespace {

// How long a transaction waits for another writer (an MPPS message, the web
// pages, housekeeping) before Exec's own busy retry takes over.
constexpr int kWriterWaitMs = 1000;

struct Order {
  const std::string* text;
  OrderSource source;
  OrderOutcome outcome;
  // What its parse logged: its caller writes it, as one event of its own
  // message, whichever thread led the transaction.
  std::vector<std::string> lines;
  bool done = false;
};

std::mutex queueLock;
std::condition_variable finished;
std::deque<Order*> queue;
bool leading = false;
size_t pending = 0;  // handed in, not yet answered

void FailAll(std::vector<Order*>& batch, const std::string& why) {
  WriteLog("ERROR, OrderCommitter, " + std::to_string(batch.size()) +
           " order(s) not stored: " + why);
  for (Order* p : batch) p->outcome = {WorklistResult::Failed, ""};
}

// Runs the batch in one transaction; false (and nothing stored) when SQLite
// rolled it back, with `culprit` the order after which it happened.
bool RunTransaction(SQLdb& db, std::vector<Order*>& batch, size_t& culprit) {
  for (size_t i = 0; i < batch.size(); ++i) {
    Order* p = batch[i];
    // A run again after a rollback tells what that run did.
    LogHold hold;
    try {
      p->outcome = ParseOrder(*p->text, db, p->source);
    } catch (const std::exception& e) {
      WriteLog(std::string("ERROR, Exception OrderCommitter, ") + e.what());
      p->outcome = {WorklistResult::Failed, ""};
    }
    p->lines = hold.Take();
    if (!db.InTransaction()) {
      culprit = i;
      return false;
    }
  }
  return true;
}

// One transaction for the batch; every result is set when it returns.
void RunBatch(std::vector<Order*> batch) {
  SQLdb db(kDatabaseName, kOpenReadWrite);
  if (!db.isOpen) {
    for (size_t i = 0; i < batch.size(); ++i) WriteLog("EROR, ParseORM, couldn't open database");
    for (Order* p : batch) p->outcome = {WorklistResult::Failed, ""};
    return;
  }
  db.SetBusyTimeout(kWriterWaitMs);
  for (;;) {
    if (db.ExecPrepared("BEGIN IMMEDIATE") != 0) {
      FailAll(batch, "no transaction, " + db.errorText);
      return;
    }
    size_t culprit = 0;
    if (RunTransaction(db, batch, culprit)) break;
    // What the others stored went with the rollback; they did nothing
    // wrong, so they run again without the order that ended it. Each round
    // drops one order, so this ends.
    std::vector<Order*> failed{batch[culprit]};
    FailAll(failed, "the transaction was rolled back, " + db.errorText);
    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(culprit));
    if (batch.empty()) return;
    WriteLog("WARNING, OrderCommitter, " + std::to_string(batch.size()) +
             " order(s) of the rolled back transaction run again");
  }
  if (db.ExecPrepared("COMMIT") != 0) {
    std::string why = db.errorText;
    if (db.InTransaction() && db.Exec("ROLLBACK") != 0) {
      // The connection is dropped, not pooled, while it holds a transaction.
    }
    FailAll(batch, "the commit failed, " + why);
  }
}

}  // namespace

WorklistResult OrderCommitter::Commit(const std::string& text) {
  return Commit(text, OrderSource::Connection).result;
}

OrderOutcome OrderCommitter::Commit(const std::string& text, OrderSource source) {
  Order me{&text, source, {}, {}};
  std::unique_lock<std::mutex> lock(queueLock);
  queue.push_back(&me);
  ++pending;
  while (!me.done) {
    if (leading) {
      finished.wait(lock);
      continue;
    }
    leading = true;
    std::vector<Order*> batch;
    while (!queue.empty() && batch.size() < kMaxBatch) {
      batch.push_back(queue.front());
      queue.pop_front();
    }
    lock.unlock();
    try {
      RunBatch(batch);
    } catch (...) {
      for (Order* p : batch) p->outcome = {WorklistResult::Failed, ""};
    }
    lock.lock();
    for (Order* p : batch) p->done = true;
    leading = false;
    finished.notify_all();
  }
  --pending;
  lock.unlock();
  WriteLogLines(me.lines);
  return me.outcome;
}

size_t OrderCommitter::Pending() {
  std::lock_guard<std::mutex> lock(queueLock);
  return pending;
}
