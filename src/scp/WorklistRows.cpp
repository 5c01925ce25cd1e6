// WorklistRows: the entries a worklist request matches. Small answers are
// read whole in one read; large ones as row keys in name order, then in
// batches by key, each batch with the request's conditions again.
//
// The first read sorts by name here rather than in SQL: SQLite's sorter
// would hold every selected column of every entry until the first row
// comes, and nothing could charge it; here only the names are held while
// they are sorted, charged as they come.
#include "scp/WorklistRows.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/Log.h"
#include "common/RequestMemory.h"
#include "db/SQLdb.h"

namespace {

// A name's rank (its storage class) stands above its size in Named::size:
// SQLite holds no text of 2^30 bytes or more.
constexpr uint32_t kRankShift = 30;
constexpr uint32_t kSizeMask = (uint32_t{1} << kRankShift) - 1;

// The memory a row holds: the list, and each value that does not fit in
// its string.
size_t RowBytes(const SQLRow& row) {
  size_t bytes = sizeof(SQLRow) + row.capacity() * sizeof(std::string);
  for (const std::string& value : row)
    if (value.capacity() > std::string().capacity()) bytes += value.capacity() + 1;
  return bytes;
}

size_t RowsBytes(const std::vector<SQLRow>& rows) {
  size_t bytes = rows.capacity() * sizeof(SQLRow);
  for (const SQLRow& row : rows) bytes += RowBytes(row) - sizeof(SQLRow);
  return bytes;
}

}  // namespace

WorklistRows::~WorklistRows() { Release(charged_); }

bool WorklistRows::Charge(size_t bytes) {
  if (bytes == 0) return true;
  refusal_ = charge_.Take(bytes);
  if (refusal_ != ChargeResult::Taken) return false;
  charged_ += bytes;
  return true;
}

void WorklistRows::Release(size_t bytes) {
  bytes = std::min(bytes, charged_);
  charge_.Release(bytes);
  charged_ -= bytes;
}

bool WorklistRows::SortByName(std::vector<Named>& named, std::string& names) {
  // Where ORDER BY PatientName puts them: by storage class, then bytewise,
  // a shorter name before one it begins; entries of one name stay in the
  // order the read met them (for a query the index serves, SQLite's own).
  auto before = [&names](const Named& a, const Named& b) {
    const uint32_t rankA = a.size >> kRankShift, rankB = b.size >> kRankShift;
    if (rankA != rankB) return rankA < rankB;
    const std::string_view nameA(names.data() + a.offset, a.size & kSizeMask);
    const std::string_view nameB(names.data() + b.offset, b.size & kSizeMask);
    return nameA < nameB;
  };
  // The sort's own buffer is as large as the list.
  const size_t buffer = named.size() * sizeof(Named);
  if (!Charge(buffer)) return false;
  std::stable_sort(named.begin(), named.end(), before);
  Release(buffer);
  return true;
}

WorklistRows::Result WorklistRows::Open(DcmObj& identifier, const std::string& filter,
                                        std::string& columns, int& count) {
  SQLdb db(kDatabaseName, kOpenReadOnly);
  if (!db.isOpen) {
    WriteLog("ERROR, Couldn't open quillon database");
    return Result::Failed;
  }
  statement_ = BuildWLStatement(identifier, filter, columns, count);
  const std::string where = " FROM Worklist WHERE ";
  std::string keys;
  for (size_t i = 0; i < kBatch; ++i) keys += i == 0 ? "?" : ",?";
  // NOT INDEXED: the planner would rather walk an index the conditions
  // name (every scheduled entry) than look up the batch's keys.
  batchSql_ = "SELECT rowid, " + statement_.columns +
              " FROM Worklist NOT INDEXED WHERE rowid IN (" + keys + ") AND (" +
              statement_.conditions + ")";
  // A few entries come whole in one read, which stops at one more than a
  // batch; more are read again as keys alone, which the index holds for
  // the usual keys, so that each entry's row is read once, in its batch.
  const std::string few = "SELECT rowid, PatientName, " + statement_.columns + where +
                          statement_.conditions + " LIMIT " + std::to_string(kBatch + 1);
  const std::string all = "SELECT rowid, PatientName" + where + statement_.conditions;

  std::vector<Named> named;
  std::string names;
  size_t entryBytes = 0;
  bool refused = false;
  auto read = [&](const std::string& sql) {
    return db.QueryEach(sql, {}, statement_.values, [&](const SQLResultRow& row) {
      const std::string_view name = row.Text(1);
      named.push_back(
          {row.Integer(0), static_cast<uint32_t>(names.size()),
           static_cast<uint32_t>(name.size()) | static_cast<uint32_t>(row.Rank(1)) << kRankShift});
      names.append(name);
      if (whole_) {
        SQLRow& entry = entries_.emplace_back();
        row.AppendTo(entry, 2);
        entryBytes += RowBytes(entry);
      }
      const size_t held = named.capacity() * sizeof(Named) + names.capacity() + entryBytes +
                          entries_.capacity() * sizeof(SQLRow);
      if (held > charged_ && !Charge(held - charged_)) {
        refused = true;
        return false;
      }
      return true;
    });
  };
  int rc = read(few);
  if (rc == 0 && !refused && named.size() > kBatch) {
    whole_ = false;
    entries_ = {};
    entryBytes = 0;
    named.clear();
    names.clear();
    rc = read(all);
  }
  if (rc != 0) {
    WriteLog("ERROR, WLQuery, " + db.errorText);
    return Result::Failed;
  }
  if (refused) return Result::NoMemory;
  // The read order of the entries kept whole (their keys are unique).
  std::vector<int64_t> readOrder;
  if (whole_)
    for (const Named& entry : named) readOrder.push_back(entry.rowid);
  if (!SortByName(named, names)) return Result::NoMemory;

  if (whole_) {
    std::vector<SQLRow> sorted;
    sorted.reserve(named.size());
    for (const Named& entry : named) {
      const size_t at = static_cast<size_t>(
          std::find(readOrder.begin(), readOrder.end(), entry.rowid) - readOrder.begin());
      sorted.push_back(std::move(entries_[at]));
    }
    entries_ = std::move(sorted);
    if (!statement_.rechecks.empty())
      KeepMatches(entries_, statement_.columns, statement_.rechecks);
    found_ = entries_.size();
  } else {
    found_ = named.size();
    if (!Charge(named.size() * sizeof(int64_t))) return Result::NoMemory;
    keys_.reserve(named.size());
    for (const Named& entry : named) keys_.push_back(entry.rowid);
  }
  // The names go; the keys, or the few entries, stay charged.
  named = {};
  names = {};
  const size_t kept = whole_ ? RowsBytes(entries_) : keys_.capacity() * sizeof(int64_t);
  if (kept < charged_) Release(charged_ - kept);
  return Result::Read;
}

WorklistRows::Result WorklistRows::Next(std::vector<SQLRow>& rows) {
  rows.clear();
  rows.shrink_to_fit();
  Release(batchCharged_);
  batchCharged_ = 0;
  if (whole_) {
    if (!given_) {
      given_ = true;
      rows = std::move(entries_);
      entries_ = {};
      // What the entries were charged for stays charged, now for the batch.
      batchCharged_ = charged_;
    }
    return Result::Read;
  }
  if (next_ >= keys_.size()) {
    // Every entry was given: the keys go.
    Release(charged_);
    keys_ = {};
    return Result::Read;
  }
  return ReadBatch(rows);
}

WorklistRows::Result WorklistRows::ReadBatch(std::vector<SQLRow>& rows) {
  const size_t count = std::min(kBatch, keys_.size() - next_);
  const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(next_);
  // One statement text for every batch: a short last batch repeats its
  // last key.
  std::vector<int64_t> wanted(first, first + static_cast<std::ptrdiff_t>(count));
  wanted.resize(kBatch, wanted.back());
  next_ += count;

  SQLdb db(kDatabaseName, kOpenReadOnly);
  if (!db.isOpen) {
    WriteLog("ERROR, Couldn't open quillon database");
    return Result::Failed;
  }
  // As read, keyed; then put in the order of the keys.
  std::vector<std::pair<int64_t, SQLRow>> read;
  read.reserve(count);
  size_t held = 0;
  bool refused = false;
  const size_t before = charged_;
  const int rc = db.QueryEach(batchSql_, wanted, statement_.values, [&](const SQLResultRow& row) {
    SQLRow& entry = read.emplace_back(row.Integer(0), SQLRow{}).second;
    row.AppendTo(entry, 1);
    held += RowBytes(entry);
    const size_t all = held + read.capacity() * sizeof(read[0]);
    if (all > charged_ - before && !Charge(all - (charged_ - before))) {
      refused = true;
      return false;
    }
    return true;
  });
  batchCharged_ = charged_ - before;
  if (rc != 0) {
    WriteLog("ERROR, WLQuery, " + db.errorText);
    return Result::Failed;
  }
  if (refused) return Result::NoMemory;
  rows.reserve(read.size());
  for (size_t i = 0; i < count; ++i) {
    const int64_t key = *(first + static_cast<std::ptrdiff_t>(i));
    for (auto& [rowid, entry] : read) {
      if (rowid != key) continue;
      rows.push_back(std::move(entry));
      break;
    }
  }
  if (!statement_.rechecks.empty()) KeepMatches(rows, statement_.columns, statement_.rechecks);
  return Result::Read;
}
