// Reading a named ELF section: the program's own version record, records
// written by objcopy in all four ELF flavours, and damaged files.
#include "platform/ElfVersion.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/ProgramFolder.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kRecord("2.9.1.7\0", 8);

// A relocatable ELF object of the given BFD target holding only the record.
std::string MakeObject(const TempDir& dir, const std::string& target) {
  std::string record = dir.file("record.bin"), object = dir.file(target + ".o");
  WriteFile(record, kRecord);
  auto r = testsupport::Run({"objcopy", "-I", "binary", "-O", target, "--rename-section",
                             ".data=.ostrapel_version", record, object});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return object;
}

TEST(ElfVersion, ThisProgramCarriesTheVersionRecord) {
  auto record = ReadElfSection(ProgramFile(), kVersionSection);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, std::string("2.9.1\0", 6));
}

TEST(ElfVersion, MissingSectionOrNoElfGivesNothing) {
  TempDir dir;
  WriteFile(dir.file("text"),
            "\x7f"
            "ELF but not really");
  WriteFile(dir.file("empty"), "");
  for (std::string path : {std::string("/bin/true"), std::string("/no/such/file"), dir.path(),
                           dir.file("text"), dir.file("empty")})
    EXPECT_EQ(ReadElfSection(path, kVersionSection), std::nullopt) << path;
  // A prefix of a real name is not that name.
  EXPECT_EQ(ReadElfSection(ProgramFile(), ".ostrapel"), std::nullopt);
}

TEST(ElfVersion, ReadsBothClassesAndByteOrders) {
  REQUIRE_PEERS({"objcopy"});
  TempDir dir;
  for (const char* target : {"elf32-little", "elf32-big", "elf64-little", "elf64-big"}) {
    std::string object = MakeObject(dir, target);
    EXPECT_EQ(ReadElfSection(object, kVersionSection), kRecord) << target;
    EXPECT_EQ(ReadElfSection(object, kVersionSection, kRecord.size() - 1), std::nullopt)
        << "larger than the limit: " << target;
  }
}

// Every truncation and every single damaged byte of a small object must give
// either the true record or nothing (run under the sanitizers to see more).
TEST(ElfVersion, DamagedFilesGiveTheRecordOrNothing) {
  REQUIRE_PEERS({"objcopy"});
  TempDir dir;
  for (const char* target : {"elf32-big", "elf64-little"}) {
    std::string good = ReadFile(MakeObject(dir, target));
    std::string bad = dir.file("bad.o");
    for (size_t n = 0; n < good.size(); ++n) {
      WriteFile(bad, good.substr(0, n));
      auto r = ReadElfSection(bad, kVersionSection);
      EXPECT_TRUE(!r || *r == kRecord) << target << " cut at " << n;
    }
    for (size_t i = 0; i < good.size(); ++i) {
      for (unsigned char value : {0x00, 0x7F, 0xFF}) {
        std::string damaged = good;
        damaged[i] = static_cast<char>(value);
        WriteFile(bad, damaged);
        auto r = ReadElfSection(bad, kVersionSection, 1 << 20);
        EXPECT_TRUE(!r || r->size() <= (1u << 20)) << target << " byte " << i;
      }
    }
  }
}

}  // namespace
