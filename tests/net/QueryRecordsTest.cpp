// Query records: request identifiers per level and the walk that fills a
// result record from a response identifier.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Log.h"
#include "dicom/DcmObj.h"
#include "net/QueryRecords.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// Captures the log lines written while it lives.
class LogCapture {
 public:
  // Sends log output to log.txt in this capture's own temporary directory for as long as the
  // object lives; the other two targets are passed empty.
  LogCapture() { SetLogTargets(dir_.file("log.txt"), "", ""); }
  // The destructor body runs before dir_ is destroyed, so the targets are cleared while the log
  // file still exists, and later lines no longer go to it.
  ~LogCapture() { ClearLogTargets(); }
  std::string Text() const {
    // A log file that was never created reads as empty text, so a test that logged nothing can
    // compare Text() with "".
    return testsupport::FileExists(dir_.file("log.txt")) ? ReadFile(dir_.file("log.txt")) : "";
  }

 private:
  // Owns the directory that holds the log file; it is removed only after the destructor has
  // cleared the targets.
  TempDir dir_;
};

// One element an identifier should hold, matched by position, so the list must follow the order of
// dco.Items.
struct Expected {
  uint16_t group, element;
  const char* vr;
  std::string value;  // as encoded, padding included
};

// The count is checked with ASSERT first so the loop never indexes past dco.Items; Length is
// compared with the expected value's size, so padding bytes count, and each item's Key must equal
// the TagKey of its group and element.
void ExpectIdentifier(const DcmObj& dco, const std::vector<Expected>& want) {
  ASSERT_EQ(dco.Items.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Names the failing index in any message from this pass of the loop.
    SCOPED_TRACE(i);
    const DcmTag& tag = *dco.Items[i].Tag;
    EXPECT_EQ(tag.Group, want[i].group);
    EXPECT_EQ(tag.Element, want[i].element);
    EXPECT_EQ(tag.VR, want[i].vr);
    EXPECT_EQ(tag.Length, want[i].value.size());
    EXPECT_EQ(std::string(tag.Data.begin(), tag.Data.end()), want[i].value);
    EXPECT_EQ(dco.Items[i].Key, TagKey(want[i].group, want[i].element));
  }
}

// StudyID and OperatorsName are set but do not appear in the list, which shows they are not sent;
// the nine-character accession number is padded to ten with a blank, and "STUDY" (5) becomes
// "STUDY " (6).
TEST(QueryRecords, StudyKeyRecordGivesFourteenKeysInTagOrder) {
  StudyInfo key;
  key.AccessionNumber = "A12345678";  // odd: padded with a blank
  key.StudyID = "not sent";
  key.OperatorsName = "not sent";
  DcmObj dco;
  key.ToDcmObj(&dco);
  ExpectIdentifier(dco, {{0x0008, 0x0020, "DA", ""},
                         {0x0008, 0x0030, "TM", ""},
                         {0x0008, 0x0050, "SH", "A12345678 "},
                         {0x0008, 0x0052, "CS", "STUDY "},
                         {0x0008, 0x0061, "CS", ""},
                         {0x0008, 0x0080, "LO", ""},
                         {0x0008, 0x0090, "PN", ""},
                         {0x0008, 0x1030, "LO", ""},
                         {0x0010, 0x0010, "PN", ""},
                         {0x0010, 0x0020, "LO", ""},
                         {0x0010, 0x0030, "DA", ""},
                         {0x0010, 0x0040, "CS", ""},
                         {0x0010, 0x4000, "LT", ""},
                         {0x0020, 0x000D, "UI", ""}});
}

TEST(QueryRecords, SeriesAndImageKeyRecords) {
  SeriesInfo series;
  series.StudyInstanceUID = "1.2.3";  // UI pads with a zero byte
  series.FrameOfReferenceUID = "not sent";
  DcmObj s;
  series.ToDcmObj(&s);
  // "SERIES" has an even length, so it gets no padding, while the five-byte UID "1.2.3" gains a
  // zero byte to reach six.
  ExpectIdentifier(s, {{0x0008, 0x0021, "DA", ""},
                       {0x0008, 0x0031, "TM", ""},
                       {0x0008, 0x0052, "CS", "SERIES"},
                       {0x0008, 0x0060, "CS", ""},
                       {0x0008, 0x0080, "LO", ""},
                       {0x0008, 0x103E, "LO", ""},
                       {0x0008, 0x1070, "PN", ""},
                       {0x0018, 0x0015, "CS", ""},
                       {0x0018, 0x1030, "LO", ""},
                       {0x0018, 0x5100, "CS", ""},
                       {0x0020, 0x000D, "UI", std::string("1.2.3\0", 6)},
                       {0x0020, 0x000E, "UI", ""},
                       {0x0020, 0x0011, "IS", ""}});

  ImageInfo image;
  image.Rows = 512;  // return keys only: still sent empty
  image.Columns = 256;
  image.SOPInstanceUID = "1.2";
  DcmObj i;
  image.ToDcmObj(&i);
  // The three-byte UID "1.2" is padded to four with a zero byte, and "IMAGE" to "IMAGE " with a
  // blank.
  ExpectIdentifier(i, {{0x0008, 0x0016, "UI", ""},
                       {0x0008, 0x0018, "UI", std::string("1.2\0", 4)},
                       {0x0008, 0x0022, "DA", ""},
                       {0x0008, 0x0023, "DA", ""},
                       {0x0008, 0x0032, "TM", ""},
                       {0x0008, 0x0033, "TM", ""},
                       {0x0008, 0x0052, "CS", "IMAGE "},
                       {0x0020, 0x000D, "UI", ""},
                       {0x0020, 0x000E, "UI", ""},
                       {0x0020, 0x0012, "IS", ""},
                       {0x0020, 0x0013, "IS", ""},
                       {0x0028, 0x0010, "US", ""},
                       {0x0028, 0x0011, "US", ""}});
}

// Response identifier builder.
struct Response {
  DcmObj dco;
  // Appends a text element, LO unless another VR is given, and returns the builder so calls can be
  // chained.
  Response& Text(uint16_t g, uint16_t e, const std::string& v, const char* vr = "LO") {
    dco.Append(DcmTag(g, e, v, vr));
    return *this;
  }
  // Appends an element with a given length and no data, used for zero-length values and
  // delimiters.
  Response& Raw(uint16_t g, uint16_t e, uint32_t length, const char* vr) {
    dco.Append(DcmTag(g, e, length, nullptr, vr));
    return *this;
  }
  // Appends a 16-bit binary value with VR US.
  Response& US(uint16_t g, uint16_t e, uint16_t v) {
    dco.Append(DcmTag(g, e, v, "US"));
    return *this;
  }
};

// Accession Number is cut to 16 and the person and long-text fields to 64, each with a warning
// carrying the full value; Study ID is cut to 16 with no log line, so "STUDYID-12345678XYZ" (19)
// keeps its first 16 characters.
TEST(QueryRecords, StudyCutsLongValuesWithWarnings) {
  const std::string acc20 = "ABCDEFGHIJKLMNOPQRST";
  const std::string name64(64, 'N'), name65(65, 'M');
  {
    LogCapture log;
    Response r;
    r.Text(0x0008, 0x0050, acc20, "SH")
        .Text(0x0010, 0x0010, name65, "PN")
        .Text(0x0020, 0x0010, "STUDYID-12345678XYZ", "SH")
        .Text(0x0008, 0x1030, std::string(70, 'd'))
        .Text(0x0008, 0x0080, std::string(65, 'i'))
        .Text(0x0008, 0x1070, std::string(66, 'o'), "PN");
    StudyInfo s;
    s.FromDcmObj(&r.dco);
    EXPECT_EQ(s.AccessionNumber, acc20.substr(0, 16));
    EXPECT_EQ(s.PatientName, name65.substr(0, 64));
    EXPECT_EQ(s.StudyID, "STUDYID-12345678");
    EXPECT_EQ(s.StudyDescription.size(), 64u);
    EXPECT_EQ(s.InstitutionName.size(), 64u);
    EXPECT_EQ(s.OperatorsName.size(), 64u);
    std::string text = log.Text();
    EXPECT_NE(text.find("WARNING, Accession number length>16, " + acc20), std::string::npos);
    EXPECT_NE(text.find("WARNING, PatientName length>64, " + name65), std::string::npos);
    EXPECT_NE(text.find("WARNING, StudyDescription length>64, " + std::string(70, 'd')),
              std::string::npos);
    // Only the start of these two warnings is checked, not the value that follows it.
    EXPECT_NE(text.find("WARNING, InstitutionName length>64, "), std::string::npos);
    EXPECT_NE(text.find("WARNING, Operators Name length>64, "), std::string::npos);
    EXPECT_EQ(text.find("STUDYID"), std::string::npos);  // Study ID is cut silently
  }
  {
    // Values exactly at their limits are kept whole and log nothing.
    LogCapture log;
    Response r;
    r.Text(0x0008, 0x0050, acc20.substr(0, 16), "SH").Text(0x0010, 0x0010, name64, "PN");
    StudyInfo s;
    s.FromDcmObj(&r.dco);
    EXPECT_EQ(s.AccessionNumber, acc20.substr(0, 16));
    EXPECT_EQ(s.PatientName, name64);
    EXPECT_EQ(log.Text(), "");
  }
}

// Both 0008,0060 and 0008,0061 are sent; ModalitiesInStudy takes "MR" from 0061, the private group
// 0009 is skipped, the zero-length Patient ID keeps "kept", and the age " 042Y " is trimmed on
// both sides.
TEST(QueryRecords, StudyFieldsModalitiesAndSkippedElements) {
  Response r;
  r.Text(0x0008, 0x0020, "20240102", "DA")
      .Text(0x0008, 0x0060, "CT", "CS")
      .Text(0x0008, 0x0061, "MR", "CS")
      .Text(0x0009, 0x0010, "private")
      .Raw(0x0010, 0x0020, 0, "LO")  // zero length leaves the field alone
      .Text(0x0010, 0x1010, " 042Y ", "AS")
      .Text(0x0020, 0x000D, "1.2.3", "UI");
  StudyInfo s;
  s.PatientID = "kept";
  s.FromDcmObj(&r.dco);
  EXPECT_EQ(s.StudyDate, "20240102");
  EXPECT_EQ(s.ModalitiesInStudy, "MR");
  EXPECT_EQ(s.PatientID, "kept");
  EXPECT_EQ(s.PatientAge, "042Y");
  EXPECT_EQ(s.StudyInstanceUID, "1.2.3");

  // With only 0008,0060 present, its value fills ModalitiesInStudy.
  Response only60;
  only60.Text(0x0008, 0x0060, "US", "CS");
  StudyInfo t;
  t.FromDcmObj(&only60.dco);
  EXPECT_EQ(t.ModalitiesInStudy, "US");
}

// An undefined-length sequence holding a Patient's Name, a nested
// (defined-length) sequence holding one too, then a top-level name.
void AppendSequences(DcmObj& dco) {
  // The undefined-length sequence, its item, the item delimiter and the sequence delimiter are
  // appended as flat elements, one after another.
  dco.Append(DcmTag(0x0008, 0x1110, UndefinedLength, nullptr, "SQ"));
  dco.Append(DcmTag(0xFFFE, 0xE000, UndefinedLength, nullptr, ""));
  dco.Append(DcmTag(0x0010, 0x0010, std::string("INSIDE^SEQ"), "PN"));
  dco.Append(DcmTag(0xFFFE, 0xE00D, uint32_t(0), nullptr, ""));
  dco.Append(DcmTag(0xFFFE, 0xE0DD, uint32_t(0), nullptr, ""));
  // The nested sequence is a child DcmObj whose Header is a defined-length SQ element, appended as
  // one entry.
  auto nested = std::make_unique<DcmObj>();
  nested->Append(DcmTag(0x0010, 0x0010, std::string("NESTED^SET"), "PN"));
  nested->Header = DcmTag(0x0008, 0x1111, uint32_t(0), nullptr, "SQ");
  dco.Append(std::move(nested));
}

// Neither name inside a sequence is taken; only the top-level one fills PatientName, and without
// it the field stays empty.
TEST(QueryRecords, SequencesAreNeverTaken) {
  Response r;
  AppendSequences(r.dco);
  r.Text(0x0010, 0x0010, "TOP^LEVEL", "PN");
  StudyInfo s;
  s.FromDcmObj(&r.dco);
  EXPECT_EQ(s.PatientName, "TOP^LEVEL");

  Response inner;
  AppendSequences(inner.dco);
  StudyInfo t;
  t.FromDcmObj(&inner.dco);
  EXPECT_EQ(t.PatientName, "");
}

// A top-level sequence delimiter ends the walk for StudyInfo and SeriesInfo, so the UID after it
// is never read, while ImageInfo reads on past it.
TEST(QueryRecords, StrayDelimiterStopsStudyAndSeriesButNotImage) {
  Response r;
  r.Raw(0xFFFE, 0xE0DD, 0, "").Text(0x0020, 0x000D, "1.2.3", "UI");
  StudyInfo s;
  s.FromDcmObj(&r.dco);
  EXPECT_EQ(s.StudyInstanceUID, "");
  SeriesInfo se;
  se.FromDcmObj(&r.dco);
  EXPECT_EQ(se.StudyInstanceUID, "");
  ImageInfo im;
  im.FromDcmObj(&r.dco);
  EXPECT_EQ(im.StudyInstanceUID, "1.2.3");
}

// The same response fills both records; each takes only its own fields, and Columns, which is
// absent, keeps its default.
TEST(QueryRecords, SeriesAndImageFields) {
  Response r;
  r.Text(0x0008, 0x0060, "CT", "CS")
      .Text(0x0018, 0x0015, "HEAD", "CS")
      .Text(0x0018, 0x1210, "B30f", "SH")
      .Text(0x0020, 0x000E, "1.2.4", "UI")
      .Text(0x0020, 0x0011, "7", "IS")
      .Text(0x0020, 0x0052, "1.2.5", "UI")
      .US(0x0028, 0x0010, 512)
      .US(0x0028, 0x0101, 12)
      .Text(0x0028, 0x0008, "3", "IS")
      .Text(0x0028, 0x0004, "MONOCHROME2", "CS");
  SeriesInfo se;
  se.FromDcmObj(&r.dco);
  EXPECT_EQ(se.Modality, "CT");
  EXPECT_EQ(se.BodyPartExamined, "HEAD");
  EXPECT_EQ(se.SeriesInstanceUID, "1.2.4");
  EXPECT_EQ(se.SeriesNumber, "7");
  EXPECT_EQ(se.FrameOfReferenceUID, "1.2.5");

  ImageInfo im;
  im.FromDcmObj(&r.dco);
  EXPECT_EQ(im.Rows, 512);
  EXPECT_EQ(im.Columns, 0);  // absent: stays 0
  EXPECT_EQ(im.BitsStored, 12);
  EXPECT_EQ(im.NumberOfFrames, "3");
  EXPECT_EQ(im.PhotometricInterpretation, "MONOCHROME2");
  EXPECT_EQ(im.ConvolutionKernel, "B30f");
  EXPECT_EQ(im.SeriesInstanceUID, "1.2.4");

  // A number sent as text that is not a 16-bit decimal leaves the field.
  ImageInfo bad;
  // 70000 does not fit in 16 bits and "x1" is not decimal, so Columns and SamplesPerPixel keep 0,
  // while "256" sets Rows.
  bad.SetGroup0028(0x0011, "70000");
  bad.SetGroup0028(0x0002, "x1");
  bad.SetGroup0028(0x0010, "256");
  EXPECT_EQ(bad.Columns, 0);
  EXPECT_EQ(bad.SamplesPerPixel, 0);
  EXPECT_EQ(bad.Rows, 256);
}

}  // namespace
