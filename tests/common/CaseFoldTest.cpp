// Full case folding of UTF-8 text.
#include "common/CaseFold.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CaseFold, FoldsEveryScriptFully) {
  const struct {
    std::string text, folded;
  } cases[] = {
      {"", ""},
      {"DOE^John 12", "doe^john 12"},
      {"ŁUKASIEWICZ^JAN", "łukasiewicz^jan"},
      {"ИВАНОВ", "иванов"},
      {"ΓΕΩΡΓΙΟΥ", "γεωργιου"},
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευσ"},
      {"οδυσσευς", "οδυσσευσ"},  // final sigma
      {"DVOŘÁK", "dvořák"},
      {"Straße", "strasse"},  // full folding: one letter becomes two
      {"STRASSE", "strasse"},
      {"\xE1\xBA\x9E", "ss"},  // capital sharp s
      {"山田^太郎", "山田^太郎"},
  };
  // out starts non-empty, so each check also shows that FoldCase overwrites the output rather than
  // appending to it.
  std::string out = "left from before";
  CaseFolder folder;
  // Both rounds use the same folder object, so whatever it keeps from the first round must not
  // change any answer in the second.
  for (int round = 0; round < 2; ++round) {  // the folder's second round from what it learnt
    for (const auto& c : cases) {
      EXPECT_TRUE(FoldCase(c.text, out)) << c.text;
      EXPECT_EQ(out, c.folded) << c.text;
      // The returning overload is checked next to the out-parameter one, so both forms must give
      // identical results.
      EXPECT_EQ(FoldCase(c.text), c.folded) << c.text;
      folder.FoldValidUtf8(c.text, out);
      EXPECT_EQ(out, c.folded) << c.text << " round " << round;
    }
  }
  // The lone 0xDC byte is not valid UTF-8. The bool form reports false, and the returning form
  // hands the text back unchanged.
  EXPECT_FALSE(FoldCase("M\xDCLLER", out));  // no UTF-8
  EXPECT_EQ(FoldCase("M\xDCLLER"), "M\xDCLLER");
}

TEST(CaseFold, FoldedBeginningsAreToldApart) {
  const struct {
    std::string text, prefix;
    bool starts;
  } cases[] = {
      {"Straße", "stras", true},
      {"Straße", "strasse", true},
      {"Straße", "strassen", false},
      {"Straße", "strab", false},
      {"ß", "s", true},
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευσ", true},
      {"Łukasz", "ła", false},
      {"山田^太郎", "山田", true},
      {"ab", "abc", false},
      {"", "", true},
      {"ИВАНОВ", "", true},
  };
  // FoldedStartsWith compares folded forms, so a prefix may end inside one letter's expansion:
  // "stras" fits "Straße" because ß folds to "ss". An empty prefix fits any text, and a prefix
  // longer than the folded text fails.
  CaseFolder folder;
  for (const auto& c : cases)
    EXPECT_EQ(folder.FoldedStartsWith(c.text, c.prefix), c.starts) << c.text << " " << c.prefix;
}

}  // namespace
