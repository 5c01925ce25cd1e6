// The memory this process holds, for diagnostics.
//
// Contract:
// - ResidentSetBytes() is the resident set size of the calling process in
//   bytes, read from /proc/self/statm; 0 when it cannot be read.
// - ReturnFreeMemory() hands memory that the allocator holds free (in every
//   thread's arena) back to the system, so the resident size falls after a
//   burst of work. It frees nothing in use.
// - Safe to call from any thread; it allocates nothing that outlives the call.
#pragma once

#include <cstdint>

[[nodiscard]] std::uint64_t ResidentSetBytes();
void ReturnFreeMemory();
