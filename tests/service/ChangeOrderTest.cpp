// Change orders from a RIS meet the housekeeping and the modality in the
// running VANTIK program: an exam the housekeeping discontinued is scheduled
// again and offered to the modality again; a step the modality started keeps
// its status and stays off the worklist. The RIS is python3-hl7's mllp_send,
// the modality DCMTK's findscu and dcmjs-dimse for MPPS; the housekeeping
// pass runs here on the service's database rather than after ten minutes.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/Clock.h"
#include "service/WorklistHousekeeping.h"
#include "settings/ServiceSettings.h"
#include "support/HL7TestSupport.h"
#include "support/ServiceKit.h"

using namespace hl7test;

namespace {

std::string Order(const std::string& controlID, const std::string& accession,
                  const std::string& orderControl, const std::string& start) {
  return Join({Msh(controlID), Seg("PID", {{3, "P" + accession}, {5, "LATER^LENA"}}),
               Seg("ORC", {{1, orderControl}, {7, "^^^" + start}}),
               Seg("OBR", {{4, "CT1^CT HEAD"}, {18, accession}, {21, "CT01"}, {24, "CT"}})});
}

// The acknowledgements mllp_send printed for the messages of `text`.
std::string Send(const servicekit::Installation& vantik, const std::string& text) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.file("orders.hl7"), text);
  auto sent = testsupport::Run({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f",
                                tmp.file("orders.hl7"), "-p", std::to_string(vantik.hl7Port()),
                                "127.0.0.1"});
  EXPECT_EQ(sent.exitCode, 0) << sent.output;
  return sent.output;
}

// What the modality is offered: accession number to its answer.
std::map<std::string, servicekit::Response> Offered(const servicekit::Installation& vantik) {
  auto found = servicekit::FindWorklist(
      vantik.port(),
      "(0008,0050) SH\n(0020,000d) UI\n"
      "(0040,0100) SQ (Sequence with explicit length)\n(fffe,e000) na (Item with explicit length)\n"
      "(0040,0002) DA\n(0040,0009) SH\n(fffe,e00d) na\n(fffe,e0dd) na\n");
  EXPECT_TRUE(found.ok) << found.output;
  std::map<std::string, servicekit::Response> offered;
  for (const auto& r : found.responses) offered[r.at("(0008,0050)")] = r;
  return offered;
}

// The service's folders for what this process runs itself, while it lives.
class ServiceFolders {
 public:
  explicit ServiceFolders(const std::string& dir) : before_(ServiceSettings::BaseDir) {
    ServiceSettings::SetFolders(dir);
  }
  ~ServiceFolders() { ServiceSettings::SetFolders(before_); }
  ServiceFolders(const ServiceFolders&) = delete;
  ServiceFolders& operator=(const ServiceFolders&) = delete;

 private:
  std::string before_;
};

std::string Status(const servicekit::Installation& vantik, const std::string& accession) {
  auto rows = servicekit::Select(
      vantik.dir(), "SELECT SPSStatus FROM Worklist WHERE AccessionNumber='" + accession + "'");
  return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
}

}  // namespace

TEST(ChangeOrder, ReschedulesADiscontinuedExamAndLeavesAStartedOneAlone) {
  REQUIRE_PEERS({"mllp_send", "python3", "findscu", "dump2dcm", "node"}, {"dcmjs-dimse"});
  servicekit::Installation vantik;
  ASSERT_TRUE(vantik.Start());
  const std::string longAgo = "20260310093015";
  const std::string tomorrow = FormatClockTime("%Y%m%d", DaysBefore(ClockNow(), -1)) + "0800";
  std::string acks = Send(vantik, Order("NW-AGED", "AGED", "NW", longAgo) +
                                      Order("NW-STARTED", "STARTED", "NW", longAgo));
  for (const char* id : {"NW-AGED", "NW-STARTED"})
    EXPECT_NE(acks.find(std::string("MSA|AA|") + id), std::string::npos) << acks;

  // The modality starts one of them with the study UID its worklist gave.
  auto offered = Offered(vantik);
  ASSERT_TRUE(offered.count("STARTED") && offered.count("AGED"));
  std::string studyUID = offered["STARTED"]["(0020,000D)"];
  while (!studyUID.empty() && studyUID.back() == '\0') studyUID.pop_back();  // UI padding
  auto mpps = servicekit::RunMppsClient(
      vantik.port(),
      R"({"steps":[{"op":"create","uid":"1.2.826.0.1.3680043.2.7351.98.1","dataset":{)"
      R"("PerformedProcedureStepStatus":"IN PROGRESS","ScheduledStepAttributesSequence":[{)"
      R"("AccessionNumber":"STARTED","StudyInstanceUID":")" +
          studyUID + R"(","ScheduledProcedureStepID":"STARTED"}]}}]})");
  ASSERT_NE(mpps.output.find(R"("status":0)"), std::string::npos) << mpps.output;
  ASSERT_EQ(Status(vantik, "STARTED"), "IN PROGRESS;");

  // The housekeeping ages the other one, and the modality no longer sees it.
  ServiceFolders folders(vantik.dir());
  WorklistHousekeeping("", "", "", "OSTRAPEL", false, false);
  ASSERT_EQ(Status(vantik, "AGED"), "DISCONTINUED;");
  EXPECT_FALSE(Offered(vantik).count("AGED"));

  // The RIS reschedules both for tomorrow.
  acks = Send(vantik, Order("XO-AGED", "AGED", "XO", tomorrow) +
                          Order("XO-STARTED", "STARTED", "XO", tomorrow));
  for (const char* id : {"XO-AGED", "XO-STARTED"})
    EXPECT_NE(acks.find(std::string("MSA|AA|") + id), std::string::npos) << acks;
  EXPECT_EQ(Status(vantik, "AGED"), "SCHEDULED;");
  EXPECT_EQ(Status(vantik, "STARTED"), "IN PROGRESS;");
  EXPECT_TRUE(
      vantik.WaitForLog("AccessionNumber=AGED was DISCONTINUED: a change order sets it "
                        "to SCHEDULED"));
  EXPECT_TRUE(vantik.WaitForLog("AccessionNumber=STARTED keeps status IN PROGRESS"));

  offered = Offered(vantik);
  ASSERT_TRUE(offered.count("AGED")) << "a rescheduled exam is not offered";
  EXPECT_EQ(offered["AGED"]["(0040,0002)"], tomorrow.substr(0, 8));
  EXPECT_FALSE(offered.count("STARTED")) << "a started step is offered again";
  // A later pass leaves the rescheduled exam alone.
  WorklistHousekeeping("", "", "", "OSTRAPEL", false, false);
  EXPECT_EQ(Status(vantik, "AGED"), "SCHEDULED;");
  EXPECT_EQ(vantik.Stop(), 0);
}
