// Resident set size of this process.
#include "platform/ProcessMemory.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ProcessMemory, GrowsWithTouchedMemory) {
  std::uint64_t before = ResidentSetBytes();
  EXPECT_GT(before, 0u);
  // This allocates 64 MiB with every byte written, so the pages become resident; the check then
  // asks for only 48 MiB more, leaving slack.
  std::vector<char> block(64 << 20, 1);
  volatile char sink = block[block.size() / 2];
  (void)sink;
  EXPECT_GE(ResidentSetBytes(), before + (48u << 20));
}

}  // namespace
