// The order roads through the running VANTIK program: an order sent by a
// real MLLP client is answered and then offered to a modality's worklist
// query (findscu -W); a dropped order file is imported by the service's
// timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "db/CreateTables.h"
#include "support/HL7TestSupport.h"
#include "support/ServiceKit.h"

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

  testsupport::TempDir dir;
  int dicomPort = testsupport::FreePort();
  int hl7Port = testsupport::FreePort();
  std::unique_ptr<testsupport::Process> service;
};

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
