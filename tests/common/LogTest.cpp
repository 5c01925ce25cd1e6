// The process-wide log: line format, targets and concurrent writers.
#include "common/Log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/TextEncoding.h"
#include "platform/Clock.h"
#include "platform/LogCopy.h"
#include "support/TestSupport.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(FileExists(path) ? ReadFile(path) : "");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message of a line "HH:MM:SS, message", or nullopt for another shape.
std::optional<std::string> Message(const std::string& line) {
  const std::string shape = "00:00:00, ";
  if (line.size() < shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return std::nullopt;
  }
  return line.substr(shape.size());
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
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  auto lines = Lines(file);
  EXPECT_EQ(Message(lines[0]), "INFO, hello");
  EXPECT_EQ(Message(lines[1]), "");
  EXPECT_EQ(text.back(), '\n');
}

// The bytes a written message stands for: \\ \r \n \t \0 \xHH read back,
// a backslash before anything else is itself.
std::string ReadBack(const std::string& written) {
  std::string bytes;
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] != '\\' || i + 1 == written.size()) {
      bytes += written[i];
      continue;
    }
    const char next = written[i + 1];
    const std::string simple = "\\rnt0", meant = std::string("\\\r\n\t\0", 5);
    if (simple.find(next) != std::string::npos) {
      bytes += meant[simple.find(next)];
      ++i;
    } else if (next == 'x' && i + 3 < written.size()) {
      bytes += static_cast<char>(std::stoi(written.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      bytes += '\\';
    }
  }
  return bytes;
}

// Peer values reach log lines: no control byte of theirs may start a line,
// make the file look binary or reach a terminal, and the file stays UTF-8:
// characters pass, bytes that are not UTF-8 (8-bit text nobody decoded) and
// C1 controls are shown as \xHH. Every line reads back to the message's
// bytes, however its backslashes stand.
TEST_F(Log, ControlBytesAndBytesThatAreNotUtf8AreWrittenAsText) {
  struct Case {
    std::string message, written;
  };
  const std::vector<Case> cases = {
      {"INFO, WLQuery=DOE\r\n12:00:00, ERROR, forged",
       "INFO, WLQuery=DOE\\r\\n12:00:00, ERROR, forged"},
      {std::string("AE\0TITLE", 8), "AE\\0TITLE"},
      {"\x1B[31mred\x1B[0m", "\\x1B[31mred\\x1B[0m"},
      {"tab\there, bell\a, del\x7F, unit\x1F", "tab\\there, bell\\x07, del\\x7F, unit\\x1F"},
      {"M\xFCller \xC9\x80 back\\slash ESCAPE '\\'", "M\\xFCller \xC9\x80 back\\slash ESCAPE '\\'"},
      {"ParseORM, PID-5: \xA3UKASIEWICZ^JAN", "ParseORM, PID-5: \\xA3UKASIEWICZ^JAN"},
      {"ŁUKASIEWICZ^JAN 山田 😀", "ŁUKASIEWICZ^JAN 山田 😀"},
      {"cut \xC5", "cut \\xC5"},
      {"overlong \xC0\xAF, surrogate \xED\xA0\x80, past U+10FFFF \xF4\x90\x80\x80",
       "overlong \\xC0\\xAF, surrogate \\xED\\xA0\\x80, past U+10FFFF \\xF4\\x90\\x80\\x80"},
      {"C1 \xC2\x9B" "31m", "C1 \\xC2\\x9B31m"},
      {"MSH|^~\\&|, \\T\\, \\X0D\\", "MSH|^~\\&|, \\T\\, \\X0D\\"},
      {"written \\xFC, \\n, \\\\, \\\r", "written \\\\xFC, \\\\n, \\\\\\, \\\\\\r"},
  };
  std::string file = dir.file("a.log");
  SetLogTargets(file, "", "");
  for (const Case& c : cases) WriteLog(c.message);
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Message(lines[i]), cases[i].written) << i;
    EXPECT_EQ(ReadBack(Message(lines[i]).value_or("")), cases[i].message) << i;
  }
  std::string text = ReadFile(file);
  EXPECT_TRUE(IsValidUtf8(text));
  for (char c : text)
    EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F);
}

// A hold keeps its thread's lines back for its owner: other threads write
// as ever, what is taken is the owner's to write, what is left is written
// when the hold ends (into the hold around it, if any).
TEST_F(Log, AHoldKeepsItsThreadsLinesForItsOwner) {
  std::string file = dir.file("a.log");
  SetLogTargets(file, "", "");
  std::vector<std::string> taken;
  {
    LogHold hold;
    WriteLog("ERROR, first");
    std::thread([] { WriteLog("INFO, other thread"); }).join();
    {
      LogHold inner;
      WriteLogLines({"inner 1", "inner 2"});
    }  // written into the outer hold
    WriteLog("ERROR, second");
    taken = hold.Take();
    WriteLog("INFO, left");
  }
  EXPECT_EQ(taken,
            (std::vector<std::string>{"ERROR, first", "inner 1", "inner 2", "ERROR, second"}));
  std::vector<std::string> written;
  for (const auto& line : Lines(file)) written.push_back(Message(line).value_or(line));
  EXPECT_EQ(written, (std::vector<std::string>{"INFO, other thread", "INFO, left"}));
}

TEST(LogPiece, LongValuesAreCutAtACharacterWithTheirSize) {
  struct Case {
    std::string value;
    size_t limit;
    std::string piece;
  } cases[] = {
      {"ACC1", 64, "ACC1"},
      {std::string(64, '7'), 64, std::string(64, '7')},
      {std::string(900000, '7'), 64, std::string(64, '7') + "... (900000 bytes)"},
      {"AB\xC3\x9C", 3, "AB... (4 bytes)"},  // never half a character
  };
  for (const auto& c : cases) EXPECT_EQ(LogPiece(c.value, c.limit), c.piece);
}

// Writes numbered lines until one reaches `path`; the log follows a moved or
// deleted file within a short while, so wait for it generously.
bool WriteUntilItReaches(const std::string& path) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    WriteLog("INFO, again");
    if (FileExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(Log, LinesFollowThePathWhenTheFileIsDeletedOrMovedByHand) {
  std::string file = dir.file("a.log");
  SetLogTargets(file, "", "");
  WriteLog("INFO, first");
  ASSERT_EQ(std::remove(file.c_str()), 0);
  ASSERT_TRUE(WriteUntilItReaches(file));
  EXPECT_EQ(Message(Lines(file).back()), "INFO, again");

  ASSERT_EQ(std::rename(file.c_str(), dir.file("old.log").c_str()), 0);
  ASSERT_TRUE(WriteUntilItReaches(file));
  EXPECT_EQ(Message(Lines(file).back()), "INFO, again");
  for (const auto& line : Lines(dir.file("old.log"))) EXPECT_EQ(Message(line), "INFO, again");
}

TEST_F(Log, LineStartsWithTheLocalTimeOfDay) {
  std::string file = dir.file("a.log");
  SetLogTargets(file, "", "");
  SetClock(MakeLocalTime(2019, 11, 5, 14, 5, 9));
  WriteLog("INFO, at five past two");
  ResetClock();
  EXPECT_EQ(ReadFile(file), "14:05:09, INFO, at five past two\n");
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
  EXPECT_EQ(Message(lines[0]), "one");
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

  std::map<int, int> next;  // each thread's lines in its own order
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
  for (const auto& line : lines) {
    auto message = Message(line);
    ASSERT_TRUE(message) << line;
    std::istringstream in(*message);
    char tag = 0;
    int t = -1, i = -1;
    std::string rest;
    in >> tag >> t >> i >> rest;
    ASSERT_TRUE(tag == 'T' && t >= 0 && t < threads && rest == padding && in.eof()) << line;
    EXPECT_EQ(i, next[t]++);
  }
}

// A batch of lines goes out whole: in its order, nothing between its lines.
TEST_F(Log, BatchesOfLinesStayTogether) {
  std::string file = dir.file("batches.log");
  SetLogTargets(file, "", "");
  const int threads = 4, batches = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([t] {
      for (int b = 0; b < batches; ++b) {
        const std::string id = "T" + std::to_string(t) + " B" + std::to_string(b);
        WriteLogLines({id + " 1", id + " 2\x1B", id + " 3"});
        WriteLog(id + " alone");
      }
    });
  for (auto& w : workers) w.join();
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * batches * 4));
  for (size_t i = 0; i < lines.size(); ++i) {
    auto message = Message(lines[i]);
    ASSERT_TRUE(message) << lines[i];
    if (message->size() < 2 || message->compare(message->size() - 2, 2, " 1") != 0) continue;
    const std::string id = message->substr(0, message->size() - 2);
    ASSERT_LT(i + 2, lines.size());
    EXPECT_EQ(Message(lines[i + 1]), id + " 2\\x1B");
    EXPECT_EQ(Message(lines[i + 2]), id + " 3");
  }
}

// Switching the file between any two lines loses no line and cuts none.
TEST_F(Log, SwitchingFilesWhileWritingKeepsEveryLine) {
  const std::string a = dir.file(std::string(60, 'a') + ".log");
  const std::string b = dir.file(std::string(90, 'b') + ".log");
  SetLogTargets(a, "", "");
  const int threads = 3, perThread = 300;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([t] {
      for (int i = 0; i < perThread; ++i) WriteLog("W" + std::to_string(t) + " line");
    });
  std::thread switcher([&] {
    for (int i = 0; i < 300; ++i) SetLogTargets(i % 2 ? a : b, "", "");
  });
  for (auto& w : workers) w.join();
  switcher.join();
  size_t total = 0;
  for (const auto& file : {a, b}) {
    for (const auto& line : Lines(file)) {
      auto message = Message(line);
      ASSERT_TRUE(message && message->size() == 7 && (*message)[0] == 'W') << line;
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(threads * perThread));
}

TEST_F(Log, WindowTargetWithNobodyListeningStillWritesTheFile) {
  std::string file = dir.file("a.log");
  std::string name = "NoSuchWindow" + std::to_string(getpid());
  SetLogTargets(file, name, "NoSuchClass");
  WriteLog("to the file");
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]), "to the file");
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
