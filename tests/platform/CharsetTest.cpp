// Windows-1252 <-> UTF-8.
#include "platform/Charset.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Charset, KnownCharacters) {
  struct Case {
    std::string cp1252, utf8;
  } cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"M\xFCller", "M\xC3\xBCller"},
      {"\x80", "\xE2\x82\xAC"},          // euro sign
      {"\x8A\x9F", "\xC5\xA0\xC5\xB8"},  // S and Y with diacritics
      {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Windows1252ToUtf8(c.cp1252), c.utf8) << c.cp1252;
    EXPECT_EQ(Utf8ToWindows1252(c.utf8), c.cp1252) << c.utf8;
  }
}

TEST(Charset, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(Utf8ToWindows1252(Windows1252ToUtf8(all)), all);
  std::string longText;
  for (int i = 0; i < 50; ++i) longText += all;  // more than one iconv buffer
  EXPECT_EQ(Utf8ToWindows1252(Windows1252ToUtf8(longText)), longText);
}

TEST(Charset, WhatCannotBeShownBecomesQuestionMarks) {
  struct Case {
    std::string utf8, cp1252;
  } cases[] = {
      {"\xE6\x97\xA5\xE6\x9C\xAC", "??"},  // two CJK characters
      {"a\xF0\x9F\x98\x80"
       "b",
       "a?b"},                  // outside the BMP
      {"\xFF", "?"},            // never valid in UTF-8
      {"x\xC3", "x?"},          // cut short at the end
      {"\xC3(", "?("},          // broken sequence
      {"\xC0\xAF", "??"},       // overlong form of '/'
      {"\xED\xA0\x80", "???"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWindows1252(c.utf8), c.cp1252);
}

}  // namespace
