// The memory this process holds, for diagnostics.
//
// Contract:
// - ResidentSetBytes() is the resident set size of the calling process in
//   bytes, read from /proc/self/statm; 0 when it cannot be read.
// - Safe to call from any thread; it allocates nothing that outlives the call.
#pragma once

#include <cstdint>

[[nodiscard]] std::uint64_t ResidentSetBytes();
