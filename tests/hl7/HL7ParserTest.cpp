// Tests of the HL7 order parser against a real database file: the field map
// and its defaults, the order controls and their results, several orders in
// one message, and hostile field contents.
#include "hl7/HL7Parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/TextEncoding.h"

#include "common/UID.h"
#include "hl7/HL7Message.h"
#include "hl7/OrderText.h"
#include "hl7/THL7Server.h"
#include "support/HL7TestSupport.h"

using namespace hl7test;

namespace {

struct ValueCase;

class ParseORMTest : public ServiceFolder {
 protected:
  void SetUp() override {
    ServiceFolder::SetUp();
    SetClock(MakeLocalTime(2026, 3, 4, 5, 6, 7));
  }
  // Runs each case on an empty worklist.
  void RunValueCases(const std::vector<ValueCase>& cases);
};

struct FieldCase {
  const char* name;
  std::vector<std::string> segments;  // after MSH
  std::map<Col, std::string> expect;
};

const std::string kPid = Seg("PID", {{3, "P9"}, {5, "DOE^JOHN"}});

// An expected value that stands for a study UID the service made up.
const std::string kMadeUp = "<made up>";
bool IsMadeUp(const std::string& uid) {
  return IsValidUID(uid) && uid.rfind(std::string(UIDRoot) + ".", 0) == 0;
}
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
        {StudyInstanceUID, kMadeUp}}},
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
       {{SPSDate, "20260304"}, {SPSTime, "050607"}, {StudyInstanceUID, kMadeUp}}},
      {"PID-3 components, PID-5 in DICOM order, PID-7 cut to 8, PID-8",
       {Seg("PID", {{3, "P123^^^HOSP^MR"}, {5, "DOE^JOHN^^^DR"}, {7, "19800102123000"}, {8, "M"}}),
        kNw, Obr({})},
       {{PatientID, "P123"},
        {PatientName, "DOE^JOHN^^DR"},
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
      {"PV1-8 name wins over OBR-16",
       {kPid, Seg("PV1", {{8, "123^SMITH^JOHN"}}), kNw, Obr({{16, "456^JONES"}})},
       {{ReferringPhysician, "SMITH^JOHN"}}},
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
      {"ZDS after the OBR gives it too",
       {kPid, kNw, Obr({}), Seg("NTE", {{3, "note"}}), Seg("ZDS", {{1, "1.2.3.4"}})},
       {{StudyInstanceUID, "1.2.3.4"}}},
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
    for (const auto& [col, value] : c.expect) {
      if (value == kMadeUp) {
        EXPECT_TRUE(IsMadeUp((*row)[col])) << (*row)[col];
      } else {
        EXPECT_EQ((*row)[col], value) << "column " << col;
      }
    }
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
  EXPECT_TRUE(IsMadeUp((*second)[StudyInstanceUID]));

  // One failing order does not stop the next.
  std::string mixed =
      Join({Msh("M2"), kPid, kNw, Seg("OBR", {{24, "CT"}}), kNw, Obr({{18, "AFTER"}})});
  EXPECT_EQ(ParseORM(mixed), WorklistResult::Done);
  EXPECT_TRUE(Entry("AFTER"));

  // A refused order is never hidden behind a later one that was stored.
  const std::string refusedFirst =
      Join({Msh("M3"), kPid, kNw, Obr({{18, "BAD1"}, {13, "ALERT\\X07\\"}}), kNw,
            Obr({{18, "GOOD2"}}), kNw, Obr({{18, "GOOD3"}})});
  const HL7Outcome refused = ProcessHL7Message(refusedFirst);
  EXPECT_EQ(refused.result, WorklistResult::Failed);
  EXPECT_EQ(refused.refusal.rfind("OBR-13", 0), 0u) << refused.refusal;
  EXPECT_FALSE(Entry("BAD1"));
  EXPECT_TRUE(Entry("GOOD2") && Entry("GOOD3"));
}

TEST_F(ParseORMTest, QuotesAndNulBytesNeverLeavePartRows) {
  // Quotes are stored exactly.
  std::string quoted = Join({Msh("Q"), Seg("PID", {{3, "P'1\""}, {5, "O'BRIEN;--"}}), kNw,
                             Obr({{18, "Q'1"}, {24, "C'T"}})});
  EXPECT_EQ(ParseORM(quoted), WorklistResult::Done);
  auto row = Entry("Q'1");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[PatientName], "O'BRIEN;--");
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
  HL7Outcome adt = ProcessHL7Message(Join({Msh("A", "ADT^A01"), kPid}));
  EXPECT_EQ(adt.result, WorklistResult::Failed);
  EXPECT_TRUE(adt.unsupportedType);
  EXPECT_EQ(ProcessHL7Message(NewOrder("B", "PM1")).result, WorklistResult::Done);
  EXPECT_EQ(EntryCount(), 1);
}

namespace {

// MSH with MSH-18 set.
std::string MshSet(const std::string& controlID, const std::string& charset) {
  return Msh(controlID) + "||||||" + charset;
}

std::string Latin1(const std::string& utf8) {
  std::string out;
  EXPECT_TRUE(Utf8ToLatin1(utf8, out)) << utf8;
  return out;
}

// One order whose segments after MSH are given; the outcome as an HL7
// sender sees it.
struct ValueCase {
  const char* name;
  std::string msh;
  std::vector<std::string> segments;
  std::map<Col, std::string> expect;  // stored values; empty: refused
  std::string refusal;                // start of the AE text when refused
};

}  // namespace

void ParseORMTest::RunValueCases(const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> segments = {c.msh};
    segments.insert(segments.end(), c.segments.begin(), c.segments.end());
    // The order itself when the case gives only the patient.
    if (c.segments.size() == 1) segments.insert(segments.end(), {kNw, Obr({})});
    HL7Outcome outcome = ProcessHL7Message(Join(segments));
    if (c.expect.empty()) {
      EXPECT_EQ(outcome.result, WorklistResult::Failed);
      EXPECT_EQ(outcome.refusal.substr(0, c.refusal.size()), c.refusal) << outcome.refusal;
      EXPECT_EQ(EntryCount(), 0);
    } else {
      EXPECT_EQ(outcome.result, WorklistResult::Done) << outcome.refusal;
      std::string acc = c.expect.count(AccessionNumber) ? c.expect.at(AccessionNumber) : "ACC1";
      auto row = Entry(acc);
      ASSERT_TRUE(row.has_value());
      for (const auto& [col, value] : c.expect) EXPECT_EQ((*row)[col], value) << "column " << col;
    }
    SQLdb db("quillon", kOpenReadWrite);
    ASSERT_EQ(db.Exec("DELETE FROM Worklist"), 0);
  }
}

// Names and texts arrive in the set MSH-18 declares (or, without one, in
// UTF-8 when the message is valid UTF-8, else ISO 8859-1) and are stored as
// UTF-8, every character the set has; bytes the set does not define and
// control characters are refused naming the field.
TEST_F(ParseORMTest, CharacterSetsOfMSH18) {
  const std::string name = "MÜLLER^JÖRG";
  const std::vector<ValueCase> cases = {
      {"UNICODE UTF-8",
       MshSet("C1", "UNICODE UTF-8"),
       {Seg("PID", {{3, "P1"}, {5, name}})},
       {{PatientName, name}},
       ""},
      {"UNICODE",
       MshSet("C2", "UNICODE"),
       {Seg("PID", {{3, "P1"}, {5, name}})},
       {{PatientName, name}},
       ""},
      {"8859/1",
       MshSet("C3", "8859/1"),
       {Seg("PID", {{3, "P1"}, {5, Latin1(name)}})},
       {{PatientName, name}},
       ""},
      {"8859/15 with blanks and small letters",
       MshSet("C4", " 8859/15 "),
       {Seg("PID", {{3, "P1"}, {5, Latin1("FRANÇOIS^ØYVIND")}})},
       {{PatientName, "FRANÇOIS^ØYVIND"}},
       ""},
      {"no MSH-18, valid UTF-8",
       Msh("C5"),
       {Seg("PID", {{3, "P1"}, {5, name}})},
       {{PatientName, name}},
       ""},
      {"no MSH-18, 8-bit bytes",
       Msh("C6"),
       {Seg("PID", {{3, "P1"}, {5, Latin1(name)}})},
       {{PatientName, name}},
       ""},
      {"ASCII",
       MshSet("C7", "ASCII"),
       {Seg("PID", {{3, "P1"}, {5, "DOE^JANE"}})},
       {{PatientName, "DOE^JANE"}},
       ""},
      {"ASCII with 8-bit bytes",
       MshSet("C8", "ASCII"),
       {Seg("PID", {{3, "P1"}, {5, Latin1(name)}})},
       {},
       "PID-5 (Patient Name) holds bytes"},
      {"UTF-8 declared, Latin-1 sent",
       MshSet("C9", "UNICODE UTF-8"),
       {Seg("PID", {{3, "P1"}, {5, Latin1(name)}})},
       {},
       "PID-5 (Patient Name) holds bytes"},
      {"UTF-8 beyond Latin-1",
       MshSet("C10", "UNICODE UTF-8"),
       {Seg("PID", {{3, "P1"}, {5, "山田^太郎"}})},
       {{PatientName, "山田^太郎"}},
       ""},
      {"8859/2, Polish",
       MshSet("C11", "8859/2"),
       {Seg("PID", {{3, "P1"}, {5, testsupport::Encoded("ŁUKASIEWICZ^JAN", "ISO-8859-2")}})},
       {{PatientName, "ŁUKASIEWICZ^JAN"}},
       ""},
      {"8859/5, Russian",
       MshSet("C15", "8859/5"),
       {Seg("PID", {{3, "P1"}, {5, testsupport::Encoded("ИВАНОВ^ИВАН", "ISO-8859-5")}})},
       {{PatientName, "ИВАНОВ^ИВАН"}},
       ""},
      {"8859/7, Greek",
       MshSet("C16", "8859/7"),
       {Seg("PID", {{3, "P1"}, {5, testsupport::Encoded("ΠΑΠΑΔΟΠΟΥΛΟΣ^ΓΙΩΡΓΟΣ", "ISO-8859-7")}})},
       {{PatientName, "ΠΑΠΑΔΟΠΟΥΛΟΣ^ΓΙΩΡΓΟΣ"}},
       ""},
      {"8859/7, a byte the set leaves empty",
       MshSet("C17", "8859/7"),
       {Seg("PID", {{3, "P1"}, {5, "\xC1\xAE"}})},
       {},
       "PID-5 (Patient Name) holds bytes that are not valid ISO-8859-7, the declared character "
       "set"},
      {"8859/5, a C1 control",
       MshSet("C18", "8859/5"),
       {Seg("PID", {{3, "P1"}, {5, "\xB8\x85"}})},
       {},
       "PID-5 (Patient Name) holds a control character"},
      {"8859/2 letter inside Latin-1",
       MshSet("C12", "8859/2"),
       {Seg("PID", {{3, "P1"}, {5, "M\xDCLLER"}})},
       {{PatientName, "MÜLLER"}},
       ""},
      {"unknown set",
       MshSet("C13", "UNICODE UTF-16"),
       {Seg("PID", {{3, "P1"}, {5, "DOE"}})},
       {},
       "MSH-18 (Character Set) names a character set this system does not read"},
      {"a description in 8859/1",
       MshSet("C14", "8859/1"),
       {kPid, Seg("ORC", {{1, "NW"}}),
        Seg("OBR", {{4, Latin1("X^SCHÄDEL NATIVE")},
                    {13, Latin1("KONTRASTMITTEL-ALLERGIE")},
                    {18, "ACC1"},
                    {24, "CT"}})},
       {{SPSDescription, "SCHÄDEL NATIVE"}, {MedicalAlerts, "KONTRASTMITTEL-ALLERGIE"}},
       ""},
  };
  RunValueCases(cases);
}

// HL7 escape sequences are decoded with the delimiters of MSH-2; what a
// DICOM value cannot hold (a control character, a formatting command, a
// component separator inside one part of a name) is refused.
TEST_F(ParseORMTest, EscapeSequences) {
  const std::vector<ValueCase> cases = {
      {"subcomponent separator in a name",
       Msh("E1"),
       {Seg("PID", {{3, "P1"}, {5, "MEIER\\T\\SOHN^ERNA"}})},
       {{PatientName, "MEIER&SOHN^ERNA"}},
       ""},
      {"field, component, subcomponent, repetition in a text",
       Msh("E2"),
       {kPid, kNw, Obr({{13, "A\\F\\B\\S\\C\\T\\D\\R\\E"}})},
       {{MedicalAlerts, "A|B^C&D~E"}},
       ""},
      {"hexadecimal, highlighting",
       Msh("E3"),
       {kPid, kNw, Obr({{12, "\\H\\AM\\N\\BU\\X4C\\ANT"}})},
       {{PatientState, "AMBULANT"}},
       ""},
      {"hexadecimal bytes in the message's set",
       MshSet("E4", "UNICODE UTF-8"),
       {Seg("PID", {{3, "P1"}, {5, "M\\XC39C\\LLER"}})},
       {{PatientName, "MÜLLER"}},
       ""},
      {"other delimiters from MSH-2",
       "MSH#$~!%#HIS#HOSP#VANTIK#RAD#20260101120000##ORM$O01#E5#P#2.3.1",
       {"PID###P1##DOE$JANE!T!JIM", "ORC#NW", "OBR##################A5######MR"},
       {{PatientName, "DOE^JANE%JIM"}, {AccessionNumber, "A5"}},
       ""},
      {"a component separator in a name part",
       Msh("E8"),
       {Seg("PID", {{3, "P1"}, {5, "DOE\\S\\SMITH^JANE"}}), kNw, Obr({})},
       {},
       "PID-5 (Patient Name) holds a component separator"},
      {"a line break",
       Msh("E9"),
       {kPid, kNw, Obr({{13, "ONE\\.br\\TWO"}})},
       {},
       "OBR-13 (Medical Alerts) holds a formatting command"},
      {"a control character other than a tab or line break",
       Msh("E10"),
       {kPid, kNw, Obr({{13, "ONE\\X07\\TWO"}})},
       {},
       "OBR-13 (Medical Alerts) holds a control character"},
      {"an escape without its end",
       Msh("E11"),
       {Seg("PID", {{3, "P1"}, {5, "C:\\TEMP^X"}}), kNw, Obr({})},
       {},
       "PID-5 (Patient Name) holds an escape character without the end"},
      {"a switch of character set",
       Msh("E12"),
       {kPid, kNw, Obr({{13, "\\C2842\\X"}})},
       {},
       "OBR-13 (Medical Alerts) switches the character set"},
  };
  RunValueCases(cases);
}

// A description is free text: a separator in it (HL7's \E\ and \S\ decoded)
// is stored as '/' with one log line, and the order is taken. In a name, an
// ID or a UID a separator still refuses the order, naming the field.
TEST_F(ParseORMTest, SeparatorsInFreeTextAreCarriedWithAStandIn) {
  const std::vector<ValueCase> cases = {
      {"a backslash in OBR-4",
       Msh("S1"),
       {kPid, kNw, Obr({{4, "CT Thorax \\E\\ Abdomen"}})},
       {{SPSDescription, "CT Thorax / Abdomen"}},
       ""},
      {"a component separator in OBR-4's description",
       Msh("S2"),
       {kPid, kNw, Obr({{4, "CT1^CT Thorax \\S\\ Abdomen"}})},
       {{SPSDescription, "CT Thorax / Abdomen"}},
       ""},
      {"every separator in OBR-44",
       Msh("S3"),
       {kPid, kNw, Obr({{44, "X^\\F\\ \\S\\ \\T\\ \\R\\ \\E\\"}})},
       {{SPSDescription, "| / & ~ /"}},
       ""},
      {"alerts and state: a backslash stands in, a caret is text",
       Msh("S4"),
       {kPid, kNw, Obr({{12, "A\\S\\B"}, {13, "IODINE \\E\\ LATEX"}})},
       {{PatientState, "A^B"}, {MedicalAlerts, "IODINE / LATEX"}},
       ""},
      {"a backslash in a name",
       Msh("S5"),
       {Seg("PID", {{3, "P1"}, {5, "DOE\\E\\SMITH^JANE"}}), kNw, Obr({})},
       {},
       "PID-5 (Patient Name) holds a backslash"},
      {"a backslash in an ID",
       Msh("S6"),
       {Seg("PID", {{3, "P\\E\\1"}, {5, "DOE^JANE"}}), kNw, Obr({})},
       {},
       "PID-3 (Patient ID) holds a backslash"},
      {"a backslash in a UID",
       Msh("S7"),
       {kPid, Seg("ZDS", {{1, "1.2\\E\\3^RIS"}}), kNw, Obr({})},
       {},
       "ZDS-1 (Study Instance UID) holds a backslash"},
      {"a backslash in an accession number",
       Msh("S8"),
       {kPid, kNw, Obr({{18, "A\\E\\1"}})},
       {},
       "OBR-18 (Accession Number) holds a backslash"},
  };
  RunValueCases(cases);
  const std::string log = LogText();
  size_t lines = 0;
  for (size_t at = log.find(kStandInNote); at != std::string::npos;
       at = log.find(kStandInNote, at + 1))
    ++lines;
  EXPECT_EQ(lines, 4u) << log;
  EXPECT_TRUE(LogHas(std::string("WARNING, ParseORM, OBR-4 (Procedure Description) ") +
                     kStandInNote + ": CT Thorax \\E\\ Abdomen"))
      << log;
}

// A tab or line break (a raw tab, or decoded from \X09\, \X0A\, \X0D0A\)
// in the free text of an order is stored as one blank, so the exam keeps
// its place on the worklist; in a name, an ID or an accession number it
// still refuses the order, naming the field.
TEST_F(ParseORMTest, LineBreaksAndTabsInFreeTextAreBlanks) {
  const std::vector<ValueCase> cases = {
      {"the free texts",
       Msh("B1"),
       {kPid, kNw,
        Obr({{4, "CT1^CT Thorax\\X0D0A\\Abdomen"},
             {12, "ON\\X0A\\FOOT"},
             {13, "IODINE\tLATEX\\X09\\NICKEL"}})},
       {{SPSDescription, "CT Thorax Abdomen"},
        {PatientState, "ON FOOT"},
        {MedicalAlerts, "IODINE LATEX NICKEL"}},
       ""},
      {"OBR-44, a line feed and a carriage return alone",
       Msh("B2"),
       {kPid, kNw, Obr({{44, "X^LINE\\X0A\\ONE\\X0D\\TWO"}})},
       {{SPSDescription, "LINE ONE TWO"}},
       ""},
      {"a tab in a name",
       Msh("B3"),
       {Seg("PID", {{3, "P1"}, {5, "DOE\tSMITH^JANE"}})},
       {},
       "PID-5 (Patient Name) holds a control character"},
      {"a line break in an ID",
       Msh("B4"),
       {Seg("PID", {{3, "P\\X0A\\1"}, {5, "DOE^JANE"}})},
       {},
       "PID-3 (Patient ID) holds a control character"},
      {"a tab in an accession number",
       Msh("B5"),
       {kPid, kNw, Obr({{18, "A\\X09\\1"}})},
       {},
       "OBR-18 (Accession Number) holds a control character"},
  };
  RunValueCases(cases);
  EXPECT_FALSE(LogHas(kStandInNote)) << "a blank is no stand-in for a separator";
}

// The start of the step (ORC-7, else OBR-6) is an HL7 date and time: to
// the day, the minute or the second, with a fraction, a time zone or a
// degree of precision after it. One whose day or time does not exist would
// be stored where no day's worklist shows it: its order is refused, naming
// the field, and an empty one keeps its default.
TEST_F(ParseORMTest, DatesAndTimesThatDoNotExistRefuseTheirOrder) {
  auto orc7 = [](const std::string& start) { return Seg("ORC", {{1, "NW"}, {7, "^^^" + start}}); };
  auto pid7 = [](const std::string& birth) {
    return Seg("PID", {{3, "P1"}, {5, "DOE^JANE"}, {7, birth}});
  };
  const std::vector<ValueCase> cases = {
      {"a leap day and a leap second",
       Msh("T1"),
       {pid7("20000229"), orc7("20240229235960"), Obr({})},
       {{PatientBD, "20000229"}, {SPSDate, "20240229"}, {SPSTime, "235960"}},
       ""},
      {"ORC-7 with a degree of precision",
       Msh("T2"),
       {kPid, orc7("202603100930&M"), Obr({})},
       {{SPSDate, "20260310"}, {SPSTime, "0930"}},
       ""},
      {"ORC-7 with a fraction and a time zone",
       Msh("T3"),
       {kPid, orc7("20260310093015.1234+0100"), Obr({})},
       {{SPSDate, "20260310"}},
       ""},
      {"OBR-6 with a time zone, to the minute",
       Msh("T4"),
       {kPid, kNw, Obr({{6, "202603111213+0100"}})},
       {{SPSDate, "20260311"}, {SPSTime, "1213"}},
       ""},
      {"OBR-6 to the hour, with a degree of precision",
       Msh("T5"),
       {kPid, kNw, Obr({{6, "2026031112^H"}})},
       {{SPSDate, "20260311"}, {SPSTime, "12"}},
       ""},
      {"PID-7 with a time and a zone, and empty dates",
       Msh("T6"),
       {pid7("19800102123000-0500"), kNw, Obr({{6, ""}})},
       {{PatientBD, "19800102"}, {SPSDate, "20260304"}, {SPSTime, "050607"}},
       ""},
      {"an empty birth date", Msh("T7"), {pid7(""), kNw, Obr({})}, {{PatientBD, ""}}, ""},
      {"ORC-7 on the 32nd of the 13th month",
       Msh("T8"),
       {kPid, orc7("20261332"), Obr({})},
       {},
       "ORC-7 (Start Date/Time) holds a date that does not exist"},
      {"ORC-7 at 25:61",
       Msh("T9"),
       {kPid, orc7("202603102561"), Obr({})},
       {},
       "ORC-7 (Start Date/Time) holds a time that does not exist"},
      {"a refused ORC-7 is not replaced by OBR-6",
       Msh("T10"),
       {kPid, orc7("20260230"), Obr({{6, "20260311121314"}})},
       {},
       "ORC-7 (Start Date/Time) holds a date that does not exist"},
      {"OBR-6 on the 30th of February",
       Msh("T11"),
       {kPid, kNw, Obr({{6, "20260230120000"}})},
       {},
       "OBR-6 (Requested Date/Time) holds a date that does not exist"},
      {"OBR-6 at second 61",
       Msh("T12"),
       {kPid, kNw, Obr({{6, "20260311121361"}})},
       {},
       "OBR-6 (Requested Date/Time) holds a time that does not exist"},
      // A birth date never hides the exam: it is stored as the RIS sent it.
      {"PID-7 of a year only", Msh("T14"), {pid7("1980"), kNw, Obr({})}, {{PatientBD, "1980"}}, ""},
      {"PID-7 of zeros", Msh("T13"), {pid7("00000000"), kNw, Obr({})}, {{PatientBD, "00000000"}},
       ""},
      {"ORC-7 written as a calendar shows it",
       Msh("T15"),
       {kPid, orc7("2026-03-10"), Obr({})},
       {},
       "ORC-7 (Start Date/Time) is not an HL7 date and time"},
      {"ORC-7 with an odd number of digits",
       Msh("T16"),
       {kPid, orc7("202603100930151"), Obr({})},
       {},
       "ORC-7 (Start Date/Time) is not an HL7 date and time"},
  };
  RunValueCases(cases);
  EXPECT_TRUE(
      LogHas("ERROR, ParseORM, ORC-7 (Start Date/Time) holds a date that does not "
             "exist: 20261332"));
}

// HL7 names run family^given^middle^suffix^prefix^degree^type; DICOM's run
// family^given^middle^prefix^suffix. Only the first repetition is a name.
TEST_F(ParseORMTest, PersonNamesInDicomOrder) {
  const std::vector<ValueCase> cases = {
      {"prefix and suffix swap places, degree and type go",
       MshSet("N1", "UNICODE UTF-8"),
       {Seg("PID", {{3, "P1"}, {5, "VON MÜLLER^HANS^JÜRGEN^JR^PROF. DR.^^L"}})},
       {{PatientName, "VON MÜLLER^HANS^JÜRGEN^PROF. DR.^JR"}},
       ""},
      {"the legal name of two repetitions",
       Msh("N2"),
       {Seg("PID", {{3, "P1"}, {5, "SCHULZ^PETRA^^^^^L~MEYER^PETRA^^^^^B"}})},
       {{PatientName, "SCHULZ^PETRA"}},
       ""},
      {"a degree alone adds nothing",
       Msh("N3"),
       {Seg("PID", {{3, "P1"}, {5, "DOE^JOHN^^^^MD"}})},
       {{PatientName, "DOE^JOHN"}},
       ""},
      {"the doctors: ID, then the name",
       Msh("N4"),
       {kPid, Seg("PV1", {{8, "77^WHO^JOHN^H^III^DR~88^OTHER"}}), kNw, Obr({})},
       {{ReferringPhysician, "WHO^JOHN^H^DR^III"}},
       ""},
      {"OBR-16 when PV1-8 is empty",
       Msh("N5"),
       {kPid, kNw, Obr({{16, "456^JONES^AMY^^^DR"}})},
       {{ReferringPhysician, "JONES^AMY^^DR"}},
       ""},
      {"an equals sign would start another form of the name",
       Msh("N6"),
       {Seg("PID", {{3, "P1"}, {5, "DOE=X^JANE"}}), kNw, Obr({})},
       {},
       "PID-5 (Patient Name) holds an equals sign"},
  };
  RunValueCases(cases);
}

// The study UID of the RIS: ZDS-1 is a reference pointer whose first
// component is the UID, in IHE's place after the OBR or before it; a UID
// that is not one is refused.
TEST_F(ParseORMTest, StudyUIDFromZDS) {
  const std::string tooLong = "1." + std::string(63, '2');
  const std::vector<ValueCase> cases = {
      {"reference pointer after OBR and NTE",
       Msh("Z1"),
       {kPid, kNw, Obr({}), Seg("NTE", {{1, "1"}}),
        Seg("ZDS", {{1, "1.2.3^RIS^Application^DICOM"}})},
       {{StudyInstanceUID, "1.2.3"}},
       ""},
      {"reference pointer between ORC and OBR",
       Msh("Z2"),
       {kPid, kNw, Seg("ZDS", {{1, "1.2.840.4^RIS^Application^DICOM"}}), Obr({})},
       {{StudyInstanceUID, "1.2.840.4"}},
       ""},
      {"letters",
       Msh("Z3"),
       {kPid, kNw, Obr({}), Seg("ZDS", {{1, "1.2.ABC^RIS"}})},
       {},
       "ZDS-1 (Study Instance UID) is not a valid DICOM UID"},
      {"a leading zero",
       Msh("Z4"),
       {kPid, kNw, Obr({}), Seg("ZDS", {{1, "1.02.3"}})},
       {},
       "ZDS-1 (Study Instance UID) is not a valid DICOM UID"},
      {"longer than 64",
       Msh("Z5"),
       {kPid, kNw, Obr({}), Seg("ZDS", {{1, tooLong}})},
       {},
       "ZDS-1 (Study Instance UID) is not a valid DICOM UID"},
  };
  RunValueCases(cases);

  // Two IHE orders in one message, each with its ZDS after its OBR.
  ASSERT_EQ(ParseORM(Join({Msh("Z6"), kPid, kNw, Obr({{18, "IHE1"}}), Seg("ZDS", {{1, "1.2.61^R"}}),
                           kNw, Obr({{18, "IHE2"}}), Seg("ZDS", {{1, "1.2.62^R"}})})),
            WorklistResult::Done);
  ASSERT_TRUE(Entry("IHE1") && Entry("IHE2"));
  EXPECT_EQ((*Entry("IHE1"))[StudyInstanceUID], "1.2.61");
  EXPECT_EQ((*Entry("IHE2"))[StudyInstanceUID], "1.2.62");
}

// Four orders of one patient in the same minute whose accession numbers end
// alike: each gets a study UID of its own.
TEST_F(ParseORMTest, EveryMadeUpStudyUIDIsItsOwn) {
  std::set<std::string> uids;
  for (const char* acc : {"A2026-0001", "B2026-0001", "C2026-0001", "D2026-0001"}) {
    ASSERT_EQ(ParseORM(Join({Msh(acc), kPid, Seg("ORC", {{1, "NW"}, {7, "^^^202603101010"}}),
                             Obr({{18, acc}})})),
              WorklistResult::Done);
    auto row = Entry(acc);
    ASSERT_TRUE(row);
    EXPECT_TRUE(IsMadeUp((*row)[StudyInstanceUID])) << (*row)[StudyInstanceUID];
    uids.insert((*row)[StudyInstanceUID]);
  }
  EXPECT_EQ(uids.size(), 4u);
}

// A change order changes the order's data; a step that a modality reported
// started or ended keeps its status, a discontinued one is scheduled again
// (each with a log line), and the entry keeps its study UID when the change
// carries none.
TEST_F(ParseORMTest, ChangeOrderNeverReopensAStartedStepAndReschedulesADiscontinuedOne) {
  const struct {
    const char* stored;
    const char* after;
    const char* line;  // logged after "INFO, WorklistDB::Update, AccessionNumber=XO1 "
  } cases[] = {
      {"IN PROGRESS", "IN PROGRESS",
       "keeps status IN PROGRESS: a change order does not set a started or ended step back to "
       "SCHEDULED"},
      {"COMPLETED", "COMPLETED",
       "keeps status COMPLETED: a change order does not set a started or ended step back to "
       "SCHEDULED"},
      {"DISCONTINUED", "SCHEDULED", "was DISCONTINUED: a change order sets it to SCHEDULED"},
      {"SCHEDULED", "SCHEDULED", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_EQ(ParseORM(NewOrder("X1", "XO1")), WorklistResult::Done);
    const std::string uid = (*Entry("XO1"))[StudyInstanceUID];
    {
      SQLdb db("quillon", kOpenReadWrite);
      ASSERT_EQ(db.Exec(std::string("UPDATE Worklist SET SPSStatus='") + c.stored + "'"), 0);
    }
    std::string change =
        Join({Msh("X2"), Seg("PID", {{3, "P1"}, {5, "DOE^JANET"}}),
              Seg("ORC", {{1, "XO"}, {7, "^^^202604011000"}}), Obr({{18, "XO1"}, {24, "MR"}})});
    EXPECT_EQ(ParseORM(change), WorklistResult::Done);
    auto row = Entry("XO1");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[SPSStatus], c.after);
    EXPECT_EQ((*row)[PatientName], "DOE^JANET");
    EXPECT_EQ((*row)[Modality], "MR");
    EXPECT_EQ((*row)[SPSDate], "20260401");
    EXPECT_EQ((*row)[StudyInstanceUID], uid);
    const std::string prefix = "INFO, WorklistDB::Update, AccessionNumber=XO1 ";
    if (c.line != nullptr) {
      EXPECT_TRUE(LogHas(prefix + c.line)) << LogText();
    }
    EXPECT_EQ(ParseORM(NewOrder("X3", "XO1", "P1", "CA")), WorklistResult::Done);
  }
  EXPECT_FALSE(LogHas("keeps status SCHEDULED")) << LogText();
  EXPECT_FALSE(LogHas("keeps status DISCONTINUED")) << LogText();
}

// An accession number longer than its column is refused, and no log line
// carries more than a bounded piece of any value.
TEST_F(ParseORMTest, LongValuesAreRefusedAndLoggedInPieces) {
  const std::string huge(900000, '7');
  ASSERT_EQ(ParseORM(NewOrder("L0", "L1234567890123456")), WorklistResult::Failed);
  EXPECT_FALSE(Entry("L1234567890123456"));
  HL7Outcome sixteen = ProcessHL7Message(NewOrder("L1", "L123456789012345"));
  EXPECT_EQ(sixteen.result, WorklistResult::Done);
  for (int i = 0; i < 10; ++i) {
    HL7Outcome o = ProcessHL7Message(NewOrder("L" + std::to_string(i), huge, "P1", "XO"));
    EXPECT_EQ(o.result, WorklistResult::Failed);
    EXPECT_EQ(o.refusal, "OBR-18 (Accession Number) is longer than 16 characters");
  }
  // A name of 900 kB is stored (no column limit), yet never logged whole.
  ASSERT_EQ(ParseORM(Join({Msh("L2"), Seg("PID", {{3, "P1"}, {5, huge}}), kNw,
                           Obr({{18, "L123456789012345"}})})),
            WorklistResult::AccessionUsed);
  EXPECT_LT(LogText().size(), 20000u);
}

// An order file imported again (the order was stored, the file not yet
// removed when the service was killed) is processed as before while the
// entry is as the order asks; once the step has started, or when the file
// differs from the stored order, it is still a duplicate.
TEST_F(ParseORMTest, AnOrderFileStoredAlreadyUnchangedIsDone) {
  SQLdb db("quillon", kOpenReadWrite);
  const std::string order = NewOrder("F1", "FILE1");
  EXPECT_EQ(ParseOrder(order, db, OrderSource::File).result, WorklistResult::Done);
  EXPECT_EQ(ParseOrder(order, db, OrderSource::File).result, WorklistResult::Done);
  EXPECT_TRUE(
      LogHas("INFO, ParseORM, order for AccessionNumber=FILE1 is stored already, unchanged"));
  EXPECT_EQ(ParseOrder(order, db, OrderSource::Connection).result, WorklistResult::AccessionUsed);
  // A step since started is no longer what the file asks.
  {
    SQLdb mpps("quillon", kOpenReadWrite);
    ASSERT_EQ(mpps.Exec("UPDATE Worklist SET SPSStatus='IN PROGRESS'"), 0);
  }
  EXPECT_EQ(ParseOrder(order, db, OrderSource::File).result, WorklistResult::AccessionUsed);
  EXPECT_EQ(ParseOrder(NewOrder("F2", "FILE1", "OTHER"), db, OrderSource::File).result,
            WorklistResult::AccessionUsed);
  EXPECT_EQ((*Entry("FILE1"))[SPSStatus], "IN PROGRESS");
}
