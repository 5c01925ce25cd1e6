// OrderCommitter: group commit of HL7 orders. No thread of its own: the
// first caller that finds no transaction running leads one for every order
// queued at that moment; the others wait, and one of them leads the next.
// A leader leads one transaction only, so no caller waits longer for its own
// answer than the transaction before its own and the one holding it.
#include "hl7/OrderCommitter.h"

#include <condition_variable>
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

struct Pending {
  const std::string* text;
  WorklistResult result = WorklistResult::Failed;
  bool done = false;
};

std::mutex queueLock;
std::condition_variable finished;
std::deque<Pending*> queue;
bool leading = false;

void FailAll(std::vector<Pending*>& batch, const std::string& why) {
  WriteLog("ERROR, OrderCommitter, " + std::to_string(batch.size()) +
           " order(s) not stored: " + why);
  for (Pending* p : batch) p->result = WorklistResult::Failed;
}

// One transaction for the batch; every result is set when it returns.
void RunBatch(std::vector<Pending*>& batch) {
  SQLdb db(kDatabaseName, kOpenReadWrite);
  if (!db.isOpen) {
    for (size_t i = 0; i < batch.size(); ++i) WriteLog("EROR, ParseORM, couldn't open database");
    for (Pending* p : batch) p->result = WorklistResult::Failed;
    return;
  }
  db.SetBusyTimeout(kWriterWaitMs);
  if (db.ExecPrepared("BEGIN IMMEDIATE") != 0) {
    FailAll(batch, "no transaction, " + db.errorText);
    return;
  }
  for (Pending* p : batch) {
    try {
      p->result = ParseORM(*p->text, db);
    } catch (const std::exception& e) {
      WriteLog(std::string("ERROR, Exception OrderCommitter, ") + e.what());
      p->result = WorklistResult::Failed;
    }
    if (!db.InTransaction()) {  // rolled back by SQLite: the batch is lost
      FailAll(batch, "the transaction was rolled back, " + db.errorText);
      return;
    }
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
  Pending me{&text};
  std::unique_lock<std::mutex> lock(queueLock);
  queue.push_back(&me);
  while (!me.done) {
    if (leading) {
      finished.wait(lock);
      continue;
    }
    leading = true;
    std::vector<Pending*> batch;
    while (!queue.empty() && batch.size() < kMaxBatch) {
      batch.push_back(queue.front());
      queue.pop_front();
    }
    lock.unlock();
    try {
      RunBatch(batch);
    } catch (...) {
      for (Pending* p : batch) p->result = WorklistResult::Failed;
    }
    lock.lock();
    for (Pending* p : batch) p->done = true;
    leading = false;
    finished.notify_all();
  }
  return me.result;
}
