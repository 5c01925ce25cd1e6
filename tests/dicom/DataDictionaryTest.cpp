// Data dictionary: shape of the generated table and its content rules.

#include "dicom/DataDictionary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Collects a pointer to each dictionary row up to, but not including, the terminator. The
// terminator is recognised only by a zero first VR byte. Every test below walks the table through
// this helper, so a row with an empty VR would end the walk early.
std::vector<const DictEntry*> Rows() {
  std::vector<const DictEntry*> rows;
  for (const DictEntry* row = DataDictionary; row->VR[0] != '\0'; ++row) rows.push_back(row);
  return rows;
}

// Packs group and element into one 32-bit key with the group in the high half, so numeric order of
// keys matches the table's sort order. For example, (FFFE,E0DD) gives 0xFFFEE0DD.
uint32_t TagOf(const DictEntry* row) { return (uint32_t(row->Group) << 16) | row->Element; }

}  // namespace

// Strict less-than between neighbours checks both ascending order and the absence of duplicate
// tags in a single pass.
TEST(DataDictionary, TableIsSortedCompleteAndTerminated) {
  const auto rows = Rows();
  // This is a lower bound rather than an exact count, so added rows still pass.
  ASSERT_GE(rows.size(), 2429u);
  EXPECT_EQ(TagOf(rows.front()), 0x00000000u);
  EXPECT_EQ(TagOf(rows.back()), 0xFFFEE0DDu);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_LT(TagOf(rows[i - 1]), TagOf(rows[i])) << "row " << i;
  }
  // The terminator sits directly after the last real row, at index rows.size(). All its fields
  // must be zero or null.
  const DictEntry& end = DataDictionary[rows.size()];
  EXPECT_EQ(end.Group, 0);
  EXPECT_EQ(end.Element, 0);
  EXPECT_EQ(end.VR[0], '\0');
  EXPECT_EQ(end.VR[1], '\0');
  EXPECT_EQ(end.Name, nullptr);
}

TEST(DataDictionary, EveryRowHasOneKnownVrAndAPrintableName) {
  const std::set<std::string> vrs = {"AE", "AS", "AT", "CS", "DA", "DL", "DS", "DT", "FD",
                                     "FL", "IS", "LO", "LT", "OB", "OF", "OW", "PN", "SH",
                                     "SL", "SQ", "SS", "ST", "TM", "UI", "UL", "US", "UT"};
  for (const DictEntry* row : Rows()) {
    SCOPED_TRACE(TagOf(row));
    // The VR must end at index 2, which is what lets it be used as a C string in the set lookup
    // and the comparison below.
    EXPECT_EQ(row->VR[2], '\0');
    EXPECT_TRUE(vrs.count(row->VR)) << row->VR;
    // DL and group FFFE go together both ways: every FFFE row has VR DL, and no row outside FFFE
    // has it.
    EXPECT_EQ(std::string(row->VR) == "DL", row->Group == 0xFFFE);
    ASSERT_NE(row->Name, nullptr);
    const std::string name = row->Name;
    EXPECT_FALSE(name.empty());
    // Retired entries carry the "(RET)" suffix seen in KnownRows, not the word spelled out.
    EXPECT_EQ(name.find("Retired"), std::string::npos) << name;
    for (unsigned char c : name) {
      // Names are printable ASCII apart from three single-byte characters, so a name stored in a
      // multi-byte encoding fails here.
      EXPECT_TRUE((c >= 0x20 && c < 0x7F) || c == 0x92 || c == 0x96 || c == 0xB5) << name;
    }
  }
}

TEST(DataDictionary, CoversExactlyTheStandardGroupsWithTheirGroupLengths) {
  const std::set<uint16_t> groups = {
      0x0000, 0x0002, 0x0004, 0x0008, 0x0010, 0x0012, 0x0018, 0x0020, 0x0022, 0x0028, 0x0032,
      0x0038, 0x003A, 0x0040, 0x0042, 0x0050, 0x0054, 0x0060, 0x0070, 0x0072, 0x0088, 0x0100,
      0x0400, 0x2000, 0x2010, 0x2020, 0x2030, 0x2040, 0x2050, 0x2100, 0x2110, 0x2120, 0x2130,
      0x2200, 0x3002, 0x3004, 0x3006, 0x3008, 0x300A, 0x300C, 0x300E, 0x4000, 0x4008, 0x4FFE,
      0x5000, 0x5200, 0x5400, 0x5600, 0x6000, 0x7FE0, 0xFFFA, 0xFFFC, 0xFFFE};
  // These groups have no (gggg,0000) row; every other listed group must have one.
  const std::set<uint16_t> without_length = {0x4FFE, 0xFFFA, 0xFFFC, 0xFFFE};

  std::set<uint16_t> seen;
  for (const DictEntry* row : Rows()) seen.insert(row->Group);
  // Set equality means no group outside the list may appear, and each listed group needs at least
  // one row.
  EXPECT_EQ(seen, groups);

  for (uint16_t group : groups) {
    SCOPED_TRACE(group);
    const DictEntry* row = FindDictEntry(group, 0x0000);
    if (without_length.count(group)) {
      EXPECT_EQ(row, nullptr);
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->VR, "UL");
    // Only group 7FE0 carries its number in the group length name.
    EXPECT_STREQ(row->Name, group == 0x7FE0 ? "Group 7FE0 Length" : "Group Length");
  }
}

TEST(DataDictionary, KnownRows) {
  struct Case {
    uint16_t group, element;
    const char* vr;
    const char* name;
  };
  const Case cases[] = {
      {0x0000, 0x0100, "US", "Command Field"},
      {0x0002, 0x0010, "UI", "Transfer Syntax UID"},
      {0x0008, 0x0005, "CS", "Specific Character Set"},
      {0x0008, 0x0050, "SH", "Accession Number"},
      {0x0040, 0x0100, "SQ", "Scheduled Procedure Step Sequence"},
      {0x7FE0, 0x0010, "OW", "Pixel Data"},
      // "US or SS" elements read as SS
      {0x0028, 0x0106, "SS", "Smallest Image Pixel Value"},
      {0x0028, 0x0120, "SS", "Pixel Padding Value"},
      // waveform data words, curve and audio data bytes
      {0x5400, 0x1010, "OW", "Waveform Data"},
      {0x5000, 0x3000, "OB", "Curve Data (RET)"},
      {0x5000, 0x200C, "OB", "Audio Sample Data (RET)"},
      {0x6000, 0x3000, "OW", "Overlay Data"},
      // item tags
      {0xFFFE, 0xE000, "DL", "Item"},
      {0xFFFE, 0xE00D, "DL", "Item Delimitation Item"},
      {0xFFFE, 0xE0DD, "DL", "Sequence Delimitation Item"},
      // retired names
      {0x0008, 0x0001, "UL", "Length to End (RET)"},
      {0x0000, 0x0001, "UL", "Command Length to End (RET)"},
      // Windows-1252 typographic characters
      {0x0010, 0x0010, "PN", "Patient\x92s Name"},
      {0x0008, 0x0090, "PN", "Referring Physician\x92s Name"},
      {0x0018, 0x1153, "IS",
       "Exposure in \xB5"
       "As"},
      {0x6000, 0x1100, "US", "Overlay Descriptor \x96 Gray (RET)"},
  };
  // Each case checks all four fields of the found row, including the exact byte sequence of the
  // name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DictEntry* row = FindDictEntry(c.group, c.element);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Group, c.group);
    EXPECT_EQ(row->Element, c.element);
    EXPECT_STREQ(row->VR, c.vr);
    EXPECT_STREQ(row->Name, c.name);
  }
}

// What the lookup must give: the first row from the top with that tag.
const DictEntry* LinearFind(uint16_t group, uint16_t element) {
  // Scans from the top and stops at the same zero-VR terminator as Rows, returning the first
  // match. With the sort test above, this fixes the answer FindDictEntry must give for any tag.
  for (const DictEntry* row = DataDictionary; row->VR[0] != '\0'; ++row)
    if (row->Group == group && row->Element == element) return row;
  return nullptr;
}

// For each row, the lookup must return that very row pointer. The tags one below and one above it
// must match the scan, whether found or absent.
TEST(DataDictionary, LookupFindsTheSameRowAsAScanFromTheTop) {
  // Every row, and the tags on either side of it (mostly absent ones,
  // including the wrap-arounds at element 0000 and FFFF).
  std::size_t absent = 0;
  for (const DictEntry* row : Rows()) {
    SCOPED_TRACE(TagOf(row));
    EXPECT_EQ(FindDictEntry(row->Group, row->Element), row);
    for (int delta : {-1, 1}) {
      // A delta of -1 becomes 0xFFFFFFFF, so the sum wraps modulo 2^32. Element FFFF plus one
      // carries into the next group, and (0000,0000) minus one becomes (FFFF,FFFF).
      uint32_t tag = TagOf(row) + static_cast<uint32_t>(delta);
      uint16_t group = static_cast<uint16_t>(tag >> 16);
      uint16_t element = static_cast<uint16_t>(tag);
      const DictEntry* expected = LinearFind(group, element);
      EXPECT_EQ(FindDictEntry(group, element), expected) << tag;
      if (!expected) ++absent;
    }
  }
  // Requires that many neighbour probes miss, so the absent-tag path of the lookup is exercised
  // and not only hits.
  EXPECT_GT(absent, 1000u);
  // Before the first row's group, between groups, past the last row, and
  // the terminator's own (all-zero VR) shape never matches.
  const std::pair<uint16_t, uint16_t> outside[] = {
      {0x0001, 0x0000}, {0x0003, 0x0010}, {0x0009, 0x0010}, {0x0011, 0x0010}, {0x6002, 0x3000},
      {0x7FDF, 0xFFFF}, {0xFFFE, 0xE0DE}, {0xFFFE, 0xFFFF}, {0xFFFF, 0x0000}, {0xFFFF, 0xFFFF}};
  // The scan and the lookup must agree on nullptr for every probe. The last two lie beyond the
  // final row, 0xFFFEE0DD.
  for (auto [group, element] : outside) {
    EXPECT_EQ(LinearFind(group, element), nullptr);
    EXPECT_EQ(FindDictEntry(group, element), nullptr) << group << "," << element;
  }
}

// Each tag here lies in a gap or outside the table, so the lookup must report it absent.
TEST(DataDictionary, UnlistedTagsAreNotFound) {
  const std::pair<uint16_t, uint16_t> tags[] = {
      {0x0009, 0x0010},  // private creator
      {0x0008, 0x0003},  // gap in a standard group
      {0x6002, 0x3000},  // overlays stand at their first group only
      {0xFFFF, 0xFFFF},
  };
  for (auto [group, element] : tags) {
    EXPECT_EQ(FindDictEntry(group, element), nullptr) << group << "," << element;
  }
  // (0000,0000) is a real row, not the terminator.
  ASSERT_NE(FindDictEntry(0x0000, 0x0000), nullptr);
  // Tag zero is the table's first row, so the lookup must return the address of element 0 itself.
  EXPECT_EQ(FindDictEntry(0x0000, 0x0000), &DataDictionary[0]);
}
