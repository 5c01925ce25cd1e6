// Data set coder: element byte layouts, the reader's special cases, round
// trips of a worklist identifier in three transfer syntaxes, the long-form
// VRs, exchange with DCMTK's dump2dcm and dcmdump, and hostile streams.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/RequestMemory.h"
#include "dicom/BufData.h"
#include "dicom/DcmObj.h"
#include "dicom/DcmTag.h"
#include "support/TestSupport.h"

namespace {

using ByteVector = std::vector<uint8_t>;

// Exercises BufData, which writes DcmObj and DcmTag to bytes and reads them back, under implicit
// little-endian, explicit little-endian and explicit big-endian syntaxes. Encode and Decode wrap
// one BufData each: Decode sets the set's TransferSyntax and ExplicitVR before reading, and only
// kExplicitBE selects big-endian bytes. BuildWorklist gives the shared sample used by the
// round-trip, DCMTK exchange, truncation and random-input tests, while hand-built byte vectors pin
// exact layouts and the reader's edge cases. LogCapture points the log at a temp file so failures
// can be matched by message. ReaderChargesWhatItKeeps changes the global request memory limits and
// restores the saved ones at its end.
const std::string kImplicitLE = "1.2.840.10008.1.2";
const std::string kExplicitLE = "1.2.840.10008.1.2.1";
const std::string kExplicitBE = "1.2.840.10008.1.2.2";

// Each int is narrowed to its low 8 bits, which is why callers mask length bytes with 0xFF before
// passing them.
ByteVector B(std::initializer_list<int> bytes) {
  ByteVector v;
  for (int b : bytes) v.push_back(static_cast<uint8_t>(b));
  return v;
}

ByteVector Cat(ByteVector a, const std::string& text) {
  a.insert(a.end(), text.begin(), text.end());
  return a;
}

ByteVector Cat(ByteVector a, const ByteVector& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A header-only element with no value: a sequence start, an item, or a delimiter, with the given
// length and VR.
std::unique_ptr<DcmTag> Marker(uint16_t group, uint16_t element, uint32_t length,
                               const char* vr = "") {
  return std::make_unique<DcmTag>(group, element, length, nullptr, vr);
}

// A worklist response identifier: (0040,0100) as nested sets two levels
// deep, (0008,1110) as a flat sequence of undefined length.
void BuildWorklist(DcmObj& set, const std::string& syntax) {
  // ExplicitVR follows the syntax: only kImplicitLE leaves it false.
  set.TransferSyntax = syntax;
  set.ExplicitVR = syntax != kImplicitLE;
  set.AppendTag(0x0008, 0x0005, "ISO_IR 100");
  set.AppendTag(0x0008, 0x0050, "XR20191105");
  set.AppendTag(0x0008, 0x0090, "Doe^Referrer");
  // This sequence is written as a flat run of markers and elements of undefined length. The
  // readers below leave it flat, so (0008,1150) is not found at the top level after a round trip.
  set.Append(Marker(0x0008, 0x1110, UndefinedLength, "SQ"));
  set.Append(Marker(0xFFFE, 0xE000, UndefinedLength));
  set.AppendTag(0x0008, 0x1150, "1.2.840.10008.3.1.2.3.1");
  set.AppendTag(0x0008, 0x1155, "1.2.3.4.5");
  set.Append(Marker(0xFFFE, 0xE00D, 0));
  set.Append(Marker(0xFFFE, 0xE0DD, 0));
  set.AppendTag(0x0010, 0x0010, "Doe^Jane");
  set.AppendTag(0x0010, 0x0020, "PID12345");
  set.AppendTag(0x0010, 0x0030, "19700101");
  set.AppendTag(0x0010, 0x0040, "F");
  set.AppendTag(0x0020, 0x000D, "1.2.826.0.1.3680043.2.7351.1.2");
  // A binary US value, used to check byte order of numbers as well as text.
  set.Append(DcmTag(0x0028, 0x0010, uint16_t{512}));
  set.AppendTag(0x0032, 0x1060, "Chest X-Ray");

  auto code = std::make_unique<DcmObj>();
  code->AppendTag(0x0008, 0x0100, "CODE1");
  code->AppendTag(0x0008, 0x0102, "L");
  code->AppendTag(0x0008, 0x0104, "Chest two views");
  auto codes = std::make_unique<DcmObj>();
  // Each AddSequence wraps a set in an item (FFFE,E000) or a sequence, giving sequence > item >
  // step > sequence > item > code, two levels of nesting under (0040,0100).
  codes->AddSequence(0xFFFE, 0xE000, std::move(code));

  auto step = std::make_unique<DcmObj>();
  step->AppendTag(0x0008, 0x0060, "CR");
  step->AppendTag(0x0040, 0x0001, "STATION1");
  step->AppendTag(0x0040, 0x0002, "20191105");
  step->AppendTag(0x0040, 0x0003, "093000");
  step->AppendTag(0x0040, 0x0006, "Smith^Tech");
  step->AppendTag(0x0040, 0x0007, "Chest PA");
  step->AppendTag(0x0040, 0x0009, "SPS1");
  step->AppendTag(0x0040, 0x0010, "STATION");
  step->AddSequence(0x0040, 0x0008, std::move(codes));
  auto steps = std::make_unique<DcmObj>();
  steps->AddSequence(0xFFFE, 0xE000, std::move(step));
  set.AddSequence(0x0040, 0x0100, std::move(steps));
  set.AppendTag(0x0040, 0x1001, "RP1");
}

ByteVector Encode(DcmObj& set) {
  BufData coder;
  coder.WriteObj(set);
  return coder.Bytes();
}

bool Decode(const ByteVector& bytes, DcmObj& set, const std::string& syntax) {
  set.TransferSyntax = syntax;
  set.ExplicitVR = syntax != kImplicitLE;
  // Only the big-endian UID turns on big-endian reading. Both little-endian syntaxes share the
  // default.
  BufData coder(bytes, syntax == kExplicitBE);
  return coder.ReadOjb(set);
}

ByteVector EncodeTag(const DcmTag& tag, bool explicitVR, bool bigEndian) {
  BufData coder(bigEndian);
  coder.WriteTag(tag, explicitVR);
  return coder.Bytes();
}

std::vector<std::string> DumpLines(DcmObj& set) {
  std::vector<std::string> lines;
  set.Dump(lines, 0);
  return lines;
}

// Returns the first item with this key that holds a nested set. When there is none, it records a
// test failure and returns a static empty set, so callers can go on to the next check without
// crashing.
const DcmObj& NestedAt(const DcmObj& set, const std::string& key) {
  for (const DcmItem& item : set.Items)
    if (item.Key == key && item.Obj) return *item.Obj;
  static const DcmObj none;
  ADD_FAILURE() << "no nested set " << key;
  return none;
}

// Collects the log lines written while it lives.
class LogCapture {
 public:
  // Log lines go only to this temp file while the capture lives.
  LogCapture() { SetLogTargets(dir_.file("coder.log"), "", ""); }
  // Members are destroyed after the destructor body runs, so the log targets are cleared before
  // the temp directory goes away.
  ~LogCapture() { ClearLogTargets(); }
  std::string Text() const {
    // No file means nothing was logged, which reads as "".
    return testsupport::FileExists(dir_.file("coder.log"))
               ? testsupport::ReadFile(dir_.file("coder.log"))
               : "";
  }

 private:
  testsupport::TempDir dir_;
};

}  // namespace

TEST(CoderTest, ElementLayouts) {
  const std::string name = "Doe^Jane";
  const ByteVector two = B({0xAB, 0xCD});
  struct Case {
    const char* what;
    DcmTag tag;
    bool explicitVR, bigEndian;
    ByteVector expected;
  } cases[] = {
      {"explicit PN", DcmTag(0x0010, 0x0010, name, "PN"), true, false,
       Cat(B({0x10, 0x00, 0x10, 0x00, 'P', 'N', 0x08, 0x00}), name)},
      {"implicit PN", DcmTag(0x0010, 0x0010, name, "PN"), false, false,
       Cat(B({0x10, 0x00, 0x10, 0x00, 0x08, 0x00, 0x00, 0x00}), name)},
      {"big-endian PN", DcmTag(0x0010, 0x0010, name, "PN"), true, true,
       Cat(B({0x00, 0x10, 0x00, 0x10, 'P', 'N', 0x00, 0x08}), name)},
      {"undefined SQ", *Marker(0x0040, 0x0100, UndefinedLength, "SQ"), true, false,
       B({0x40, 0x00, 0x00, 0x01, 'S', 'Q', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"item", *Marker(0xFFFE, 0xE000, UndefinedLength), true, false,
       B({0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"sequence delimiter", *Marker(0xFFFE, 0xE0DD, 0), true, false,
       B({0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0})},
      {"command element", DcmTag(0x0000, 0x0100, uint16_t{0x0020}), true, false,
       B({0, 0, 0x00, 0x01, 0x02, 0, 0, 0, 0x20, 0x00})},
      {"OB long form", DcmTag(0x0009, 0x1010, 2, two.data(), "OB"), true, false,
       Cat(B({0x09, 0, 0x10, 0x10, 'O', 'B', 0, 0, 2, 0, 0, 0}), two)},
      {"UT long form big-endian", DcmTag(0x0040, 0x0280, std::string("ab"), "UT"), true, true,
       Cat(B({0, 0x40, 0x02, 0x80, 'U', 'T', 0, 0, 0, 0, 0, 2}), "ab")},
      {"UC long form", DcmTag(0x0008, 0x0119, std::string("CODE"), "UC"), true, false,
       Cat(B({0x08, 0, 0x19, 0x01, 'U', 'C', 0, 0, 4, 0, 0, 0}), "CODE")},
      {"UC long form big-endian", DcmTag(0x0008, 0x0119, std::string("CODE"), "UC"), true, true,
       Cat(B({0, 0x08, 0x01, 0x19, 'U', 'C', 0, 0, 0, 0, 0, 4}), "CODE")},
      {"UC implicit", DcmTag(0x0008, 0x0119, std::string("CODE"), "UC"), false, false,
       Cat(B({0x08, 0, 0x19, 0x01, 4, 0, 0, 0}), "CODE")},
  };
  // Each case pins the exact bytes of one element header and its value.
  for (const Case& c : cases)
    EXPECT_EQ(EncodeTag(c.tag, c.explicitVR, c.bigEndian), c.expected) << c.what;

  // A short-form VR keeps only the low 16 bits of a longer length.
  DcmTag longText(0x0040, 0x1400, std::string(70000, 'x'), "LT");
  // 70000 is 0x11170. Its low 16 bits, 0x1170, are written little-endian as 0x70 0x11, yet all
  // 70000 value bytes follow, giving 8 + 70000 bytes.
  ByteVector bytes = EncodeTag(longText, true, false);
  ASSERT_EQ(bytes.size(), 8u + 70000u);
  EXPECT_EQ(ByteVector(bytes.begin(), bytes.begin() + 8),
            B({0x40, 0x00, 0x00, 0x14, 'L', 'T', 0x70, 0x11}));
}

TEST(CoderTest, EveryLongFormVrIsWrittenCountedAndReadAlike) {
  // An element of each VR followed by an ordinary one: a reader that took
  // the wrong header form would misplace everything after it. A value over
  // 65535 bytes fits only the long form.
  const char* longForm[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                            "SV", "UC", "UN", "UR", "UT", "UV"};
  // Each long-form VR is tried in both explicit syntaxes. Implicit has no VR in the header, so it
  // is not tried here.
  for (const char* vr : longForm) {
    for (const std::string& syntax : {kExplicitLE, kExplicitBE}) {
      SCOPED_TRACE(std::string(vr) + " " + syntax);
      EXPECT_TRUE(IsLongFormVR(vr));
      // SQ values are items; give it none so the set stays flat.
      bool sequence = std::string(vr) == "SQ";
      ByteVector value(sequence ? 0 : 70000, 0x41);
      DcmObj sent;
      sent.TransferSyntax = syntax;
      sent.ExplicitVR = true;
      sent.Append(DcmTag(0x0009, 0x1010, static_cast<uint32_t>(value.size()), value.data(), vr));
      sent.AppendTag(0x0010, 0x0020, "PID1");
      ByteVector bytes = Encode(sent);
      // A long-form header is 12 bytes: tag, VR, two zero bytes and a 4-byte length. The following
      // PID1 element takes 8 header bytes plus 4 value bytes.
      ASSERT_EQ(bytes.size(), 12u + value.size() + 8u + 4u);
      // Length() must predict the encoded size exactly.
      EXPECT_EQ(sent.Length(), bytes.size());
      // Bytes 4 to 7 are the two VR letters and then two zero bytes.
      EXPECT_EQ(ByteVector(bytes.begin() + 4, bytes.begin() + 8), B({vr[0], vr[1], 0, 0}));

      DcmObj got;
      ASSERT_TRUE(Decode(bytes, got, syntax));
      ASSERT_EQ(got.Items.size(), 2u);
      EXPECT_EQ(got.Items[0].Tag->VR, vr);
      EXPECT_EQ(got.Items[0].Tag->Length, value.size());
      EXPECT_EQ(got.GetString(0x0010, 0x0020), "PID1");
      // Re-encoding what was read gives back the same bytes.
      EXPECT_EQ(Encode(got), bytes);
    }
  }
  // These VRs use the short form with a 2-byte length.
  for (const char* vr : {"AE", "DL", "FD", "LO", "LT", "PN", "SH", "ST", "UI", "US"})
    EXPECT_FALSE(IsLongFormVR(vr)) << vr;
}

TEST(CoderTest, ReaderSpecialCases) {
  // Explicit stream: a command element in implicit form, an element whose
  // "VR" bytes are not letters (read as implicit, dictionary VR), a file
  // meta element (dropped), then an ordinary explicit element.
  ByteVector stream =
      Cat(Cat(Cat(B({0, 0, 0x00, 0x01, 0x02, 0, 0, 0, 0x20, 0x00}),
                  Cat(B({0x10, 0x00, 0x10, 0x00, 0x08, 0x00, 0x00, 0x00}), "Doe^Jane")),
              Cat(B({0x02, 0x00, 0x10, 0x00, 'U', 'I', 0x04, 0x00}), std::string("1.2\0", 4))),
          Cat(B({0x10, 0x00, 0x20, 0x00, 'L', 'O', 0x04, 0x00}), "PID1"));
  DcmObj set;
  ASSERT_TRUE(Decode(stream, set, kExplicitLE));
  // Three, not four: the group-0002 element at the top level is dropped.
  ASSERT_EQ(set.Items.size(), 3u);
  EXPECT_EQ(set.GetUS(0x0000, 0x0100), 0x0020);
  EXPECT_EQ(set.Items[0].Tag->VR, "");  // implicit form: the caller sets it
  EXPECT_EQ(set.Items[1].Tag->VR, "PN");
  EXPECT_EQ(set.GetString(0x0010, 0x0010), "Doe^Jane");
  EXPECT_EQ(set.GetString(0x0010, 0x0020), "PID1");
  // The dropped meta element is not found.
  EXPECT_EQ(set.GetString(0x0002, 0x0010), "");

  // Implicit stream: an unknown element of undefined length is a sequence;
  // (0000,0000) of length 0 ends the set whatever follows.
  ByteVector implicitStream =
      Cat(B({0x09, 0x00, 0x10, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xDD, 0xE0,
             0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0}),
          "trailing garbage");
  DcmObj implicitSet;
  ASSERT_TRUE(Decode(implicitStream, implicitSet, kImplicitLE));
  // Both elements before (0000,0000) are kept, and nothing after it.
  ASSERT_EQ(implicitSet.Items.size(), 2u);
  EXPECT_EQ(implicitSet.Items[0].Tag->VR, "SQ");
  // The delimiter element gets the VR "DL".
  EXPECT_EQ(implicitSet.Items[1].Tag->VR, "DL");
}

TEST(CoderTest, DefinedLengthSequencesNestUntilPixelData) {
  // (0040,0100) SQ of defined length holding one defined-length item with
  // one element and a group-0002 element (kept inside sequences).
  ByteVector element = Cat(B({0x08, 0x00, 0x60, 0x00, 0x02, 0, 0, 0}), "CR");
  // This group-0002 element carries 'U','I' and a 2-byte length. The item length below counts its
  // 8 header bytes plus 4 value bytes.
  ByteVector meta = Cat(B({0x02, 0x00, 0x10, 0x00, 'U', 'I', 0x04, 0x00}), std::string("1.2\0", 4));
  ByteVector itemValue = Cat(element, meta);
  ByteVector item =
      Cat(B({0xFE, 0xFF, 0x00, 0xE0, static_cast<int>(itemValue.size()), 0, 0, 0}), itemValue);
  ByteVector sequence =
      Cat(B({0x40, 0x00, 0x00, 0x01, static_cast<int>(item.size()), 0, 0, 0}), item);
  ByteVector pixels = B({0xE0, 0x7F, 0x10, 0x00, 0x02, 0, 0, 0, 0x01, 0x02});
  // The sequence is repeated after the pixel data so the two readings can be compared.
  ByteVector stream = Cat(Cat(sequence, pixels), sequence);

  DcmObj set;
  ASSERT_TRUE(Decode(stream, set, kImplicitLE));
  // Three items: the expanded sequence, the pixel data, and the repeated sequence, which is kept
  // as a plain element.
  ASSERT_EQ(set.Items.size(), 3u);
  EXPECT_EQ(set.ItemClassName(0), std::string("DcmObj"));
  EXPECT_EQ(set.ItemClassName(1), std::string("DcmTag"));
  EXPECT_EQ(set.ItemClassName(2), std::string("DcmTag"));  // after pixel data
  const DcmObj& steps = *set.Items[0].Obj;
  EXPECT_EQ(steps.Header.Key(), "(0040,0100)");
  EXPECT_EQ(steps.Header.VR, "SQ");
  EXPECT_EQ(steps.Header.Length, item.size());
  // Once the sequence has been expanded into its items, the header keeps its length but no value
  // bytes.
  EXPECT_TRUE(steps.Header.Data.empty());
  const DcmObj& step = NestedAt(steps, "(FFFE,E000)");
  ASSERT_EQ(step.Items.size(), 2u);
  EXPECT_EQ(step.GetString(0x0008, 0x0060), "CR");
  // Inside a sequence the group-0002 element is kept, and its trailing NUL does not appear in the
  // string.
  EXPECT_EQ(step.GetString(0x0002, 0x0010), "1.2");
  EXPECT_EQ(step.Items[1].Tag->VR, "UI");
}

struct SyntaxCase {
  std::string uid;
  // dcmdump option naming the syntax to read.
  const char* dcmtkRead;   // dcmdump option
  // dump2dcm option naming the syntax to write.
  const char* dcmtkWrite;  // dump2dcm option
};

const SyntaxCase kSyntaxes[] = {
    {kImplicitLE, "-ti", "+ti"},
    {kExplicitLE, "-te", "+te"},
    {kExplicitBE, "-tb", "+tb"},
};

TEST(CoderTest, WorklistRoundTripsInEachSyntax) {
  for (const SyntaxCase& syntax : kSyntaxes) {
    SCOPED_TRACE(syntax.uid);
    DcmObj sent;
    BuildWorklist(sent, syntax.uid);
    ByteVector bytes = Encode(sent);
    // Length() agrees with the number of bytes written.
    EXPECT_EQ(bytes.size(), sent.Length());
    // Header values are released right after writing.
    EXPECT_TRUE(NestedAt(sent, "(0040,0100)").Header.Data.empty());

    DcmObj got;
    ASSERT_TRUE(Decode(bytes, got, syntax.uid));
    EXPECT_EQ(got.Items.size(), sent.Items.size());
    EXPECT_EQ(got.GetString(0x0010, 0x0010), "Doe^Jane");
    // Found only inside the flat (0008,1110) run, so it is absent at the top level: flat sequences
    // are not expanded.
    EXPECT_EQ(got.GetString(0x0008, 0x1150), "");  // inside the flat one
    EXPECT_EQ(got.GetString(0x0040, 0x1001), "RP1");
    // The US value is checked only in the two little-endian syntaxes.
    if (syntax.uid != kExplicitBE) {
      EXPECT_EQ(got.GetUS(0x0028, 0x0010), 512);
    }
    const DcmObj& step = NestedAt(NestedAt(got, "(0040,0100)"), "(FFFE,E000)");
    EXPECT_EQ(step.GetString(0x0040, 0x0009), "SPS1");
    const DcmObj& code = NestedAt(NestedAt(step, "(0040,0008)"), "(FFFE,E000)");
    EXPECT_EQ(code.GetString(0x0008, 0x0104), "Chest two views");
    EXPECT_EQ(got.BigEndian, syntax.uid == kExplicitBE);

    // Re-encoding gives the same bytes, and the dump matches the set that was sent.
    EXPECT_EQ(Encode(got), bytes);
    EXPECT_EQ(DumpLines(got), DumpLines(sent));
  }
}

TEST(CoderTest, DcmdumpReadsWhatWeWrite) {
  // Runs only when dcmdump can be found.
  REQUIRE_PEERS({"dcmdump"});
  testsupport::TempDir dir;
  for (const SyntaxCase& syntax : kSyntaxes) {
    SCOPED_TRACE(syntax.uid);
    DcmObj sent;
    BuildWorklist(sent, syntax.uid);
    ByteVector bytes = Encode(sent);
    std::string path = dir.file("set.bin");
    testsupport::WriteFile(path, std::string(bytes.begin(), bytes.end()));
    auto result = testsupport::Run({"dcmdump", "-f", syntax.dcmtkRead, path});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // dcmdump prefixes errors with "E: " and warnings with "W: ", so neither prefix may appear.
    EXPECT_EQ(result.output.find("E: "), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("W: "), std::string::npos) << result.output;
    // Spot checks from the top level, the flat sequence, and each level of nesting.
    for (const char* expected :
         {"(0010,0010) PN [Doe^Jane]", "(0008,1155) UI [1.2.3.4.5]", "(0040,0009) SH [SPS1]",
          "(0008,0104) LO [Chest two views]", "(0040,1001) SH [RP1]"})
      EXPECT_NE(result.output.find(expected), std::string::npos) << expected << "\n"
                                                                 << result.output;
  }
}

TEST(CoderTest, WeReadWhatDump2dcmWrites) {
  REQUIRE_PEERS({"dump2dcm"});
  testsupport::TempDir dir;
  // Two nested sequences of undefined length around one code. dump2dcm writes them in each syntax,
  // with "+e" and with "-e".
  testsupport::WriteFile(dir.file("wl.dump"), R"((0008,0005) CS [ISO_IR 100]
(0008,0050) SH [XR20191105]
(0010,0010) PN [Doe^Jane]
(0028,0010) US 512
(0040,0100) SQ (Sequence with undefined length #=1)
  (fffe,e000) na (Item with undefined length #=2)
    (0008,0060) CS [CR]
    (0040,0008) SQ (Sequence with undefined length #=1)
      (fffe,e000) na (Item with undefined length #=1)
        (0008,0100) SH [CODE1]
      (fffe,e00d) na (ItemDelimitationItem)
    (fffe,e0dd) na (SequenceDelimitationItem)
  (fffe,e00d) na (ItemDelimitationItem)
(fffe,e0dd) na (SequenceDelimitationItem)
(0040,1001) SH [RP1]
)");
  for (const SyntaxCase& syntax : kSyntaxes) {
    for (const char* lengths : {"+e", "-e"}) {
      SCOPED_TRACE(syntax.uid + " " + lengths);
      std::string out = dir.file("out.bin");
      auto result = testsupport::Run(
          {"dump2dcm", "-F", syntax.dcmtkWrite, lengths, dir.file("wl.dump"), out});
      ASSERT_EQ(result.exitCode, 0) << result.output;
      std::string text = testsupport::ReadFile(out);
      ByteVector bytes(text.begin(), text.end());
      DcmObj got;
      ASSERT_TRUE(Decode(bytes, got, syntax.uid));
      EXPECT_EQ(got.GetString(0x0010, 0x0010), "Doe^Jane");
      // The US value is read in the byte order it was written in, so it is 512 in all three
      // syntaxes.
      EXPECT_EQ(got.GetUS(0x0028, 0x0010), 512);  // the element's own order
      EXPECT_EQ(got.GetString(0x0040, 0x1001), "RP1");
      // Under "+e" the nested sets are expanded; under "-e" they come back as flat elements.
      if (std::string(lengths) == "+e") {
        const DcmObj& step = NestedAt(NestedAt(got, "(0040,0100)"), "(FFFE,E000)");
        const DcmObj& code = NestedAt(NestedAt(step, "(0040,0008)"), "(FFFE,E000)");
        EXPECT_EQ(code.GetString(0x0008, 0x0100), "CODE1");
      } else {
        // 15 = four elements before the sequence, ten markers and elements inside it, and
        // (0040,1001) after it.
        EXPECT_EQ(got.Items.size(), 15u);  // flat: 4 + 10 + 1
        EXPECT_EQ(got.GetString(0x0008, 0x0100), "");
      }
      // The bytes written back equal the file dump2dcm wrote.
      EXPECT_EQ(Encode(got), bytes);
    }
  }
}

TEST(CoderTest, NewerLongFormVrsExchangeWithDcmtk) {
  REQUIRE_PEERS({"dump2dcm", "dcmdump"});
  testsupport::TempDir dir;
  // Long-form VRs in both nested and top-level positions, with plain elements after them to catch
  // a misplaced header, and an odd-length UC value.
  testsupport::WriteFile(dir.file("lf.dump"), R"((0008,0005) CS [ISO_IR 100]
(0008,0119) UC [A long code value of more than sixty-four characters, which only UC allows]
(0008,0120) UR [http://example.org/codes/cxr]
(0010,0010) PN [Doe^Jane]
(0018,1638) OF 1.5\-2.25
(0040,0100) SQ (Sequence with undefined length #=1)
  (fffe,e000) na (Item with undefined length #=2)
    (0008,0119) UC [CODE-WITH-AN-ODD-LENGTH]
    (0066,0040) OL 1\2\3
  (fffe,e00d) na (ItemDelimitationItem)
(fffe,e0dd) na (SequenceDelimitationItem)
(0066,0022) OD 3.125
(0072,0081) OV 1
(0072,0082) SV -5\7
(0072,0083) UV 9
(0088,0130) SH [after]
)");
  // Only the explicit syntaxes, since the long form exists only where the header carries a VR.
  const SyntaxCase explicitSyntaxes[] = {kSyntaxes[1], kSyntaxes[2]};
  for (const SyntaxCase& syntax : explicitSyntaxes) {
    for (const char* lengths : {"+e", "-e"}) {
      SCOPED_TRACE(syntax.uid + " " + lengths);
      std::string theirs = dir.file("theirs.bin");
      auto made = testsupport::Run(
          {"dump2dcm", "-F", syntax.dcmtkWrite, lengths, dir.file("lf.dump"), theirs});
      ASSERT_EQ(made.exitCode, 0) << made.output;
      std::string text = testsupport::ReadFile(theirs);
      ByteVector bytes(text.begin(), text.end());

      DcmObj got;
      ASSERT_TRUE(Decode(bytes, got, syntax.uid));
      EXPECT_EQ(got.GetString(0x0008, 0x0119),
                "A long code value of more than sixty-four characters, "
                "which only UC allows");
      EXPECT_EQ(got.GetString(0x0008, 0x0120), "http://example.org/codes/cxr");
      EXPECT_EQ(got.GetString(0x0010, 0x0010), "Doe^Jane");
      EXPECT_EQ(got.GetString(0x0088, 0x0130), "after");
      if (std::string(lengths) == "+e") {
        const DcmObj& step = NestedAt(NestedAt(got, "(0040,0100)"), "(FFFE,E000)");
        EXPECT_EQ(step.GetString(0x0008, 0x0119), "CODE-WITH-AN-ODD-LENGTH");
      }

      ByteVector ours = Encode(got);
      // The bytes we write must equal the file written by dump2dcm. dcmdump must then read our
      // copy without errors or warnings.
      EXPECT_EQ(ours, bytes);
      EXPECT_EQ(got.Length(), ours.size());
      std::string path = dir.file("ours.bin");
      testsupport::WriteFile(path, std::string(ours.begin(), ours.end()));
      auto dumped = testsupport::Run({"dcmdump", "-f", syntax.dcmtkRead, path});
      EXPECT_EQ(dumped.exitCode, 0) << dumped.output;
      EXPECT_EQ(dumped.output.find("E: "), std::string::npos) << dumped.output;
      EXPECT_EQ(dumped.output.find("W: "), std::string::npos) << dumped.output;
      // The backslash separates multiple values in dcmdump's output, written "\\" in C++.
      for (const char* expected :
           {"(0008,0120) UR [http://example.org/codes/cxr]", "(0018,1638) OF 1.5\\-2.25",
            "(0008,0119) UC [CODE-WITH-AN-ODD-LENGTH]", "(0066,0040) OL 1\\2\\3",
            "(0066,0022) OD 3.125", "(0072,0081) OV 1", "(0072,0082) SV -5\\7", "(0072,0083) UV 9",
            "(0088,0130) SH [after]"})
        EXPECT_NE(dumped.output.find(expected), std::string::npos) << expected << "\n"
                                                                   << dumped.output;
    }
  }
}

// Each stream claims a length larger than what follows, or ends in the middle of a header. Decode
// must fail with the logged message and leave what the set already held.
TEST(CoderTest, LengthsBeyondTheStreamFailBeforeAllocating) {
  struct Case {
    const char* what;
    std::string syntax;
    ByteVector stream;
    const char* message;
  } cases[] = {
      {"implicit 0xFFFFFFF0", kImplicitLE,
       B({0x10, 0x00, 0x10, 0x00, 0xF0, 0xFF, 0xFF, 0xFF, 'a', 'b'}),
       "ERROR, BufData::ReadTag, read bytes!=tag->length (0010,0010) "
       "count=2, tag->length=4294967280"},
      {"explicit OB 0xFFFFFFF0", kExplicitLE,
       B({0x09, 0x00, 0x10, 0x10, 'O', 'B', 0, 0, 0xF0, 0xFF, 0xFF, 0xFF}),
       "read bytes!=tag->length (0009,1010) count=0, tag->length=4294967280"},
      {"big-endian short form", kExplicitBE, B({0x00, 0x10, 0x00, 0x10, 'P', 'N', 0xFF, 0xF0, 'a'}),
       "read bytes!=tag->length (0010,0010) count=1, tag->length=65520"},
      {"header cut in the tag", kImplicitLE, B({0x10, 0x00, 0x10}), "element header cut short"},
      {"header cut in the length", kImplicitLE, B({0x10, 0x00, 0x10, 0x00, 0x08, 0x00}),
       "element header cut short"},
      {"header cut after the VR", kExplicitLE, B({0x10, 0x00, 0x10, 0x00, 'O', 'B', 0, 0, 0x01}),
       "element header cut short"},
      {"inside a sequence", kImplicitLE, B({0x40, 0x00, 0x00, 0x01, 0x0C, 0,    0, 0, 0xFE, 0xFF,
                                            0x00, 0xE0, 0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0,    0}),
       "ERROR, Expand_SQ: Reading tag..."},
  };
  for (const Case& c : cases) {
    LogCapture log;
    DcmObj set;
    // The element added before decoding must survive the failed read.
    set.AppendTag(0x0008, 0x0050, "KEPT");
    EXPECT_FALSE(Decode(c.stream, set, c.syntax)) << c.what;
    EXPECT_NE(log.Text().find(c.message), std::string::npos) << c.what << ": " << log.Text();
    EXPECT_EQ(set.GetString(0x0008, 0x0050), "KEPT");
  }
}

TEST(CoderTest, DeepNestingIsRefused) {
  // Each level wraps the previous bytes in an item of defined length. The length fits the 2 low
  // bytes because each level adds 8: 1000 levels give 10 + 8000 bytes.
  auto nest = [](int levels) {
    // Items inside items, each of defined length, around one element.
    ByteVector inner = Cat(B({0x08, 0x00, 0x60, 0x00, 0x02, 0, 0, 0}), "CR");
    for (int i = 0; i < levels; ++i) {
      uint32_t n = static_cast<uint32_t>(inner.size());
      inner = Cat(B({0xFE, 0xFF, 0x00, 0xE0, static_cast<int>(n & 0xFF),
                     static_cast<int>((n >> 8) & 0xFF), 0, 0}),
                  inner);
    }
    return inner;
  };
  DcmObj shallow;
  // 30 levels read. 1000 levels are refused with a log line.
  EXPECT_TRUE(Decode(nest(30), shallow, kImplicitLE));
  LogCapture log;
  DcmObj deep;
  EXPECT_FALSE(Decode(nest(1000), deep, kImplicitLE));
  EXPECT_NE(log.Text().find("nested too deep"), std::string::npos);
}

// A message of empty elements costs about a hundred times its size in
// memory once read; the reader keeps at most kMaxMessageElements of one
// message, nested ones counted, and marks the set for its handler.
TEST(CoderTest, ElementsOfOneMessageAreBounded) {
  // An implicit (0009,1010) of length 0: 8 bytes each, with no value.
  const ByteVector empty = B({0x09, 0x00, 0x10, 0x10, 0, 0, 0, 0});
  auto elements = [&](size_t n) {
    ByteVector out;
    out.reserve(n * empty.size());
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), empty.begin(), empty.end());
    return out;
  };
  auto item = [](const ByteVector& value) {
    uint32_t n = static_cast<uint32_t>(value.size());
    // Item header with a 4-byte little-endian length covering value.
    return Cat(
        B({0xFE, 0xFF, 0x00, 0xE0, static_cast<int>(n & 0xFF), static_cast<int>((n >> 8) & 0xFF),
           static_cast<int>((n >> 16) & 0xFF), static_cast<int>(n >> 24)}),
        value);
  };
  const size_t bound = kMaxMessageElements;
  struct Case {
    const char* name;
    ByteVector stream;
    bool marked;
  };
  const std::vector<Case> cases = {
      {"at the bound", elements(bound), false},
      {"one past", elements(bound + 1), true},
      {"far past", elements(4 * bound), true},
      {"nested past", Cat(elements(10), item(elements(bound))), true},
      {"item counts", item(elements(bound - 1)), false},
  };
  for (const Case& c : cases) {
    LogCapture log;
    DcmObj set;
    EXPECT_TRUE(Decode(c.stream, set, kImplicitLE)) << c.name;
    EXPECT_EQ(set.TooManyElements, c.marked) << c.name;
    EXPECT_EQ(
        log.Text().find("ERROR, BufData::ReadOjb, more than 65536 elements") != std::string::npos,
        c.marked)
        << c.name;
    if (!c.marked) {
      // Unmarked sets are complete, so they re-encode to the same stream.
      EXPECT_EQ(Encode(set), c.stream) << c.name;
    }
    // Clear also resets the mark.
    set.Clear();
    EXPECT_FALSE(set.TooManyElements);
  }
  // Each message has its own count.
  DcmObj first, second;
  EXPECT_TRUE(Decode(elements(bound), first, kImplicitLE));
  EXPECT_TRUE(Decode(elements(bound), second, kImplicitLE));
  EXPECT_FALSE(first.TooManyElements || second.TooManyElements);
}

// With a charge given, the reader charges each element it keeps (value and
// overhead); past the request's bound it keeps nothing, returns what it
// charged and marks the set. The element bound still comes first.
TEST(CoderTest, ReaderChargesWhatItKeeps) {
  const RequestMemoryLimits saved = GetRequestMemoryLimits();
  // An element costs its 10 value bytes plus the fixed overhead.
  const size_t element = 10 + kElementMemoryOverhead;
  // The middle limit, 2000, is the bound the reads below run into.
  SetRequestMemoryLimits({1u << 30, 2000, 1u << 30});
  const ByteVector ten = B({0x09, 0x00, 0x10, 0x10, 10, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const ByteVector three = Cat(Cat(ten, ten), ten);
  // An item of length 36, that is two 18-byte elements.
  const ByteVector item = Cat(B({0xFE, 0xFF, 0x00, 0xE0, 36, 0, 0, 0}), Cat(ten, ten));
  struct Case {
    const char* name;
    ByteVector stream;
    size_t held;     // by the charge before the read
    size_t charged;  // after it
    bool refused;
  };
  const std::vector<Case> cases = {
      {"three kept", three, 0, 3 * element, false},
      {"an item and its two", item, 0, kElementMemoryOverhead + 2 * element, false},
      {"on top of what is held", three, 500, 500 + 3 * element, false},
      {"past the bound", three, 2000 - 2 * element, 2000 - 2 * element, true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    MemoryCharge charge;
    ASSERT_EQ(charge.Take(c.held), ChargeResult::Taken);
    DcmObj set;
    BufData coder(c.stream);
    coder.Charge = &charge;
    EXPECT_TRUE(coder.ReadOjb(set)) << c.name;
    EXPECT_EQ(charge.Held(), c.charged) << c.name;
    // MemoryRefused stays Taken unless the bound was passed.
    EXPECT_EQ(set.MemoryRefused, c.refused ? ChargeResult::OverRequestBound : ChargeResult::Taken)
        << c.name;
    EXPECT_EQ(set.Items.empty(), c.refused) << c.name;
    EXPECT_EQ(log.Text().find("ERROR, BufData::ReadOjb, message not read: ") != std::string::npos,
              c.refused)
        << c.name;
  }
  SetRequestMemoryLimits({1u << 30, 1u << 30, 1u << 30});
  ByteVector many;
  // The bound plus one empty element, with limits high enough that memory is never the reason.
  for (size_t i = 0; i <= kMaxMessageElements; ++i)
    many.insert(many.end(), {0x09, 0x00, 0x10, 0x10, 0, 0, 0, 0});
  MemoryCharge charge;
  DcmObj set;
  BufData coder(many);
  coder.Charge = &charge;
  EXPECT_TRUE(coder.ReadOjb(set));
  EXPECT_TRUE(set.TooManyElements);
  EXPECT_EQ(set.MemoryRefused, ChargeResult::Taken);
  // Only the elements kept are charged, each costing only the overhead since its value is empty.
  // The element bound stops the read before memory does.
  EXPECT_EQ(charge.Held(), kMaxMessageElements * kElementMemoryOverhead);
  SetRequestMemoryLimits(saved);
}

// Peak resident memory of this process so far, in bytes.
long PeakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is reported in kilobytes, so it is scaled to bytes.
  return usage.ru_maxrss * 1024L;
}

TEST(CoderTest, NestedSequencesAreParsedWithoutCopyingTheirValues) {
  // One 4 MiB element inside 60 items of defined length: a reader that
  // copied each level's value would hold about 60 copies at once.
  const uint32_t size = 4u << 20;
  // An implicit element of 4 MiB, its 4-byte length written little-endian.
  ByteVector stream = B({0x09, 0x00, 0x10, 0x10, static_cast<int>(size & 0xFF),
                         static_cast<int>((size >> 8) & 0xFF),
                         static_cast<int>((size >> 16) & 0xFF), static_cast<int>(size >> 24)});
  stream.resize(8 + size, 'x');
  for (int level = 0; level < 60; ++level) {
    // Each level's item length is the size of everything it wraps so far, 8 bytes larger per
    // level.
    uint32_t n = static_cast<uint32_t>(stream.size());
    ByteVector header =
        B({0xFE, 0xFF, 0x00, 0xE0, static_cast<int>(n & 0xFF), static_cast<int>((n >> 8) & 0xFF),
           static_cast<int>((n >> 16) & 0xFF), static_cast<int>(n >> 24)});
    stream.insert(stream.begin(), header.begin(), header.end());
  }
  long before = PeakResidentBytes();
  DcmObj set;
  ASSERT_TRUE(Decode(stream, set, kImplicitLE));
  // 60 copies of 4 MiB would be about 240 MiB. Growth under 64 MiB shows the value is held once.
  EXPECT_LT(PeakResidentBytes() - before, 64L << 20);
  const DcmObj* level = &set;
  // Walks down the 60 levels to the single element.
  for (int i = 0; i < 60; ++i) level = &NestedAt(*level, "(FFFE,E000)");
  ASSERT_EQ(level->Items.size(), 1u);
  EXPECT_EQ(level->Items[0].Tag->Length, size);
}

TEST(CoderTest, TruncatedStreamsReadOnlyWholeElements) {
  for (const SyntaxCase& syntax : kSyntaxes) {
    SCOPED_TRACE(syntax.uid);
    DcmObj sent;
    BuildWorklist(sent, syntax.uid);
    ByteVector bytes = Encode(sent);
    int accepted = 0;
    // Every prefix shorter than the full stream, starting with the empty one.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      ByteVector prefix(bytes.begin(), bytes.begin() + cut);
      DcmObj got;
      if (!Decode(prefix, got, syntax.uid)) continue;
      ++accepted;
      // A prefix is accepted only when it ends on an element boundary.
      ASSERT_EQ(Encode(got), prefix) << "cut at " << cut;
    }
    // At least some prefixes that end on element boundaries are accepted.
    EXPECT_GT(accepted, 10);
  }
}

TEST(CoderTest, RandomAndMutatedStreamsNeverCrash) {
  std::mt19937 random(20191105);
  // One random byte, taken from the low 8 bits of the generator's output.
  auto byte = [&] { return static_cast<uint8_t>(random() & 0xFF); };
  std::vector<ByteVector> samples;
  for (const SyntaxCase& syntax : kSyntaxes) {
    DcmObj sent;
    BuildWorklist(sent, syntax.uid);
    samples.push_back(Encode(sent));
  }
  // Length words that claim more bytes than any stream here holds.
  const uint8_t hugeLengths[][4] = {
      {0xF0, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0x7F}, {0xFF, 0xFF, 0xFF, 0xFF}};
  for (int round = 0; round < 30000; ++round) {
    const SyntaxCase& syntax = kSyntaxes[round % 3];
    ByteVector stream;
    // Even rounds use up to 199 random bytes. Odd rounds change 1 to 4 places in a sample,
    // sometimes writing a huge length word, then drop up to 7 trailing bytes.
    if (round % 2 == 0) {
      stream.resize(random() % 200);
      for (uint8_t& b : stream) b = byte();
    } else {
      stream = samples[round % 3];
      int changes = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < changes; ++i) {
        size_t at = random() % stream.size();
        if (random() % 2 == 0 && at + 4 <= stream.size())
          std::memcpy(&stream[at], hugeLengths[random() % 3], 4);
        else
          stream[at] = byte();
      }
      stream.resize(stream.size() - random() % 8);
    }
    DcmObj got;
    // Whatever is accepted must also dump and re-encode without crashing. Nothing else is checked.
    if (Decode(stream, got, syntax.uid)) {
      std::vector<std::string> lines;
      got.Dump(lines, 0);
      Encode(got);
    }
  }
}
