// MPPS handlers: the status written into the worklist, the keys they need,
// hostile values, and the whole road from dcmjs-dimse's N-CREATE / N-SET.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/UID.h"
#include "db/MppsTable.h"
#include "db/SQLdb.h"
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
  // "status;uid;" of an entry.
  std::string Row(const std::string& accession) {
    auto rows = Select(dir_.path(),
                       "SELECT SPSStatus, SOPInstanceUID FROM Worklist WHERE "
                       "AccessionNumber='" +
                           accession + "'");
    return rows.empty() ? "missing" : rows[0];
  }
  // "accession;status;" of a kept instance.
  std::string Kept(const std::string& uid) {
    auto rows =
        Select(dir_.path(),
               "SELECT AccessionNumber, PPSStatus FROM MPPS WHERE SOPInstanceUID='" + uid + "'");
    return rows.empty() ? "none" : rows[0];
  }
  MPPSStatus Set(const std::string& uid, const std::string& status) {
    DcmObj set;
    set.AddTag(0x0040, 0x0252, status);
    return SetMPPS(set, uid);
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
    EXPECT_EQ(Kept(uid), "A1;IN PROGRESS;");
    EXPECT_EQ(Row("A2"), "SCHEDULED;;");
  }
}

TEST_F(MppsHandlers, GeneratedUidIsFoundByALaterSet) {
  std::string uid;
  auto ds = CreateRequest("IN PROGRESS", a1_);
  EXPECT_EQ(CreateMPPS(*ds, uid), MPPSStatus::Success);
  EXPECT_EQ(uid.rfind(std::string(UIDRoot) + ".", 0), 0u) << uid;
  EXPECT_TRUE(IsValidUID(uid)) << uid;
  // Another step's instance made in the same second is its own.
  std::string other;
  auto onA2 = CreateRequest("IN PROGRESS", {"A2", "1.2.3.A2", "SPSA2"});
  EXPECT_EQ(CreateMPPS(*onA2, other), MPPSStatus::Success);
  EXPECT_NE(other, uid);
  // A set of other attributes only leaves the status as it is; one without
  // any data set has nothing to store and writes nothing.
  DcmObj noStatus;
  noStatus.AddTag(0x0040, 0x0253, "1.2.3.4");
  EXPECT_EQ(SetMPPS(noStatus, uid), MPPSStatus::Success);
  EXPECT_EQ(Row("A1"), "IN PROGRESS;" + uid + ";");
  DcmObj empty;
  EXPECT_EQ(SetMPPS(empty, uid), MPPSStatus::ProcessingFailure);
  EXPECT_EQ(Set(uid, "COMPLETED"), MPPSStatus::Success);
  EXPECT_EQ(Row("A1"), "COMPLETED;" + uid + ";");
  EXPECT_EQ(Kept(uid), "A1;COMPLETED;");
}

TEST_F(MppsHandlers, RefusedRequestsChangeNothing) {
  struct Case {
    const char* name;
    const char* status;  // nullptr: no status element
    StepKeys keys;
    bool sequence;
    MPPSStatus expected;
  };
  const std::vector<Case> cases = {
      {"status missing", nullptr, a1_, true, MPPSStatus::MissingAttribute},
      {"status empty", "", a1_, true, MPPSStatus::MissingAttributeValue},
      {"status COMPLETED", "COMPLETED", a1_, true, MPPSStatus::InvalidAttributeValue},
      {"status DISCONTINUED", "DISCONTINUED", a1_, true, MPPSStatus::InvalidAttributeValue},
      {"status in lower case", "in progress", a1_, true, MPPSStatus::InvalidAttributeValue},
      {"sequence missing", "IN PROGRESS", a1_, false, MPPSStatus::MissingAttribute},
      {"study UID missing", "IN PROGRESS", {"A1", "", "SPSA1"}, true, MPPSStatus::MissingAttribute},
      {"nothing in the item", "IN PROGRESS", {"", "", ""}, true, MPPSStatus::MissingAttribute},
  };
  for (const Case& c : cases) {
    for (bool flat : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (flat ? ", flat" : ", nested"));
      std::unique_ptr<DcmObj> ds;
      if (c.sequence) {
        ds = CreateRequest(c.status ? c.status : "", c.keys, flat);
        if (!c.status) {
          auto without = std::make_unique<DcmObj>();
          for (DcmItem& item : ds->Items)
            if (!(item.Tag && item.Tag->Group == 0x0040 && item.Tag->Element == 0x0252))
              item.Tag ? without->Append(std::move(item.Tag))
                       : without->Append(std::move(item.Obj));
          ds = std::move(without);
        }
      } else {
        ds = std::make_unique<DcmObj>();
        ds->AddTag(0x0040, 0x0252, c.status);
        AddKeys(*ds, c.keys);  // at top level: not the sequence
      }
      std::string uid;
      EXPECT_EQ(CreateMPPS(*ds, uid), c.expected);
      EXPECT_EQ(uid, "");  // nothing generated
    }
  }
  // A study UID element without a value.
  auto item = std::make_unique<DcmObj>();
  item->Append(Text(0x0008, 0x0050, "A1"));
  item->Append(std::make_unique<DcmTag>(0x0020, 0x000D, uint32_t{0}, nullptr, "UI"));
  item->Header.Length = item->Length();
  auto seq = std::make_unique<DcmObj>();
  seq->AddSequence(0xFFFE, 0xE000, std::move(item));
  seq->Header.Length = seq->Length();
  DcmObj emptyStudy;
  emptyStudy.AddSequence(0x0040, 0x0270, std::move(seq));
  emptyStudy.AddTag(0x0040, 0x0252, "IN PROGRESS");
  std::string uid = "1.2.3.9";
  EXPECT_EQ(CreateMPPS(emptyStudy, uid), MPPSStatus::MissingAttributeValue);

  // An N-SET names its instance, and carries a status it may carry.
  EXPECT_EQ(Set("", "COMPLETED"), MPPSStatus::NoSuchInstance);
  std::string open = "1.2.3.9.7";
  auto ds = CreateRequest("IN PROGRESS", a1_);
  ASSERT_EQ(CreateMPPS(*ds, open), MPPSStatus::Success);
  EXPECT_EQ(Set(open, "FINISHED"), MPPSStatus::InvalidAttributeValue);
  EXPECT_EQ(Set(open, ""), MPPSStatus::MissingAttributeValue);
  EXPECT_EQ(Row("A1"), "IN PROGRESS;" + open + ";");
  EXPECT_EQ(Row("A2"), "SCHEDULED;;");
  EXPECT_EQ(Select(dir_.path(), "SELECT COUNT(*) FROM MPPS"), std::vector<std::string>{"1;"});
}

// A modality that replays its messages (after a lost response, a network
// fault) never reopens or re-closes a step.
TEST_F(MppsHandlers, FinishedStepsAndKnownInstancesDoNotChange) {
  for (const char* final : {"COMPLETED", "DISCONTINUED"}) {
    SCOPED_TRACE(final);
    servicekit::AddEntries(dir_.path(), {Entry(std::string("F") + final, "F^P", "CT", "20240105")});
    const StepKeys keys{std::string("F") + final, std::string("1.2.3.F") + final,
                        std::string("SPSF") + final};
    std::string uid = std::string("1.2.3.8.") + final;
    auto ds = CreateRequest("IN PROGRESS", keys);
    ASSERT_EQ(CreateMPPS(*ds, uid), MPPSStatus::Success);
    ASSERT_EQ(Set(uid, final), MPPSStatus::Success);
    const std::string done = std::string(final) + ";" + uid + ";";
    ASSERT_EQ(Row(keys.accession), done);
    for (const char* next : {"IN PROGRESS", "COMPLETED", "DISCONTINUED"})
      EXPECT_EQ(Set(uid, next), MPPSStatus::ProcessingFailure) << next;
    DcmObj noStatus;
    noStatus.AddTag(0x0040, 0x0253, "1.2.3.4");
    EXPECT_EQ(SetMPPS(noStatus, uid), MPPSStatus::ProcessingFailure);
    auto again = CreateRequest("IN PROGRESS", keys);
    std::string same = uid;
    EXPECT_EQ(CreateMPPS(*again, same), MPPSStatus::DuplicateInstance);
    EXPECT_EQ(Row(keys.accession), done);
    EXPECT_EQ(Kept(uid), keys.accession + ";" + final + ";");
  }
  // A replayed N-CREATE of a step still in progress changes nothing either.
  std::string uid = "1.2.3.8.1";
  auto ds = CreateRequest("IN PROGRESS", a1_);
  ASSERT_EQ(CreateMPPS(*ds, uid), MPPSStatus::Success);
  auto onA2 = CreateRequest("IN PROGRESS", {"A2", "1.2.3.A2", "SPSA2"});
  EXPECT_EQ(CreateMPPS(*onA2, uid), MPPSStatus::DuplicateInstance);
  EXPECT_EQ(Row("A2"), "SCHEDULED;;");
}

// Without a step ID (type 2) the accession number and the study identify the
// step; without an entry the procedure was unscheduled: kept all the same,
// and its N-SETs are answered by what was kept.
TEST_F(MppsHandlers, StepIdOptionalAndUnscheduledProceduresKept) {
  struct Case {
    const char* name;
    StepKeys keys;
    bool stepIDElement;  // an empty element rather than none
    std::string linked;  // the entry that takes the status, "" for none
  };
  servicekit::AddEntries(dir_.path(), {Entry("A3", "THREE^P", "CT", "20240105")});
  const std::vector<Case> cases = {
      {"empty step ID", {"A1", "1.2.3.A1", ""}, true, "A1"},
      {"no step ID element", {"A2", "1.2.3.A2", ""}, false, "A2"},
      {"other step ID", {"A3", "1.2.3.A3", "OTHER"}, true, ""},
      {"study of another entry", {"A3", "1.2.3.A1", ""}, true, ""},
      {"no accession number", {"", "1.2.3.A3", ""}, true, ""},
      {"no entry", {"A9", "1.2.3.A9", "SPSA9"}, true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DcmObj> ds = CreateRequest("IN PROGRESS", c.keys);
    if (c.stepIDElement && c.keys.stepID.empty()) {
      auto item = std::make_unique<DcmObj>();
      AddKeys(*item, c.keys);
      item->Append(std::make_unique<DcmTag>(0x0040, 0x0009, uint32_t{0}, nullptr, "SH"));
      item->Header.Length = item->Length();
      auto seq = std::make_unique<DcmObj>();
      seq->AddSequence(0xFFFE, 0xE000, std::move(item));
      seq->Header.Length = seq->Length();
      ds = std::make_unique<DcmObj>();
      ds->AddSequence(0x0040, 0x0270, std::move(seq));
      ds->AddTag(0x0040, 0x0252, "IN PROGRESS");
    }
    std::string uid = "1.2.3.7." + std::to_string(++n);
    EXPECT_EQ(CreateMPPS(*ds, uid), MPPSStatus::Success);
    EXPECT_EQ(Kept(uid), c.linked + ";IN PROGRESS;");
    if (!c.linked.empty()) {
      EXPECT_EQ(Row(c.linked), "IN PROGRESS;" + uid + ";");
    }
    EXPECT_EQ(Set(uid, "COMPLETED"), MPPSStatus::Success);
    EXPECT_EQ(Kept(uid), c.linked + ";COMPLETED;");
    if (!c.linked.empty()) {
      EXPECT_EQ(Row(c.linked), "COMPLETED;" + uid + ";");
    }
  }
  EXPECT_EQ(Row("A3"), "SCHEDULED;;");
  // An instance never accepted is no such instance.
  EXPECT_EQ(Set("9.9.9", "COMPLETED"), MPPSStatus::NoSuchInstance);
  EXPECT_EQ(Kept("9.9.9"), "none");
}

// Databases made before the instances were kept: the service adds the table
// at its start and takes the instances stored on Worklist rows over.
TEST_F(MppsHandlers, OlderDatabasesKeepWorking) {
  {
    SQLdb db("quillon", kOpenReadWrite, dir_.path());
    ASSERT_EQ(db.Exec("DROP TABLE MPPS"), 0);
    ASSERT_EQ(db.Exec("UPDATE Worklist SET SPSStatus='IN PROGRESS', SOPInstanceUID='1.2.9.1' "
                      "WHERE AccessionNumber='A1'"),
              0);
    ASSERT_EQ(db.Exec("UPDATE Worklist SET SPSStatus='COMPLETED', SOPInstanceUID='1.2.9.2' "
                      "WHERE AccessionNumber='A2'"),
              0);
  }
  EXPECT_EQ(AddMissingMppsTable(dir_.path()), MppsTableSetup::Created);
  EXPECT_EQ(AddMissingMppsTable(dir_.path()), MppsTableSetup::Present);
  EXPECT_EQ(Kept("1.2.9.1"), "A1;IN PROGRESS;");
  EXPECT_EQ(Kept("1.2.9.2"), "A2;COMPLETED;");
  auto replay = CreateRequest("IN PROGRESS", {"A2", "1.2.3.A2", "SPSA2"});
  std::string uid = "1.2.9.2";
  EXPECT_EQ(CreateMPPS(*replay, uid), MPPSStatus::DuplicateInstance);
  EXPECT_EQ(Set("1.2.9.2", "COMPLETED"), MPPSStatus::ProcessingFailure);
  EXPECT_EQ(Set("1.2.9.1", "COMPLETED"), MPPSStatus::Success);
  EXPECT_EQ(Row("A1"), "COMPLETED;1.2.9.1;");
  EXPECT_EQ(Row("A2"), "COMPLETED;1.2.9.2;");

  // A row that an older version wrote after the table was added is found
  // by its UID, and kept from then on.
  servicekit::AddEntries(dir_.path(), {Entry("A3", "THREE^P", "CT", "20240105")});
  {
    SQLdb db("quillon", kOpenReadWrite, dir_.path());
    ASSERT_EQ(db.Exec("UPDATE Worklist SET SPSStatus='IN PROGRESS', SOPInstanceUID='1.2.9.3' "
                      "WHERE AccessionNumber='A3'"),
              0);
  }
  EXPECT_EQ(Set("1.2.9.3", "DISCONTINUED"), MPPSStatus::Success);
  EXPECT_EQ(Row("A3"), "DISCONTINUED;1.2.9.3;");
  EXPECT_EQ(Kept("1.2.9.3"), "A3;DISCONTINUED;");
  EXPECT_EQ(Set("1.2.9.3", "COMPLETED"), MPPSStatus::ProcessingFailure);

  // No file: nothing is created.
  testsupport::TempDir empty;
  EXPECT_EQ(AddMissingMppsTable(empty.path()), MppsTableSetup::NoFile);
  EXPECT_FALSE(testsupport::FileExists(empty.path() + "database/quillon.db"));
}

TEST_F(MppsHandlers, HostileValuesStayInsideTheirLiterals) {
  const std::vector<std::string> hostile = {
      "' OR '1'='1", "x'; DELETE FROM Worklist; --", "%", "_", "A1' --", "A1 OR 1=1"};
  for (const std::string& h : hostile) {
    std::string keyedUid = h + ".1";
    auto keyed = CreateRequest("IN PROGRESS", {h, "1.2.3.A1", "SPSA1"});
    EXPECT_EQ(CreateMPPS(*keyed, keyedUid), MPPSStatus::Success);
    std::string stepUid = h + ".2";
    auto step = CreateRequest("IN PROGRESS", {"A1", "1.2.3.A1", h});
    EXPECT_EQ(CreateMPPS(*step, stepUid), MPPSStatus::Success);
    EXPECT_EQ(Set(h, "COMPLETED"), MPPSStatus::NoSuchInstance);
    EXPECT_EQ(Set(keyedUid, h), MPPSStatus::InvalidAttributeValue);
  }
  EXPECT_EQ(Row("A1"), "SCHEDULED;;");
  EXPECT_EQ(Row("A2"), "SCHEDULED;;");

  // A hostile UID is stored exactly on the one row; a hostile status is
  // refused, never stored.
  std::string uid = "1.2'3";
  auto ds = CreateRequest("IN PROGRESS", a1_);
  EXPECT_EQ(CreateMPPS(*ds, uid), MPPSStatus::Success);
  EXPECT_EQ(Row("A1"), "IN PROGRESS;1.2'3;");
  auto bad = CreateRequest(std::string("x', SPSStatus='Y\0'--", 20), a1_);
  std::string other = "1.2.4";
  EXPECT_EQ(CreateMPPS(*bad, other), MPPSStatus::InvalidAttributeValue);
  EXPECT_EQ(Set(uid, "COMPLETED"), MPPSStatus::Success);
  EXPECT_EQ(Row("A1"), "COMPLETED;1.2'3;");
  EXPECT_EQ(Row("A2"), "SCHEDULED;;");
  EXPECT_EQ(Select(dir_.path(), "SELECT COUNT(*) FROM Worklist"), std::vector<std::string>{"2;"});
}

TEST(MppsStatements, EveryValueIsALiteral) {
  EXPECT_EQ(CreateMPPSStatement("IN PROGRESS", "1.2", "3.4", "A'1", "S1"),
            "UPDATE Worklist SET SPSStatus='IN PROGRESS', SOPInstanceUID='1.2' WHERE "
            "StudyInstanceUID='3.4' AND AccessionNumber='A''1' AND SPSID='S1'");
  EXPECT_EQ(CreateMPPSStatement("IN PROGRESS", "1.2", "3.4", "A1", ""),
            "UPDATE Worklist SET SPSStatus='IN PROGRESS', SOPInstanceUID='1.2' WHERE "
            "StudyInstanceUID='3.4' AND AccessionNumber='A1'");
  EXPECT_EQ(SetMPPSStatement("DONE", "1'2"),
            "UPDATE Worklist SET SPSStatus='DONE' WHERE AccessionNumber=(SELECT AccessionNumber "
            "FROM MPPS WHERE SOPInstanceUID='1''2') AND SOPInstanceUID='1''2'");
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

// One N-CREATE step of a job; `item` is the Scheduled Step Attributes
// item's JSON, `status` the status member ("" for none).
std::string Create(const std::string& uid, const std::string& status, const std::string& item,
                   const std::string& sopClass = "") {
  std::string dataset = status.empty() ? "" : R"("PerformedProcedureStepStatus":")" + status + "\"";
  if (!item.empty())
    dataset += (dataset.empty() ? "" : ",") +
               std::string(R"("ScheduledStepAttributesSequence":[)") + item + "]";
  return R"({"op":"create","uid":")" + uid + "\"" +
         (sopClass.empty() ? "" : R"(,"sopClass":")" + sopClass + "\"") + R"(,"dataset":{)" +
         dataset + "}}";
}

std::string Set(const std::string& uid, const std::string& status,
                const std::string& sopClass = "") {
  return R"({"op":"set","uid":")" + uid + "\"" +
         (sopClass.empty() ? "" : R"(,"sopClass":")" + sopClass + "\"") +
         R"(,"dataset":{"PerformedProcedureStepStatus":")" + status + "\"}}";
}

std::string Item(const std::string& accession, const std::string& study,
                 const std::string& stepID) {
  return R"({"AccessionNumber":")" + accession + R"(","StudyInstanceUID":")" + study +
         R"(","ScheduledProcedureStepID":")" + stepID + "\"}";
}

// Each case as a modality sends it, with the status word of every response
// and the entry it leaves behind: success only for what was stored or an
// instance that was accepted.
TEST_F(MppsService, EveryAnswerSaysWhatHappened) {
  inst_.Add({Entry("A3", "THREE^P", "CT", "20240105"), Entry("A4", "FOUR^P", "CT", "20240105")});
  const std::string worklistClass = "1.2.840.10008.5.1.4.31";
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<int> statuses;
    std::string accession;  // the entry to look at
    std::string row;        // and what it must hold
  };
  const std::vector<Case> cases = {
      {"N-SET of an instance never created",
       {Set("1.2.840.99.0", "COMPLETED")},
       {0x0112},
       "A1",
       "SCHEDULED;;"},
      {"a finished step is neither reopened nor closed again",
       {Create("1.2.840.99.1", "IN PROGRESS", Item("A1", "1.2.3.A1", "SPSA1")),
        Set("1.2.840.99.1", "COMPLETED"), Set("1.2.840.99.1", "IN PROGRESS"),
        Set("1.2.840.99.1", "DISCONTINUED"),
        Create("1.2.840.99.1", "IN PROGRESS", Item("A1", "1.2.3.A1", "SPSA1"))},
       {0, 0, 0x0110, 0x0110, 0x0111},
       "A1",
       "COMPLETED;1.2.840.99.1;"},
      {"a discontinued step stays so",
       {Create("1.2.840.99.2", "IN PROGRESS", Item("A2", "1.2.3.A2", "SPSA2")),
        Set("1.2.840.99.2", "DISCONTINUED"), Set("1.2.840.99.2", "COMPLETED")},
       {0, 0, 0x0110},
       "A2",
       "DISCONTINUED;1.2.840.99.2;"},
      {"N-CREATE that does not start the step, or lacks what it must carry",
       {Create("1.2.840.99.3", "COMPLETED", Item("A3", "1.2.3.A3", "SPSA3")),
        Create("1.2.840.99.3", "", Item("A3", "1.2.3.A3", "SPSA3")),
        Create("1.2.840.99.3", "IN PROGRESS", ""),
        Create("1.2.840.99.3", "IN PROGRESS", Item("A3", "", "SPSA3"))},
       {0x0106, 0x0120, 0x0120, 0x0121},
       "A3",
       "SCHEDULED;;"},
      {"an empty step ID: the accession number and study find the step",
       {Create("1.2.840.99.4", "IN PROGRESS", Item("A4", "1.2.3.A4", "")),
        Set("1.2.840.99.4", "COMPLETED")},
       {0, 0},
       "A4",
       "COMPLETED;1.2.840.99.4;"},
      {"an unscheduled procedure is accepted, and so are its N-SETs",
       {Create("1.2.840.99.5", "IN PROGRESS", Item("A9", "1.2.3.A9", "SPSA9")),
        Set("1.2.840.99.5", "COMPLETED"), Set("1.2.840.99.5", "COMPLETED")},
       {0, 0, 0x0110},
       "A9",
       "missing"},
      {"another SOP class is refused",
       {Set("1.2.840.99.4", "DISCONTINUED", worklistClass),
        Create("1.2.840.99.6", "IN PROGRESS", Item("A4", "1.2.3.A4", "SPSA4"), worklistClass)},
       {0x0122, 0x0122},
       "A4",
       "COMPLETED;1.2.840.99.4;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string job;
    for (const std::string& step : c.steps) job += (job.empty() ? "" : ",") + step;
    auto lines = Run(job);
    ASSERT_EQ(lines.size(), c.statuses.size());
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_NE(lines[i].find("\"status\":" + std::to_string(c.statuses[i]) + ","),
                std::string::npos)
          << "step " << i << ": " << lines[i];
    EXPECT_EQ(Row(c.accession), c.row);
  }
  const std::string log = inst_.Log();
  for (const char* line :
       {"ERROR, SetMPPS, no such instance: 1.2.840.99.0, nothing stored",
        "ERROR, SetMPPS, instance 1.2.840.99.1 is COMPLETED and may no longer change to IN "
        "PROGRESS",
        "ERROR, CreateMPPS, instance 1.2.840.99.1 exists already (COMPLETED): nothing changed",
        "ERROR, CreateMPPS, Performed Procedure Step Status COMPLETED, not IN PROGRESS",
        "ERROR, CreateMPPS, Performed Procedure Step Status missing",
        "ERROR, CreateMPPS, Scheduled Step Attributes Sequence missing",
        "ERROR, CreateMPPS, Study Instance UID empty",
        "ERROR: N-SET RQ: SOP class not supported, nothing stored: 1.2.840.10008.5.1.4.31"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(Row("A2"), "DISCONTINUED;1.2.840.99.2;");
}

// The instances the service accepted are still known after a restart.
TEST_F(MppsService, AcceptedInstancesOutliveARestart) {
  auto lines = Run(Create("1.2.840.99.7", "IN PROGRESS", Item("A7", "1.2.3.A7", "SPSA7")) + "," +
                   CreateA1("1.2.840.99.8"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("status":0,)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("status":0,)"), std::string::npos) << lines[1];
  EXPECT_EQ(inst_.Stop(), 0);
  ASSERT_TRUE(inst_.Start());
  lines = Run(Set("1.2.840.99.7", "COMPLETED") + "," + Set("1.2.840.99.8", "DISCONTINUED") + "," +
              Set("1.2.840.99.8", "COMPLETED"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("status":0,)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("status":0,)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("status":272,)"), std::string::npos) << lines[2];
  EXPECT_EQ(Row("A1"), "DISCONTINUED;1.2.840.99.8;");
  EXPECT_EQ(
      Select(inst_.dir(), "SELECT * FROM MPPS ORDER BY SOPInstanceUID"),
      (std::vector<std::string>{"1.2.840.99.7;;COMPLETED;", "1.2.840.99.8;A1;DISCONTINUED;"}));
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
    // The modality's N-SET once the lock is gone: its N-CREATE was refused,
    // so there is no such instance, and the step stays scheduled.
    EXPECT_EQ(Run(kSetCompleted),
              std::vector<std::string>{R"({"step":0,"status":274,"uid":"1.2.840.99.1"})"});
    EXPECT_EQ(servicekit::Select(inst_.dir(), "SELECT SPSStatus, SOPInstanceUID FROM Worklist"),
              std::vector<std::string>{"SCHEDULED;;"});
    const std::string log = inst_.Log();
    EXPECT_NE(log.find("ERROR, SetMPPS, no such instance: 1.2.840.99.1, nothing stored"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR, CreateMPPS Query, database is locked"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR, SetMPPS Query, database is locked"), std::string::npos) << log;
    // Started while it could be stored, for the next case.
    EXPECT_EQ(Run(CreateA1("1.2.840.99.1")),
              std::vector<std::string>{R"({"step":0,"status":0,"uid":"1.2.840.99.1"})"});
    EXPECT_EQ(inst_.Stop(), 0);
  }
  {
    SCOPED_TRACE("read-only file");
    ReadOnlyFile readOnly(DbFile());
    ASSERT_TRUE(inst_.Start());
    EXPECT_EQ(Run(CreateA1("1.2.840.99.2") + "," + kSetCompleted),
              (std::vector<std::string>{R"({"step":0,"status":272,"uid":"1.2.840.99.2"})",
                                        R"({"step":1,"status":272,"uid":"1.2.840.99.1"})"}));
    EXPECT_EQ(servicekit::Select(inst_.dir(), "SELECT SPSStatus, SOPInstanceUID FROM Worklist"),
              std::vector<std::string>{"IN PROGRESS;1.2.840.99.1;"});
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
// A database of an older version on a full disk: its MPPS table cannot be
// made at the start (a file-size limit on the service: a write past it
// fails, as on a full file system), and the log says why. MPPS is refused
// while there is no room; the first message once there is room makes the
// table and is stored, without a restart.
TEST_F(MppsDatabaseFault, TheTableIsMadeAtTheFirstMessageOnceThereIsRoom) {
  REQUIRE_PEERS({"prlimit"});
  {
    // Steps the older version performed: their records need more room than
    // the limit leaves for the write-ahead log.
    std::vector<WorklistDB> performed;
    for (int i = 0; i < 2000; ++i) {
      WorklistDB e = Entry("D" + std::to_string(i), "DONE^P", "CT", "20240101");
      e.SPSStatus = "COMPLETED";
      e.SOPInstanceUID = "1.2.826.0.1.3680043.2.7351.99.5." + std::to_string(i);
      performed.push_back(e);
    }
    inst_.Add(performed);
    SQLdb db("quillon", kOpenReadWrite, inst_.dir());
    ASSERT_EQ(db.Exec("DROP TABLE MPPS"), 0);
  }
  ASSERT_TRUE(FoldWriteAheadLog(DbFile()));  // the file alone, as after a clean stop

  // A write past the limit fails (EFBIG) rather than end the process.
  const auto oldAction = std::signal(SIGXFSZ, SIG_IGN);
  const bool started = inst_.Start({"prlimit", "--fsize=65536:"});  // the soft limit
  std::signal(SIGXFSZ, oldAction);
  ASSERT_TRUE(started);
  ASSERT_TRUE(inst_.WaitForLog("ERROR, creating MPPS Table: ")) << inst_.Log();

  EXPECT_EQ(Run(CreateA1("1.2.840.99.1")),
            std::vector<std::string>{R"({"step":0,"status":272,"uid":"1.2.840.99.1"})"});
  EXPECT_TRUE(inst_.WaitForLog("ERROR, creating MPPS Table: ", 2));
  EXPECT_EQ(Select(inst_.dir(),
                   "SELECT SPSStatus, SOPInstanceUID FROM Worklist WHERE "
                   "AccessionNumber='A1'"),
            std::vector<std::string>{"SCHEDULED;;"});

  // Room again.
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(inst_.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
  EXPECT_EQ(Run(CreateA1("1.2.840.99.1") + "," + kSetCompleted),
            (std::vector<std::string>{R"({"step":0,"status":0,"uid":"1.2.840.99.1"})",
                                      R"({"step":1,"status":0,"uid":"1.2.840.99.1"})"}));
  EXPECT_EQ(Select(inst_.dir(),
                   "SELECT SPSStatus, SOPInstanceUID FROM Worklist WHERE "
                   "AccessionNumber='A1'"),
            std::vector<std::string>{"COMPLETED;1.2.840.99.1;"});
  EXPECT_EQ(Select(inst_.dir(), "SELECT COUNT(*) FROM MPPS"), std::vector<std::string>{"2001;"});
  EXPECT_NE(inst_.Log().find("INFO, MPPS Table created."), std::string::npos);
  EXPECT_EQ(inst_.Stop(), 0);
}

TEST_F(MppsDatabaseFault, AWriterThatLetsGoIsWaitedFor) {
  // At the debug level lines go out as they come: "N-CREATE" tells that the
  // message is in hand (below it, its lines come when it is answered).
  const std::string ini = inst_.dir() + "PELOMA.ini";
  std::string settings = testsupport::ReadFile(ini);
  settings.replace(settings.find("DebugLog=0"), 10, "DebugLog=1");
  testsupport::WriteFile(ini, settings);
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
