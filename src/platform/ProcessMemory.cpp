// Resident set size of this process, from the kernel's page counts.
#include "platform/ProcessMemory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

std::uint64_t ResidentSetBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  int fields = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  long page = sysconf(_SC_PAGESIZE);
  if (fields != 2 || page <= 0) return 0;
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

void ReturnFreeMemory() {
  // Whether anything could be returned changes nothing for the caller.
  (void)malloc_trim(0);
}
