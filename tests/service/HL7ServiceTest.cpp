// The order roads through the running VANTIK program: an order sent by a
// real MLLP client is answered and then offered to a modality's worklist
// query (findscu -W); a dropped order file is imported by the service's
// timer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
