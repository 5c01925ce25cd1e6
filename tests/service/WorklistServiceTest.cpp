// Whole worklist queries: DCMTK's findscu against a running VANTIK.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ServiceKit.h"
#include "support/TestSupport.h"

namespace {

using servicekit::Entry;
using servicekit::FindWorklist;

// A worklist query in dcmdump text: top-level keys, then the Scheduled
// Procedure Step Sequence with its keys.
std::string Query(const std::vector<std::string>& top, const std::vector<std::string>& step) {
  std::string q;
  for (const auto& l : top) q += l + "\n";
  q += "(0040,0100) SQ (Sequence with explicit length)\n(fffe,e000) na (Item with explicit "
       "length)\n";
  for (const auto& l : step) q += l + "\n";
  q += "(fffe,e00d) na\n(fffe,e0dd) na\n";
  return q;
}

std::vector<std::string> Accessions(const servicekit::FindResult& r) {
  std::vector<std::string> out;
  for (const auto& response : r.responses) out.push_back(response.at("(0008,0050)"));
  return out;
}

class WorklistService : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PEERS({"findscu", "dump2dcm"}); }
  void Start(const std::vector<WorklistDB>& entries) {
    inst_.Add(entries);
    ASSERT_TRUE(inst_.Start());
  }
  servicekit::Installation inst_;
};

std::vector<WorklistDB> FiveEntries() {
  auto zed = Entry("A1", "ZED^ANN", "CT", "20240105");
  zed.SPSDescription = "Head^CT Head^^Brain scan";
  zed.RequestedProcedureDescription = "";
  auto adams = Entry("A2", "ADAMS^BOB", "CT", "20240105");
  adams.SPSDescription = "X^Second";
  auto done = Entry("A3", "MILLER^CAROL", "CT", "20240105");
  done.SPSStatus = "IN PROGRESS";
  auto mr = Entry("A4", "BROWN^DAN", "MR", "20240105");
  auto later = Entry("A5", "CARTER^EVE", "CT", "20240106");
  return {zed, adams, done, mr, later};
}

TEST_F(WorklistService, ReturnsScheduledMatchesInNameOrderFilledFromTheEntry) {
  Start(FiveEntries());
  auto r = FindWorklist(
      inst_.port(),
      Query({"(0008,0050) SH []", "(0010,0010) PN []", "(0010,0020) LO []", "(0020,000d) UI []",
             "(0032,1060) LO []"},
            {"(0008,0060) CS [CT]", "(0040,0001) AE []", "(0040,0002) DA [20240105]",
             "(0040,0003) TM []", "(0040,0007) LO []", "(0040,0009) SH []", "(0040,0010) SH []"}));
  ASSERT_TRUE(r.ok) << r.output;
  ASSERT_EQ(Accessions(r), (std::vector<std::string>{"A2", "A1"}));
  const auto& adams = r.responses[0];
  EXPECT_EQ(adams.at("(0008,0005)"), "ISO_IR 100");
  EXPECT_EQ(adams.at("(0010,0010)"), "ADAMS^BOB");
  EXPECT_EQ(adams.at("(0010,0020)"), "PIDA2");
  EXPECT_EQ(adams.at("(0020,000D)"), "1.2.3.A2");
  EXPECT_EQ(adams.at("(0032,1060)"), "RPD A2");
  EXPECT_EQ(adams.at("(0040,0007)"), "Second");  // two components: the second
  EXPECT_EQ(adams.at("(0040,0001)"), "STATION1");
  EXPECT_EQ(adams.at("(0040,0010)"), "STATION1");
  EXPECT_EQ(adams.at("(0040,0003)"), "0930");
  EXPECT_EQ(adams.at("(0040,0009)"), "SPSA2");
  const auto& zed = r.responses[1];
  EXPECT_EQ(zed.at("(0032,1060)"), "Head^CT Head^^Brain scan");  // falls back
  EXPECT_EQ(zed.at("(0040,0007)"), "Brain scan");                // fourth component

  // Without (0040,0001) the station name is not known: returned as asked.
  auto noStation = FindWorklist(
      inst_.port(), Query({"(0008,0050) SH [A2]"}, {"(0040,0010) SH []", "(0040,0002) DA []"}));
  ASSERT_TRUE(noStation.ok) << noStation.output;
  ASSERT_EQ(noStation.responses.size(), 1u);
  EXPECT_EQ(noStation.responses[0].at("(0040,0010)"), "");
  EXPECT_EQ(noStation.responses[0].at("(0040,0002)"), "20240105");
}

TEST_F(WorklistService, KeyForms) {
  Start(FiveEntries());
  struct Case {
    std::vector<std::string> top, step;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"(0010,0010) PN [ZE*]"}, {}, {"A1"}},
      {{"(0010,0010) PN [*]"}, {}, {"A2", "A4", "A5", "A1"}},
      {{"(0010,0010) PN [c*]"}, {}, {"A5"}},  // LIKE ignores case
      {{"(0008,0050) SH [A4]"}, {}, {"A4"}},
      {{"(0008,0050) SH [A]"}, {}, {}},  // exact, no prefix
      {{"(0020,000d) UI [1.2.3.A5]"}, {}, {"A5"}},
      {{}, {"(0008,0060) CS [MR]"}, {"A4"}},
      {{}, {"(0040,0002) DA [20240106]"}, {"A5"}},
      {{}, {"(0040,0002) DA [-20240105]"}, {"A2", "A4", "A1"}},
      {{}, {"(0040,0002) DA [20240106-]"}, {"A5"}},
      {{}, {"(0040,0002) DA [20240101-20240110]"}, {"A2", "A4", "A5", "A1"}},
      {{"(0010,0010) PN [*]"}, {"(0008,0060) CS [CT]", "(0040,0002) DA [20240105]"}, {"A2", "A1"}},
      {{"(0010,0020) LO [PIDA*]"}, {"(0040,0001) AE [OTHER]"}, {"A2", "A4", "A5", "A1"}},
      // Hostile values match nothing and break nothing.
      {{"(0010,0010) PN [' OR '1'='1*]"}, {}, {}},
      {{"(0008,0050) SH [x' OR 'x'='x]"}, {}, {}},
      {{"(0010,0010) PN [%*]"}, {}, {}},
      {{"(0010,0010) PN [_*]"}, {}, {}},
      {{}, {"(0008,0060) CS [CT'; DELETE FROM Worklist; --]"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> top = c.top;
    top.push_back("(0008,0050) SH []");
    auto r = FindWorklist(inst_.port(), Query(top, c.step));
    EXPECT_TRUE(r.ok) << r.output;
    EXPECT_EQ(Accessions(r), c.expected) << (c.top.empty() ? c.step[0] : c.top[0]);
  }
  EXPECT_EQ(servicekit::Select(inst_.dir(), "SELECT COUNT(*) FROM Worklist"),
            std::vector<std::string>{"5;"});
}

TEST_F(WorklistService, FilterFileRestrictsTheCaller) {
  auto room = Entry("B1", "ROOM^ONE", "MR", "20240105");
  room.ScheduledStation = "MR_ROOM";
  auto other = Entry("B2", "ROOM^TWO", "CT", "20240105");
  other.ScheduledStation = "MR_ROOM";
  auto elsewhere = Entry("B3", "ROOM^THREE", "MR", "20240105");
  Start({room, other, elsewhere});
  testsupport::WriteFile(inst_.dir() + "wlfilter.txt", "CT_ROOM|CT\nMR_ROOM|MR\n");
  const std::string q = Query({"(0008,0050) SH []"}, {"(0008,0060) CS []"});
  EXPECT_EQ(Accessions(FindWorklist(inst_.port(), q, "MR_ROOM")), (std::vector<std::string>{"B1"}));
  EXPECT_EQ(Accessions(FindWorklist(inst_.port(), q, "mr_room")),
            (std::vector<std::string>{"B1", "B3", "B2"}));
  EXPECT_EQ(Accessions(FindWorklist(inst_.port(), q, "CT_ROOM")), (std::vector<std::string>{}));
}

TEST_F(WorklistService, NoMatchGivesOnlyTheFinalResponse) {
  Start(FiveEntries());
  auto r = FindWorklist(inst_.port(), Query({"(0008,0050) SH [NONE]"}, {}));
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_TRUE(r.responses.empty());
}

// 50 modalities at once against 1,000 entries: every answer complete.
TEST_F(WorklistService, ConcurrentAssociationsGetCompleteAnswers) {
  const char* modalities[] = {"CT", "MR", "US", "CR", "DX"};
  std::vector<WorklistDB> entries;
  for (int k = 0; k < 1000; ++k) {
    char acc[32], name[48], date[32];
    std::snprintf(acc, sizeof acc, "C%04d", k);
    std::snprintf(name, sizeof name, "PAT%04d^X", (k * 7919) % 1000);
    std::snprintf(date, sizeof date, "202402%02d", 1 + (k / 5) % 10);
    entries.push_back(Entry(acc, name, modalities[k % 5], date));
  }
  Start(entries);
  std::vector<servicekit::FindResult> results(50);
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&, i] {
      char date[32];
      std::snprintf(date, sizeof date, "202402%02d", 1 + i / 5);
      results[i] = FindWorklist(inst_.port(),
                                Query({"(0008,0050) SH []", "(0010,0010) PN []"},
                                      {"(0008,0060) CS [" + std::string(modalities[i % 5]) + "]",
                                       "(0040,0002) DA [" + std::string(date) + "]"}));
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < 50; ++i) {
    const auto& r = results[i];
    ASSERT_TRUE(r.ok) << "client " << i << "\n" << r.output;
    std::set<std::string> expected;
    for (int k = 0; k < 1000; ++k)
      if (k % 5 == i % 5 && (k / 5) % 10 == i / 5) expected.insert(entries[k].AccessionNumber);
    ASSERT_EQ(r.responses.size(), 20u) << "client " << i;
    std::set<std::string> got;
    std::vector<std::string> names;
    for (const auto& response : r.responses) {
      got.insert(response.at("(0008,0050)"));
      names.push_back(response.at("(0010,0010)"));
    }
    EXPECT_EQ(got, expected) << "client " << i;
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "client " << i;
  }
}

}  // namespace
