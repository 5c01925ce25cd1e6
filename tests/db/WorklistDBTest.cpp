// WorklistDB and dbInsert: insert, update, status and delete of one entry
// by its accession number, their results and log lines, and values that
// stay exactly what they are whatever quotes or wildcards they hold.
#include "db/WorklistDB.h"

#include <gtest/gtest.h>

#include "common/Util.h"
#include "db/SQLQuote.h"
#include "db/dbInsert.h"
#include "support/SQLdbTestSupport.h"

namespace {

// Tests of WorklistDB against a fresh Worklist table that each test builds for itself, checking
// the WorklistResult or bool returned, the row read back column by column, and the exact log lines
// written. SetUp makes an empty database, opens it read-write and creates the table. Entry builds
// a row that passes Insert's checks, and Stored and Count read the table back so the checks do not
// depend on the class under test. Tests that expect a single log line call RestartLog first, so
// lines from earlier steps in the same test do not count. The later tests store values holding
// quotes, wildcards and NUL bytes, and check that they are kept byte for byte, matched only to
// their own row, or refused without changing anything.
class WorklistTest : public DbTest {
 protected:
  // The order matters: the base SetUp runs first, the database is emptied before it is opened, and
  // the table is created last. ASSERT_TRUE ends the test if the table cannot be made, so no test
  // runs without one.
  void SetUp() override {
    DbTest::SetUp();
    MakeEmptyDb();
    db = std::make_unique<SQLdb>("quillon", kOpenReadWrite);
    ASSERT_TRUE(WorklistDB::CreateTable(*db));
  }

  // Fills the four fields Insert checks (name, ID, accession and modality) plus a status. The ID
  // is built from the key, so "A1" gives "P-A1", which UpdateChangesOnlyFilledFields expects to
  // find unchanged in column 0.
  static WorklistDB Entry(const std::string& accession, const std::string& name = "DOE^JOHN") {
    WorklistDB e;
    e.PatientName = name;
    e.PatientID = "P-" + accession;
    e.AccessionNumber = accession;
    e.Modality = "CT";
    e.SPSStatus = "SCHEDULED";
    return e;
  }

  // The stored columns of one entry, in table order; empty when missing.
  std::vector<std::string> Stored(const std::string& accession) {
    // The key goes through SQLQuote, so keys holding quotes look up their own row only. More than
    // one matching row also gives the empty result.
    auto rows = Fields("SELECT * FROM Worklist WHERE AccessionNumber=" + SQLQuote(accession));
    return rows.size() == 1 ? rows[0] : std::vector<std::string>{};
  }

  // Reads the single count(*) field as a number. at(0) throws rather than reading past the end
  // when no row comes back.
  int Count() { return std::stoi(Rows("SELECT count(*) FROM Worklist").at(0)); }

  std::unique_ptr<SQLdb> db;
};

TEST_F(WorklistTest, InsertStoresAllColumnsInTableOrder) {
  WorklistDB e;
  // Pointers to the 22 fields in the table's column order, so index i must match column i of
  // SELECT * in Stored.
  std::string* fields[] = {&e.PatientID,
                           &e.PatientName,
                           &e.PatientBD,
                           &e.PatientSex,
                           &e.ReferringPhysician,
                           &e.AccessionNumber,
                           &e.MedicalAlerts,
                           &e.PatientState,
                           &e.PatientTransport,
                           &e.StudyInstanceUID,
                           &e.RequestedProcedureDescription,
                           &e.Modality,
                           &e.SPSDate,
                           &e.SPSTime,
                           &e.PerformingPhysician,
                           &e.SPSDescription,
                           &e.SPSID,
                           &e.SPSStatus,
                           &e.ScheduledStation,
                           &e.RequestedProcedureID,
                           &e.SOPInstanceUID,
                           &e.RequestedProcedurePriority};
  std::vector<std::string> expected;
  // Index i gets "v(i+1)", so AccessionNumber at index 5 holds "v6", which is the key Stored looks
  // up below.
  for (int i = 0; i < 22; ++i) {
    *fields[i] = "v" + std::to_string(i + 1);
    expected.push_back(*fields[i]);
  }
  e.MedicalAlerts = "";  // empty values are stored empty
  // Index 6 is MedicalAlerts, the field cleared just above.
  expected[6] = "";
  EXPECT_EQ(e.Insert(*db), WorklistResult::Done);
  EXPECT_EQ(Stored("v6"), expected);
  // A successful insert writes no log line.
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(WorklistTest, InsertNeedsNameIdAccessionAndModalityInThatOrder) {
  struct Case {
    // Two fields to clear. The second is always one that Insert checks later than the first, or
    // the same field again, so only the first field's message can appear. That is how the case
    // proves the order of the checks.
    std::string WorklistDB::*cleared[2];
    const char* line;
  } cases[] = {
      {{&WorklistDB::PatientName, &WorklistDB::PatientID},
       "ERROR, WorklistDB::Insert, Patient Name is empty"},
      {{&WorklistDB::PatientID, &WorklistDB::Modality},
       "ERROR, WorklistDB::Insert, Patient ID is empty"},
      {{&WorklistDB::AccessionNumber, &WorklistDB::Modality},
       "ERROR, WorklistDB::Insert, AccessionNumber is empty"},
      {{&WorklistDB::Modality, &WorklistDB::Modality},
       "ERROR, WorklistDB::Insert, Modality is empty"},
  };
  for (const Case& c : cases) {
    // Each case starts a new log, so it sees only its own single line.
    RestartLog();
    WorklistDB e = Entry("A1");
    // An optional field is filled, so the failure can only come from the cleared required fields.
    e.ReferringPhysician = "REF";
    e.*c.cleared[0] = "";
    e.*c.cleared[1] = "";
    EXPECT_EQ(e.Insert(*db), WorklistResult::Failed) << c.line;
    EXPECT_EQ(LogLines(), std::vector<std::string>{c.line});
  }
  // No failed case left a row behind.
  EXPECT_EQ(Count(), 0);
}

TEST_F(WorklistTest, InsertOfAUsedAccessionNumberLeavesTheRowAlone) {
  ASSERT_EQ(Entry("A1", "FIRST").Insert(*db), WorklistResult::Done);
  EXPECT_EQ(Entry("A1", "SECOND").Insert(*db), WorklistResult::AccessionUsed);
  // Column 1 is PatientName, so the first insert's value is still there.
  EXPECT_EQ(Stored("A1").at(1), "FIRST");
  EXPECT_EQ(LogLines(), std::vector<std::string>{
                            "WARNING, WorklistDB::Insert, Accession Number already used: A1"});
}

// Insert first looks for the key, then inserts. The trigger fires inside that INSERT and stores
// the same key under the name OTHER. Its own insert is skipped by the WHEN clause, so it does not
// recurse. Insert must still report AccessionUsed and log the warning exactly once.
TEST_F(WorklistTest, InsertThatLosesARaceReportsTheDuplicate) {
  // Another writer stores the key between the look-up and the insert: the
  // trigger plays that writer inside the INSERT itself.
  ASSERT_EQ(db->Exec("CREATE TRIGGER other BEFORE INSERT ON Worklist WHEN NEW.PatientName<>'OTHER' "
                     "BEGIN INSERT INTO Worklist (AccessionNumber, PatientName) "
                     "VALUES (NEW.AccessionNumber, 'OTHER'); END"),
            0);
  EXPECT_EQ(Entry("A1", "MINE").Insert(*db), WorklistResult::AccessionUsed);
  EXPECT_EQ(Stored("A1").at(1), "OTHER");
  EXPECT_EQ(CountLines("WARNING, WorklistDB::Insert, Accession Number already used: A1"), 1);
}

TEST_F(WorklistTest, UpdateChangesOnlyFilledFields) {
  WorklistDB e = Entry("A1");
  e.SPSDate = "20240101";
  ASSERT_EQ(e.Insert(*db), WorklistResult::Done);

  WorklistDB onlyKey;
  onlyKey.AccessionNumber = "A1";
  // With only the key filled there is nothing to write. The result is still Done, and no statement
  // runs and no line is logged.
  EXPECT_EQ(onlyKey.Update(*db), WorklistResult::Done);
  EXPECT_TRUE(LogLines().empty());  // nothing ran

  WorklistDB change;
  change.AccessionNumber = "A1";
  // The quote in the name must be stored as it is.
  change.PatientName = "O'BRIEN^PAT";
  change.SPSStatus = "IN PROGRESS";
  EXPECT_EQ(change.Update(*db), WorklistResult::Done);
  auto row = Stored("A1");
  EXPECT_EQ(row.at(1), "O'BRIEN^PAT");
  // Columns 0 (ID) and 12 (SPSDate) were not filled in the change, so they keep their inserted
  // values, while column 17 (SPSStatus) takes the new one.
  EXPECT_EQ(row.at(0), "P-A1");
  EXPECT_EQ(row.at(12), "20240101");
  EXPECT_EQ(row.at(17), "IN PROGRESS");
  EXPECT_EQ(LogLines(), std::vector<std::string>{
                            "INFO, WorklistDB::Update, Worklist updated for AccessionNumber=A1"});

  // Every field but the key is written when filled.
  WorklistDB all;
  std::string* fields[] = {&all.PatientID,
                           &all.PatientName,
                           &all.PatientBD,
                           &all.PatientSex,
                           &all.ReferringPhysician,
                           &all.AccessionNumber,
                           &all.MedicalAlerts,
                           &all.PatientState,
                           &all.PatientTransport,
                           &all.StudyInstanceUID,
                           &all.RequestedProcedureDescription,
                           &all.Modality,
                           &all.SPSDate,
                           &all.SPSTime,
                           &all.PerformingPhysician,
                           &all.SPSDescription,
                           &all.SPSID,
                           &all.SPSStatus,
                           &all.ScheduledStation,
                           &all.RequestedProcedureID,
                           &all.SOPInstanceUID,
                           &all.RequestedProcedurePriority};
  std::vector<std::string> expected;
  // Index i gets "U" followed by i, so PatientID is "U0", and so on up to
  // RequestedProcedurePriority "U21".
  for (size_t i = 0; i < std::size(fields); ++i) {
    *fields[i] = "U" + std::to_string(i);
    expected.push_back(*fields[i]);
  }
  // The key at index 5 is set back to "A1" in both the entry and the expected row, so Update finds
  // the stored row and Stored reads it back.
  all.AccessionNumber = expected[5] = "A1";
  EXPECT_EQ(all.Update(*db), WorklistResult::Done);
  EXPECT_EQ(Stored("A1"), expected);
}

// Writing one part of the name keeps the other as the row holds it when
// the update runs, read as the service reads the whole stored value: an
// older row's Windows-1252 is converted, so the name is stored whole in
// UTF-8; a UTF-8 row keeps its part byte for byte.
TEST_F(WorklistTest, UpdateOfOneNamePartStoresTheWholeNameInUtf8) {
  using Part = WorklistDB::NamePart;
  // Each case seeds the row with exact bytes, writes one name part with UpdateFields, and compares
  // the stored bytes in hex.
  const struct {
    const char* what;
    std::string storedHex;  // "" for NULL
    Part part;
    std::string typed, saved;
  } cases[] = {
      {"older row, first name", "4DDC4C4C45525E48414E53", Part::Rest, "JÜRGEN", "MÜLLER^JÜRGEN"},
      {"older row, last name", "5343484D4944545E4ADC5247454E", Part::Family, "GÖTZE",
       "GÖTZE^JÜRGEN"},
      // Decided on the whole value: a kept part that alone would pass for
      // UTF-8 ("Ã" "œ" are C3 9C, "Ü" in UTF-8) is Windows-1252 with the rest.
      {"older row whose family alone is UTF-8", "4DC39C4C4C45525E4AD67267", Part::Rest, "JAN",
       "MÃœLLER^JAN"},
      {"older row without a caret", "4DDC4C4C4552", Part::Rest, "HANS", "MÜLLER^HANS"},
      {"UTF-8 row, first name", ToHex("NOVÁK^ŠTĚPÁN"), Part::Rest, "JAN", "NOVÁK^JAN"},
      {"UTF-8 row, last name", ToHex("DOE^JOHN^M"), Part::Family, "ROE", "ROE^JOHN^M"},
      {"UTF-8 row holding a NUL", ToHex(std::string("A\0B^X", 5)), Part::Rest, "Y",
       std::string("A\0B^Y", 5)},
      {"ASCII row without a caret", ToHex("SMITH"), Part::Family, "SMYTH", "SMYTH"},
      {"NULL name", "", Part::Rest, "X", "^X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(db->Exec("DELETE FROM Worklist"), 0);
    // CAST of a hex blob to TEXT stores the given bytes unchanged as text. An empty storedHex
    // stores NULL instead.
    ASSERT_EQ(db->Exec("INSERT INTO Worklist (PatientID, PatientName, AccessionNumber, Modality) "
                       "VALUES ('P1', " +
                       (c.storedHex.empty() ? "NULL" : "CAST(X'" + c.storedHex + "' AS TEXT)") +
                       ", 'A1', 'CT')"),
              0);
    WorklistDB change;
    change.AccessionNumber = "A1";
    change.PatientName = c.typed;
    // Only PatientName is listed, and the part says which half of the stored name the typed value
    // replaces.
    ASSERT_EQ(change.UpdateFields(*db, {&WorklistDB::PatientName}, c.part), WorklistResult::Done);
    // Rows gives each row as its fields each followed by a ";", so one row holding the expected
    // hex, of type text, is the whole expected result.
    EXPECT_EQ(Rows("SELECT hex(PatientName), typeof(PatientName) FROM Worklist"),
              std::vector<std::string>{ToHex(c.saved) + ";text;"});
  }
}

TEST_F(WorklistTest, StatusAndDelete) {
  ASSERT_EQ(Entry("A1").Insert(*db), WorklistResult::Done);
  WorklistDB e;
  e.AccessionNumber = "A1";
  // SetStatus reports success as a bool, not a WorklistResult.
  EXPECT_TRUE(e.SetStatus(*db, "COMPLETED"));
  EXPECT_EQ(Stored("A1").at(17), "COMPLETED");
  EXPECT_EQ(e.Delete(*db), WorklistResult::Done);
  EXPECT_TRUE(Stored("A1").empty());
  // Only SetStatus logs here. A successful Delete writes no line.
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{"INFO, Status set to:COMPLETED for AccessionNumber=A1"});
}

// Work that decided on an entry it read earlier sets the status only while
// the entry still holds the date, time and status it read.
TEST_F(WorklistTest, ConditionalStatusChangeLeavesAChangedEntry) {
  using Change = WorklistDB::StatusChange;
  // Each case stores the entry with date 20260304, time 0930 and SCHEDULED, copies those values
  // into read, runs meanwhile on the stored row, then asks for DISCONTINUED.
  const struct {
    const char* what;
    const char* meanwhile;  // run on the stored entry after it was read
    const char* readDate;   // the date as read, when not the stored one
    Change result;
  } cases[] = {
      {"unchanged", "", nullptr, Change::Set},
      {"the same values saved again", "UPDATE Worklist SET SPSDate='20260304', SPSTime='0930'",
       nullptr, Change::Set},
      {"date moved", "UPDATE Worklist SET SPSDate='20260305'", nullptr, Change::LeftAlone},
      {"time moved", "UPDATE Worklist SET SPSTime='1000'", nullptr, Change::LeftAlone},
      {"started", "UPDATE Worklist SET SPSStatus='IN PROGRESS'", nullptr, Change::LeftAlone},
      {"deleted", "DELETE FROM Worklist", nullptr, Change::LeftAlone},
      {"a NULL date, read as empty", "UPDATE Worklist SET SPSDate=NULL", "", Change::Set},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(db->Exec("DELETE FROM Worklist"), 0);
    WorklistDB stored = Entry("A1");
    stored.SPSDate = "20260304";
    stored.SPSTime = "0930";
    ASSERT_EQ(stored.Insert(*db), WorklistResult::Done);
    WorklistDB read;
    read.AccessionNumber = "A1";
    // readDate overrides the stored date only in the NULL case, where it is "".
    read.SPSDate = c.readDate ? c.readDate : stored.SPSDate;
    read.SPSTime = stored.SPSTime;
    read.SPSStatus = "SCHEDULED";
    if (*c.meanwhile) {
      ASSERT_EQ(db->Exec(c.meanwhile), 0);
    }
    // Snapshot taken after meanwhile ran, so a LeftAlone result must leave exactly this row, which
    // is empty when the row was deleted.
    const auto before = Stored("A1");
    RestartLog();

    EXPECT_EQ(read.SetStatusIfUnchanged(*db, "DISCONTINUED"), c.result);
    if (c.result == Change::Set) {
      EXPECT_EQ(Stored("A1").at(17), "DISCONTINUED");
      EXPECT_EQ(LogLines(), std::vector<std::string>{
                                "INFO, Status set to:DISCONTINUED for AccessionNumber=A1"});
    } else {
      // On LeftAlone the row is unchanged and nothing is logged.
      EXPECT_EQ(Stored("A1"), before);
      EXPECT_TRUE(LogLines().empty());
    }
  }
}

TEST_F(WorklistTest, UnknownOrEmptyAccessionNumbers) {
  WorklistDB e = Entry("NOPE");
  // An unknown key gives a different result for each operation: NotStoredOnChange for Update,
  // NotStoredOnCancel for Delete and false for SetStatus.
  EXPECT_EQ(e.Update(*db), WorklistResult::NotStoredOnChange);
  EXPECT_EQ(e.Delete(*db), WorklistResult::NotStoredOnCancel);
  EXPECT_FALSE(e.SetStatus(*db, "COMPLETED"));
  // Only two lines: SetStatus logs nothing for an unknown key.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "WARNING, WorklistDB::Update, AccessionNumber=NOPE, does not exists",
                            "WARNING, WorklistDB::Delete, Accession Number does not exist, NOPE"}));

  RestartLog();
  e.AccessionNumber = "";
  // An empty key fails every operation, and each one logs its own error, three lines in all.
  EXPECT_EQ(e.Update(*db), WorklistResult::Failed);
  EXPECT_EQ(e.Delete(*db), WorklistResult::Failed);
  EXPECT_FALSE(e.SetStatus(*db, "COMPLETED"));
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"ERROR, WorklistDB::Update, AccessionNumber can't be empty",
                                      "ERROR, WorklistDB::Delete, Accession Number is empty",
                                      "ERROR, SetStatus, AccessionNumber can't be empty"}));
}

TEST_F(WorklistTest, HostileValuesAreStoredAndMatchedExactly) {
  const std::string hostile[] = {
      "O'BRIEN", "' OR '1'='1", "A%", "A_", "A;B", "x'); DELETE FROM Worklist; --", "'", "\\"};
  // The keys AB and AXB would match "A%" and "A_" if those values were used as patterns, so they
  // must survive every step untouched.
  ASSERT_EQ(Entry("AB", "INNOCENT").Insert(*db), WorklistResult::Done);
  ASSERT_EQ(Entry("AXB", "INNOCENT").Insert(*db), WorklistResult::Done);
  for (const std::string& v : hostile) {
    WorklistDB e = Entry(v, v);
    e.SPSDescription = v;
    ASSERT_EQ(e.Insert(*db), WorklistResult::Done) << v;
    auto row = Stored(v);
    // The row has all 22 columns. Columns 1 and 15 (name and SPSDescription) hold the value
    // exactly as it was given.
    ASSERT_EQ(row.size(), 22u) << v;
    EXPECT_EQ(row.at(1), v);
    EXPECT_EQ(row.at(15), v);
    // A second insert with the same key is caught as a duplicate, so the look-up matches the
    // hostile key exactly.
    EXPECT_EQ(Entry(v, v).Insert(*db), WorklistResult::AccessionUsed) << v;

    WorklistDB change;
    change.AccessionNumber = v;
    change.PatientState = v;
    EXPECT_EQ(change.Update(*db), WorklistResult::Done) << v;
    EXPECT_TRUE(change.SetStatus(*db, v)) << v;
    row = Stored(v);
    // Columns 7 (PatientState) and 17 (SPSStatus) were written by Update and SetStatus.
    EXPECT_EQ(row.at(7), v);
    EXPECT_EQ(row.at(17), v);
  }
  // 10 = the two innocent rows plus the eight hostile ones.
  EXPECT_EQ(Count(), 10);
  for (const std::string& v : hostile) {
    WorklistDB e;
    e.AccessionNumber = v;
    EXPECT_EQ(e.Delete(*db), WorklistResult::Done) << v;
  }
  // Only the innocent rows are left, untouched.
  EXPECT_EQ(Rows("SELECT AccessionNumber, PatientName, SPSStatus FROM Worklist ORDER BY 1"),
            (std::vector<std::string>{"AB;INNOCENT;SCHEDULED;", "AXB;INNOCENT;SCHEDULED;"}));
  EXPECT_EQ(CountLines("ERROR"), 0);
}

TEST_F(WorklistTest, NulBytesEndInAnErrorAndChangeNothing) {
  // A row keyed "A" exists, so a key that stopped at its NUL byte would reach that row. The checks
  // below show that it stays untouched.
  ASSERT_EQ(Entry("A").Insert(*db), WorklistResult::Done);
  const std::string key("A\0B", 3);
  WorklistDB e = Entry(key);
  EXPECT_EQ(e.Insert(*db), WorklistResult::Failed);
  // The failed insert logs its statement under this prefix exactly once.
  EXPECT_EQ(CountLines("ERROR, WorklistDB::Insert, QueryString: "), 1);
  e.PatientState = "X";
  // The look-up of a key holding a NUL finds no row, so the update never reaches "A".
  EXPECT_EQ(e.Update(*db), WorklistResult::NotStoredOnChange);  // the look-up fails
  EXPECT_FALSE(e.SetStatus(*db, "GONE"));
  EXPECT_EQ(e.Delete(*db), WorklistResult::Failed);

  WorklistDB valueOnly;
  valueOnly.AccessionNumber = "A";
  valueOnly.PatientName = std::string("X\0Y", 3);
  // The key is valid here, but the value holds a NUL. The update fails, and the row keeps its name
  // and empty PatientState.
  EXPECT_EQ(valueOnly.Update(*db), WorklistResult::Failed);
  EXPECT_EQ(Rows("SELECT AccessionNumber, PatientName, PatientState, SPSStatus FROM Worklist"),
            std::vector<std::string>{"A;DOE^JOHN;;SCHEDULED;"});
  // No NUL byte reaches the log, not even from the failed statements.
  EXPECT_EQ(LogText().find('\0'), std::string::npos);
}

TEST_F(WorklistTest, dbInsertBuildsOneStatementAtATime) {
  ASSERT_EQ(db->Exec("CREATE TABLE N (Rights INTEGER, Name TEXT)"), 0);
  dbInsert insert;
  insert.AddInt("Rights", 5);
  // Exec keeps the statement it built and empties columns and values afterwards, so the next Add
  // starts a new statement.
  EXPECT_TRUE(insert.Exec(*db, "N"));
  EXPECT_EQ(insert.statement, "INSERT OR IGNORE INTO N (Rights) VALUES (5)");
  EXPECT_TRUE(insert.columns.empty());
  EXPECT_TRUE(insert.values.empty());
  insert.Add("Name", "O'BRIEN; x");
  insert.AddInt("Rights", -1);
  EXPECT_TRUE(insert.Exec(*db, "N"));
  // Columns appear in the order they were added. The quote is doubled, and the semicolon stays
  // inside the literal.
  EXPECT_EQ(insert.statement, "INSERT OR IGNORE INTO N (Name, Rights) VALUES ('O''BRIEN; x', -1)");
  // The first row never set Name, so it reads back empty. Rows sort by Rights, -1 before 5.
  EXPECT_EQ(Fields("SELECT * FROM N ORDER BY Rights"),
            (std::vector<SQLRow>{{"-1", "O'BRIEN; x"}, {"5", ""}}));
}

}  // namespace
