// The stored encoding of text and its conversions at the edges.
#include "common/TextEncoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The same name in two stored forms, UTF-8 and a single-byte legacy encoding. The tests below
// convert between them in both directions.
const std::string kMuellerUtf8 = "M\xC3\x9CLLER";
const std::string kMuellerLatin1 = "M\xDCLLER";

TEST(TextEncoding, StoredTextIsReadInEitherEncoding) {
  struct Case {
    std::string stored, utf8;
  } cases[] = {
      {"", ""},
      {"DOE^JOHN", "DOE^JOHN"},
      {kMuellerUtf8, kMuellerUtf8},                              // written by this version
      {kMuellerLatin1, kMuellerUtf8},                            // an older row in Windows-1252
      {"\x80", "\xE2\x82\xAC"},                                  // Windows-1252's euro sign
      {"\xE5\xB1\xB1\xE7\x94\xB0", "\xE5\xB1\xB1\xE7\x94\xB0"},  // valid UTF-8 kept
  };
  // StoredTextToUtf8 keeps text that is already valid UTF-8 and reads anything else as
  // Windows-1252, so an older row and a newer one give the same UTF-8.
  for (const auto& c : cases) EXPECT_EQ(StoredTextToUtf8(c.stored), c.utf8) << c.stored;
  // StoredLegacyForm gives an empty string both for plain ASCII such as "DOE" and for text with no
  // Windows-1252 form.
  EXPECT_EQ(StoredLegacyForm(kMuellerUtf8), kMuellerLatin1);
  EXPECT_EQ(StoredLegacyForm("DOE"), "");
  EXPECT_EQ(StoredLegacyForm("\xE5\xB1\xB1"), "");  // no Windows-1252 form
}

TEST(TextEncoding, AnswersCarryLatin1OrDeclareUtf8) {
  std::string out;
  // StoredTextToDicom returns true with Latin-1 in out when every character fits ISO 8859-1.
  // Otherwise it returns false and leaves UTF-8 in out. The euro case shows that a character in
  // Windows-1252 but outside ISO 8859-1 takes the UTF-8 path.
  EXPECT_TRUE(StoredTextToDicom(kMuellerUtf8, out));
  EXPECT_EQ(out, kMuellerLatin1);
  EXPECT_TRUE(StoredTextToDicom(kMuellerLatin1, out));  // older row
  EXPECT_EQ(out, kMuellerLatin1);
  EXPECT_FALSE(StoredTextToDicom("\xE5\xB1\xB1", out));
  EXPECT_EQ(out, "\xE5\xB1\xB1");
  EXPECT_FALSE(StoredTextToDicom("\x80", out));  // euro: not in ISO 8859-1
  EXPECT_EQ(out, "\xE2\x82\xAC");
  std::string all;
  // All 256 byte values, including 0 and the control bytes, are sent through Latin1ToUtf8 and
  // back, so the round trip must lose no byte.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_TRUE(Utf8ToLatin1(Latin1ToUtf8(all), out));
  EXPECT_EQ(out, all);
}

TEST(TextEncoding, EntryCheck) {
  struct Case {
    std::string text;
    bool lineBreaks;
    TextCheck want;
  } cases[] = {
      {"", false, TextCheck::Ok},
      {kMuellerUtf8 + "^J\xC3\x96RG", false, TextCheck::Ok},
      {kMuellerLatin1, false, TextCheck::NotUtf8},
      {"\xE5\xB1\xB1\xE7\x94\xB0", false, TextCheck::Ok},  // any character of UTF-8
      {"\xE2\x82\xAC", false, TextCheck::Ok},
      {"\xF0\x9F\x98\x80", false, TextCheck::Ok},
      {"\xED\xA0\x80", false, TextCheck::NotUtf8},  // a surrogate
      {"A\tB", false, TextCheck::ControlCharacter},
      {"A\x7F", false, TextCheck::ControlCharacter},
      {"A\xC2\x85", false, TextCheck::ControlCharacter},  // C1 NEL
      {"line\r\nline", false, TextCheck::ControlCharacter},
      {"line\r\nline", true, TextCheck::Ok},
  };
  // CheckEntryText accepts any valid UTF-8 character. It reports a surrogate as NotUtf8, and tab,
  // DEL and C1 controls as ControlCharacter. CR LF passes only when the second argument allows
  // line breaks.
  for (const auto& c : cases) EXPECT_EQ(CheckEntryText(c.text, c.lineBreaks), c.want) << c.text;
}

TEST(TextEncoding, DicomValuesInTheirDeclaredSet) {
  struct Case {
    std::string value, set;
    bool ok;
    std::string utf8;
  } cases[] = {
      {"DOE", "", true, "DOE"},
      {kMuellerLatin1, "ISO_IR 100", true, kMuellerUtf8},
      {kMuellerLatin1, "", true, kMuellerUtf8},  // undeclared 8-bit text read as Latin-1
      {kMuellerUtf8, "ISO_IR 192", true, kMuellerUtf8},
      {kMuellerLatin1, "ISO_IR 192", false, ""},
      {"\xC4\xE1", "ISO_IR 101", true, "\xC3\x84\xC3\xA1"},  // Latin-2: A-umlaut, a-acute
      {"\xC4", "ISO_IR 144", true, "\xD0\xA4"},              // Cyrillic EF
      {kMuellerLatin1, "ISO 2022 IR 100", true, kMuellerUtf8},
      {"\x1B$B", "ISO 2022 IR 87", false, ""},
      {kMuellerLatin1, "ISO_IR 999", false, ""},
  };
  // DicomTextToUtf8 decodes by the declared set; with no set declared, 8-bit text is read as
  // Latin-1. An unknown set fails, as do Latin-1 bytes declared as ISO_IR 192 and a value under
  // ISO 2022 IR 87.
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(DicomTextToUtf8(c.value, c.set, out), c.ok) << c.set << " " << c.value;
    // out is compared only on success, so its contents after a failure are left unspecified.
    if (c.ok) {
      EXPECT_EQ(out, c.utf8) << c.set;
    }
  }
}

}  // namespace
