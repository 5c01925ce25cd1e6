// Data set model: element construction and padding, value access, ordered
// insertion with group-length upkeep, sequence placement and top-level reads.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dicom/BufData.h"
#include "dicom/DcmObj.h"
#include "dicom/DcmTag.h"

namespace {

// Copies each char as one byte, keeping any zero bytes inside a std::string built with an explicit
// length.
std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Returns each item's Key in stored order, so placement can be compared against expected sequences
// of "(gggg,eeee)" strings.
std::vector<std::string> Keys(const DcmObj& set) {
  std::vector<std::string> keys;
  for (const DcmItem& item : set.Items) keys.push_back(item.Key);
  return keys;
}

// Builds an element with a declared length and no data. It is used for sequence headers, item tags
// and delimiters, whose length alone marks structure.
std::unique_ptr<DcmTag> Marker(uint16_t group, uint16_t element, uint32_t length,
                               const char* vr = "") {
  return std::make_unique<DcmTag>(group, element, length, nullptr, vr);
}

// Reads the first item's four data bytes as a little-endian 32-bit value. The top byte is cast
// before shifting so a byte of 0x80 or more is not shifted into the sign bit of int. For example,
// bytes 74 00 00 00 give 116.
uint32_t GroupLengthValue(const DcmObj& set) {
  const DcmTag& tag = *set.Items[0].Tag;
  return tag.Data[0] | tag.Data[1] << 8 | tag.Data[2] << 16 |
         static_cast<uint32_t>(tag.Data[3]) << 24;
}

}  // namespace

// Odd lengths gain one pad byte: a zero for UI and a blank for CS. Even and empty text is stored
// unchanged. For example, "1.2.3" (5 bytes) becomes 6 bytes ending in zero.
TEST(DcmTagTest, TextConstructorPadsOddLengths) {
  struct Case {
    std::string text, vr;
    uint32_t length;
    std::vector<uint8_t> data;
  } cases[] = {
      {"1.2.3", "UI", 6, Bytes(std::string("1.2.3\0", 6))},
      {"ABC", "CS", 4, Bytes("ABC ")},
      {"ISO_IR 100", "CS", 10, Bytes("ISO_IR 100")},
      {"", "LO", 0, {}},
  };
  for (const Case& c : cases) {
    DcmTag tag(0x0008, 0x0005, c.text, c.vr);
    EXPECT_EQ(tag.Length, c.length) << c.text;
    EXPECT_EQ(tag.Data, c.data) << c.text;
    EXPECT_EQ(tag.VR, c.vr);
  }
  // Empty text without a VR argument reads back as an empty string.
  EXPECT_EQ(DcmTag(0x0008, 0x0005, std::string()).GetString(), "");
}

TEST(DcmTagTest, NumbersAreLittleEndianAndVRComesFromDictionary) {
  // The VR comes from the dictionary row for (0000,0100), and the value is stored low byte first,
  // so 0x0020 becomes 20 00.
  DcmTag us(0x0000, 0x0100, uint16_t{0x0020});
  EXPECT_EQ(us.VR, "US");
  EXPECT_EQ(us.Data, (std::vector<uint8_t>{0x20, 0x00}));
  EXPECT_EQ(us.GetUS(), 0x0020);

  DcmTag ul(0x0000, 0x0000, uint32_t{0x01020304});
  EXPECT_EQ(ul.VR, "UL");
  EXPECT_EQ(ul.Length, 4u);
  EXPECT_EQ(ul.Data, (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}));

  // Odd bytes get a blank for a non-UI dictionary VR.
  const uint8_t three[] = {'C', 'R', 'X'};
  // The raw-byte constructor pads 3 bytes to 4 with a blank because the dictionary gives CS.
  DcmTag bytes(0x0008, 0x0060, 3, three);
  EXPECT_EQ(bytes.VR, "CS");
  EXPECT_EQ(bytes.Data, Bytes("CRX "));

  // An unknown element of undefined length can only be a sequence.
  EXPECT_EQ(DcmTag(0x0009, 0x1010, UndefinedLength, nullptr).VR, "SQ");
  EXPECT_EQ(DcmTag(0x0009, 0x1010, 2, three).VR, "UN");
  EXPECT_TRUE(DcmTag(0x0040, 0x0100, UndefinedLength, nullptr).Data.empty());
}

// GetUS follows the element's own BigEndian flag: bytes 30 80 read as 0x8030 little-endian and
// 0x3080 big-endian. A four-byte value yields 0 rather than a partial read.
TEST(DcmTagTest, GetUSReadsOnlyTwoByteValuesInTheElementsOrder) {
  const uint8_t two[] = {0x30, 0x80};
  const uint8_t four[] = {0x30, 0x80, 0x00, 0x00};
  DcmTag tag(0x0028, 0x0010, 2, two, "US");
  EXPECT_EQ(tag.GetUS(), 0x8030);
  tag.BigEndian = true;
  EXPECT_EQ(tag.GetUS(), 0x3080);
  EXPECT_EQ(DcmTag(0x0028, 0x0010, 4, four, "UL").GetUS(), 0);
}

// Reading stops at the first zero byte. Then surrounding blanks and control bytes are stripped,
// while bytes at 0x80 and above count as text.
TEST(DcmTagTest, GetStringStopsAtZeroAndTrims) {
  struct Case {
    std::string value, vr, expected;
  } cases[] = {
      {"  AB  ", "LO", "AB"},     {std::string("AB\0CD", 5), "LO", "AB"},
      {"1.2.3", "UI", "1.2.3"},                                      // padded with a zero byte
      {"\t\r\nX\x01", "LO", "X"}, {"\xE9t\xE9", "LO", "\xE9t\xE9"},  // 8-bit letters are kept
  };
  for (const Case& c : cases)
    EXPECT_EQ(DcmTag(0x0010, 0x0020, c.value, c.vr).GetString(), c.expected);
}

TEST(DcmTagTest, DictionaryLookups) {
  DcmTag tag;
  tag.Group = 0x0008;
  tag.Element = 0x0005;
  // LookupVR overwrites VR from the dictionary: DL for the item tag, and UN when no row exists.
  tag.LookupVR();
  EXPECT_EQ(tag.VR, "CS");
  tag.Group = 0xFFFE;
  tag.Element = 0xE000;
  tag.LookupVR();
  EXPECT_EQ(tag.VR, "DL");
  tag.Group = 0x0009;
  tag.Element = 0x0010;
  tag.LookupVR();
  EXPECT_EQ(tag.VR, "UN");

  tag.VR = "LO";
  // An unknown tag returns a fixed placeholder and leaves VR untouched. A known tag also replaces
  // VR with the dictionary's, so LO becomes SH below.
  EXPECT_EQ(tag.LookupName(), "*** Unidentified ***");
  EXPECT_EQ(tag.VR, "LO");
  tag.Group = 0x0008;
  tag.Element = 0x0050;
  EXPECT_EQ(tag.LookupName(), "Accession Number");
  EXPECT_EQ(tag.VR, "SH");
  // Keys are four zero-padded uppercase hex digits per half, inside parentheses.
  EXPECT_EQ(tag.Key(), "(0008,0050)");
  EXPECT_EQ(TagKey(0xfffe, 0xe0dd), "(FFFE,E0DD)");
  EXPECT_EQ(TagKey(0x0000, 0x0000), "(0000,0000)");
  EXPECT_EQ(TagKey(0x7fe0, 0x0010), "(7FE0,0010)");
  EXPECT_EQ(TagKey(0x0a1b, 0xc2d3), "(0A1B,C2D3)");
}

TEST(DcmObjTest, AddTagPlacesInTagOrderOrReplaces) {
  DcmObj set;
  set.AppendTag(0x0008, 0x0005, "ISO_IR 6");
  set.AppendTag(0x0008, 0x0020, "20191105");
  set.AppendTag(0x0010, 0x0010, "Doe^Jane");
  set.AppendTag(0x0040, 0x1001, "RP1");

  // Replacing overwrites only the value in place and keeps whatever VR the element already has,
  // even the unrecognised "XX".
  set.AddTag(0x0008, 0x0005, "ISO_IR 100");  // replaces, keeps place and VR
  set.Items[0].Tag->VR = "XX";
  set.AddTag(0x0008, 0x0005, "ISO_IR 192");
  EXPECT_EQ(set.Items[0].Tag->VR, "XX");
  EXPECT_EQ(set.GetString(0x0008, 0x0005), "ISO_IR 192");

  // A new tag goes before the first element with a higher (group, element), or at the end when
  // none is higher.
  set.AddTag(0x0008, 0x0050, "ACC");     // before the first higher group
  set.AddTag(0x0008, 0x0016, "1.2");     // before a higher element
  set.AddTag(0x0002, 0x0010, "1.2");     // before everything
  set.AddTag(0x7FE0, 0x0010, "PIXELS");  // at the end
  EXPECT_EQ(Keys(set),
            (std::vector<std::string>{"(0002,0010)", "(0008,0005)", "(0008,0016)", "(0008,0020)",
                                      "(0008,0050)", "(0010,0010)", "(0040,1001)", "(7FE0,0010)"}));
  EXPECT_EQ(set.Items.size(), 8u);
}

// Adding into group 0008 shifts the (0008,0000) value by the change in encoded size. With an
// 8-byte header, "20191105" adds 16 (100 to 116). Growing to 10 bytes adds 2 (118). Emptying
// removes 10 (108).
TEST(DcmObjTest, InsertTagKeepsGroupLength) {
  DcmObj set;
  set.Append(DcmTag(0x0008, 0x0000, uint32_t{100}));
  set.AppendTag(0x0008, 0x0050, "ACC");
  set.AppendTag(0x0010, 0x0000, "");  // not a group length: length 0
  set.AddTag(0x0008, 0x0020, "20191105");
  EXPECT_EQ(GroupLengthValue(set), 116u);
  set.AddTag(0x0008, 0x0020, "2019110500");
  EXPECT_EQ(GroupLengthValue(set), 118u);
  set.AddTag(0x0008, 0x0020, "");
  EXPECT_EQ(GroupLengthValue(set), 108u);
  // Other groups leave it alone.
  set.AddTag(0x0010, 0x0020, "PID");
  EXPECT_EQ(GroupLengthValue(set), 108u);
  EXPECT_EQ(Keys(set), (std::vector<std::string>{"(0008,0000)", "(0008,0020)", "(0008,0050)",
                                                 "(0010,0000)", "(0010,0020)"}));
}

// (0008,0050) then a flat sequence (0040,0100) holding one undefined-length
// item, then (0040,1001).
DcmObj* FillWithFlatSequence(DcmObj& set) {
  // The sequence is stored flat: its header, item start, inner elements and both delimiters are
  // ordinary entries in the same Items list. Placement code must therefore treat the span as one
  // unit.
  set.AppendTag(0x0008, 0x0050, "ACC");
  set.Append(Marker(0x0040, 0x0100, UndefinedLength, "SQ"));
  set.Append(Marker(0xFFFE, 0xE000, UndefinedLength));
  set.AppendTag(0x0008, 0x0060, "CR");
  set.AppendTag(0x0040, 0x0001, "INNER");
  set.Append(Marker(0xFFFE, 0xE00D, 0));
  set.Append(Marker(0xFFFE, 0xE0DD, 0));
  set.AppendTag(0x0040, 0x1001, "RP1");
  return &set;
}

TEST(DcmObjTest, InsertTagSkipsFlatSequences) {
  DcmObj set;
  FillWithFlatSequence(set);
  // Between (0008,0050) and the sequence's own tag: lands after the
  // delimiter, since the sequence element is never compared.
  set.AddTag(0x0040, 0x0010, "STATION");
  // Equal to an element inside the sequence: not replaced, a new top-level one.
  set.AddTag(0x0040, 0x0001, "OUTER");
  // Above (0008,0050) and below the sequence tag: after the delimiter too.
  set.AddTag(0x0008, 0x0070, "MAKER");
  // Below everything: first.
  set.AddTag(0x0008, 0x0005, "ISO_IR 100");
  EXPECT_EQ(Keys(set),
            (std::vector<std::string>{"(0008,0005)", "(0008,0050)", "(0040,0100)", "(FFFE,E000)",
                                      "(0008,0060)", "(0040,0001)", "(FFFE,E00D)", "(FFFE,E0DD)",
                                      "(0008,0070)", "(0040,0001)", "(0040,0010)", "(0040,1001)"}));
  // The inner (0040,0001) keeps its value. GetString sees only the top-level copy, and finds
  // nothing for (0008,0060), which exists only inside the item.
  EXPECT_EQ(set.Items[5].Tag->GetString(), "INNER");
  EXPECT_EQ(set.GetString(0x0040, 0x0001), "OUTER");
  EXPECT_EQ(set.GetString(0x0008, 0x0060), "");
}

// Undefined-length pixel data is another span to step over, so a lower tag added afterwards lands
// past its item and delimiter, at the end.
TEST(DcmObjTest, InsertTagSkipsUndefinedLengthPixelData) {
  DcmObj set;
  set.AppendTag(0x0008, 0x0050, "ACC");
  set.Append(Marker(0x7FE0, 0x0010, UndefinedLength, "OB"));
  set.Append(Marker(0xFFFE, 0xE000, 0));
  set.Append(Marker(0xFFFE, 0xE0DD, 0));
  set.AddTag(0x0010, 0x0010, "Doe^Jane");
  EXPECT_EQ(set.Items.back().Key, "(0010,0010)");
}

// AddSequence never replaces an equal tag; the second (0032,1064) lands after the first. The
// nested set gets an SQ header and takes the parent's ExplicitVR, while a set under an item tag
// gets an empty VR.
TEST(DcmObjTest, AddSequencePlacesNestedSetsWithoutReplacing) {
  DcmObj set;
  set.ExplicitVR = true;
  FillWithFlatSequence(set);
  auto first = std::make_unique<DcmObj>();
  auto item = std::make_unique<DcmObj>();
  item->AppendTag(0x0008, 0x0100, "CODE");
  first->AddSequence(0xFFFE, 0xE000, std::move(item));
  set.AddSequence(0x0032, 0x1064, std::move(first));
  set.AddSequence(0x0040, 0x0001, std::make_unique<DcmObj>());
  set.AddSequence(0x0032, 0x1064, std::make_unique<DcmObj>());
  set.AddSequence(0x0008, 0x0006, std::make_unique<DcmObj>());
  // The flat sequence is passed over whole: everything below its tag but
  // above (0008,0050) lands after its delimiter.
  EXPECT_EQ(Keys(set),
            (std::vector<std::string>{"(0008,0006)", "(0008,0050)", "(0040,0100)", "(FFFE,E000)",
                                      "(0008,0060)", "(0040,0001)", "(FFFE,E00D)", "(FFFE,E0DD)",
                                      "(0032,1064)", "(0032,1064)", "(0040,0001)", "(0040,1001)"}));
  const DcmObj& sequence = *set.Items[8].Obj;
  // ItemClassName names the kind of entry at an index and returns an empty string for an index
  // past the end.
  EXPECT_EQ(set.ItemClassName(8), std::string("DcmObj"));
  EXPECT_EQ(set.ItemClassName(1), std::string("DcmTag"));
  EXPECT_EQ(set.ItemClassName(99), std::string(""));
  EXPECT_EQ(sequence.Header.VR, "SQ");
  EXPECT_EQ(sequence.Header.Group, 0x0032);
  EXPECT_TRUE(sequence.ExplicitVR);
  const DcmObj& nestedItem = *sequence.Items[0].Obj;
  EXPECT_EQ(nestedItem.Header.Key(), "(FFFE,E000)");
  EXPECT_EQ(nestedItem.Header.VR, "");  // items are not sequences
  // Nested sets are not top level for GetString.
  EXPECT_EQ(set.GetString(0x0008, 0x0100), "");
  // The first nested set keeps its place before the second equal one.
  EXPECT_EQ(set.Items[8].Obj->Items.size(), 1u);
  EXPECT_TRUE(set.Items[9].Obj->Items.empty());
}

// Elements inside a flat sequence or a nested set are invisible to GetUS and GetString. These
// return 0 or "" until a top-level element with that tag is appended.
TEST(DcmObjTest, GetUSAndGetStringSeeOnlyTopLevel) {
  DcmObj set;
  set.Append(Marker(0x0040, 0x0100, UndefinedLength, "SQ"));
  set.Append(Marker(0xFFFE, 0xE000, UndefinedLength));
  set.Append(DcmTag(0x0000, 0x0100, uint16_t{0x8001}));
  set.AppendTag(0x0010, 0x0010, "Inner^Name");
  set.Append(Marker(0xFFFE, 0xE00D, 0));
  set.Append(Marker(0xFFFE, 0xE0DD, 0));
  auto nested = std::make_unique<DcmObj>();
  nested->Append(DcmTag(0x0000, 0x0120, uint16_t{7}));
  set.AddSequence(0x0040, 0x0275, std::move(nested));
  EXPECT_EQ(set.GetUS(0x0000, 0x0100), 0);
  EXPECT_EQ(set.GetUS(0x0000, 0x0120), 0);
  EXPECT_EQ(set.GetString(0x0010, 0x0010), "");
  set.Append(DcmTag(0x0000, 0x0100, uint16_t{0x0020}));
  set.AppendTag(0x0010, 0x0010, "Outer^Name");
  EXPECT_EQ(set.GetUS(0x0000, 0x0100), 0x0020);
  EXPECT_EQ(set.GetString(0x0010, 0x0010), "Outer^Name");
  EXPECT_EQ(set.GetUS(0x0010, 0x0020), 0);
}

TEST(DcmObjTest, ClearKeepsHeaderSyntaxAndFlags) {
  DcmObj set;
  set.TransferSyntax = "1.2.840.10008.1.2.1";
  set.ExplicitVR = true;
  set.BigEndian = true;
  set.Header.Group = 0x0040;
  set.AppendTag(0x0008, 0x0050, "ACC");
  set.AddSequence(0x0040, 0x0100, std::make_unique<DcmObj>());
  // Clear empties Items but leaves TransferSyntax, both flags and the header as they were, and the
  // object stays usable.
  set.Clear();
  EXPECT_TRUE(set.Items.empty());
  EXPECT_EQ(set.TransferSyntax, "1.2.840.10008.1.2.1");
  EXPECT_TRUE(set.ExplicitVR);
  EXPECT_TRUE(set.BigEndian);
  EXPECT_EQ(set.Header.Group, 0x0040);
  set.AppendTag(0x0008, 0x0050, "ACC2");
  EXPECT_EQ(set.GetString(0x0008, 0x0050), "ACC2");

  // A fresh object starts with this default syntax string, both flags false, and an empty,
  // zero-length header.
  DcmObj fresh;
  EXPECT_EQ(fresh.TransferSyntax, "1.2.840.10008.1.2");
  EXPECT_FALSE(fresh.ExplicitVR);
  EXPECT_FALSE(fresh.BigEndian);
  EXPECT_EQ(fresh.Header.Length, 0u);
  EXPECT_EQ(fresh.Header.VR, "");
}

// Length sums the encoded size of each element, which depends on ExplicitVR. Explicit: OB takes a
// 12-byte header plus 10 data bytes (22), and CS takes 8 plus 4 (12), totalling 34. Implicit: each
// header is 8 bytes, giving 18 + 12 = 30.
TEST(DcmObjTest, LengthIsTheEncodedSize) {
  const uint8_t ten[10] = {};
  DcmObj set;
  set.Append(DcmTag(0x0009, 0x1010, 10, ten, "OB"));
  set.Append(DcmTag(0x0008, 0x0060, std::string("CR  "), "CS"));
  set.ExplicitVR = true;
  EXPECT_EQ(set.Length(), 34u);
  set.ExplicitVR = false;
  EXPECT_EQ(set.Length(), 30u);

  // Whatever the content, Length agrees with what the writer produces.
  for (bool explicitVR : {false, true}) {
    DcmObj mixed;
    mixed.ExplicitVR = explicitVR;
    FillWithFlatSequence(mixed);
    mixed.Append(DcmTag(0x0000, 0x0002, std::string("1.2.3"), "UI"));
    mixed.Append(DcmTag(0x0040, 0x0280, std::string("free text"), "UT"));
    auto sequence = std::make_unique<DcmObj>();
    auto item = std::make_unique<DcmObj>();
    item->AppendTag(0x0008, 0x0100, "CODE");
    sequence->AddSequence(0xFFFE, 0xE000, std::move(item));
    mixed.AddSequence(0x0040, 0x0008, std::move(sequence));
    uint32_t predicted = mixed.Length();
    BufData coder;
    coder.WriteObj(mixed);
    EXPECT_EQ(predicted, coder.Bytes().size()) << explicitVR;
  }
}
