// UID generation from caller pieces.

#include "common/UID.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string Root = "1.2.826.0.1.3680043.2.7351";

}  // namespace

TEST(GenerateUID, BuildsThreeComponentsBelowTheRoot) {
  EXPECT_EQ(GenerateUID("123", "A12345", "77", "20191105", "093015", "11"),
            Root + ".11123.772345.1911050930");
}

TEST(GenerateUID, EmptySecondTextGivesNothing) {
  EXPECT_EQ(GenerateUID("123", "", "77", "20191105", "093015", "11"), "");
  EXPECT_EQ(GenerateUID("", "", "", "", "", ""), "");
}

TEST(GenerateUID, PiecesAreCutAndTrimmed) {
  struct Case {
    const char* first;
    const char* second;
    const char* third;
    const char* fourth;
    const char* fifth;
    const char* sixth;
    std::string suffix;
  };
  const Case cases[] = {
      // last 8 of the first, last 4 of the second and third, 8 of the fourth
      // from its third character, 4 of the fifth
      {"9876543210", "55554321", "99991234", "2019110512", "09301599", "",
       ".76543210.12344321.191105120930"},
      // blanks and control characters go at both ends of cut pieces
      {"\t 42 \r\n", " 7 ", "12345 ", "  1911  ", "  0930", "", ".42.3457.191109"},
      // a short third text stays as it is: its blanks become digits
      {"1", "2", " 7 ", "", "", "", ".1.5752."},
      // a fourth text shorter than three characters adds nothing
      {"1", "2", "3", "20", "", "", ".1.32."},
      // the sixth text goes in front of the first
      {"123", "4", "", "", "", "77", ".77123.4."},
      // empty pieces make empty components; the root stays as it is
      {"", "1", "", "", "", "", "..1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    EXPECT_EQ(GenerateUID(c.first, c.second, c.third, c.fourth, c.fifth, c.sixth), Root + c.suffix);
  }
}

TEST(GenerateUID, OtherCharactersBecomeDigits) {
  // A (65) -> 2, B (66) -> 3, Z (90) -> 0 -> 1 after a point, 0xE9 (233) -> 8
  EXPECT_EQ(GenerateUID("AB", "Z", "", "", "", ""), Root + ".23.1.");
  EXPECT_EQ(GenerateUID("\xE9", "-", "", "", "", ""), Root + ".8.1.");
  // a component never starts with 0, also when the zero was given
  EXPECT_EQ(GenerateUID("0123", "0", "0", "", "", ""), Root + ".1123.10.");
  // a point in a piece keeps its place and adds a component
  EXPECT_EQ(GenerateUID("1", "2", "1.5", "", "", ""), Root + ".1.1.52.");
}

// Made-up UIDs never repeat, however fast they are asked for, from however
// many threads, and are valid DICOM UIDs below the root.
TEST(NewUniqueUID, EveryCallGivesAValidUIDOfItsOwn) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& list : made)
    threads.emplace_back([&list] {
      for (int i = 0; i < 5000; ++i) list.push_back(NewUniqueUID());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : made) {
    for (const auto& uid : list) {
      ASSERT_TRUE(IsValidUID(uid)) << uid;
      ASSERT_EQ(uid.rfind(Root + ".2.", 0), 0u) << uid;
      all.insert(uid);
    }
  }
  EXPECT_EQ(all.size(), 20000u);
}

TEST(IsValidUID, DigitsAndSingleDotsUpTo64) {
  const std::string max = "1." + std::string(62, '9');
  for (const std::string& good : {std::string("1.2.3"), std::string("0.1.0"), Root, max})
    EXPECT_TRUE(IsValidUID(good)) << good;
  for (const std::string& bad : {std::string(""), std::string("1..2"), std::string(".1"),
                                 std::string("1."), std::string("1.02"), std::string("1.2a"),
                                 std::string("1.2 "), std::string("1.2^RIS"), max + "9"})
    EXPECT_FALSE(IsValidUID(bad)) << bad;
}
