// Whole worklist queries: DCMTK's findscu against a running VANTIK.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/SQLdb.h"
#include "dicom/BufData.h"
#include "dicom/DcmObj.h"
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

// "*" and "?" are wildcards wherever they stand, in names, IDs and the
// exact keys alike; "%" and "_" stay literal; values without wildcards
// match as before (names and IDs by prefix, the others exactly).
TEST_F(WorklistService, WildcardsMatchWhereverTheyStand) {
  auto muller = Entry("IOPCT001", "MULLER^HANS", "CT", "20240105");
  auto miller = Entry("IOPCT002", "MILLER^ANN", "MR", "20240105");
  auto keller = Entry("IOPCT0010", "KELLER^EVA", "CT", "20240105");
  auto percent = Entry("X1", "M%LLER_^X", "CR", "20240105");
  Start({muller, miller, keller, percent});
  struct Case {
    std::string key;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"(0010,0010) PN [M?LLER*]", {"X1", "IOPCT002", "IOPCT001"}},
      {"(0010,0010) PN [M?LLER]", {"X1", "IOPCT002", "IOPCT001"}},  // still a prefix match
      {"(0010,0010) PN [M?LLER^*]", {"IOPCT002", "IOPCT001"}},
      {"(0010,0010) PN [*LLER*]", {"IOPCT0010", "X1", "IOPCT002", "IOPCT001"}},
      {"(0010,0010) PN [*LLER^A*]", {"IOPCT002"}},
      {"(0010,0010) PN [M%LLER*]", {"X1"}},  // "%" literal
      {"(0010,0010) PN [M_LLER*]", {}},      // "_" literal
      {"(0010,0010) PN [*_*]", {"X1"}},
      {"(0010,0020) LO [PIDIOPCT00?]", {"IOPCT0010", "IOPCT002", "IOPCT001"}},  // a prefix
      {"(0010,0020) LO [PID?OPCT00?0]", {"IOPCT0010"}},
      {"(0008,0050) SH [IOPCT00*]", {"IOPCT0010", "IOPCT002", "IOPCT001"}},
      {"(0008,0050) SH [IOPCT00?]", {"IOPCT002", "IOPCT001"}},
      {"(0008,0050) SH [*0?0]", {"IOPCT0010"}},
      {"(0008,0050) SH [IOPCT00]", {}},   // exact without wildcards
      {"(0008,0050) SH [iopct00*]", {}},  // exact keys keep their case
      {"(0008,0050) SH [*]", {"IOPCT0010", "X1", "IOPCT002", "IOPCT001"}},
      {"(0008,0090) PN [REF^*T00?0]", {"IOPCT0010"}},
      {"(0020,000d) UI [1.2.3.IOPCT00*]", {"IOPCT0010", "IOPCT002", "IOPCT001"}},
  };
  for (const Case& c : cases) {
    auto r = FindWorklist(inst_.port(), Query({c.key, "(0008,0050) SH []"}, {}));
    EXPECT_TRUE(r.ok) << r.output;
    EXPECT_EQ(Accessions(r), c.expected) << c.key;
  }
  auto modality = FindWorklist(inst_.port(), Query({"(0008,0050) SH []"}, {"(0008,0060) CS [C?]"}));
  EXPECT_EQ(Accessions(modality), (std::vector<std::string>{"IOPCT0010", "X1", "IOPCT001"}));
}

// Return keys come back with the entry's values: an empty column as an
// empty value (never the "*" that was asked), the step status, the patient
// state under both tags, and the whole step sequence for a sequence key
// with one empty item or none.
TEST_F(WorklistService, ReturnKeysCarryTheEntrysValues) {
  auto entry = Entry("R1", "ROE^RITA", "US", "20240105");
  entry.ReferringPhysician = "";
  entry.PatientState = "ISOLATION";
  entry.SPSTime = "1015";
  Start({entry});
  auto r = FindWorklist(inst_.port(),
                        Query({"(0008,0050) SH []", "(0008,0090) PN [*]", "(0010,0010) PN [*]",
                               "(0010,4000) LT []", "(0038,0500) LO []", "(0010,2000) LO [*]"},
                              {"(0008,0060) CS []", "(0040,0020) CS []"}));
  ASSERT_TRUE(r.ok) << r.output;
  ASSERT_EQ(r.responses.size(), 1u) << r.output;
  const auto& a = r.responses[0];
  EXPECT_EQ(a.at("(0008,0090)"), "");
  EXPECT_EQ(a.at("(0010,2000)"), "");
  EXPECT_EQ(a.at("(0010,0010)"), "ROE^RITA");
  EXPECT_EQ(a.at("(0010,4000)"), "ISOLATION");
  EXPECT_EQ(a.at("(0038,0500)"), "ISOLATION");
  EXPECT_EQ(a.at("(0040,0020)"), "SCHEDULED");

  const std::string item = "(fffe,e000) na (Item with explicit length)\n(fffe,e00d) na\n";
  struct Form {
    const char* name;
    std::string sequence;
  };
  const std::vector<Form> forms = {
      {"one empty item",
       "(0040,0100) SQ (Sequence with explicit length)\n" + item + "(fffe,e0dd) na\n"},
      {"no item", "(0040,0100) SQ (Sequence with explicit length)\n(fffe,e0dd) na\n"},
  };
  for (const Form& f : forms) {
    auto whole = FindWorklist(inst_.port(), "(0008,0050) SH []\n" + f.sequence);
    ASSERT_TRUE(whole.ok) << f.name << "\n" << whole.output;
    ASSERT_EQ(whole.responses.size(), 1u) << f.name << "\n" << whole.output;
    const auto& w = whole.responses[0];
    EXPECT_EQ(w.at("(0008,0060)"), "US") << f.name;
    EXPECT_EQ(w.at("(0040,0001)"), "STATION1") << f.name;
    EXPECT_EQ(w.at("(0040,0002)"), "20240105") << f.name;
    EXPECT_EQ(w.at("(0040,0003)"), "1015") << f.name;
    EXPECT_EQ(w.at("(0040,0007)"), "SPS R1") << f.name;
    EXPECT_EQ(w.at("(0040,0009)"), "SPSR1") << f.name;
    EXPECT_EQ(w.at("(0040,0010)"), "STATION1") << f.name;
    EXPECT_EQ(w.at("(0040,0020)"), "SCHEDULED") << f.name;
  }
}

// The data set of an answer findscu extracted (-X): the file's preamble and
// meta group skipped, the rest read in Explicit VR Little Endian.
void ReadAnswer(const std::string& path, DcmObj& answer) {
  ASSERT_TRUE(testsupport::FileExists(path)) << path;
  const std::string file = testsupport::ReadFile(path);
  ASSERT_GT(file.size(), 132u);
  ASSERT_EQ(file.substr(128, 4), "DICM");
  answer.ExplicitVR = true;
  BufData coder(std::vector<uint8_t>(file.begin() + 132, file.end()));
  ASSERT_TRUE(coder.ReadOjb(answer));
}

// Names reach the modality as the hospital sent them: stored in UTF-8 or
// in an older Windows-1252 row, they are answered in ISO 8859-1 under
// "ISO_IR 100", or in UTF-8 under "ISO_IR 192" when they do not fit there;
// keys in ISO 8859-1 or UTF-8 match both stored forms; a key in a set the
// service does not read is refused.
TEST_F(WorklistService, NamesKeepTheirCharactersBothWays) {
  auto utf8 = Entry("C1", "M\xC3\xBCller^J\xC3\xB6rg", "CT", "20240105");
  auto legacy = Entry("C2", "Fran\xE7ois^\xD8yvind", "CT", "20240105");
  auto legacyMuller = Entry("C3", "M\xFCller^Anna", "CT", "20240105");
  auto outside = Entry("C4",
                       "L\x9C"
                       "we^Zo\xEB",
                       "CT", "20240105");  // Œ is not in ISO 8859-1
  Start({utf8, legacy, legacyMuller, outside});
  struct Case {
    const char* name;
    std::string lines;
    std::vector<std::string> accessions;
    std::vector<std::string> sets;   // (0008,0005) of each answer
    std::vector<std::string> names;  // (0010,0010) bytes of each answer
  };
  const std::string latin1Muller = "M\xFCller^J\xF6rg";
  const std::vector<Case> cases = {
      {"ISO 8859-1 key",
       "(0008,0005) CS [ISO_IR 100]\n(0010,0010) PN [M\xFCller*]\n",
       {"C1", "C3"},  // the UTF-8 row sorts first
       {"ISO_IR 100", "ISO_IR 100"},
       {latin1Muller, "M\xFCller^Anna"}},
      {"UTF-8 key",
       "(0008,0005) CS [ISO_IR 192]\n(0010,0010) PN [M\xC3\xBCller^J\xC3\xB6*]\n",
       {"C1"},
       {"ISO_IR 100"},
       {latin1Muller}},
      {"older row",
       "(0008,0005) CS [ISO_IR 192]\n(0010,0010) PN [Fran\xC3\xA7ois*]\n",
       {"C2"},
       {"ISO_IR 100"},
       {"Fran\xE7ois^\xD8yvind"}},
      {"outside ISO 8859-1",
       "(0010,0010) PN [L*]\n",
       {"C4"},
       {"ISO_IR 192"},
       {"L\xC5\x93we^Zo\xC3\xAB"}},
  };
  for (const Case& c : cases) {
    testsupport::TempDir work;
    auto r = FindWorklist(inst_.port(), c.lines + "(0008,0050) SH []\n", "FINDSCU", work.path(),
                          {"+sr", "-X", "-od", work.path()});
    ASSERT_TRUE(r.ok) << c.name << "\n" << r.output;
    ASSERT_EQ(r.responses.size(), c.accessions.size()) << c.name << "\n" << r.output;
    for (size_t i = 0; i < c.accessions.size(); ++i) {
      char file[32];
      std::snprintf(file, sizeof file, "rsp%04zu.dcm", i + 1);
      DcmObj answer;
      ReadAnswer(work.file(file), answer);
      EXPECT_EQ(answer.GetString(0x0008, 0x0050), c.accessions[i]) << c.name;
      EXPECT_EQ(answer.GetString(0x0008, 0x0005), c.sets[i]) << c.name;
      EXPECT_EQ(answer.GetString(0x0010, 0x0010), c.names[i]) << c.name;
    }
  }

  // A key in a set the service does not read is refused, not matched wrong.
  auto refused = FindWorklist(
      inst_.port(), "(0008,0005) CS [ISO 2022 IR 87]\n(0010,0010) PN [\x1B$B0!\x1B(B*]\n");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.responses.empty()) << refused.output;
  EXPECT_NE(refused.output.find("Final Find Response (Failed: UnableToProcess)"), std::string::npos)
      << refused.output;
  EXPECT_TRUE(inst_.WaitForLog("ERROR, Worklist request refused, the value of (0010,0010)"));
}

// Two other toolkits read the answers: dciodvfy finds nothing wrong with
// their values or character repertoire, and odil decodes each name by the
// set the answer declares to the characters stored.
TEST_F(WorklistService, AnswersReadBackByDciodvfyAndOdil) {
  REQUIRE_PEERS({"dciodvfy"});
  auto utf8 = Entry("1", "M\xC3\xBCller^J\xC3\xB6rg", "CT", "20240105");
  auto outside = Entry("2",
                       "L\x9C"
                       "we^Zo\xEB",
                       "CT", "20240105");
  Start({utf8, outside});
  testsupport::TempDir work;
  auto r = FindWorklist(inst_.port(),
                        Query({"(0008,0050) SH []", "(0010,0010) PN []", "(0010,0020) LO []",
                               "(0010,0030) DA []", "(0010,0040) CS []", "(0020,000d) UI []"},
                              {"(0008,0060) CS []", "(0040,0001) AE []", "(0040,0002) DA []",
                               "(0040,0003) TM []", "(0040,0007) LO []", "(0040,0009) SH []"}),
                        "FINDSCU", work.path(), {"+sr", "-X", "-od", work.path()});
  ASSERT_TRUE(r.ok) << r.output;
  ASSERT_EQ(r.responses.size(), 2u);
  for (const char* file : {"rsp0001.dcm", "rsp0002.dcm"})
    EXPECT_EQ(servicekit::DciodvfyValueProblems(work.file(file)), "") << file;
  // odil is installed for the system's Python only.
  const std::string script =
      "import sys, odil\n"
      "for path in sys.argv[1:]:\n"
      "    header, answer = odil.Reader.read_file(path)\n"
      "    sets = answer.as_string(odil.registry.SpecificCharacterSet)\n"
      "    name = answer.as_string(odil.registry.PatientName)[0]\n"
      "    print(odil.as_unicode(name, sets))\n";
  testsupport::WriteFile(work.file("names.py"), script);
  auto decoded = testsupport::Run({"/usr/bin/python3", work.file("names.py"),
                                   work.file("rsp0001.dcm"), work.file("rsp0002.dcm")});
  EXPECT_EQ(decoded.output, "L\xC5\x93we^Zo\xC3\xAB\nM\xC3\xBCller^J\xC3\xB6rg\n");
}

// findscu --cancel 5 on a query that matches 10,007 entries: the answer
// stops, the final status is Cancel, the association is released cleanly
// and the next one is served. Every response carries 8,000 bytes of the
// request back, far more in all than the connection buffers: the answer
// cannot have gone out whole before the cancel arrives.
TEST_F(WorklistService, CancelStopsTheAnswerAndTheAssociationGoesOn) {
  std::vector<WorklistDB> entries;
  for (int k = 0; k < 10007; ++k) {
    char acc[32], name[32];
    std::snprintf(acc, sizeof acc, "K%05d", k);
    std::snprintf(name, sizeof name, "PAT%05d^K", k);
    entries.push_back(Entry(acc, name, "CT", "20240105"));
  }
  Start(entries);
  const std::string query =
      "(0008,0050) SH []\n(0010,0010) PN []\n(0010,21b0) LT [" + std::string(8000, 'h') + "]\n";
  auto r = FindWorklist(inst_.port(), query, "FINDSCU", "", {"--cancel", "5"});
  EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 2000);
  EXPECT_NE(r.output.find("Received Final Find Response (Cancel"), std::string::npos)
      << r.output.substr(r.output.size() > 2000 ? r.output.size() - 2000 : 0);
  EXPECT_EQ(r.output.find("Release Failed"), std::string::npos);
  EXPECT_GE(r.responses.size(), 5u);
  EXPECT_LT(r.responses.size(), 10007u);
  EXPECT_TRUE(inst_.WaitForLog("INFO, Worklist RSP: cancelled by the requester after "));
  EXPECT_EQ(inst_.Log().find("Service not implemented"), std::string::npos);

  auto next = FindWorklist(inst_.port(), Query({"(0008,0050) SH [K00005]"}, {}));
  ASSERT_TRUE(next.ok) << next.output;
  EXPECT_EQ(Accessions(next), (std::vector<std::string>{"K00005"}));
}

}  // namespace
