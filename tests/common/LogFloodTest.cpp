// A bound on the log lines a flood of requests can write.
#include "common/LogFlood.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/Log.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

class LogFloodTest : public testing::Test {
 protected:
  void SetUp() override { SetLogTargets(dir.file("flood.log"), "", ""); }
  void TearDown() override { ClearLogTargets(); }

  // The messages written, without their times.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    std::istringstream in(testsupport::FileExists(dir.file("flood.log"))
                              ? testsupport::ReadFile(dir.file("flood.log"))
                              : "");
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(10));
    return out;
  }

  testsupport::TempDir dir;
};

TEST_F(LogFloodTest, TheFirstLinesOfASecondAndThenTheirCount) {
  LogFlood flood("refusals", 3);
  const LogFlood::Time t0{std::chrono::seconds(1000)};
  for (int i = 0; i < 1000; ++i)
    flood.Write("ERROR, refused " + std::to_string(i), t0 + 1ms * i / 2);
  flood.Tick(t0 + 900ms);  // the second is still counting
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"ERROR, refused 0", "ERROR, refused 1", "ERROR, refused 2"}));
  flood.Write("ERROR, refused later", t0 + 1500ms);
  flood.Write("ERROR, refused again", t0 + 1600ms);
  flood.Tick(t0 + 5s);  // nothing left out since
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"ERROR, refused 0", "ERROR, refused 1", "ERROR, refused 2",
                                      "WARNING, 997 more refusals not logged",
                                      "ERROR, refused later", "ERROR, refused again"}));
  for (int i = 0; i < 5; ++i) flood.Write("ERROR, burst", t0 + 10s);
  flood.Tick(t0 + 11s);  // a quiet second after the flood writes its count
  flood.Flush();         // nothing more to tell
  EXPECT_EQ(Messages().size(), 10u);
  EXPECT_EQ(Messages().back(), "WARNING, 2 more refusals not logged");
  flood.Write("ERROR, x", t0 + 20s);
  for (int i = 0; i < 4; ++i) flood.Write("ERROR, x", t0 + 20s);
  flood.Flush();  // at the stop, whatever the second
  EXPECT_EQ(Messages().back(), "WARNING, 2 more refusals not logged");
}

// The lines of one event (all a failed request made the layers below
// write) go out together, and count as one against the bound.
TEST_F(LogFloodTest, TheLinesOfOneEventGoTogetherAndCountAsOne) {
  LogFlood flood("failed requests", 1);
  const LogFlood::Time t0{std::chrono::seconds(2000)};
  flood.WriteLines({}, t0);  // nothing to tell: no event
  for (int i = 0; i < 3; ++i)
    flood.WriteLines({"ERROR, read " + std::to_string(i), "ERROR: failed " + std::to_string(i)},
                     t0 + 100ms * i);
  flood.Tick(t0 + 1s);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"ERROR, read 0", "ERROR: failed 0",
                                                  "WARNING, 2 more failed requests not logged"}));
}

}  // namespace
