// Small files beside the program: whatever the path names, the answer comes
// at once, only a regular file within the bound is read, and a change of the
// file changes its stamp.
#include "platform/SmallFile.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

TEST(SmallFile, WhateverThePathNamesTheAnswerComesAtOnce) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("small.txt"), "A|CT\nB|MR\n");
  // 4097 bytes, one past the bound of 4096 that every read below passes.
  testsupport::WriteFile(dir.file("large.txt"), std::string(4097, 'x'));
  // A FIFO with no writer, so opening it in blocking mode would hang the test.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("folder"));
  // A symlink to small.txt, which must be followed and read like the file itself.
  std::filesystem::create_symlink(dir.file("small.txt"), dir.file("link"));
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir.file("socket");
  // The path must fit in sun_path with room for its terminating NUL, which the zeroed address
  // supplies.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    const char* name;
    SmallFileResult result;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"small.txt", SmallFileResult::Read, "A|CT\nB|MR\n"},
      {"link", SmallFileResult::Read, "A|CT\nB|MR\n"},
      {"missing.txt", SmallFileResult::Missing, ""},
      {"missing/below.txt", SmallFileResult::Missing, ""},
      {"large.txt", SmallFileResult::TooLarge, ""},
      {"fifo", SmallFileResult::NotRegular, ""},  // no writer: a blocking open would hang
      {"folder", SmallFileResult::NotRegular, ""},
      {"socket", SmallFileResult::NotRegular, ""},
  };
  for (const Case& c : cases) {
    // The content starts as "left over" so that every result, failures included, must replace it;
    // failures must leave it empty.
    std::string content = "left over";
    FileStamp stamp;
    EXPECT_EQ(ReadSmallFile(dir.file(c.name), 4096, content, stamp), c.result) << c.name;
    EXPECT_EQ(content, c.content) << c.name;
    // A stamp is expected only where a regular file was found, and then it must equal a separate
    // StampPath of the same path.
    if (c.result == SmallFileResult::Read || c.result == SmallFileResult::TooLarge) {
      EXPECT_EQ(stamp, StampPath(dir.file(c.name))) << c.name;
    }
  }
  ::close(sock);
  std::string content;
  FileStamp stamp;
  // /dev/zero is a character device that never ends, so it must be refused before any read.
  EXPECT_EQ(ReadSmallFile("/dev/zero", 4096, content, stamp), SmallFileResult::NotRegular);
}

TEST(SmallFile, AChangedFileHasAnotherStamp) {
  testsupport::TempDir dir;
  const std::string path = dir.file("filter.txt");
  testsupport::WriteFile(path, "A|CT\n");
  auto first = StampPath(path);
  // StampPath returns an optional, which is empty only when the path has no file (see the end of
  // this test).
  ASSERT_TRUE(first);
  EXPECT_EQ(StampPath(path), first);  // unchanged

  // The same file gets new contents and a new size.
  testsupport::WriteFile(path, "A|CT\nB|MR\n");  // rewritten in place
  EXPECT_NE(StampPath(path), first);
  auto second = StampPath(path);

  testsupport::WriteFile(dir.file("new.txt"), "A|CT\nB|MR\n");  // replaced by rename
  // Renaming puts another file under the same name, so the stamp must differ even though the
  // contents match.
  std::filesystem::rename(dir.file("new.txt"), path);
  EXPECT_NE(StampPath(path), second);

  std::filesystem::remove(path);
  EXPECT_EQ(StampPath(path), std::nullopt);
}

}  // namespace
