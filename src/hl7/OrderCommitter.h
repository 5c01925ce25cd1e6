// OrderCommitter: HL7 orders that arrive at the same time on different
// connections are stored in one transaction, so they share one sync of the
// database file. Each order keeps its own result, and that result is handed
// back only after the transaction holding the order has committed.
#pragma once

#include <cstddef>
#include <string>

#include "db/WorklistDB.h"

class OrderCommitter {
 public:
  // Most orders in one transaction; later ones wait for the next.
  static constexpr size_t kMaxBatch = 64;

  // Runs ParseORM on `text` inside a transaction shared with the orders
  // waiting at the same moment and returns its result once that transaction
  // has committed. When the database does not open, the transaction cannot
  // begin or commit, or SQLite rolls it back, every order of the
  // transaction gets Failed (nothing of it is stored). Blocks the caller
  // while the transaction runs; safe from any number of threads.
  [[nodiscard]] static WorklistResult Commit(const std::string& text);
};
