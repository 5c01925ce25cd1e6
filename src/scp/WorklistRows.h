// The entries one worklist request matches, read as its answer goes out,
// so that an answer holds a few bytes per entry rather than the entries,
// and no read of the database lasts while the requester takes its time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/RequestMemory.h"
#include "db/SQLdb.h"
#include "scp/WorklistQuery.h"

class DcmObj;

// Open runs the request's statement in one short read: when it finds at
// most kBatch entries it keeps them whole; otherwise a second short read
// keeps only each entry's row key, in name order, and Next reads the
// entries in batches of kBatch, each batch one short read that asks again
// whether every entry still matches: an entry deleted, or no longer
// scheduled or matching, by then is left out. What is held (the keys, the names while they are
// sorted, the batch) is charged to `charge` as it is taken, and returned
// as it is let go; a charge that is refused ends the reading (NoMemory).
// One thread uses an object.
class WorklistRows {
 public:
  static constexpr size_t kBatch = 64;

  enum class Result {
    Read,      // done as asked
    Failed,    // the database could not be read (logged)
    NoMemory,  // the charge was refused
  };

  explicit WorklistRows(MemoryCharge& charge) : charge_(charge) {}
  ~WorklistRows();
  WorklistRows(const WorklistRows&) = delete;
  WorklistRows& operator=(const WorklistRows&) = delete;

  // BuildWLStatement's arguments; runs the statement.
  [[nodiscard]] Result Open(DcmObj& identifier, const std::string& filter, std::string& columns,
                            int& count);
  // The statement as the log shows it (set by Open).
  const std::string& StatementText() const { return statement_.text; }
  // The entries Open found.
  size_t Found() const { return found_; }
  // The next entries in name order, at most kBatch, into `rows` (replacing
  // what it held); empty once every entry was given.
  [[nodiscard]] Result Next(std::vector<SQLRow>& rows);
  // Why the last NoMemory came.
  ChargeResult Refusal() const { return refusal_; }

 private:
  // An entry of the first read: its row key and where its name lies.
  struct Named {
    int64_t rowid;
    uint32_t offset;  // in names_
    uint32_t size;    // of the name; kRankShift and up: the name's rank
  };

  bool Charge(size_t bytes);
  void Release(size_t bytes);
  // Sorts whole_ (small answers) or keys_ (large ones) by name.
  bool SortByName(std::vector<Named>& named, std::string& names);
  Result ReadBatch(std::vector<SQLRow>& rows);

  MemoryCharge& charge_;
  size_t charged_ = 0;       // in all, of `charge_`
  size_t batchCharged_ = 0;  // of it, for the batch handed out last
  WLStatement statement_;
  std::string batchSql_;
  size_t found_ = 0;
  bool whole_ = true;            // the entries themselves were kept
  std::vector<SQLRow> entries_;  // whole: the entries, in name order
  std::vector<int64_t> keys_;    // otherwise: their row keys in name order
  size_t next_ = 0;              // of keys_, the first not yet read
  bool given_ = false;           // whole: the entries were handed out
  ChargeResult refusal_ = ChargeResult::Taken;
};
