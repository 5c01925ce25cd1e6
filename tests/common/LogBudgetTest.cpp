// A byte budget on the log lines peers can cause.
#include "common/LogBudget.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/LogFlood.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

class LogBudgetTest : public testing::Test {
 protected:
  void SetUp() override { SetLogTargets(dir.file("budget.log"), "", ""); }
  void TearDown() override { ClearLogTargets(); }

  std::string Text() {
    return testsupport::FileExists(dir.file("budget.log"))
               ? testsupport::ReadFile(dir.file("budget.log"))
               : "";
  }
  // The messages written, without their times.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(10));
    return out;
  }

  testsupport::TempDir dir;
};

// A line of 100 bytes as written (time, message, line end).
std::string Line(char c) { return "INFO, " + std::string(100 - 10 - 6 - 1, c); }

// Whole events while the burst lasts, then as many bytes a second as the
// rate gives; what is left out is counted by lines, and the count goes out
// with the next event written, its bytes charged too.
TEST_F(LogBudgetTest, EventsGoWholeWithinTheBurstAndTheRate) {
  ASSERT_EQ(LogLineBytes(Line('a')), 100u);
  LogBudget budget("query lines", 250, 500);
  const LogBudget::Time t0{std::chrono::seconds(1000)};
  EXPECT_TRUE(budget.WriteLines({Line('a'), Line('b')}, t0));             // 200 of 500
  EXPECT_TRUE(budget.WriteLines({Line('c'), Line('d'), Line('e')}, t0));  // 500
  EXPECT_FALSE(budget.WriteLines({Line('f')}, t0));
  EXPECT_FALSE(budget.WriteLines({Line('g'), Line('h')}, t0 + 100ms));  // 25 come back
  // A second later 250 more: the count line and one line fit, three do not.
  EXPECT_FALSE(budget.WriteLines({Line('i'), Line('j'), Line('k')}, t0 + 1100ms));
  EXPECT_TRUE(budget.WriteLines({Line('l')}, t0 + 1100ms));
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{Line('a'), Line('b'), Line('c'), Line('d'), Line('e'),
                                      "WARNING, 6 more query lines not logged", Line('l')}));
  // However long it stays quiet, no more than the burst goes out at once.
  for (char c = 'm'; c < 'z'; ++c) (void)budget.WriteLines({Line(c)}, t0 + 3600s);
  const size_t before = Text().size();
  EXPECT_EQ(Messages().size(), 7u + 5u);
  budget.Flush();
  EXPECT_EQ(Messages().back(), "WARNING, 8 more query lines not logged");
  EXPECT_EQ(Text().size() - before, LogLineBytes("WARNING, 8 more query lines not logged"));
  budget.Flush();  // nothing more to tell
  EXPECT_EQ(Messages().size(), 13u);
}

// A line's bytes are counted as the log writes them: a control byte from
// outside takes the room of its escaped form.
TEST_F(LogBudgetTest, LinesCountAsWritten) {
  EXPECT_EQ(LogLineBytes("x"), 12u);
  EXPECT_EQ(LogLineBytes(std::string("a\nb\x01", 4)), 15u + 1 + 3);
  LogBudget plain("lines", 0, 14), control("lines", 0, 14);
  EXPECT_TRUE(plain.WriteLines({"ab"}, LogBudget::Time{}));
  EXPECT_FALSE(control.WriteLines({"\x01"}, LogBudget::Time{}));
  EXPECT_EQ(Text().size(), 13u);
}

// The lines of one event go through its budget together or are left out
// together, or go as they are when the event is kept; lines that another
// budget or a LogFlood lets through meanwhile pass the event, so they are
// neither held nor charged a second time.
TEST_F(LogBudgetTest, AnEventGoesWholeOrNotAndLinesLetThroughPassIt) {
  const std::string count = "WARNING, 2 more association lines not logged";
  // Two events of two lines, then one of a line with the count before it.
  LogBudget associations("association lines", 0, 500 + LogLineBytes(count));
  LogBudget queries("query lines", 0, 1000);
  LogFlood flood("flood lines", 10);
  {
    LogEvent event(&associations);
    WriteLog(Line('a'));
    {
      LogEvent query(&queries);
      WriteLog(Line('q'));
    }
    WriteLog(Line('b'));
  }
  {
    LogEvent kept(&associations);
    WriteLog(Line('k'));
    kept.Keep();
  }
  {
    LogEvent event(&associations);
    WriteLog(Line('c'));
    WriteLog(Line('d'));
  }
  {
    LogEvent event(&associations);
    WriteLog(Line('e'));
    WriteLog(Line('f'));
  }
  {
    LogEvent event(&associations);
    flood.Write(Line('g'));
    WriteLog(Line('h'));
  }
  {
    LogEvent unlimited(nullptr);  // as at the debug level
    WriteLog(Line('i'));
  }
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{Line('q'), Line('a'), Line('b'), Line('k'), Line('c'),
                                      Line('d'), Line('g'), count, Line('h'), Line('i')}));
}

}  // namespace
