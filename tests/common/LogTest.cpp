// The process-wide log: line format, targets and concurrent writers.
#include "common/Log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"
#include "platform/LogCopy.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(FileExists(path) ? ReadFile(path) : "");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every test starts and ends with no targets, as a fresh process does.
class Log : public ::testing::Test {
 protected:
  void SetUp() override { ClearLogTargets(); }
  void TearDown() override { ClearLogTargets(); }
  testsupport::TempDir dir;
};

TEST_F(Log, LineIsTimeCommaBlankMessage) {
  std::string file = dir.file("a.log");
  SetLogTargets(file, "", "");
  WriteLog("INFO, hello");
  WriteLog("");
  std::string text = ReadFile(file);
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d\\d:\\d\\d:\\d\\d, INFO, hello\n"
                                                "\\d\\d:\\d\\d:\\d\\d, \n")))
      << text;
}

TEST_F(Log, NothingIsWrittenWithoutAFile) {
  std::string file = dir.file("a.log");
  WriteLog("before any target");
  SetLogTargets(file, "", "");
  WriteLog("one");
  ClearLogTargets();
  WriteLog("after clearing");
  SetLogTargets("", "", "");  // an empty path does not bring the old one back
  WriteLog("still nowhere");
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(", one"), std::string::npos);
  EXPECT_EQ(LogFile, "");
}

TEST_F(Log, EmptyPathKeepsTheFileAndANewPathSwitches) {
  std::string first = dir.file("first.log"), second = dir.file("second.log");
  SetLogTargets(first, "", "");
  WriteLog("1");
  SetLogTargets("", "", "");
  WriteLog("2");
  SetLogTargets(second, "", "");
  WriteLog("3");
  EXPECT_EQ(Lines(first).size(), 2u);
  EXPECT_EQ(Lines(second).size(), 1u);
}

TEST_F(Log, AFileThatCannotBeOpenedLosesTheLineQuietly) {
  std::string file = dir.file("missing/folder.log");
  SetLogTargets(file, "", "");
  WriteLog("lost");
  EXPECT_FALSE(FileExists(file));
}

TEST_F(Log, ConcurrentWritersGiveWholeLines) {
  std::string file = dir.file("threads.log");
  SetLogTargets(file, "", "");
  const int threads = 4, perThread = 400;
  const std::string padding(300, 'x');
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i)
        WriteLog("T" + std::to_string(t) + " " + std::to_string(i) + " " + padding);
    });
  for (auto& w : workers) w.join();

  std::regex shape("\\d\\d:\\d\\d:\\d\\d, T(\\d) (\\d+) x{300}");
  std::map<int, int> next;  // each thread's lines in its own order
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
  }
}

TEST_F(Log, WindowTargetWithNobodyListeningStillWritesTheFile) {
  std::string file = dir.file("a.log");
  std::string name = "NoSuchWindow" + std::to_string(getpid());
  SetLogTargets(file, name, "NoSuchClass");
  WriteLog("to the file");
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(", to the file"), std::string::npos);
}

TEST_F(Log, WindowTargetGetsTheBareMessage) {
  std::string name = "LogTest" + std::to_string(getpid());
  LogCopyReceiver receiver("OstrapelLogView", name);
  ASSERT_TRUE(receiver.ok());
  std::string file = dir.file("a.log");
  SetLogTargets(file, name, "OstrapelLogView");
  WriteLog("INFO, copied");
  EXPECT_EQ(receiver.Receive(std::chrono::seconds(20)), "INFO, copied");
  EXPECT_EQ(Lines(file).size(), 1u);

  // Only the name set, as a window found by name alone: a different address.
  ClearLogTargets();
  SetLogTargets(file, name, "");
  WriteLog("by name only");
  EXPECT_EQ(receiver.Receive(std::chrono::milliseconds(100)), std::nullopt);
  EXPECT_EQ(Lines(file).size(), 2u);
}

TEST_F(Log, AppendLogFileWritesBytesAsTheyAre) {
  std::string file = dir.file("dump.log");
  SetLogTargets(file, "", "");
  {
    std::lock_guard<std::mutex> lock(LogBusy);
    AppendLogFile(std::string("ab\r\n\0c", 6));
  }
  EXPECT_EQ(ReadFile(file), std::string("ab\r\n\0c", 6));
}

}  // namespace
