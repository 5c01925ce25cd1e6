// Tests of the HL7 order parser against a real database file: the field map
// and its defaults, the order controls and their results, several orders in
// one message, and hostile field contents.
#include "hl7/HL7Parser.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/UID.h"
#include "hl7/HL7Message.h"
#include "hl7/THL7Server.h"
#include "support/HL7TestSupport.h"

using namespace hl7test;

namespace {

class ParseORMTest : public ServiceFolder {
 protected:
  void SetUp() override {
    ServiceFolder::SetUp();
    SetClock(MakeLocalTime(2026, 3, 4, 5, 6, 7));
  }
};

struct FieldCase {
  const char* name;
  std::vector<std::string> segments;  // after MSH
  std::map<Col, std::string> expect;
};

const std::string kPid = Seg("PID", {{3, "P9"}, {5, "DOE^JOHN"}});
const std::string kNw = Seg("ORC", {{1, "NW"}});

std::string Obr(std::map<int, std::string> fields) {
  fields.emplace(18, "ACC1");
  fields.emplace(24, "MR");
  return Seg("OBR", fields);
}

}  // namespace

TEST_F(ParseORMTest, FieldMapAndDefaults) {
  const std::vector<FieldCase> cases = {
      {"ORC-7 of 14 characters gives date and time",
       {kPid, Seg("ORC", {{1, "NW"}, {7, "^^^20260310093015"}}), Obr({})},
       {{SPSDate, "20260310"},
        {SPSTime, "093015"},
        {SPSStatus, "SCHEDULED"},
        {SPSID, "ACC1"},
        {RequestedProcedureID, "ACC1"},
        {ScheduledStation, "UNKNOWN"},
        {StudyInstanceUID, GenerateUID("123", "P9", "ACC1", "20260310", "093015", "11")}}},
      {"ORC-7 of 12 characters gives a four-digit time",
       {kPid, Seg("ORC", {{1, "NW"}, {7, "^^^202603100930"}}), Obr({{6, "20990101010101"}})},
       {{SPSDate, "20260310"}, {SPSTime, "0930"}}},
      {"ORC-7 of 8 characters gives the date; the time is now",
       {kPid, Seg("ORC", {{1, "NW"}, {7, "^^^20260310"}}), Obr({})},
       {{SPSDate, "20260310"}, {SPSTime, "050607"}}},
      {"OBR-6 gives date and time without ORC-7",
       {kPid, kNw, Obr({{6, "20260311121314"}})},
       {{SPSDate, "20260311"}, {SPSTime, "121314"}}},
      {"neither gives today and now",
       {kPid, kNw, Obr({})},
       {{SPSDate, "20260304"},
        {SPSTime, "050607"},
        {StudyInstanceUID, GenerateUID("123", "P9", "ACC1", "20260304", "050607", "11")}}},
      {"PID-3 components, PID-5 kept whole, PID-7 cut to 8, PID-8",
       {Seg("PID", {{3, "P123^^^HOSP^MR"}, {5, "DOE^JOHN^^^DR"}, {7, "19800102123000"}, {8, "M"}}),
        kNw, Obr({})},
       {{PatientID, "P123"},
        {PatientName, "DOE^JOHN^^^DR"},
        {PatientBD, "19800102"},
        {PatientSex, "M"}}},
      {"OBR-2 when OBR-18 is empty",
       {kPid, kNw, Seg("OBR", {{2, "PLACER7"}, {24, "MR"}})},
       {{AccessionNumber, "PLACER7"}, {SPSID, "PLACER7"}}},
      {"OBR-21 station",
       {kPid, kNw, Obr({{10, "CT02"}, {21, "CT01"}})},
       {{ScheduledStation, "CT01"}}},
      {"OBR-10 when OBR-21 is empty",
       {kPid, kNw, Obr({{10, "CT02"}})},
       {{ScheduledStation, "CT02"}}},
      {"OBR-44 component 2",
       {kPid, kNw, Obr({{4, "X^NO"}, {44, "X^Chest CT"}})},
       {{SPSDescription, "Chest CT"}}},
      {"OBR-4 component 2 when OBR-44 is empty",
       {kPid, kNw, Obr({{4, "71250^CT CHEST^C4"}})},
       {{SPSDescription, "CT CHEST"}}},
      {"OBR-4 without components", {kPid, kNw, Obr({{4, "PLAIN"}})}, {{SPSDescription, "PLAIN"}}},
      {"PV1-8 component 2 wins over OBR-16",
       {kPid, Seg("PV1", {{8, "123^SMITH^JOHN"}}), kNw, Obr({{16, "456^JONES"}})},
       {{ReferringPhysician, "SMITH"}}},
      {"OBR-16 component 2 without PV1",
       {kPid, kNw, Obr({{16, "456^JONES"}})},
       {{ReferringPhysician, "JONES"}}},
      {"PV1-8 without components is taken whole",
       {kPid, Seg("PV1", {{8, "DRWHO"}}), kNw, Obr({{16, "456^JONES"}})},
       {{ReferringPhysician, "DRWHO"}}},
      {"OBR-16 without components is taken whole",
       {kPid, kNw, Obr({{16, "JONES"}})},
       {{ReferringPhysician, "JONES"}}},
      {"OBR-6 of 12 characters: the time takes what there is",
       {kPid, kNw, Obr({{6, "202603111213"}})},
       {{SPSDate, "20260311"}, {SPSTime, "1213"}}},
      {"OBR-12, OBR-13, OBR-20, OBR-24",
       {kPid, kNw, Obr({{12, "AMBULANT"}, {13, "LATEX"}, {20, "RP5"}, {24, "US"}})},
       {{PatientState, "AMBULANT"},
        {MedicalAlerts, "LATEX"},
        {RequestedProcedureID, "RP5"},
        {Modality, "US"},
        {SPSID, "ACC1"}}},
      {"ZDS before the OBR gives the study UID",
       {kPid, Seg("ZDS", {{1, "1.2.3.4"}}), kNw, Obr({})},
       {{StudyInstanceUID, "1.2.3.4"}}},
      {"ZDS after the OBR does not",
       {kPid, kNw, Obr({}), Seg("ZDS", {{1, "1.2.3.4"}})},
       {{StudyInstanceUID, GenerateUID("123", "P9", "ACC1", "20260304", "050607", "11")}}},
      {"columns the parser never sets stay empty",
       {kPid, kNw, Obr({})},
       {{PatientTransport, ""},
        {RequestedProcedureDescription, ""},
        {PerformingPhysician, ""},
        {SOPInstanceUID, ""},
        {RequestedProcedurePriority, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> segments = {Msh("M1")};
    segments.insert(segments.end(), c.segments.begin(), c.segments.end());
    ASSERT_EQ(ParseORM(Join(segments)), WorklistResult::Done);
    std::string acc = c.expect.count(AccessionNumber) ? c.expect.at(AccessionNumber) : "ACC1";
    auto row = Entry(acc);
    ASSERT_TRUE(row.has_value());
    for (const auto& [col, value] : c.expect) EXPECT_EQ((*row)[col], value) << "column " << col;
    SQLdb db("quillon", kOpenReadWrite);
    ASSERT_EQ(db.Exec("DELETE FROM Worklist"), 0);
  }
}

TEST_F(ParseORMTest, SegmentSeparatorsCrLfAndCrLf) {
  for (const std::string sep : {"\r", "\n", "\r\n"}) {
    std::string acc = "SEP" + std::to_string(sep.size()) + (sep[0] == '\n' ? "L" : "C");
    std::string msg = Join({Msh("M"), kPid, kNw, Obr({{18, acc}})}, sep);
    EXPECT_EQ(ParseORM(msg), WorklistResult::Done);
    ASSERT_TRUE(Entry(acc).has_value()) << acc;
    EXPECT_EQ((*Entry(acc))[PatientID], "P9");
  }
}

TEST_F(ParseORMTest, OrderControlsAndTheirResults) {
  EXPECT_EQ(ParseORM(NewOrder("M1", "A1")), WorklistResult::Done);
  EXPECT_EQ(ParseORM(NewOrder("M2", "A1")), WorklistResult::AccessionUsed);
  EXPECT_TRUE(LogHas("WARNING, WorklistDB::Insert, Accession Number already used: A1"));

  EXPECT_EQ(ParseORM(NewOrder("M3", "NOPE", "P1", "CA")), WorklistResult::NotStoredOnCancel);
  EXPECT_EQ(ParseORM(NewOrder("M4", "NOPE", "P1", "XO")), WorklistResult::NotStoredOnChange);

  // A change order rewrites what it carries; a cancel removes the entry.
  std::string change =
      Join({Msh("M5"), Seg("PID", {{3, "P1"}, {5, "DOE^JANET"}}),
            Seg("ORC", {{1, "XO"}, {7, "^^^202604011000"}}), Seg("OBR", {{18, "A1"}, {24, "MR"}})});
  EXPECT_EQ(ParseORM(change), WorklistResult::Done);
  auto row = Entry("A1");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[PatientName], "DOE^JANET");
  EXPECT_EQ((*row)[Modality], "MR");
  EXPECT_EQ((*row)[SPSTime], "1000");
  EXPECT_EQ(ParseORM(NewOrder("M6", "A1", "P1", "CA")), WorklistResult::Done);
  EXPECT_FALSE(Entry("A1"));
}

TEST_F(ParseORMTest, OrdersThatRunNothing) {
  // SC arms nothing.
  EXPECT_EQ(ParseORM(NewOrder("M1", "S1", "P1", "SC")), WorklistResult::Failed);
  // No accession number at all.
  EXPECT_EQ(ParseORM(Join({Msh("M2"), kPid, kNw, Seg("OBR", {{24, "CT"}})})),
            WorklistResult::Failed);
  EXPECT_TRUE(LogHas("ERROR, ParseORM, AccessionNumber is Empty"));
  // Armed by NW, then another ORC changes the code before the OBR.
  EXPECT_EQ(ParseORM(Join({Msh("M3"), kPid, kNw, Seg("ORC", {{1, "SC"}}), Obr({{18, "S3"}})})),
            WorklistResult::Failed);
  EXPECT_TRUE(LogHas("ERROR, ParseORM, Unknown Command: SC"));
  // A required column missing: the insert's own error.
  EXPECT_EQ(ParseORM(Join({Msh("M4"), Seg("PID", {{5, "X"}}), kNw, Obr({{18, "S4"}})})),
            WorklistResult::Failed);
  EXPECT_EQ(EntryCount(), 0);
}

TEST_F(ParseORMTest, SeveralOrdersInOneMessage) {
  std::string msg =
      Join({Msh("M1"), kPid, Seg("PV1", {{8, "1^REFER"}}), Seg("ORC", {{1, "NW"}}),
            Obr({{18, "TWO1"}, {4, "^FIRST"}, {21, "CT1"}}), Seg("ORC", {{1, "NW"}}),
            Obr({{18, "TWO2"}, {24, "CT"}}), Seg("ORC", {{1, "NW"}}), Obr({{18, "TWO1"}})});
  // The third order repeats the first accession number: its result wins.
  EXPECT_EQ(ParseORM(msg), WorklistResult::AccessionUsed);
  auto first = Entry("TWO1"), second = Entry("TWO2");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*second)[PatientID], "P9");
  EXPECT_EQ((*second)[ReferringPhysician], "REFER");
  EXPECT_EQ((*second)[Modality], "CT");
  EXPECT_EQ((*first)[ScheduledStation], "CT1");
  EXPECT_EQ((*second)[ScheduledStation], "UNKNOWN");  // OBR-21 and OBR-10 empty again
  // Made-up values belong to their own order: no shared study UID or step ID.
  EXPECT_EQ((*second)[SPSID], "TWO2");
  EXPECT_NE((*second)[StudyInstanceUID], (*first)[StudyInstanceUID]);
  EXPECT_EQ((*second)[StudyInstanceUID],
            GenerateUID("123", "P9", "TWO2", "20260304", "050607", "11"));

  // One failing order does not stop the next.
  std::string mixed =
      Join({Msh("M2"), kPid, kNw, Seg("OBR", {{24, "CT"}}), kNw, Obr({{18, "AFTER"}})});
  EXPECT_EQ(ParseORM(mixed), WorklistResult::Done);
  EXPECT_TRUE(Entry("AFTER"));
}

TEST_F(ParseORMTest, QuotesAndNulBytesNeverLeavePartRows) {
  // Quotes are stored exactly.
  std::string quoted = Join({Msh("Q"), Seg("PID", {{3, "P'1\""}, {5, "O'BRIEN;--"}}), kNw,
                             Obr({{18, "Q'1"}, {24, "C'T"}})});
  EXPECT_EQ(ParseORM(quoted), WorklistResult::Done);
  auto row = Entry("Q'1");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[PatientName], "O'BRIEN:--");  // ';' reads back as ':'
  EXPECT_EQ((*row)[PatientID], "P'1\"");

  // A NUL byte in any field: refused as a whole, nothing stored.
  std::string nul("N\0L", 3);
  int rowsBefore = EntryCount();
  for (int field : {3, 5}) {
    std::map<int, std::string> pid = {{3, "P2"}, {5, "NAME"}};
    pid[field] = nul;
    EXPECT_EQ(ParseORM(Join({Msh("Z"), Seg("PID", pid), kNw, Obr({{18, "Z1"}})})),
              WorklistResult::Failed);
  }
  EXPECT_EQ(ParseORM(Join({Msh("Z"), kPid, kNw, Obr({{18, "Z" + nul}})})), WorklistResult::Failed);
  EXPECT_EQ(EntryCount(), rowsBefore);
}

TEST_F(ParseORMTest, MissingDatabase) {
  std::filesystem::remove(dir.file("database/quillon.db"));
  EXPECT_EQ(ParseORM(NewOrder("M1", "A1")), WorklistResult::Failed);
  EXPECT_TRUE(LogHas("EROR, ParseORM, couldn't open database"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("database/quillon.db")));
}

TEST_F(ParseORMTest, ProcessHL7MessageNeedsAnOrder) {
  EXPECT_EQ(ProcessHL7Message(Join({Msh("A", "ADT^A01"), kPid})), WorklistResult::Failed);
  EXPECT_EQ(ProcessHL7Message(NewOrder("B", "PM1")), WorklistResult::Done);
  EXPECT_EQ(EntryCount(), 1);
}
