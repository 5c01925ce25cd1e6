// Data set dump lines and UID names.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dicom/DcmObj.h"
#include "dicom/DcmTag.h"
#include "dicom/UIDName.h"

namespace {

// Builds a tag from raw bytes under any VR. Its length is the byte count, so a test can give a
// binary VR a value of the wrong size or content.
DcmTag Raw(uint16_t group, uint16_t element, std::vector<uint8_t> bytes, const char* vr) {
  return DcmTag(group, element, static_cast<uint32_t>(bytes.size()), bytes.data(), vr);
}

// Copies the object bytes of value in host byte order: 1.5f gives four bytes and -12.25 gives
// eight. This lets the FL and FD cases hold real floating-point bytes.
template <typename T>
std::vector<uint8_t> BytesOf(T value) {
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

}  // namespace

TEST(DumpTest, LineFormats) {
  // Tags the dictionary does not know print this text in place of a name, followed by the value.
  const std::string unknown = "*** Unidentified ***: ";
  struct Case {
    DcmTag tag;
    std::string expected;
  } cases[] = {
      {DcmTag(0x0008, 0x0050, std::string("XR20191105")),
       "(0008,0050), 10, SH, Accession Number: XR20191105"},
      {DcmTag(0x0000, 0x0100, uint16_t{0x0020}), "(0000,0100),  2, US, Command Field: 32"},
      {DcmTag(0x0000, 0x0002, std::string("1.2.840.10008.3.1.2.3.3")),
       "(0000,0002), 24, UI, Affected SOP Class UID: "
       "1.2.840.10008.3.1.2.3.3 (MPPS) "},
      {DcmTag(0x0040, 0x0100, UndefinedLength, nullptr),
       "(0040,0100), -1, SQ, Scheduled Procedure Step Sequence: "},
      // Long values show no value; 254 bytes still do.
      {DcmTag(0x0009, 0x1010, std::string(300, 'x'), "LO"), "(0009,1010), 300, LO, " + unknown},
      {DcmTag(0x0009, 0x1010, std::string(254, 'x'), "LO"),
       "(0009,1010), 254, LO, " + unknown + std::string(254, 'x')},
      // Binary numbers: up to four bytes, first byte lowest, signed.
      {Raw(0x0009, 0x1010, {1, 0, 1, 0, 1, 0}, "US"),
       "(0009,1010),  6, US, " + unknown + "Vector!!"},
      {Raw(0x0009, 0x1010, {1, 0, 1, 0}, "US"), "(0009,1010),  4, US, " + unknown + "65537"},
      {Raw(0x0009, 0x1010, {0xFE, 0xFF}, "SS"), "(0009,1010),  2, SS, " + unknown + "65534"},
      {Raw(0x0009, 0x1010, {0xFF, 0xFF, 0xFF, 0xFF}, "UL"),
       "(0009,1010),  4, UL, " + unknown + "-1"},
      {Raw(0x0009, 0x1010, BytesOf(1.5f), "FL"), "(0009,1010),  4, FL, " + unknown + " 1.50"},
      {Raw(0x0009, 0x1010, BytesOf(-12.25), "FD"), "(0009,1010),  8, FD, " + unknown + "-12.25"},
      {Raw(0x0009, 0x1010, {'A', 'B', 0, 'C'}, "FD"),  // wrong size: text
       "(0009,1010),  4, FD, " + unknown + "AB"},
      // UIDs: named only on an exact match.
      {DcmTag(0x0008, 0x1155, std::string("1.2.3.4.5")),
       "(0008,1155), 10, UI, Referenced SOP Instance UID: 1.2.3.4.5"},
      {DcmTag(0x0009, 0x1010, std::string("1.2.840.10008.1.1 "), "UI"),
       "(0009,1010), 18, UI, " + unknown + "1.2.840.10008.1.1 "},
      {DcmTag(0x0009, 0x1010, std::string("1.2.840.10008.1.1"), "UI"),
       "(0009,1010), 18, UI, " + unknown + "1.2.840.10008.1.1 (Verification) "},
      {DcmTag(0x0009, 0x1010, std::string(), "LO"), "(0009,1010),  0, LO, " + unknown},
  };
  // Depth 0 adds no dots. Worked values for the binary cases: {1,0,1,0} read first byte lowest is
  // 0x00010001, which is 65537. {0xFE,0xFF} is 0xFFFE, which is 65534. {0xFF,0xFF,0xFF,0xFF} as a
  // signed 32-bit number is -1. Six bytes exceed four, so that case shows a placeholder text
  // instead of a number.
  for (Case& c : cases) EXPECT_EQ(c.tag.ToString(0), c.expected);

  // A large number is shown with all its digits: 301 before the point.
  DcmTag large = Raw(0x0009, 0x1010, BytesOf(1e300), "FD");
  // 1e300 printed with two decimals has 301 integer digits, so the point and two decimals bring
  // the value to 304 characters.
  std::string line = large.ToString(0);
  std::string prefix = "(0009,1010),  8, FD, " + unknown;
  // ASSERT rather than EXPECT stops the test here, so the size checks below never measure a line
  // with a different prefix.
  ASSERT_EQ(line.substr(0, prefix.size()), prefix);
  EXPECT_EQ(line.size() - prefix.size(), 304u) << line;
  EXPECT_EQ(line.substr(line.size() - 3), ".00");
}

// Depths 0 and 1 print no dots, and each level after that adds three: depth 4 gives 3 × 3 = 9
// dots.
TEST(DumpTest, DepthAddsDotsFromTheSecondLevel) {
  DcmTag tag(0x0008, 0x0060, std::string("CR"));
  EXPECT_EQ(tag.ToString(1), "(0008,0060),  2, CS, Modality: CR");
  EXPECT_EQ(tag.ToString(2), "...(0008,0060),  2, CS, Modality: CR");
  EXPECT_EQ(tag.ToString(4), ".........(0008,0060),  2, CS, Modality: CR");
}

// Each tag prints its VR as stored. An empty VR prints as UN, or as DL for an item tag. A sequence
// prints the length in its header, -1 when undefined.
TEST(DumpTest, SetDumpIndentsNestedSetsAndNamesItemVRs) {
  DcmObj set;
  set.ExplicitVR = true;
  set.Append(DcmTag(0x0000, 0x0100, uint16_t{0x0020}));
  DcmTag unknownCommand(0x0000, 0x0999, std::string("ab"), "LO");
  // With the VR cleared, the unknown command element must print as UN, not LO.
  unknownCommand.VR.clear();  // as read in implicit form
  set.Append(unknownCommand);
  set.Append(DcmTag(0x0008, 0x1110, UndefinedLength, nullptr));
  DcmTag item(0xFFFE, 0xE000, UndefinedLength, nullptr);
  // The item tag has no VR, yet its line shows DL.
  item.VR.clear();  // items of an explicit stream carry no VR
  set.Append(item);

  auto code = std::make_unique<DcmObj>();
  code->AppendTag(0x0008, 0x0100, "CODE1");
  auto codes = std::make_unique<DcmObj>();
  codes->AddSequence(0xFFFE, 0xE000, std::move(code));
  auto step = std::make_unique<DcmObj>();
  step->AppendTag(0x0008, 0x0060, "CR");
  step->AddSequence(0x0040, 0x0008, std::move(codes));
  auto steps = std::make_unique<DcmObj>();
  steps->AddSequence(0xFFFE, 0xE000, std::move(step));
  set.AddSequence(0x0040, 0x0100, std::move(steps));
  // Only the outer sequence's header length is set. Its line shows 50, while the sequences built
  // inside it by AddSequence show 0.
  set.Items.back().Obj->Header.Length = 50;

  // The list starts non-empty, which shows that Dump appends after existing lines instead of
  // replacing them.
  std::vector<std::string> lines{"before"};
  // The outer sequence and its item print without dots. The step's tags get three dots, the inner
  // item six and its code nine. "CODE1" is stored padded to an even length of 6, trailing blank
  // included.
  set.Dump(lines, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "before",
                       "(0000,0100),  2, US, Command Field: 32",
                       "(0000,0999),  2, UN, *** Unidentified ***: ab",
                       "(0008,1110), -1, SQ, Referenced Study Sequence: ",
                       "(FFFE,E000), -1, DL, Item: ",
                       "(0040,0100), 50, SQ, Scheduled Procedure Step Sequence: ",
                       "(FFFE,E000),  0, DL, Item: ",
                       "...(0008,0060),  2, CS, Modality: CR",
                       "...(0040,0008),  0, SQ, Scheduled Protocol Code Sequence: ",
                       "......(FFFE,E000),  0, DL, Item: ",
                       ".........(0008,0100),  6, SH, Code Value: CODE1 ",
                   }));
}

// UIDName names only an exact match. A prefix, an extra trailing digit group, a trailing blank and
// the empty string all give "".
TEST(DumpTest, UIDNames) {
  struct Case {
    const char* uid;
    const char* name;
  } cases[] = {
      {"1.2.840.10008.1.2", "Little Endian Implicit VR"},
      {"1.2.840.10008.1.2.4.50", "JPEG BaseLine Lossy "},
      {"1.2.840.10008.5.1.4.31", "Worklist"},
      {"1.2.840.10008.3.1.2.3.3", "MPPS"},
      {"1.2.840.10008.5.1.4.1.1.11.3", "Pseudo Color Softcopy Presentation StateStorage"},
      {"1.2.840.10008.5.1.4.1.1.12.2", "X-Ray Radiofluoroscopic Image Storage"},
      {"1.2.840.10008.1.2.4", ""},
      {"1.2.840.10008.1.2.1.99", ""},
      {"1.2.840.10008.1.2 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UIDName(c.uid), c.name) << c.uid;
}
