// The C-FIND client against a real archive (DCMTK's dcmqrscp holding three
// studies stored with storescu), and its AE title handling against the
// acceptor built from the association service.

#include <gtest/gtest.h>

#include <filesystem>

#include "AssociationPeer.h"
#include "net/FindSCU.h"

namespace {

using namespace peer;
using testsupport::TempDir;
using testsupport::WriteFile;

// Sixteen characters is the most an AE title holds, so the called-title test can append text and
// rely on the cut.
const char* const ArchiveAE = "ARCHIVE123456789";  // 16 characters

std::string StudyDump(int i) {
  // A dump2dcm text for study i. The value i goes into the accession number, date, patient name
  // and UIDs, so i from 1 to 3 gives ACC001..ACC003 and dates 20240101..20240103. Each series UID
  // is its study UID plus ".1".
  const std::string n = std::to_string(i);
  return "(0008,0016) UI =SecondaryCaptureImageStorage\n"
         "(0008,0018) UI [1.2.826.0.1.3680043.2.7351.77." +
         n +
         ".1.1]\n"
         "(0008,0020) DA [2024010" +
         n +
         "]\n"
         "(0008,0050) SH [ACC00" +
         n +
         "]\n"
         "(0008,0060) CS [OT]\n"
         "(0010,0010) PN [PATIENT^NUMBER" +
         n +
         "]\n"
         "(0010,0020) LO [PID" +
         n +
         "]\n"
         "(0020,000d) UI [1.2.826.0.1.3680043.2.7351.77." +
         n +
         "]\n"
         "(0020,000e) UI [1.2.826.0.1.3680043.2.7351.77." +
         n +
         ".1]\n"
         "(0020,0010) SH [S" +
         n +
         "]\n"
         "(0020,0011) IS [1]\n"
         "(0020,0013) IS [1]\n"
         "(0028,0002) US 1\n"
         "(0028,0004) CS [MONOCHROME2]\n"
         "(0028,0010) US 2\n"
         "(0028,0011) US 2\n"
         "(0028,0100) US 8\n"
         "(0028,0101) US 8\n"
         "(0028,0102) US 7\n"
         "(0028,0103) US 0\n"
         "(7fe0,0010) OB 00\\00\\00\\00\n";
}

// dcmqrscp serving a small archive of three studies (ACC001..ACC003).
class FindSCUArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEERS({"dcmqrscp", "storescu", "dump2dcm"});
    // The archive gets one AE title mapped to the db directory; the three files are made with
    // dump2dcm; then dcmqrscp starts and, once its port answers, storescu sends all three in one
    // run.
    port_ = std::to_string(testsupport::FreePort());
    const std::string db = dir_.file("db");
    std::filesystem::create_directories(db);
    WriteFile(dir_.file("qr.cfg"),
              "NetworkTCPPort = " + port_ +
                  "\nMaxPDUSize = 16384\nMaxAssociations = 16\n"
                  "HostTable BEGIN\nHostTable END\nVendorTable BEGIN\nVendorTable END\n"
                  "AETable BEGIN\n" +
                  std::string(ArchiveAE) + " " + db + " RW (200, 1024mb) ANY\nAETable END\n");
    std::vector<std::string> store = {"storescu", "-aec", ArchiveAE, "127.0.0.1", port_};
    for (int i = 1; i <= 3; ++i) {
      const std::string dump = dir_.file("s" + std::to_string(i) + ".dump");
      const std::string file = dir_.file("s" + std::to_string(i) + ".dcm");
      WriteFile(dump, StudyDump(i));
      auto made = testsupport::Run({"dump2dcm", dump, file});
      ASSERT_EQ(made.exitCode, 0) << made.output;
      store.push_back(file);
    }
    archive_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"dcmqrscp", "-c", dir_.file("qr.cfg")}, dir_.file("dcmqrscp.log"));
    // Storing before the port accepts connections would fail, so the wait comes first.
    ASSERT_TRUE(testsupport::WaitForPort(std::stoi(port_)));
    auto stored = testsupport::Run(store);
    // On failure, both storescu's output and the archive's log are shown.
    ASSERT_EQ(stored.exitCode, 0) << stored.output
                                  << testsupport::ReadFile(dir_.file("dcmqrscp.log"));
  }

  bool Find(QueryList& list, const std::string& level = "STUDY", int maxCount = 0,
            const std::string& called = ArchiveAE) {
    // Every query goes to the local archive; tests vary only the level, the maximum count and the
    // called title.
    return FindSCU("VANTIK", called, "127.0.0.1", port_, level, list, 20, "", "", maxCount);
  }

  // One key record. On success FindSCU leaves the matches in its place, and an empty value matches
  // every study.
  static QueryList ByAccession(const std::string& accession) {
    StudyInfo key;
    key.AccessionNumber = accession;
    return {key};
  }

  TempDir dir_;
  std::string port_;
  std::unique_ptr<testsupport::Process> archive_;
};

TEST_F(FindSCUArchive, StudyMatchesAndNoMatch) {
  LogCapture log;
  QueryList list = ByAccession("ACC002");
  ASSERT_TRUE(Find(list));
  ASSERT_EQ(list.size(), 1u);
  const StudyInfo& study = std::get<StudyInfo>(list[0]);
  EXPECT_EQ(study.AccessionNumber, "ACC002");
  EXPECT_EQ(study.PatientName, "PATIENT^NUMBER2");
  EXPECT_EQ(study.StudyDate, "20240102");
  EXPECT_EQ(study.StudyInstanceUID, "1.2.826.0.1.3680043.2.7351.77.2");

  QueryList none = ByAccession("NOPE");
  EXPECT_TRUE(Find(none));
  EXPECT_TRUE(none.empty());
  // A query without matches succeeds quietly: no logged line mentions FindSCU.
  EXPECT_EQ(log.Text().find("FindSCU"), std::string::npos) << log.Text();

  QueryList all = ByAccession("");
  EXPECT_TRUE(Find(all));
  EXPECT_EQ(all.size(), 3u);
}

TEST_F(FindSCUArchive, MaximumCountStopsAndReleases) {
  LogCapture log;
  QueryList list = ByAccession("");
  // With a maximum count of 1 the list ends with two records and the logged status is the pending
  // 0xFF00, yet the call returns true.
  EXPECT_TRUE(Find(list, "STUDY", 1));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(log.Has("WARNING, FindSCU, status=0000FF00"));
  // The archive is free for the next query.
  QueryList again = ByAccession("ACC003");
  EXPECT_TRUE(Find(again));
  EXPECT_EQ(again.size(), 1u);
}

TEST_F(FindSCUArchive, SeriesLevel) {
  SeriesInfo key;
  key.StudyInstanceUID = "1.2.826.0.1.3680043.2.7351.77.1";
  QueryList list{key};
  ASSERT_TRUE(Find(list, "SERIES"));
  ASSERT_EQ(list.size(), 1u);
  // The series key carries only the study UID; the match returns the series UID.
  EXPECT_EQ(std::get<SeriesInfo>(list[0]).SeriesInstanceUID, "1.2.826.0.1.3680043.2.7351.77.1.1");
}

TEST_F(FindSCUArchive, CalledTitleCutTo16AndWrongTitleRejected) {
  LogCapture log;
  QueryList list = ByAccession("ACC001");
  // The called title is cut to 16 characters, so ArchiveAE plus "EXTRA" reaches the archive as
  // ArchiveAE and is accepted.
  EXPECT_TRUE(Find(list, "STUDY", 0, std::string(ArchiveAE) + "EXTRA"));
  EXPECT_EQ(list.size(), 1u);

  QueryList refused = ByAccession("ACC001");
  // The archive rejects a title it does not know when the association is opened, and the list
  // keeps its key.
  EXPECT_FALSE(Find(refused, "STUDY", 0, "SOMEONE"));
  ASSERT_EQ(refused.size(), 1u);  // the key record is still there
  EXPECT_EQ(std::get<StudyInfo>(refused[0]).AccessionNumber, "ACC001");
  EXPECT_TRUE(log.Has("ERROR, Association Rejected..."));
  EXPECT_TRUE(log.Has("ERROR, FindSCU, OpenAssoc failed"));
}

TEST_F(FindSCUArchive, EchoThroughTheSharedSetUp) {
  PDU_Service pdu;
  // The association set-up that FindSCU relies on, used here with the Verification class for a
  // plain echo round trip.
  ASSERT_TRUE(OpenAssociationDefaultTS(&pdu, "VANTIK", ArchiveAE, "127.0.0.1", port_,
                                       "1.2.840.10008.1.1", 20));
  EXPECT_TRUE(CEcho::WriteRQ(&pdu, "1.2.840.10008.1.1"));
  EXPECT_TRUE(CEcho::ReadRSP(&pdu));
  EXPECT_TRUE(pdu.Close());
}

TEST(FindSCU, NoListenerKeepsTheKeyRecord) {
  LogCapture log;
  StudyInfo key;
  key.AccessionNumber = "A1";
  QueryList list{key};
  // A free port with no listener: the association fails and the key record is left as given.
  EXPECT_FALSE(FindSCU("VANTIK", "PACS", "127.0.0.1", std::to_string(testsupport::FreePort()),
                       "STUDY", list, 5, "", "", 0));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::get<StudyInfo>(list[0]).AccessionNumber, "A1");
  EXPECT_TRUE(log.Has("ERROR, FindSCU, OpenAssoc failed"));
}

TEST(FindSCU, KeyRecordMustFitTheLevel) {
  LogCapture log;
  QueryList list{SeriesInfo{}};
  // A series key at STUDY level and an empty list at PATIENT level both fail; no logged line
  // mentions OpenAssoc, so no association was attempted.
  EXPECT_FALSE(FindSCU("VANTIK", "PACS", "127.0.0.1", "1", "STUDY", list, 5, "", "", 0));
  EXPECT_EQ(list.size(), 1u);
  QueryList empty;
  EXPECT_FALSE(FindSCU("VANTIK", "PACS", "127.0.0.1", "1", "PATIENT", empty, 5, "", "", 0));
  EXPECT_FALSE(log.Has("OpenAssoc"));
}

TEST(FindSCU, FailureStatusOrLostConnectionAfterPendingResponses) {
  const struct {
    int finalStatus;
    size_t records;
    const char* line;
  } cases[] = {{0xA700, 3, "WARNING, FindSCU, status=0000A700"},
               {-1, 2, "WARNING, FindSCU, status=FFFFFFFF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TestSCP scp({"FIRST", "SECOND"});
    scp.finalStatus = c.finalStatus;
    LogCapture log;
    QueryList list{StudyInfo{}};
    // Either way the call fails yet keeps the matches that arrived; with 0xA700 a third record
    // with an empty name follows them.
    EXPECT_FALSE(FindSCU("ME", "SCP", "127.0.0.1", scp.portText(), "STUDY", list, 20, "", "", 0));
    ASSERT_EQ(list.size(), c.records);
    EXPECT_EQ(std::get<StudyInfo>(list[0]).PatientName, "FIRST");
    EXPECT_EQ(std::get<StudyInfo>(list[1]).PatientName, "SECOND");
    if (c.records == 3) {
      EXPECT_EQ(std::get<StudyInfo>(list[2]).PatientName, "");
    }
    EXPECT_TRUE(log.Has(c.line)) << log.Text();
  }
}

TEST(FindSCU, TitlesArePaddedAndLogged) {
  TestSCP scp({"ONE^MATCH"});
  ASSERT_TRUE(scp.listening());
  LogCapture log(2);
  StudyInfo key;
  QueryList list{key};
  EXPECT_TRUE(FindSCU("ME", "ARCH5", "127.0.0.1", scp.portText(), "STUDY", list, 20, "", "", 0));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::get<StudyInfo>(list[0]).PatientName, "ONE^MATCH");
  // Titles are padded with blanks to 16 characters on the wire and in the log lines.
  EXPECT_EQ(scp.lastCalled(), "ARCH5           ");
  EXPECT_EQ(scp.lastCalling(), "ME              ");
  EXPECT_TRUE(log.Has("INFO, OpenAssociation, Calling Ap. Title: ME              \n"));
  EXPECT_TRUE(log.Has("INFO, OpenAssociation, Called Ap. Title: ARCH5           \n"));
  // Data set dumps name the requestor first, both ways.
  EXPECT_TRUE(log.Has("ME >> ARCH5\n"));
  EXPECT_TRUE(log.Has("ME << ARCH5\n"));
}

}  // namespace
