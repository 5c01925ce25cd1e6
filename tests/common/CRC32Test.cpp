// CRC-32 check values and the table against the published ones.
#include "common/CRC32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each call builds its own CCRC32, so no check value can depend on state left over from an earlier
// case.
std::uint32_t Crc(const std::string& text) {
  CCRC32 crc;
  return crc.Compute(text.data(), text.size());
}

TEST(CRC32, CheckValues) {
  struct Case {
    std::string text;
    std::uint32_t crc;
  } cases[] = {
      {"", 0},
      {"123456789", 0xCBF43926},
      {"abc", 0x352441C2},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
      {std::string("\0", 1), 0xD202EF8D},
  };
  // The failure message prints the text so the failing case is named. The single zero byte is
  // built with an explicit length, which shows that Compute counts by size and not up to a
  // terminator.
  for (const auto& c : cases) EXPECT_EQ(Crc(c.text), c.crc) << "text: " << c.text;
}

// After sampling entries, the test rebuilds the table on the same object and requires all 256
// entries to be unchanged, so calling BuildTable again gives the same table.
TEST(CRC32, TableIsTheReflectedPolynomialAndStable) {
  CCRC32 crc;
  EXPECT_EQ(crc.TableEntry(0), 0u);
  EXPECT_EQ(crc.TableEntry(1), 0x77073096u);
  EXPECT_EQ(crc.TableEntry(128), 0xEDB88320u);
  EXPECT_EQ(crc.TableEntry(255), 0x2D02EF8Du);
  std::uint32_t before[256];
  for (int i = 0; i < 256; ++i) before[i] = crc.TableEntry(i);
  crc.BuildTable();
  for (int i = 0; i < 256; ++i) EXPECT_EQ(crc.TableEntry(i), before[i]) << i;
}

// Reflect mirrors only the low `bits` bits: 0xFF01 over 8 bits gives 0x80, the same as 0x01, so
// the higher byte is dropped. Reflecting 0x04C11DB7 over 32 bits gives 0xEDB88320, the value that
// table entry 128 holds.
TEST(CRC32, ReflectKeepsOnlyTheLowBits) {
  EXPECT_EQ(CCRC32::Reflect(0x01, 8), 0x80u);
  EXPECT_EQ(CCRC32::Reflect(0xFF01, 8), 0x80u);
  EXPECT_EQ(CCRC32::Reflect(0x00000001, 32), 0x80000000u);
  EXPECT_EQ(CCRC32::Reflect(0x04C11DB7, 32), 0xEDB88320u);
}

TEST(CRC32, UpdateInPiecesEqualsOneCall) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  CCRC32 crc;
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    // The caller holds the running value; it starts at all ones and is inverted only at the end.
    // Every cut, including 0 and the full length (one piece empty), must match the single-call
    // value.
    std::uint32_t running = 0xFFFFFFFF;
    crc.Update(running, text.data(), cut);
    crc.Update(running, text.data() + cut, text.size() - cut);
    EXPECT_EQ(~running, 0x414FA339u) << "cut at " << cut;
  }
}

}  // namespace
