// OrderCommitter: HL7 orders that arrive at the same time on different
// connections are stored in one transaction, so they share one sync of the
// database file. Each order keeps its own result, and that result is handed
// back only after the transaction holding the order has committed.
#pragma once

#include <cstddef>
#include <string>

#include "db/WorklistDB.h"
#include "hl7/HL7Parser.h"

class OrderCommitter {
 public:
  // Most orders in one transaction; later ones wait for the next.
  static constexpr size_t kMaxBatch = 64;

  // Runs ParseORM on `text` inside a transaction shared with the orders
  // waiting at the same moment and returns its result once that transaction
  // has committed. When the database does not open or the transaction
  // cannot begin or commit, every order of the transaction gets Failed
  // (nothing of it is stored). When one order makes SQLite roll the
  // transaction back, that order gets Failed and the others run again in a
  // new transaction, each with its own result. Blocks the caller while the
  // transaction runs; safe from any number of threads. What the order's
  // parse logged is written on the caller's thread before it returns (so a
  // LogHold of the caller takes the lines of its own order only).
  [[nodiscard]] static WorklistResult Commit(const std::string& text);
  // Same, with the reason when the order was refused for a value.
  [[nodiscard]] static OrderOutcome Commit(const std::string& text, OrderSource source);

  // Orders handed to Commit that have no result yet (waiting or running).
  [[nodiscard]] static size_t Pending();
};
