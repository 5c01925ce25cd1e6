// The program finds its folder wherever its file is placed.
#include "platform/ProgramFolder.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "support/TestSupport.h"

namespace {

TEST(ProgramFolder, IsTheFolderOfTheProgramFile) {
  std::string file = ProgramFile(), folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(file.compare(0, folder.size(), folder), 0);
  EXPECT_EQ(file.find('/', folder.size()), std::string::npos);
  EXPECT_TRUE(testsupport::FileExists(file));
}

// Run by the next test in a copy of this program.
TEST(ProgramFolder, Print) { std::printf("FOLDER=[%s]\n", ProgramFolder().c_str()); }

TEST(ProgramFolder, FollowsACopyOfTheProgram) {
  testsupport::TempDir dir;
  std::string copy = dir.file("copy_tests");
  testsupport::CopyFile(ProgramFile(), copy);
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  auto r = testsupport::Run({copy, "--gtest_filter=ProgramFolder.Print"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("FOLDER=[" + std::string(real) + "/]"), std::string::npos) << r.output;
}

}  // namespace
