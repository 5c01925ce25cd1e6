// Cost of one log line (open, append, close per line) and of the small
// helpers on hot paths: CRC-32 and field splitting.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/CRC32.h"
#include "common/Log.h"
#include "common/Util.h"

namespace {

// The process id in the file name keeps concurrent benchmark processes apart, while the 1 to 4
// threads of one run all log to the same file.
void BM_WriteLog(benchmark::State& state) {
  std::string file = "/tmp/ostrapel_bench_" + std::to_string(getpid()) + ".log";
  SetLogTargets(file, "", "");
  // Argument 0 logs just the fixed prefix; argument 1000 appends 1000 'x' characters to it.
  const std::string message = "INFO, association accepted from a calling AE title " +
                              std::string(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) WriteLog(message);
  ClearLogTargets();
  std::remove(file.c_str());
  // One log line per iteration, so the report reads as lines per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLog)->Arg(0)->Arg(1000)->ThreadRange(1, 4)->UseRealTime();

void BM_WriteLogNoTarget(benchmark::State& state) {
  // With every target cleared, the loop times only what WriteLog does when it has nowhere to
  // write.
  ClearLogTargets();
  for (auto _ : state) WriteLog("INFO, nowhere");
}
BENCHMARK(BM_WriteLogNoTarget);

void BM_CRC32(benchmark::State& state) {
  CCRC32 crc;
  std::string block(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(crc.Compute(block.data(), block.size()));
  // Bytes per iteration equal the block length (64 or 65536), so the result is a throughput.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CRC32)->Arg(64)->Arg(1 << 16);

void BM_GetField(benchmark::State& state) {
  std::string segment = "PID|1||12345^^^HOSP||DOE^JOHN||19700101|M|||MAIN ST^^TOWN||555";
  // The segment is built once, outside the loop, so only the lookup of field 12 with the '|'
  // separator is timed.
  for (auto _ : state) benchmark::DoNotOptimize(GetField(12, "|", segment));
}
BENCHMARK(BM_GetField);

}  // namespace

BENCHMARK_MAIN();
