// IniFile: reading with defaults, case rules, duplicates, and writes that
// keep the rest of the file.
#include "platform/IniFile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// A missing file reads as empty, so every read returns its default and no section exists. The last
// check shows that reading never creates the file.
TEST(IniFile, MissingFileGivesDefaultsAndStaysMissing) {
  TempDir dir;
  IniFile ini(dir.file("none.ini"));
  EXPECT_EQ(ini.ReadString("A", "k", "def"), "def");
  EXPECT_EQ(ini.ReadInteger("A", "k", 7), 7);
  EXPECT_TRUE(ini.ReadBool("A", "k", true));
  EXPECT_FALSE(ini.SectionExists("A"));
  EXPECT_FALSE(testsupport::FileExists(dir.file("none.ini")));
}

TEST(IniFile, ReadsValuesByCaseInsensitiveNamesFirstDuplicateWins) {
  TempDir dir;
  WriteFile(dir.file("a.ini"),
            "; comment\r\n"
            "[Vantik]\r\n"
            "  WL_AET = MYAE  \r\n"
            "wl_aet=SECOND\r\n"
            "Empty=\r\n"
            "Quoted=\"  x y \"\r\n"
            "Eq=a=b\r\n"
            "[other]\r\n"
            "WL_AET=OTHER\r\n"
            "[VANTIK]\r\n"
            "Late=1\r\n");
  IniFile ini(dir.file("a.ini"));
  // "wl_aet" matches "  WL_AET = MYAE  " with the spaces around key and value trimmed. The later
  // "wl_aet=SECOND" is ignored because the first duplicate key wins.
  EXPECT_EQ(ini.ReadString("VANTIK", "wl_aet", "d"), "MYAE");
  // An empty value is a present key that reads as "", not the default. ValueExists below confirms
  // the key is there.
  EXPECT_EQ(ini.ReadString("vantik", "EMPTY", "d"), "");
  // Quotes keep the spaces inside them and are themselves removed from the value.
  EXPECT_EQ(ini.ReadString("VANTIK", "Quoted", "d"), "  x y ");
  // Only the first '=' splits key from value, so "Eq=a=b" reads as "a=b".
  EXPECT_EQ(ini.ReadString("VANTIK", "Eq", "d"), "a=b");
  EXPECT_EQ(ini.ReadString("Other", "WL_AET", "d"), "OTHER");
  // Only the first section of a name counts.
  EXPECT_EQ(ini.ReadString("VANTIK", "Late", "d"), "d");
  EXPECT_TRUE(ini.ValueExists("VANTIK", "Empty"));
  EXPECT_FALSE(ini.ValueExists("VANTIK", "nothere"));
}

TEST(IniFile, IntegersAndBools) {
  TempDir dir;
  WriteFile(dir.file("a.ini"),
            "[S]\nn=258\nneg=-5\nhex=0x1F\nhex2=$10\ntext=abc\nempty=\nbig=99999999999\n"
            "one=1\nzero=0\ntwo= 2 \nmixed=12ab\n");
  IniFile ini(dir.file("a.ini"));
  // 42 is the default, so every case expecting 42 is a value ReadInteger rejects: text, empty, out
  // of int range (99999999999 exceeds 2147483647), or trailing text as in "12ab". Both the "0x"
  // and "$" prefixes read as hex (0x1F is 31, $10 is 16), and " 2 " is trimmed to 2.
  struct Case {
    const char* key;
    int expected;
  } cases[] = {{"n", 258},    {"neg", -5}, {"hex", 31}, {"hex2", 16}, {"text", 42},
               {"empty", 42}, {"big", 42}, {"two", 2},  {"mixed", 42}};
  for (const Case& c : cases) EXPECT_EQ(ini.ReadInteger("S", c.key, 42), c.expected) << c.key;
  // "1" and "2" read as true and "0" as false. "text" and a missing key give the default, as the
  // two checks with opposite defaults show.
  EXPECT_TRUE(ini.ReadBool("S", "one", false));
  EXPECT_TRUE(ini.ReadBool("S", "two", false));
  EXPECT_FALSE(ini.ReadBool("S", "zero", true));
  EXPECT_TRUE(ini.ReadBool("S", "text", true));
  EXPECT_FALSE(ini.ReadBool("S", "text", false));
  EXPECT_FALSE(ini.ReadBool("S", "missing", false));
}

TEST(IniFile, WriteKeepsCommentsOrderUnknownKeysAndLineEnds) {
  TempDir dir;
  WriteFile(dir.file("a.ini"),
            "; top comment\r\n"
            "[VANTIK]\r\n"
            "WL_Port=104\r\n"
            "Unknown=keep me\r\n"
            "\r\n"
            "[Other]\r\n"
            "x=1\r\n");
  // The mode is narrowed to owner read and write so the final check can show that the rewrite
  // keeps the file's permissions.
  std::filesystem::permissions(
      dir.file("a.ini"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  IniFile ini(dir.file("a.ini"));
  // The existing key is replaced in place and keeps its spelling "WL_Port", though the call spells
  // it "wl_port".
  ASSERT_TRUE(ini.WriteString("vantik", "wl_port", "11112"));
  // A new key goes after the section's last key and before the blank line that ends it, as the
  // expected text shows.
  ASSERT_TRUE(ini.WriteBool("VANTIK", "DebugLog", true));
  ASSERT_TRUE(ini.WriteBool("Other", "flag", false));
  // "VANTK" names no existing section, so it is appended after a blank separator line. Every added
  // line uses the file's CRLF endings.
  ASSERT_TRUE(ini.WriteInteger("VANTK", "DefaultModality", 3));
  EXPECT_EQ(ReadFile(dir.file("a.ini")),
            "; top comment\r\n"
            "[VANTIK]\r\n"
            "WL_Port=11112\r\n"
            "Unknown=keep me\r\n"
            "DebugLog=1\r\n"
            "\r\n"
            "[Other]\r\n"
            "x=1\r\n"
            "flag=0\r\n"
            "\r\n"
            "[VANTK]\r\n"
            "DefaultModality=3\r\n");
  // A fresh IniFile rereads the file, so the appended section is really on disk.
  EXPECT_EQ(IniFile(dir.file("a.ini")).ReadInteger("VANTK", "DefaultModality", 0), 3);
  EXPECT_EQ(std::filesystem::status(dir.file("a.ini")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(IniFile, WriteCreatesMissingFileAndSection) {
  TempDir dir;
  IniFile ini(dir.file("new.ini"));
  // With no file, the first write creates it with "\n" endings, and the second adds to the section
  // the first created.
  ASSERT_TRUE(ini.WriteString("VANTIK", "WL_AET", "AE"));
  ASSERT_TRUE(ini.WriteString("VANTIK", "PACS_IP", "10.0.0.1"));
  EXPECT_EQ(ReadFile(dir.file("new.ini")), "[VANTIK]\nWL_AET=AE\nPACS_IP=10.0.0.1\n");
  // A folder that does not exist is not created, so the write returns false.
  EXPECT_FALSE(IniFile(dir.file("missing/x.ini")).WriteString("A", "b", "c"));
}

TEST(IniFile, WriteRefusesTextsThatWouldAddLinesOrSections) {
  TempDir dir;
  WriteFile(dir.file("a.ini"), "[S]\nk=v\n");
  IniFile ini(dir.file("a.ini"));
  // The string is built with an explicit length of 3 so the embedded NUL stays in the value; a
  // plain literal would end at it.
  const std::string nul("a\0b", 3);
  // Each refused text holds a line break, a NUL, a ']' in a section name, '=' or brackets in a
  // key, or an empty key, any of which could be read back as extra lines, keys or sections. The
  // final ReadFile shows nothing was written.
  EXPECT_FALSE(ini.WriteString("S", "k", "x\n[S]\nk=evil"));
  EXPECT_FALSE(ini.WriteString("S", "k", "x\rk2=1"));
  EXPECT_FALSE(ini.WriteString("S", "k", nul));
  EXPECT_FALSE(ini.WriteString("S]x", "k", "v"));
  EXPECT_FALSE(ini.WriteString("S", "a=b", "v"));
  EXPECT_FALSE(ini.WriteString("S", "[T]", "v"));
  EXPECT_FALSE(ini.WriteString("S", "", "v"));
  EXPECT_EQ(ReadFile(dir.file("a.ini")), "[S]\nk=v\n");
}

// A UTF-8 byte-order mark before the first section is no part of its name:
// the keys read, and a write keeps the mark and adds no second section.
TEST(IniFile, AByteOrderMarkIsReadPastAndKept) {
  TempDir dir;
  WriteFile(dir.file("a.ini"), "\xEF\xBB\xBF[VANTIK]\r\nWL_AET=BOM\r\n");
  IniFile ini(dir.file("a.ini"));
  EXPECT_EQ(ini.ReadString("VANTIK", "WL_AET", "d"), "BOM");
  EXPECT_TRUE(ini.SectionExists("VANTIK"));
  // One write adds a key and the other replaces one. The expected text shows the mark stays first
  // and no second section header appears.
  ASSERT_TRUE(ini.WriteString("VANTIK", "WL_Port", "104"));
  ASSERT_TRUE(ini.WriteString("VANTIK", "WL_AET", "NEW"));
  EXPECT_EQ(ReadFile(dir.file("a.ini")), "\xEF\xBB\xBF[VANTIK]\r\nWL_AET=NEW\r\nWL_Port=104\r\n");
}

// A read-only file is left as it is, for root too; a symbolic link is
// written through (the file it names gets the value, the link stays); a
// link that names no file is refused. Nothing else in the folder changes.
TEST(IniFile, WritesRespectReadOnlyFilesAndFollowLinks) {
  // Each case builds a.ini in a fresh TempDir, and check is what CheckWrite must report;
  // WriteString must succeed exactly when that is Ok.
  const struct {
    const char* what;
    std::function<void(const TempDir&)> make;
    IniWriteCheck check;
  } cases[] = {
      {"read-only file",
       [](const TempDir& d) {
         WriteFile(d.file("a.ini"), "[S]\nk=old\n");
         // The mode lacks owner_write. Because root can open such a file anyway, the refusal has
         // to come from the mode bits.
         std::filesystem::permissions(d.file("a.ini"), std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::group_read);
       },
       IniWriteCheck::ReadOnly},
      {"link to a file",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.file("real"));
         WriteFile(d.file("real/target.ini"), "[S]\nk=old\n");
         // The relative target resolves against the link's own folder, so it names
         // real/target.ini.
         std::filesystem::create_symlink("real/target.ini", d.file("a.ini"));
       },
       IniWriteCheck::Ok},
      {"link to a read-only file",
       [](const TempDir& d) {
         WriteFile(d.file("target.ini"), "[S]\nk=old\n");
         std::filesystem::permissions(d.file("target.ini"), std::filesystem::perms::owner_read);
         std::filesystem::create_symlink(d.file("target.ini"), d.file("a.ini"));
       },
       IniWriteCheck::ReadOnly},
      {"link that names no file",
       [](const TempDir& d) { std::filesystem::create_symlink("nowhere.ini", d.file("a.ini")); },
       IniWriteCheck::DanglingLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir);
    // Every path under the folder is collected and sorted, so comparing before and after catches a
    // leftover or replaced file whatever the iteration order.
    auto listing = [&dir] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        names.push_back(e.path().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto before = listing();
    const bool linked = std::filesystem::is_symlink(dir.file("a.ini"));
    IniFile ini(dir.file("a.ini"));
    EXPECT_EQ(ini.CheckWrite(), c.check);
    EXPECT_EQ(ini.WriteString("S", "k", "new"), c.check == IniWriteCheck::Ok);
    EXPECT_EQ(listing(), before);  // no stray temporary file, nothing replaced
    // Replacing the link with a regular file would still pass the content check, so the link
    // itself is checked.
    EXPECT_EQ(std::filesystem::is_symlink(dir.file("a.ini")), linked);
    if (c.check == IniWriteCheck::Ok) {
      EXPECT_EQ(ReadFile(dir.file("a.ini")), "[S]\nk=new\n");
    } else if (c.check != IniWriteCheck::DanglingLink) {
      EXPECT_EQ(ReadFile(dir.file("a.ini")), "[S]\nk=old\n");
    }
  }
}

}  // namespace

// Only a regular file within the bound is read, without ever waiting on the
// path; the others read as empty, tell why, and are never rewritten.
TEST(IniFile, OnlyARegularFileWithinTheBoundIsReadOrRewritten) {
  TempDir dir;
  // kMaxBytes of ';' follow a valid section, so the file exceeds the bound by the 8 bytes of
  // "[S]\nk=v\n".
  const std::string big = "[S]\nk=v\n" + std::string(IniFile::kMaxBytes, ';');
  struct Case {
    const char* name;
    IniFileState state;
    bool writable;
  } cases[] = {
      {"fifo", IniFileState::NotRegular, false},  {"folder", IniFileState::NotRegular, false},
      {"big.ini", IniFileState::TooLarge, false}, {"missing.ini", IniFileState::Missing, true},
      {"small.ini", IniFileState::Ok, true},
  };
  // Opening a FIFO for reading waits for a writer, so getting NotRegular back here also shows the
  // path is checked without waiting.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("folder"));
  testsupport::WriteFile(dir.file("big.ini"), big);
  testsupport::WriteFile(dir.file("small.ini"), "[S]\nk=v\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IniFile ini(dir.file(c.name));
    EXPECT_EQ(ini.State(), c.state);
    // Only the Ok state yields the stored value; every other state reads as empty and gives the
    // default.
    EXPECT_EQ(ini.ReadString("S", "k", "default"), c.state == IniFileState::Ok ? "v" : "default");
    // Missing is writable because the write creates the file; NotRegular and TooLarge are refused.
    EXPECT_EQ(ini.WriteString("S", "n", "1"), c.writable);
  }
  EXPECT_EQ(testsupport::ReadFile(dir.file("big.ini")), big);
  // A fresh read shows the small file's write reached disk.
  EXPECT_EQ(IniFile(dir.file("small.ini")).ReadString("S", "n", ""), "1");
}
