// MPPS handlers: the status written into the worklist, the keys they need,
// hostile values, and the whole road from dcmjs-dimse's N-CREATE / N-SET.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/UID.h"
#include "dicom/DcmObj.h"
#include "dicom/DcmTag.h"
#include "scp/MPPS.h"
#include "settings/ServiceSettings.h"
#include "support/ServiceKit.h"
#include "support/TestSupport.h"

namespace {

using servicekit::Entry;
using servicekit::Select;

struct StepKeys {
  std::string accession, study, stepID;
};

std::unique_ptr<DcmTag> Text(uint16_t g, uint16_t e, const std::string& bytes) {
  return std::make_unique<DcmTag>(g, e, static_cast<uint32_t>(bytes.size()),
                                  reinterpret_cast<const uint8_t*>(bytes.data()));
}

void AddKeys(DcmObj& set, const StepKeys& k) {
  if (!k.accession.empty()) set.Append(Text(0x0008, 0x0050, k.accession));
  if (!k.study.empty()) set.Append(Text(0x0020, 0x000D, k.study));
  if (!k.stepID.empty()) set.Append(Text(0x0040, 0x0009, k.stepID));
}

// An N-CREATE data set whose Scheduled Step Attributes Sequence has defined
// length (a nested set) or undefined length (flat, as dcmjs sends it).
std::unique_ptr<DcmObj> CreateRequest(const std::string& status, const StepKeys& k,
                                      bool flat = false) {
  auto ds = std::make_unique<DcmObj>();
  if (flat) {
    ds->Append(std::make_unique<DcmTag>(0x0040, 0x0270, UndefinedLength, nullptr, "SQ"));
    ds->Append(std::make_unique<DcmTag>(0xFFFE, 0xE000, UndefinedLength, nullptr));
    AddKeys(*ds, k);
    ds->Append(std::make_unique<DcmTag>(0xFFFE, 0xE00D, uint32_t{0}, nullptr));
    ds->Append(std::make_unique<DcmTag>(0xFFFE, 0xE0DD, uint32_t{0}, nullptr));
  } else {
    auto item = std::make_unique<DcmObj>();
    AddKeys(*item, k);
    item->Header.Length = item->Length();
    auto seq = std::make_unique<DcmObj>();
    seq->AddSequence(0xFFFE, 0xE000, std::move(item));
    seq->Header.Length = seq->Length();
    ds->AddSequence(0x0040, 0x0270, std::move(seq));
  }
  ds->AddTag(0x0040, 0x0252, status);
  return ds;
}

class MppsHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    servicekit::MakeDatabase(dir_.path());
    ServiceSettings::SetFolders(dir_.path());
    servicekit::AddEntries(dir_.path(), {Entry("A1", "ONE^P", "CT", "20240105"),
                                         Entry("A2", "TWO^P", "CT", "20240105")});
  }
  // "status|uid" of an entry.
  std::string Row(const std::string& accession) {
    auto rows = Select(dir_.path(),
                       "SELECT SPSStatus, SOPInstanceUID FROM Worklist WHERE "
                       "AccessionNumber='" +
                           accession + "'");
    return rows.empty() ? "missing" : rows[0];
  }
  testsupport::TempDir dir_;
  const StepKeys a1_{"A1", "1.2.3.A1", "SPSA1"};
};

TEST_F(MppsHandlers, CreateStoresStatusAndUidInBothSequenceForms) {
  for (bool flat : {false, true}) {
    std::string uid = flat ? "1.2.3.9.2" : "1.2.3.9.1";
    auto ds = CreateRequest("IN PROGRESS", a1_, flat);
    EXPECT_EQ(CreateMPPS(*ds, uid), MPPSStatus::Success);
    EXPECT_EQ(Row("A1"), "IN PROGRESS;" + uid + ";") << (flat ? "flat" : "nested");
    EXPECT_EQ(Row("A2"), "SCHEDULED;;");
  }
}

TEST_F(MppsHandlers, GeneratedUidIsFoundByALaterSet) {
  std::string uid;
  auto ds = CreateRequest("IN PROGRESS", a1_);
  EXPECT_EQ(CreateMPPS(*ds, uid), MPPSStatus::Success);
  EXPECT_EQ(uid.rfind(std::string(UIDRoot) + ".1112345", 0), 0u) << uid;
  DcmObj set;
  set.AddTag(0x0040, 0x0252, "COMPLETED");
  EXPECT_EQ(SetMPPS(set, uid), MPPSStatus::Success);
  EXPECT_EQ(Row("A1"), "COMPLETED;" + uid + ";");
  // A set without a status writes the empty status, as reported; one
  // without any data set has nothing to store and writes nothing.
  DcmObj empty;
  EXPECT_EQ(SetMPPS(empty, uid), MPPSStatus::ProcessingFailure);
  EXPECT_EQ(Row("A1"), "COMPLETED;" + uid + ";");
  DcmObj noStatus;
  noStatus.AddTag(0x0040, 0x0253, "1.2.3.4");
  EXPECT_EQ(SetMPPS(noStatus, uid), MPPSStatus::Success);
  EXPECT_EQ(Row("A1"), ";" + uid + ";");
}

TEST_F(MppsHandlers, MissingKeysChangeNothing) {
  const std::vector<StepKeys> incomplete = {
      {"", "1.2.3.A1", "SPSA1"}, {"A1", "", "SPSA1"}, {"A1", "1.2.3.A1", ""}, {"", "", ""}};
  for (const StepKeys& k : incomplete) {
    for (bool flat : {false, true}) {
      std::string uid;
      auto ds = CreateRequest("IN PROGRESS", k, flat);
      EXPECT_EQ(CreateMPPS(*ds, uid), MPPSStatus::MissingKey);
      EXPECT_EQ(uid, "");
    }
  }
  // An N-SET without an instance UID must not reach every untouched entry.
  DcmObj set;
  set.AddTag(0x0040, 0x0252, "COMPLETED");
  EXPECT_EQ(SetMPPS(set, ""), MPPSStatus::MissingKey);
  EXPECT_EQ(Row("A1"), "SCHEDULED;;");
  EXPECT_EQ(Row("A2"), "SCHEDULED;;");
}

TEST_F(MppsHandlers, UnknownEntryOrUidAnswersZeroAndChangesNothing) {
  std::string uid = "1.2.3.4";
  auto ds = CreateRequest("IN PROGRESS", {"A9", "1.2.3.A9", "SPSA9"});
  EXPECT_EQ(CreateMPPS(*ds, uid), MPPSStatus::Success);
  DcmObj set;
  set.AddTag(0x0040, 0x0252, "COMPLETED");
  EXPECT_EQ(SetMPPS(set, "9.9.9"), MPPSStatus::Success);
  EXPECT_EQ(Row("A1"), "SCHEDULED;;");
  EXPECT_EQ(Row("A2"), "SCHEDULED;;");
}

TEST_F(MppsHandlers, HostileValuesStayInsideTheirLiterals) {
  const std::vector<std::string> hostile = {
      "' OR '1'='1", "x'; DELETE FROM Worklist; --", "%", "_", "A1' --", "A1 OR 1=1"};
  for (const std::string& h : hostile) {
    std::string uid = h;
    auto keyed = CreateRequest("IN PROGRESS", {h, "1.2.3.A1", "SPSA1"});
    EXPECT_EQ(CreateMPPS(*keyed, uid), MPPSStatus::Success);
    auto step = CreateRequest("IN PROGRESS", {"A1", "1.2.3.A1", h});
    EXPECT_EQ(CreateMPPS(*step, uid), MPPSStatus::Success);
    DcmObj set;
    set.AddTag(0x0040, 0x0252, "COMPLETED");
    EXPECT_EQ(SetMPPS(set, h), MPPSStatus::Success);
  }
  EXPECT_EQ(Row("A1"), "SCHEDULED;;");
  EXPECT_EQ(Row("A2"), "SCHEDULED;;");

  // A hostile status and UID are stored exactly (up to a NUL) on the one row.
  std::string uid = "1.2'3";
  auto ds = CreateRequest(std::string("x', SPSStatus='Y\0'--", 20), a1_);
  EXPECT_EQ(CreateMPPS(*ds, uid), MPPSStatus::Success);
  EXPECT_EQ(Row("A1"), "x', SPSStatus='Y;1.2'3;");
  EXPECT_EQ(Row("A2"), "SCHEDULED;;");
  EXPECT_EQ(Select(dir_.path(), "SELECT COUNT(*) FROM Worklist"), std::vector<std::string>{"2;"});
}

TEST(MppsStatements, EveryValueIsALiteral) {
  EXPECT_EQ(CreateMPPSStatement("IN PROGRESS", "1.2", "3.4", "A'1", "S1"),
            "UPDATE Worklist SET SPSStatus='IN PROGRESS', SOPInstanceUID='1.2' WHERE "
            "StudyInstanceUID='3.4' AND AccessionNumber='A''1' AND SPSID='S1'");
  EXPECT_EQ(SetMPPSStatement("DONE", "1'2"),
            "UPDATE Worklist SET SPSStatus='DONE' WHERE SOPInstanceUID='1''2'");
}

TEST(MppsNoDatabase, BothHandlersAnswerProcessingFailure) {
  testsupport::TempDir dir;
  ServiceSettings::SetFolders(dir.path());
  std::string uid = "1.2.3";
  auto ds = CreateRequest("IN PROGRESS", {"A1", "1.2.3.A1", "SPSA1"});
  EXPECT_EQ(CreateMPPS(*ds, uid), MPPSStatus::ProcessingFailure);
  EXPECT_EQ(SetMPPS(*ds, uid), MPPSStatus::ProcessingFailure);
}

// The real client: dcmjs-dimse against the running service.
class MppsService : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEERS({"node", "findscu", "dump2dcm"}, {"dcmjs-dimse"});
    inst_.Add({Entry("A1", "ONE^P", "CT", "20240105"), Entry("A2", "TWO^P", "CT", "20240105")});
    ASSERT_TRUE(inst_.Start());
  }
  // The client's result lines: {"step":i,"status":n,"uid":"..."}.
  std::vector<std::string> Run(const std::string& steps) {
    auto r = servicekit::RunMppsClient(inst_.port(), "{\"steps\":[" + steps + "]}");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    std::string l;
    while (std::getline(in, l))
      if (l.rfind("{\"step\"", 0) == 0) lines.push_back(l);
    return lines;
  }
  std::string Row(const std::string& accession) {
    auto rows = Select(inst_.dir(),
                       "SELECT SPSStatus, SOPInstanceUID FROM Worklist WHERE "
                       "AccessionNumber='" +
                           accession + "'");
    return rows.empty() ? "missing" : rows[0];
  }
  servicekit::Installation inst_;
};

const char* kCreateA1 =
    R"({"op":"create","uid":"%UID%","dataset":{"PerformedProcedureStepStatus":"IN PROGRESS",)"
    R"("ScheduledStepAttributesSequence":[{"AccessionNumber":"A1","StudyInstanceUID":"1.2.3.A1",)"
    R"("ScheduledProcedureStepID":"SPSA1"}]}})";

std::string CreateA1(const std::string& uid) {
  std::string s = kCreateA1;
  return s.replace(s.find("%UID%"), 5, uid);
}

TEST_F(MppsService, CreateInProgressTakesTheEntryOffTheWorklist) {
  auto lines = Run(CreateA1("1.2.840.99.1"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"step":0,"status":0,"uid":"1.2.840.99.1"})");
  EXPECT_EQ(Row("A1"), "IN PROGRESS;1.2.840.99.1;");
  {
    auto r = servicekit::FindWorklist(inst_.port(), "(0008,0050) SH []\n");
    ASSERT_TRUE(r.ok) << r.output;
    ASSERT_EQ(r.responses.size(), 1u);
    EXPECT_EQ(r.responses[0].at("(0008,0050)"), "A2");
  }
}

TEST_F(MppsService, GeneratedUidComesBackAndASetFindsIt) {
  auto lines = Run(
      CreateA1("") +
      R"(,{"op":"set","uid":"$created","dataset":{"PerformedProcedureStepStatus":"COMPLETED"}})");
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = R"({"step":0,"status":0,"uid":")" + std::string(UIDRoot) + ".";
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  std::string uid = lines[0].substr(lines[0].find("\"uid\":\"") + 7);
  uid.resize(uid.find('"'));
  EXPECT_EQ(lines[1], R"({"step":1,"status":0,"uid":")" + uid + "\"}");
  EXPECT_EQ(Row("A1"), "COMPLETED;" + uid + ";");
  EXPECT_EQ(Row("A2"), "SCHEDULED;;");
}

TEST_F(MppsService, MissingKeyAnswers0100AndOtherClassesChangeNothing) {
  auto lines = Run(
      R"({"op":"create","uid":"1.2.5","dataset":{"PerformedProcedureStepStatus":"IN PROGRESS",)"
      R"("ScheduledStepAttributesSequence":[{"AccessionNumber":"A1","StudyInstanceUID":"1.2.3.A1"}]}},)"
      R"({"op":"set","uid":"1.2.5","sopClass":"1.2.840.10008.5.1.4.31",)"
      R"("dataset":{"PerformedProcedureStepStatus":"COMPLETED"}},)"
      R"({"op":"create","uid":"","dataset":{"PerformedProcedureStepStatus":"x' OR '1'='1",)"
      R"("ScheduledStepAttributesSequence":[{"AccessionNumber":"A2' OR '1'='1",)"
      R"("StudyInstanceUID":"1.2.3.A2","ScheduledProcedureStepID":"SPSA2"}]}})");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"step":0,"status":256,"uid":"1.2.5"})");
  EXPECT_EQ(lines[1], R"({"step":1,"status":0,"uid":"1.2.5"})");
  EXPECT_NE(lines[2].find(R"("status":0)"), std::string::npos) << lines[2];
  EXPECT_EQ(Row("A1"), "SCHEDULED;;");
  EXPECT_EQ(Row("A2"), "SCHEDULED;;");
}

// Makes a database file read-only for every process, root included: the
// immutable attribute where the file system offers it, else SQLite's own
// mark of a file in a newer format than it writes (write version 3), which
// it opens read-only.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path) : path_(path) {
    immutable_ = testsupport::Run({"chattr", "+i", path}).exitCode == 0;
    if (immutable_) return;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(18);
    file.put(3);
  }
  ~ReadOnlyFile() {
    if (immutable_) testsupport::Run({"chattr", "-i", path_});
  }

 private:
  std::string path_;
  bool immutable_ = false;
};

// A second connection that holds the write lock until it lets go.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLockHolder() { LetGo(); }
  void LetGo() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

const char* kSetCompleted =
    R"({"op":"set","uid":"1.2.840.99.1","dataset":{"PerformedProcedureStepStatus":"COMPLETED"}})";

// Whatever keeps the database from storing the status, the modality is told
// Processing Failure (0x0110) and the log says why; nothing changes.
class MppsDatabaseFault : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEERS({"node"}, {"dcmjs-dimse"});
    inst_.Add({Entry("A1", "ONE^P", "CT", "20240105")});
  }
  std::vector<std::string> Run(const std::string& steps) {
    auto r = servicekit::RunMppsClient(inst_.port(), "{\"steps\":[" + steps + "]}");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string l; std::getline(in, l);)
      if (l.rfind("{\"step\"", 0) == 0) lines.push_back(l);
    return lines;
  }
  std::string DbFile() const { return inst_.dir() + "database/quillon.db"; }
  servicekit::Installation inst_;
};

TEST_F(MppsDatabaseFault, NothingStoredIsNeverAnsweredSuccess) {
  const std::string bothSteps = CreateA1("1.2.840.99.1") + "," + kSetCompleted;
  const std::vector<std::string> failed = {R"({"step":0,"status":272,"uid":"1.2.840.99.1"})",
                                           R"({"step":1,"status":272,"uid":"1.2.840.99.1"})"};
  {
    SCOPED_TRACE("locked by a second connection past every wait");
    ASSERT_TRUE(inst_.Start());
    WriteLockHolder holder(DbFile());
    EXPECT_EQ(Run(bothSteps), failed);
    holder.LetGo();
    EXPECT_EQ(servicekit::Select(inst_.dir(), "SELECT SPSStatus, SOPInstanceUID FROM Worklist"),
              std::vector<std::string>{"SCHEDULED;;"});
    const std::string log = inst_.Log();
    EXPECT_NE(log.find("ERROR, CreateMPPS Query, database is locked"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR, SetMPPS Query, database is locked"), std::string::npos) << log;
    EXPECT_EQ(inst_.Stop(), 0);
  }
  {
    SCOPED_TRACE("read-only file");
    ReadOnlyFile readOnly(DbFile());
    ASSERT_TRUE(inst_.Start());
    EXPECT_EQ(Run(bothSteps), failed);
    EXPECT_EQ(servicekit::Select(inst_.dir(), "SELECT SPSStatus, SOPInstanceUID FROM Worklist"),
              std::vector<std::string>{"SCHEDULED;;"});
    const std::string log = inst_.Log();
    EXPECT_NE(log.find("ERROR, CreateMPPS Query, attempt to write a readonly database"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR, SetMPPS Query, attempt to write a readonly database"),
              std::string::npos)
        << log;
    EXPECT_EQ(inst_.Stop(), 0);
  }
  {
    SCOPED_TRACE("not a database");
    // Another file in its place, with no log of the old one beside it.
    const std::string text(4096, 'x');
    testsupport::WriteFile(DbFile(), text);
    std::filesystem::remove(DbFile() + "-wal");
    std::filesystem::remove(DbFile() + "-shm");
    ASSERT_TRUE(inst_.Start());
    EXPECT_EQ(Run(bothSteps), failed);
    EXPECT_EQ(testsupport::ReadFile(DbFile()), text);
    const std::string log = inst_.Log();
    EXPECT_NE(log.find("ERROR, CreateMPPS Query, file is not a database"), std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR, SetMPPS Query, file is not a database"), std::string::npos) << log;
  }
}

// A writer that holds the lock for a moment is waited for: the status is
// stored and answered success.
TEST_F(MppsDatabaseFault, AWriterThatLetsGoIsWaitedFor) {
  ASSERT_TRUE(inst_.Start());
  auto holder = std::make_unique<WriteLockHolder>(DbFile());
  auto lines = std::async(std::launch::async, [&] { return Run(CreateA1("1.2.840.99.1")); });
  for (int i = 0; i < 400 && inst_.Log().find("N-CREATE") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  holder.reset();
  EXPECT_EQ(lines.get(), std::vector<std::string>{R"({"step":0,"status":0,"uid":"1.2.840.99.1"})"});
  EXPECT_EQ(servicekit::Select(inst_.dir(), "SELECT SPSStatus, SOPInstanceUID FROM Worklist"),
            std::vector<std::string>{"IN PROGRESS;1.2.840.99.1;"});
}

}  // namespace
