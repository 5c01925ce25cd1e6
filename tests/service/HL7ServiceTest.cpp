// The order roads through the running VANTIK program: an order sent by a
// real MLLP client is answered and then offered to a modality's worklist
// query (findscu -W); a dropped order file is imported by the service's
// timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/RequestMemory.h"
#include "common/TextEncoding.h"
#include "db/CreateTables.h"
#include "hl7/THL7Server.h"
#include "support/HL7TestSupport.h"
#include "support/ServiceKit.h"
#include "support/TestSupport.h"

using namespace hl7test;
using namespace std::chrono_literals;

namespace {

class HL7Service : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::CopyFile(OSTRAPEL_VANTIK, dir.file("VANTIK"));
    testsupport::WriteFile(dir.file("PELOMA.ini"),
                           "[VANTIK]\nWL_AET=OSTRAPEL\nWL_Port=" + std::to_string(dicomPort) +
                               "\nHL7Port=" + std::to_string(hl7Port) +
                               "\nWEBPort=" + std::to_string(testsupport::FreePort()) + "\n");
    ASSERT_EQ(EnsureDatabase(dir.path()), DatabaseSetup::Created);
  }
  void Start() {
    service = std::make_unique<testsupport::Process>(std::vector<std::string>{dir.file("VANTIK")},
                                                     dir.file("stdout.txt"), dir.path());
    ASSERT_TRUE(testsupport::WaitForPort(dicomPort));
    ASSERT_TRUE(testsupport::WaitForPort(hl7Port)) << "the HL7 listener does not run";
  }
  // The timer imports the drop folder at its first minute.
  bool DropFolderImported() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    auto inputsLeft = [this] { return !std::filesystem::is_empty(dir.file("HL7in")); };
    while (inputsLeft() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return !inputsLeft();
  }

  testsupport::TempDir dir;
  int dicomPort = testsupport::FreePort();
  int hl7Port = testsupport::FreePort();
  std::unique_ptr<testsupport::Process> service;
};

// A findscu query for the entry of `accession` asking for its requested
// procedure description (0032,1060) and its step description (0040,0007).
std::string DescriptionsQuery(const std::string& accession) {
  return "(0008,0050) SH [" + accession +
         "]\n(0032,1060) LO []\n"
         "(0040,0100) SQ (Sequence with explicit length)\n(fffe,e000) na (Item with explicit "
         "length)\n(0040,0007) LO []\n(fffe,e00d) na\n(fffe,e0dd) na\n";
}

}  // namespace

TEST_F(HL7Service, OrderIsAnsweredAndOfferedToTheModality) {
  REQUIRE_PEERS({"mllp_send", "findscu", "dump2dcm"});
  Start();
  testsupport::WriteFile(dir.file("order.hl7"), NewOrder("E2E-1", "E2E1", "PATE2E"));
  auto sent = testsupport::Run({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f",
                                dir.file("order.hl7"), "-p", std::to_string(hl7Port), "127.0.0.1"});
  ASSERT_EQ(sent.exitCode, 0) << sent.output;
  EXPECT_NE(sent.output.find("MSA|AA|E2E-1"), std::string::npos) << sent.output;
  // The first acknowledgement of the program carries the counter value 0.
  std::string controlID = AckField(sent.output, "MSH", 10);
  EXPECT_EQ(controlID.size(), 11u) << controlID;
  EXPECT_EQ(controlID.back(), '0');

  auto found = servicekit::FindWorklist(
      dicomPort,
      "(0008,0050) SH [E2E1]\n(0010,0010) PN\n(0010,0020) LO\n(0020,000d) UI\n"
      "(0040,0100) SQ (Sequence with explicit length)\n(fffe,e000) na (Item with explicit length)\n"
      "(0040,0001) AE\n(0040,0002) DA\n(0040,0003) TM\n(0008,0060) CS\n"
      "(fffe,e00d) na\n(fffe,e0dd) na\n");
  ASSERT_TRUE(found.ok) << found.output;
  ASSERT_EQ(found.responses.size(), 1u) << found.output;
  EXPECT_EQ(found.responses[0]["(0008,0050)"], "E2E1");
  EXPECT_EQ(found.responses[0]["(0010,0010)"], "DOE^JANE");
  EXPECT_EQ(found.responses[0]["(0010,0020)"], "PATE2E");
  EXPECT_EQ(found.responses[0]["(0040,0002)"], "20260310");
  EXPECT_EQ(found.responses[0]["(0040,0001)"], "CT01");
  EXPECT_EQ(service->Stop(), 0);
}

TEST_F(HL7Service, DroppedOrderFileIsImportedByTheTimer) {
  std::filesystem::create_directories(dir.file("HL7in"));
  testsupport::WriteFile(
      dir.file("HL7in/drop.xml"),
      "<Order PatientID=\"DP1\" PatientsName=\"DROP^DORA\" AccessionNumber=\"DROP1\" "
      "Modality=\"US\" StudyStatus=\"SCHEDULED\"/>");
  Start();
  // The first import runs at the sixth ten-second tick; the input goes
  // only after its result file was written.
  std::string input = dir.file("HL7in/drop.xml");
  auto deadline = std::chrono::steady_clock::now() + 180s;
  while (testsupport::FileExists(input) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(testsupport::FileExists(input));
  EXPECT_EQ(testsupport::ReadFile(dir.file("HL7out/drop.xml")), "Message Processed\r\n");
  auto rows = servicekit::Select(dir.path(),
                                 "SELECT PatientName FROM Worklist WHERE AccessionNumber='DROP1'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "DROP^DORA;");
  EXPECT_EQ(service->Stop(), 0);
}

// Bytes that wait in the receive queues of the connections to a local
// port, from /proc/net/tcp.
long UnreadBytes(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  long unread = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "01" || std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port)
      continue;
    unread += std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return unread;
}

// 255 senders each leave a frame of 1 MiB open (the frames once held three
// times what the budget counted, later still half as much again): the
// service grows by no more than the budget of all requests and what each
// of the 256 connections may hold of its own, and a 200 KB order from a
// real MLLP client is answered AA and stored meanwhile.
TEST_F(HL7Service, OpenFramesHoldNoMoreThanTheBudgetAndLockNoOrderOut) {
  REQUIRE_PEERS({"mllp_send"});
  Start();
  testsupport::WriteFile(dir.file("small.hl7"), NewOrder("WARM-1", "WARM1"));
  auto warm = testsupport::Run({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f",
                                dir.file("small.hl7"), "-p", std::to_string(hl7Port), "127.0.0.1"});
  ASSERT_NE(warm.output.find("MSA|AA|WARM-1"), std::string::npos) << warm.output;
  [[maybe_unused]] const long before = testsupport::PeakResident(service->pid());

  constexpr int kHolders = 255;
  const std::string frame = "\x0B" + Msh("HOLD") + "\r" + std::string(1u << 20, 'h');
  std::vector<std::unique_ptr<RawClient>> holders(kHolders);
  std::vector<std::thread> senders;
  for (int i = 0; i < kHolders; ++i)
    senders.emplace_back([&, i] {
      holders[i] = std::make_unique<RawClient>(hl7Port);
      if (holders[i]->ok()) holders[i]->Send(frame);
    });
  for (std::thread& t : senders) t.join();
  // Sent is not yet taken: wait until the service has read all it will.
  for (int i = 0; i < 1200 && UnreadBytes(hl7Port) > 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(UnreadBytes(hl7Port), 0);

  const std::string order =
      NewOrder("BIG-1", "BIG1") + Join({Seg("NTE", {{3, std::string(200u << 10, 'n')}})});
  testsupport::WriteFile(dir.file("order.hl7"), order);
  auto sent = testsupport::Run({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f",
                                dir.file("order.hl7"), "-p", std::to_string(hl7Port), "127.0.0.1"});
  EXPECT_NE(sent.output.find("MSA|AA|BIG-1"), std::string::npos) << sent.output;
  EXPECT_EQ(servicekit::Select(dir.path(),
                               "SELECT AccessionNumber FROM Worklist WHERE AccessionNumber='BIG1'"),
            std::vector<std::string>{"BIG1;"});
#ifndef __SANITIZE_ADDRESS__  // its quarantine holds freed memory on purpose
  const long grown = testsupport::PeakResident(service->pid()) - before;
  // The shared budget and each connection's allowance, as the README
  // states them.
  const long bound =
      static_cast<long>(RequestMemoryLimits{}.shared) +
      static_cast<long>(TcpServer::kMaxConnections * THL7Server::kConnectionAllowance);
  EXPECT_LT(grown, bound) << "peak grew by " << grown << " bytes from " << before;
#endif
  holders.clear();
  EXPECT_EQ(service->Stop(), 0);
}

// kill -9 while 8 connections send orders: every order that was answered AA
// is in the database afterwards, and the file is sound.
TEST_F(HL7Service, EveryAcknowledgedOrderSurvivesAKill) {
  Start();
  constexpr int kSenders = 8;
  std::mutex lock;
  std::vector<std::string> accepted;
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      RawClient c(hl7Port);
      for (int n = 0; c.ok(); ++n) {
        const std::string acc = "K" + std::to_string(s) + "-" + std::to_string(n);
        if (!c.Send(Frame(NewOrder("C" + acc, acc, "P" + acc)))) break;
        auto acks = c.ReadAcks(1);
        if (acks.empty()) break;  // the service is gone
        if (AckField(acks[0], "MSA", 2) == "AA") {
          std::lock_guard<std::mutex> g(lock);
          accepted.push_back(acc);
        }
        ++answered;
      }
    });
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (answered < 1000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  service->Stop(SIGKILL);
  for (auto& t : senders) t.join();
  ASSERT_GE(answered, 1000) << "the orders were not answered in time";

  EXPECT_EQ(servicekit::Select(dir.path(), "PRAGMA integrity_check"),
            std::vector<std::string>{"ok;"});
  auto rows = servicekit::Select(dir.path(), "SELECT AccessionNumber FROM Worklist");
  std::set<std::string> stored;
  for (const auto& r : rows) stored.insert(r.substr(0, r.size() - 1));
  size_t missing = 0;
  for (const auto& acc : accepted) missing += stored.count(acc) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "of " << accepted.size() << " acknowledged orders";
  EXPECT_GE(accepted.size(), 1000u);
}

namespace {

std::string Latin1(const std::string& utf8) {
  std::string out;
  EXPECT_TRUE(Utf8ToLatin1(utf8, out)) << utf8;
  return out;
}

// A new order as a hospital sends it: MSH-18 when `charset` is not empty,
// the name's bytes as given.
std::string Order(const std::string& id, const std::string& charset, const std::string& name,
                  const std::vector<std::string>& extra = {},
                  const std::string& startTime = "20260310093015") {
  std::string msh = Msh(id) + (charset.empty() ? "" : "||||||" + charset);
  std::vector<std::string> segments = {
      msh, Seg("PID", {{3, "P" + id}, {5, name}, {7, "19700101"}, {8, "F"}}),
      Seg("ORC", {{1, "NW"}, {7, "^^^" + startTime}}),
      Seg("OBR", {{4, "CT1^CT HEAD"}, {18, id}, {21, "CT01"}, {24, "CT"}})};
  segments.insert(segments.end(), extra.begin(), extra.end());
  return Join(segments);
}

std::string XmlOrder(const std::string& id, const std::string& encoding, const std::string& name) {
  return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n<Order PatientID=\"P" + id +
         "\" PatientsName=\"" + name + "\" AccessionNumber=\"" + id +
         "\" Modality=\"CT\" StudyStatus=\"SCHEDULED\" "
         "ScheduledProcedureStepStartDate=\"20260310\"/>";
}

}  // namespace

// Names with Latin-1 letters come out right at the modality whichever road
// they took: over MLLP in UTF-8 and in ISO 8859/1, as HL7 files with and
// without MSH-18, and as XML files in UTF-8 and ISO-8859-1. The database
// holds them as UTF-8; the answer is read through the character set it
// declares. A name in bytes its declared set does not have is refused with
// AE naming the field. Real orders for the rest of what the worklist must get right ride
// along: escape sequences, HL7 names in DICOM order, the RIS's study UID
// from a ZDS after the OBR, a study UID of its own for each of four orders
// of one patient in one minute, and a change order after the modality's
// N-CREATE.
TEST_F(HL7Service, OrdersReachTheModalityAsTheHospitalSentThem) {
  REQUIRE_PEERS({"mllp_send", "python3", "findscu", "dump2dcm", "dcmdump", "node"},
                {"dcmjs-dimse"});
  const std::vector<std::string> names = {"MÜLLER^JÖRG", "LEFÈVRE^FRANÇOIS", "SØRENSEN^ØYVIND",
                                          "GRÜNWALD^ÄNNE"};
  struct Road {
    const char* name;
    std::function<void(const std::string& id, const std::string& name)> send;
  };
  std::string mllpUtf8, mllpLatin1;
  std::filesystem::create_directories(dir.file("HL7in"));
  const std::vector<Road> roads = {
      {"MLLP UTF-8", [&](const std::string& id,
                         const std::string& n) { mllpUtf8 += Order(id, "UNICODE UTF-8", n); }},
      {"MLLP 8859/1", [&](const std::string& id,
                          const std::string& n) { mllpLatin1 += Order(id, "8859/1", Latin1(n)); }},
      {"HL7 file 8859/1",
       [&](const std::string& id, const std::string& n) {
         testsupport::WriteFile(dir.file("HL7in/" + id + ".hl7"), Order(id, "8859/1", Latin1(n)));
       }},
      {"HL7 file UTF-8 without MSH-18",
       [&](const std::string& id, const std::string& n) {
         testsupport::WriteFile(dir.file("HL7in/" + id + ".hl7"), Order(id, "", n));
       }},
      {"XML file UTF-8",
       [&](const std::string& id, const std::string& n) {
         testsupport::WriteFile(dir.file("HL7in/" + id + ".xml"), XmlOrder(id, "UTF-8", n));
       }},
      {"XML file ISO-8859-1",
       [&](const std::string& id, const std::string& n) {
         testsupport::WriteFile(dir.file("HL7in/" + id + ".xml"),
                                XmlOrder(id, "ISO-8859-1", Latin1(n)));
       }},
  };
  std::map<std::string, std::pair<std::string, std::string>> expected;  // id: road, name
  for (size_t r = 0; r < roads.size(); ++r) {
    for (size_t n = 0; n < names.size(); ++n) {
      const std::string id = "R" + std::to_string(r) + "N" + std::to_string(n);
      roads[r].send(id, names[n]);
      expected[id] = {roads[r].name, names[n]};
    }
  }
  // The rest of what an order must keep on its way.
  const std::string risUID = "1.2.826.0.1.3680043.2.7351.99.1";
  mllpUtf8 += Order("ESC1", "", "MEIER\\T\\SOHN^ERNA");
  mllpUtf8 += Order("XPN1", "UNICODE UTF-8", "VON MÜLLER^HANS^JÜRGEN^JR^PROF. DR.^^L");
  mllpUtf8 += Order("XPN2", "", "SCHULZ^PETRA^^^^^L~MEYER^PETRA^^^^^B");
  mllpUtf8 += Order("ZDS1", "", "ZED^ZOE",
                    {Seg("NTE", {{1, "1"}, {3, "IHE order"}}),
                     Seg("ZDS", {{1, risUID + "^RIS^Application^DICOM"}})});
  for (const char* id : {"A-0001", "B-0001", "C-0001", "D-0001"})
    mllpUtf8 += Order(id, "", "SAME^SAM", {}, "202603101010");
  mllpUtf8 += Order("BAD1", "UNICODE UTF-8", "\xA3UKASZ^PIOTR");
  // A ';' in the procedure is text like any other.
  mllpUtf8 += Join({Msh("SEMI1"), Seg("PID", {{3, "PSEMI1"}, {5, "SEMI^SAM"}}),
                    Seg("ORC", {{1, "NW"}, {7, "^^^20260310093015"}}),
                    Seg("OBR", {{4, "CT9^CT Thorax; Abdomen; KM"}, {18, "SEMI1"}, {24, "CT"}})});
  mllpUtf8 += Order("XO1", "", "CHANGE^CARL",
                    {Seg("ZDS", {{1, "1.2.826.0.1.3680043.2.7351.99.2^RIS^Application^DICOM"}})});
  testsupport::WriteFile(dir.file("utf8.hl7"), mllpUtf8);
  testsupport::WriteFile(dir.file("latin1.hl7"), mllpLatin1);

  Start();
  auto send = [this](const std::string& file) {
    return testsupport::Run({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f",
                             dir.file(file), "-p", std::to_string(hl7Port), "127.0.0.1"});
  };
  for (const char* file : {"utf8.hl7", "latin1.hl7"}) {
    auto sent = send(file);
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
    for (const auto& [id, what] : expected) {
      if (std::string(what.first).rfind("MLLP", 0) == 0 &&
          (std::string(what.first) == "MLLP UTF-8") == (std::string(file) == "utf8.hl7")) {
        EXPECT_NE(sent.output.find("MSA|AA|" + id + "\r"), std::string::npos) << id << sent.output;
      }
    }
    if (std::string(file) == "utf8.hl7") {
      EXPECT_NE(sent.output.find("MSA|AE|BAD1|ERROR - PID-5 (Patient Name) holds bytes that are "
                                 "not valid UTF-8, the declared character set"),
                std::string::npos)
          << sent.output;
      for (const char* id : {"ESC1", "XPN1", "XPN2", "ZDS1", "A-0001", "D-0001", "XO1", "SEMI1"})
        EXPECT_NE(sent.output.find("MSA|AA|" + std::string(id)), std::string::npos) << id;
    }
  }

  // The modality starts XO1; the RIS then changes the order.
  auto mpps = servicekit::RunMppsClient(
      dicomPort,
      R"({"steps":[{"op":"create","uid":"1.2.826.0.1.3680043.2.7351.99.3","dataset":{)"
      R"("PerformedProcedureStepStatus":"IN PROGRESS","ScheduledStepAttributesSequence":[{)"
      R"("AccessionNumber":"XO1","StudyInstanceUID":"1.2.826.0.1.3680043.2.7351.99.2",)"
      R"("ScheduledProcedureStepID":"XO1"}]}}]})");
  ASSERT_NE(mpps.output.find(R"("status":0)"), std::string::npos) << mpps.output;
  testsupport::WriteFile(dir.file("change.hl7"),
                         Join({Msh("XO1-CHANGE"), Seg("PID", {{3, "PXO1"}, {5, "CHANGED^CARL"}}),
                               Seg("ORC", {{1, "XO"}, {7, "^^^20260310101500"}}),
                               Seg("OBR", {{18, "XO1"}, {21, "CT01"}, {24, "CT"}})}));
  auto changed = send("change.hl7");
  EXPECT_NE(changed.output.find("MSA|AA|XO1-CHANGE"), std::string::npos) << changed.output;

  ASSERT_TRUE(DropFolderImported());

  // Stored as UTF-8, whatever the road.
  for (const auto& [id, what] : expected) {
    auto rows = servicekit::Select(
        dir.path(), "SELECT PatientName FROM Worklist WHERE AccessionNumber='" + id + "'");
    ASSERT_EQ(rows.size(), 1u) << id << " (" << what.first << ")";
    EXPECT_EQ(rows[0], what.second + ";") << id << " (" << what.first << ")";
  }
  EXPECT_TRUE(servicekit::Select(dir.path(), "SELECT * FROM Worklist WHERE AccessionNumber='BAD1'")
                  .empty());
  EXPECT_EQ(servicekit::Select(dir.path(),
                               "SELECT SPSStatus, PatientName FROM Worklist WHERE "
                               "AccessionNumber='XO1'"),
            std::vector<std::string>{"IN PROGRESS;CHANGED^CARL;"});

  // And so at the modality.
  testsupport::TempDir work;
  auto offered = servicekit::OfferedEntries(dicomPort, work.path());
  for (const auto& [id, what] : expected) {
    ASSERT_TRUE(offered.count(id)) << id << " (" << what.first << ")";
    EXPECT_TRUE(servicekit::ShowsName(offered[id], what.second)) << id << " (" << what.first << ")";
  }
  EXPECT_TRUE(servicekit::ShowsName(offered["ESC1"], "MEIER&SOHN^ERNA"));
  EXPECT_TRUE(servicekit::ShowsName(offered["XPN1"], "VON MÜLLER^HANS^JÜRGEN^PROF. DR.^JR"));
  EXPECT_TRUE(servicekit::ShowsName(offered["XPN2"], "SCHULZ^PETRA"));
  EXPECT_EQ(offered["ZDS1"].raw["(0020,000D)"], risUID);
  EXPECT_EQ(offered["SEMI1"].raw["(0032,1060)"], "CT Thorax; Abdomen; KM");
  std::set<std::string> uids;
  for (const char* id : {"A-0001", "B-0001", "C-0001", "D-0001"}) {
    ASSERT_TRUE(offered.count(id)) << id;
    uids.insert(offered[id].raw["(0020,000D)"]);
  }
  EXPECT_EQ(uids.size(), 4u);
  EXPECT_FALSE(offered.count("XO1")) << "a started step is offered again";
  EXPECT_FALSE(offered.count("BAD1"));
  EXPECT_EQ(service->Stop(), 0);
}

namespace {

// Order files as Python's ElementTree writes them: one <Order> for one
// order, <Orders> around several; each order a JSON object of attributes.
testsupport::RunResult WriteOrdersWithElementTree(const std::string& path,
                                                  const std::string& ordersJson) {
  return testsupport::Run({"/usr/bin/python3", "-c",
                           "import sys, json, xml.etree.ElementTree as ET\n"
                           "path, orders = sys.argv[1], json.loads(sys.argv[2])\n"
                           "root = ET.Element('Orders')\n"
                           "for o in orders:\n"
                           "    ET.SubElement(root, 'Order', o)\n"
                           "root = root[0] if len(orders) == 1 else root\n"
                           "ET.ElementTree(root).write(path, encoding='UTF-8', "
                           "xml_declaration=True)\n",
                           path, ordersJson});
}

}  // namespace

// Orders that cannot become one whole entry of a day's worklist, through
// the running service and its real peers. An ElementTree file of two orders
// is refused whole: no entry mixes the second patient with the first's
// birth date and exam. An order for the 32nd of the 13th month or at 25:61,
// sent by mllp_send, is answered AE naming the field, and order files so
// dated are refused; nothing of them is stored. A description that
// ElementTree wrote over two lines and with a tab (&#10;, &#09;) reaches
// the modality with blanks.
TEST_F(HL7Service, OrdersThatCannotBeOneWholeEntryAreRefusedAndLineBreaksAreBlanks) {
  REQUIRE_PEERS({"mllp_send", "python3", "findscu", "dump2dcm"});
  std::filesystem::create_directories(dir.file("HL7in"));
  const struct {
    const char* file;
    const char* orders;
  } files[] = {
      {"batch.xml",
       R"([{"PatientID": "PB1", "PatientsName": "FIRST^FAY", "PatientsBirthDate": "19500101",)"
       R"( "AccessionNumber": "BATCH1", "Modality": "CT", "StudyStatus": "SCHEDULED",)"
       R"( "ScheduledProcedureStepStartDate": "20260310",)"
       R"( "ScheduledProcedureStepDescription": "CT HEAD"},)"
       R"( {"PatientID": "PB2", "PatientsName": "SECOND^SAM", "AccessionNumber": "BATCH2",)"
       R"( "Modality": "MR", "StudyStatus": "SCHEDULED",)"
       R"( "ScheduledProcedureStepStartDate": "20260310"}])"},
      {"baddate.xml",
       R"([{"PatientID": "PX1", "PatientsName": "DAY^DAN", "AccessionNumber": "XBAD1",)"
       R"( "Modality": "CT", "StudyStatus": "SCHEDULED",)"
       R"( "ScheduledProcedureStepStartDate": "20261332"}])"},
      {"free.xml",
       R"([{"PatientID": "PF1", "PatientsName": "FREE^FAY", "AccessionNumber": "FREE1",)"
       R"( "Modality": "CT", "StudyStatus": "SCHEDULED",)"
       R"( "ScheduledProcedureStepStartDate": "20260310",)"
       R"( "RequestedProcedureDescription": "CT Thorax\nmit KM",)"
       R"( "ScheduledProcedureStepDescription": "Thorax\nAbdomen\tBecken"}])"},
  };
  for (const auto& f : files) {
    auto written = WriteOrdersWithElementTree(dir.file("HL7in/") + f.file, f.orders);
    ASSERT_EQ(written.exitCode, 0) << written.output;
  }
  const std::string batch = testsupport::ReadFile(dir.file("HL7in/batch.xml"));
  ASSERT_NE(batch.find("<Orders><Order "), std::string::npos) << batch;
  ASSERT_NE(testsupport::ReadFile(dir.file("HL7in/free.xml")).find("Thorax&#10;Abdomen&#09;Becken"),
            std::string::npos);
  auto order = [](const std::string& id, const std::string& start) {
    return Join({Msh(id), Seg("PID", {{3, "P" + id}, {5, "DAY^DAN"}, {7, "19700101"}}),
                 Seg("ORC", {{1, "NW"}, {7, "^^^" + start}}),
                 Seg("OBR", {{4, "CT1^CT HEAD"}, {18, id}, {21, "CT01"}, {24, "CT"}})});
  };
  testsupport::WriteFile(dir.file("HL7in/baddate.hl7"), order("HBAD1", "20261332"));
  testsupport::WriteFile(dir.file("dates.hl7"), order("MBAD1", "20261332") +
                                                    order("MBAD2", "202603102561") +
                                                    order("MGOOD1", "202603102359"));
  Start();

  auto sent = testsupport::Run({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f",
                                dir.file("dates.hl7"), "-p", std::to_string(hl7Port), "127.0.0.1"});
  ASSERT_EQ(sent.exitCode, 0) << sent.output;
  EXPECT_NE(sent.output.find("MSA|AE|MBAD1|ERROR - ORC-7 (Start Date/Time) holds a date that "
                             "does not exist\r"),
            std::string::npos)
      << sent.output;
  EXPECT_NE(sent.output.find("MSA|AE|MBAD2|ERROR - ORC-7 (Start Date/Time) holds a time that "
                             "does not exist\r"),
            std::string::npos)
      << sent.output;
  EXPECT_NE(sent.output.find("MSA|AA|MGOOD1\r"), std::string::npos) << sent.output;

  ASSERT_TRUE(DropFolderImported());
  EXPECT_EQ(testsupport::ReadFile(dir.file("HL7out/batch.xml")),
            "ERROR processing XML document\r\n");
  EXPECT_EQ(testsupport::ReadFile(dir.file("HL7out/baddate.xml")),
            "ERROR processing XML document\r\n");
  EXPECT_EQ(testsupport::ReadFile(dir.file("HL7out/baddate.hl7")),
            "ERROR processing HL7 Message\r\n");
  EXPECT_EQ(testsupport::ReadFile(dir.file("HL7out/free.xml")), "Message Processed\r\n");
  EXPECT_EQ(servicekit::Select(dir.path(), "SELECT AccessionNumber FROM Worklist ORDER BY 1"),
            (std::vector<std::string>{"FREE1;", "MGOOD1;"}));

  // What the modality sees.
  testsupport::TempDir work;
  auto offered = servicekit::OfferedEntries(dicomPort, work.path());
  std::set<std::string> accessions;
  for (const auto& [accession, entry] : offered) accessions.insert(accession);
  EXPECT_EQ(accessions, (std::set<std::string>{"FREE1", "MGOOD1"}));
  auto free = servicekit::FindWorklist(dicomPort, DescriptionsQuery("FREE1"));
  ASSERT_TRUE(free.ok) << free.output;
  ASSERT_EQ(free.responses.size(), 1u) << free.output;
  EXPECT_EQ(free.responses[0].at("(0040,0007)"), "Thorax Abdomen Becken");
  EXPECT_EQ(free.responses[0].at("(0032,1060)"), "CT Thorax mit KM");
  EXPECT_EQ(service->Stop(), 0);
}

namespace {

// A value as a URL's query writes it: every byte but letters and digits
// percent-encoded.
std::string PercentEncoded(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (std::isalnum(c) && c < 0x80)
      out += static_cast<char>(c);
    else
      out += {'%', kDigits[c >> 4], kDigits[c & 15]};
  }
  return out;
}

// The bytes as hexadecimal digits: how a text reaches a Python script
// whatever the locale.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// An XML order file as Python's ElementTree writes it: a declaration in
// single quotes, the attributes escaped by ElementTree itself, characters
// the encoding lacks as character references.
testsupport::RunResult WriteWithElementTree(const std::string& path, const std::string& encoding,
                                            const std::string& accession, const std::string& name,
                                            const std::string& description) {
  return testsupport::Run(
      {"/usr/bin/python3", "-c",
       "import sys, xml.etree.ElementTree as ET\n"
       "path, encoding, acc, name, desc = sys.argv[1:6]\n"
       "name, desc = (bytes.fromhex(v).decode('utf-8') for v in (name, desc))\n"
       "root = ET.Element('Order', {'PatientID': 'P' + acc, 'PatientsName': name,\n"
       "    'AccessionNumber': acc, 'Modality': 'CT', 'StudyStatus': 'SCHEDULED',\n"
       "    'ScheduledProcedureStepStartDate': '20260310',\n"
       "    'ScheduledProcedureStepDescription': desc})\n"
       "ET.ElementTree(root).write(path, encoding=encoding, xml_declaration=True)\n",
       path, encoding, accession, Hex(name), Hex(description)});
}

}  // namespace

// Names in the character sets that hospitals in Central and Eastern Europe,
// Greece and Japan declare, on each road an order takes: every order is
// taken (AA, "Message Processed", 200) and stored as UTF-8; findscu and
// odil read each name exactly through the set its answer declares,
// ISO_IR 192, while a Latin-1 name still comes under ISO_IR 100; keys in
// other sets find them; the web list in Chromium shows them. A description
// with HL7's escaped separators is taken and answered as one value. XML
// files that ElementTree wrote, with the references it makes, are stored
// and answered decoded; an unknown entity refuses its file. The log stays
// UTF-8 and shows the names of 8859/2 messages in it.
TEST(HL7ServiceNames, EveryCharacterOfTheDeclaredSetReachesModalitiesAndPages) {
  REQUIRE_PEERS(
      {"mllp_send", "findscu", "dump2dcm", "dcmdump", "dciodvfy", "curl", "node", "chromium"},
      {"playwright-core"});
  if (testsupport::Run({"/usr/bin/python3", "-c", "import odil"}).exitCode != 0)
    GTEST_FAIL() << "test peer missing: python3-odil (install the test peers: bash "
                    "scripts/deps.sh test)";
  const std::string polish = "ŁUKASIEWICZ^JAN", czech = "DVOŘÁK^ANTONÍN", russian = "ИВАНОВ^ИВАН",
                    greek = "ΠΑΠΑΔΟΠΟΥΛΟΣ^ΓΙΩΡΓΟΣ", japanese = "山田^太郎", german = "MÜLLER^JÖRG";
  struct Case {
    const char* road;      // MLLP, XML, wlprocess
    const char* declared;  // as the road names the set ("" for none)
    const char* iconv;     // the same set as iconv knows it
    std::string name;
    std::string accession;
  };
  const std::vector<Case> cases = {
      {"MLLP", "8859/2", "ISO-8859-2", polish, "PL1"},
      {"MLLP", "8859/2", "ISO-8859-2", czech, "CZ1"},
      {"MLLP", "8859/5", "ISO-8859-5", russian, "RU1"},
      {"MLLP", "8859/7", "ISO-8859-7", greek, "GR1"},
      {"MLLP", "UNICODE UTF-8", "UTF-8", japanese, "JA1"},
      {"MLLP", "UNICODE UTF-8", "UTF-8", czech, "CZ2"},
      {"MLLP", "8859/1", "ISO-8859-1", german, "DE1"},
      {"XML", "ISO-8859-2", "ISO-8859-2", polish, "PL2"},
      {"XML", "UTF-8", "UTF-8", japanese, "JA2"},
      {"wlprocess", "ISO-8859-5", "ISO-8859-5", russian, "RU2"},
      {"wlprocess", "ISO-8859-7", "ISO-8859-7", greek, "GR2"},
      {"wlprocess", "UTF-8", "UTF-8", japanese, "JA3"},
      {"wlprocess", "", "UTF-8", czech, "CZ3"},  // a GET, percent-encoded, no set named
  };
  servicekit::Installation install;
  std::filesystem::create_directories(install.dir() + "HL7in");
  std::string mllp;
  for (const Case& c : cases) {
    const std::string bytes = testsupport::Encoded(c.name, c.iconv);
    if (std::string(c.road) == "MLLP") mllp += Order(c.accession, c.declared, bytes);
    if (std::string(c.road) == "XML")
      testsupport::WriteFile(install.dir() + "HL7in/" + c.accession + ".xml",
                             XmlOrder(c.accession, c.declared, bytes));
  }
  // HL7's escapes for the two separators in a procedure description.
  mllp += Join({Msh("DESC1") + "||||||UNICODE UTF-8", Seg("PID", {{3, "PDESC1"}, {5, "DESC^DORA"}}),
                Seg("ORC", {{1, "NW"}, {7, "^^^20260310093015"}}),
                Seg("OBR", {{4, "CT1^CT Thorax \\E\\ Abdomen \\S\\ Becken"},
                            {18, "DESC1"},
                            {21, "CT01"},
                            {24, "CT"}})});
  testsupport::WriteFile(install.dir() + "orders.hl7", mllp);
  const struct {
    const char* encoding;
    std::string accession, name, description;
    const char* answerSet;
  } etree[] = {
      {"UTF-8", "ET1", "BÄCKER & SÖHNE^KLAUS", "CT \"Thorax\" <KM> & Abdomen", "ISO_IR 100"},
      {"iso-8859-1", "ET2", "ŁASZEWSKI^PIOTR", "Röntgen & \"Thorax\"", "ISO_IR 192"},
      {"iso-8859-2", "ET3", "ŠŤASTNÝ^ŽOFIE", "RTG – hrudník <PA>", "ISO_IR 192"},
      {"iso-8859-7", "ET4", "ΚΩΝΣΤΑΝΤΙΝΟΥ^ΕΛΕΝΗ", "Zdjęcie & RTG", "ISO_IR 192"},
  };
  for (const auto& e : etree) {
    const std::string path = install.dir() + "HL7in/" + e.accession + ".xml";
    auto written = WriteWithElementTree(path, e.encoding, e.accession, e.name, e.description);
    ASSERT_EQ(written.exitCode, 0) << written.output;
    const std::string file = testsupport::ReadFile(path);
    ASSERT_EQ(file.rfind("<?xml version='1.0' encoding='", 0), 0u) << file;
  }
  for (const auto& [accession, escaped] :
       {std::pair{"ET1", "CT &quot;Thorax&quot; &lt;KM&gt; &amp; Abdomen"},
        std::pair{"ET2", "&#321;ASZEWSKI"}, std::pair{"ET3", "RTG &#8211; hrudn"}}) {
    ASSERT_NE(testsupport::ReadFile(install.dir() + "HL7in/" + accession + ".xml").find(escaped),
              std::string::npos)
        << accession;
  }
  testsupport::WriteFile(install.dir() + "HL7in/ETBAD.xml",
                         "<?xml version='1.0' encoding='UTF-8'?>\n<Order PatientID=\"PETBAD\" "
                         "PatientsName=\"A &bogus; B\" AccessionNumber=\"ETBAD\" "
                         "Modality=\"CT\" StudyStatus=\"SCHEDULED\" />");
  ASSERT_TRUE(install.Start());
  ASSERT_TRUE(testsupport::WaitForPort(install.hl7Port()));
  ASSERT_TRUE(testsupport::WaitForPort(install.webPort()));

  auto sent = testsupport::Run({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f",
                                install.dir() + "orders.hl7", "-p",
                                std::to_string(install.hl7Port()), "127.0.0.1"});
  ASSERT_EQ(sent.exitCode, 0) << sent.output;
  const std::string web = "http://127.0.0.1:" + std::to_string(install.webPort());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accession);
    if (std::string(c.road) == "MLLP") {
      EXPECT_NE(sent.output.find("MSA|AA|" + c.accession + "\r"), std::string::npos) << sent.output;
    }
    if (std::string(c.road) != "wlprocess") continue;
    const std::string bytes = testsupport::Encoded(c.name, c.iconv);
    const std::string fields = "PatientID=P" + c.accession +
                               "&PatientBD=19700101&PatientSex=F&Modality=CT&StartDate=20260310"
                               "&AccessionNumber=" +
                               c.accession + "&PatientName=";
    std::vector<std::string> curl = {"curl", "-s",           "-o", "/dev/null",
                                     "-w",   "%{http_code}", "-u", "admin:vexol"};
    if (*c.declared) {
      curl.insert(curl.end(), {"-H",
                               std::string("Content-Type: application/x-www-form-urlencoded; "
                                           "charset=") +
                                   c.declared,
                               "--data-binary", fields + bytes, web + "/wlprocess"});
    } else {
      curl.push_back(web + "/wlprocess?" + fields + PercentEncoded(bytes));
    }
    EXPECT_EQ(testsupport::Run(curl).output, "200");
  }
  EXPECT_NE(sent.output.find("MSA|AA|DESC1\r"), std::string::npos) << sent.output;
  EXPECT_TRUE(
      install.WaitForLog("WARNING, ParseORM, OBR-4 (Procedure Description) holds a "
                         "separator that one DICOM value cannot carry"));

  // The drop folder is imported at the first minute.
  auto deadline = std::chrono::steady_clock::now() + 180s;
  auto inputsLeft = [&] { return !std::filesystem::is_empty(install.dir() + "HL7in"); };
  while (inputsLeft() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(inputsLeft());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accession);
    if (std::string(c.road) == "XML") {
      EXPECT_EQ(testsupport::ReadFile(install.dir() + "HL7out/" + c.accession + ".xml"),
                "Message Processed\r\n");
    }
    EXPECT_EQ(servicekit::Select(install.dir(),
                                 "SELECT PatientName FROM Worklist WHERE "
                                 "AccessionNumber='" +
                                     c.accession + "'"),
              std::vector<std::string>{c.name + ";"});
  }

  for (const auto& e : etree) {
    SCOPED_TRACE(e.accession);
    EXPECT_EQ(testsupport::ReadFile(install.dir() + "HL7out/" + e.accession + ".xml"),
              "Message Processed\r\n");
    EXPECT_EQ(servicekit::Select(install.dir(),
                                 "SELECT PatientName, SPSDescription FROM Worklist WHERE "
                                 "AccessionNumber='" +
                                     e.accession + "'"),
              std::vector<std::string>{e.name + ";" + e.description + ";"});
  }
  EXPECT_EQ(testsupport::ReadFile(install.dir() + "HL7out/ETBAD.xml"),
            "ERROR processing XML document\r\n");
  EXPECT_TRUE(
      servicekit::Select(install.dir(), "SELECT * FROM Worklist WHERE AccessionNumber='ETBAD'")
          .empty());
  const std::string log = install.Log();
  EXPECT_NE(log.find("ERROR, ProcessXML, PatientsName holds the unknown entity &bogus;"),
            std::string::npos);
  EXPECT_TRUE(IsValidUtf8(log));
  EXPECT_NE(log.find("PID|||PPL1||" + polish + "|"), std::string::npos);

  // findscu, with the names as dcmdump reads them through the declared set.
  testsupport::TempDir work;
  auto offered = servicekit::OfferedEntries(install.port(), work.path());
  for (const auto& e : etree) {
    ASSERT_TRUE(offered.count(e.accession)) << e.accession;
    EXPECT_TRUE(servicekit::ShowsName(offered[e.accession], e.name, e.answerSet)) << e.accession;
    auto step = servicekit::FindWorklist(
        install.port(),
        "(0008,0050) SH [" + e.accession +
            "]\n(0040,0100) SQ (Sequence with explicit length)\n"
            "(fffe,e000) na (Item with explicit length)\n(0040,0007) LO []\n(fffe,e00d) na\n"
            "(fffe,e0dd) na\n");
    ASSERT_TRUE(step.ok) << step.output;
    ASSERT_EQ(step.responses.size(), 1u) << step.output;
    const auto& answer = step.responses[0];
    const bool latin1 = answer.count("(0008,0005)") && answer.at("(0008,0005)") == "ISO_IR 100";
    const std::string& shown = answer.at("(0040,0007)");
    EXPECT_EQ(latin1 ? Latin1ToUtf8(shown) : shown, e.description) << step.output;
  }
  for (const Case& c : cases) {
    ASSERT_TRUE(offered.count(c.accession)) << c.accession;
    EXPECT_TRUE(servicekit::ShowsName(offered[c.accession], c.name,
                                      c.name == german ? "ISO_IR 100" : "ISO_IR 192"))
        << c.accession << " (" << c.road << " " << c.declared << ")";
  }
  EXPECT_EQ(servicekit::DciodvfyValueProblems(offered["JA1"].file), "");
  EXPECT_EQ(servicekit::DciodvfyValueProblems(offered["RU1"].file), "");

  // odil decodes each name by the set its answer declares.
  testsupport::WriteFile(work.file("names.py"),
                         "import sys, odil\n"
                         "for path in sys.argv[1:]:\n"
                         "    header, answer = odil.Reader.read_file(path)\n"
                         "    sets = answer.as_string(odil.registry.SpecificCharacterSet)\n"
                         "    name = answer.as_string(odil.registry.PatientName)[0]\n"
                         "    accession = answer.as_string(odil.registry.AccessionNumber)[0]\n"
                         "    print(accession.decode() + '=' + odil.as_unicode(name, sets))\n");
  std::vector<std::string> odil = {"/usr/bin/python3", work.file("names.py")};
  for (const Case& c : cases) odil.push_back(offered[c.accession].file);
  auto decoded = testsupport::Run(odil);
  ASSERT_EQ(decoded.exitCode, 0) << decoded.output;
  for (const Case& c : cases)
    EXPECT_NE(decoded.output.find(c.accession + "=" + c.name + "\n"), std::string::npos)
        << c.accession << "\n"
        << decoded.output;

  // Keys in other sets find them.
  const struct {
    const char* set;
    const char* iconv;
    std::string key;
    std::set<std::string> accessions;
  } keys[] = {
      {"ISO_IR 144", "ISO-8859-5", "ИВАН*", {"RU1", "RU2"}},
      {"ISO_IR 126", "ISO-8859-7", "ΠΑΠΑ*", {"GR1", "GR2"}},
      {"ISO_IR 101", "ISO-8859-2", "DVOŘ*", {"CZ1", "CZ2", "CZ3"}},
      {"ISO_IR 192", "UTF-8", "山田*", {"JA1", "JA2", "JA3"}},
      {"ISO_IR 100", "ISO-8859-1", "MÜL*", {"DE1"}},
  };
  for (const auto& k : keys) {
    auto found = servicekit::FindWorklist(
        install.port(), std::string("(0008,0005) CS [") + k.set + "]\n(0010,0010) PN [" +
                            testsupport::Encoded(k.key, k.iconv) + "]\n(0008,0050) SH []\n");
    ASSERT_TRUE(found.ok) << k.set << "\n" << found.output;
    std::set<std::string> accessions;
    for (const auto& r : found.responses) accessions.insert(r.at("(0008,0050)"));
    EXPECT_EQ(accessions, k.accessions) << k.set;
  }

  // The description went as one value.
  auto description = servicekit::FindWorklist(install.port(), DescriptionsQuery("DESC1"));
  ASSERT_TRUE(description.ok) << description.output;
  ASSERT_EQ(description.responses.size(), 1u) << description.output;
  EXPECT_EQ(description.responses[0].at("(0040,0007)"), "CT Thorax / Abdomen / Becken");
  EXPECT_EQ(description.responses[0].at("(0032,1060)"), "CT Thorax / Abdomen / Becken");
  std::istringstream lines(description.output);
  int shown = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[CT Thorax / Abdomen / Becken]") == std::string::npos) continue;
    ++shown;
    EXPECT_NE(line.find(", 1 "), std::string::npos) << line;  // one value
  }
  EXPECT_EQ(shown, 2) << description.output;

  // The web list, searched by each family name in a real browser.
  std::vector<std::string> browser = {
      "node", std::string(OSTRAPEL_SOURCE_DIR) + "/tests/web/browser_names.js", web, "vexol"};
  std::set<std::string> families;
  for (const Case& c : cases) families.insert(c.name.substr(0, c.name.find('^')));
  browser.insert(browser.end(), families.begin(), families.end());
  auto listed = testsupport::Run(browser, std::chrono::minutes(4));
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  for (const Case& c : cases)
    EXPECT_NE(
        listed.output.find("shows " + c.name.substr(0, c.name.find('^')) + ": " + c.name + "\n"),
        std::string::npos)
        << c.accession << "\n"
        << listed.output;
  EXPECT_EQ(install.Stop(), 0);
}
