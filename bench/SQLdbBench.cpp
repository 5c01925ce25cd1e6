// Costs of the database layer as the service uses it: a connection per
// operation, one worklist insert per order, a worklist read, and the
// password hash of a web login.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db/CreateTables.h"
#include "db/PasswordHash.h"
#include "db/SQLdb.h"
#include "db/WorklistDB.h"

namespace {

namespace fs = std::filesystem;

// A fresh database below the temp folder, removed at the end.
struct BenchDb {
  // The random suffix keeps runs apart, and the path ends in "/" because it serves as the folder
  // prefix for EnsureDatabase and SQLdb.
  BenchDb() {
    std::random_device rd;
    base = (fs::temp_directory_path() / ("sqldb-bench-" + std::to_string(rd()))).string() + "/";
    fs::create_directories(base);
    // Only Failed aborts; any other setup result is taken as a usable database.
    if (EnsureDatabase(base) == DatabaseSetup::Failed) std::abort();
  }
  ~BenchDb() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(base, ec);
  }
  std::string base;
};

// Accession number and patient ID are unique per n, names repeat every 997 and odd n gives CT; for
// example, n = 1000 gives PATIENT^3 and MR.
WorklistDB Entry(int n) {
  WorklistDB e;
  e.AccessionNumber = "ACC" + std::to_string(n);
  e.PatientName = "PATIENT^" + std::to_string(n % 997);
  e.PatientID = "PID" + std::to_string(n);
  e.Modality = n % 2 ? "CT" : "MR";
  e.SPSDate = "20240105";
  e.SPSTime = "0930";
  e.SPSStatus = "SCHEDULED";
  e.ScheduledStation = "CT_ROOM";
  return e;
}

void BM_OpenClose(benchmark::State& state) {
  BenchDb bdb;
  for (auto _ : state) {
    // The open and close of one connection is the whole measured work.
    SQLdb db("quillon", kOpenReadWrite, bdb.base);
    benchmark::DoNotOptimize(db.isOpen);
  }
}
BENCHMARK(BM_OpenClose);

void BM_InsertPerConnection(benchmark::State& state) {
  BenchDb bdb;
  int n = 0;
  for (auto _ : state) {
    // Each insert pays for its own connection, and n++ gives every row a new accession number.
    SQLdb db("quillon", kOpenReadWrite, bdb.base);
    WorklistDB e = Entry(n++);
    benchmark::DoNotOptimize(e.Insert(db));
  }
}
BENCHMARK(BM_InsertPerConnection);

void BM_ReadScheduled(benchmark::State& state) {
  BenchDb bdb;
  {
    SQLdb db("quillon", kOpenReadWrite, bdb.base);
    // One transaction means setup pays one commit; once stored turns false, the && skips every
    // later insert.
    bool stored = db.Exec("BEGIN") == 0;
    for (int i = 0; i < state.range(0); ++i) {
      WorklistDB e = Entry(i);
      stored = stored && e.Insert(db) == WorklistResult::Done;
    }
    // COMMIT is tried only when every insert succeeded.
    if (!stored || db.Exec("COMMIT") != 0) {
      state.SkipWithError("entries not stored");
      return;
    }
  }
  for (auto _ : state) {
    // Each query opens its own read-only connection, so the open cost is included.
    SQLdb db("quillon", kOpenReadOnly, bdb.base);
    std::vector<SQLRow> rows;
    if (db.Query("SELECT * FROM Worklist WHERE SPSStatus='SCHEDULED' ORDER BY PatientName", rows) !=
        0) {
      state.SkipWithError("query failed");
      break;
    }
    benchmark::DoNotOptimize(rows.data());
  }
  // Items are rows read: 100 or 10000 per iteration.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadScheduled)->Arg(100)->Arg(10000);

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(HashPassword("vexol"));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

void BM_VerifyPassword(benchmark::State& state) {
  // The hash is made once, so only verification is timed.
  const std::string hash = HashPassword("vexol");
  for (auto _ : state) benchmark::DoNotOptimize(VerifyPassword("vexol", hash));
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
