// The worklist C-FIND handler: the statement built from the keys, the rows
// it selects from a real database, the response fill, and whole queries by
// DCMTK's findscu against the running service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/RequestMemory.h"
#include "common/Util.h"
#include "db/SQLdb.h"
#include "dicom/BufData.h"
#include "dicom/DcmObj.h"
#include "dicom/DcmTag.h"
#include "scp/WorklistFind.h"
#include "scp/WorklistQuery.h"
#include "scp/WorklistRows.h"
#include "settings/ServiceSettings.h"
#include "support/ServiceKit.h"
#include "support/TestSupport.h"

namespace {

using servicekit::Entry;

// A request key as raw parts: the tag and exactly the value bytes a peer would send, with no VR,
// padding or trimming applied, so cases can carry odd lengths, trailing spaces and embedded NULs.
struct Key {
  uint16_t group;
  uint16_t element;
  std::string bytes;  // value bytes as sent
};

// The element's data and length are the byte count of k.bytes. An empty string gives a zero-length
// element, which the cases use to ask for a column without a condition.
std::unique_ptr<DcmTag> Raw(const Key& k) {
  return std::make_unique<DcmTag>(k.group, k.element, static_cast<uint32_t>(k.bytes.size()),
                                  reinterpret_cast<const uint8_t*>(k.bytes.data()));
}

// Appends each key in vector order; nothing here sorts the keys or merges duplicate tags.
void Fill(DcmObj& set, const std::vector<Key>& keys) {
  for (const Key& k : keys) set.Append(Raw(k));
}

// A sequence (gggg,eeee) of one item holding the keys.
std::unique_ptr<DcmObj> Sequence(const std::vector<Key>& keys) {
  // The keys go into one item, whose header length is set from its content so the item carries a
  // defined length when encoded.
  auto item = std::make_unique<DcmObj>();
  Fill(*item, keys);
  item->Header.Length = item->Length();
  // The item is wrapped under the item tag (FFFE,E000). The outer object also gets a defined
  // length, but no group or element of its own; the caller supplies those through AddSequence or
  // by setting Header.Group, Element and VR.
  auto seq = std::make_unique<DcmObj>();
  seq->AddSequence(0xFFFE, 0xE000, std::move(item));
  seq->Header.Length = seq->Length();
  return seq;
}

// Builds a flat identifier and returns only the SQL text of BuildWLQuery, dropping the columns and
// count it also fills. An empty filter adds no station or modality restriction.
std::string Statement(const std::vector<Key>& keys, const std::string& filter = "") {
  DcmObj id;
  Fill(id, keys);
  std::string columns;
  int count = 0;
  return BuildWLQuery(id, filter, columns, count);
}

// Ending of the statements below that have a key condition. The expected strings are compared byte
// for byte, so the doubled space before WHERE, and the third space before date conditions, must
// stay exactly as the handler writes them.
const std::string kTail = " AND SPSStatus='SCHEDULED' ORDER BY PatientName";

// One key set and the exact statement it must yield; name is streamed into the failure message so
// the cases can be told apart.
struct QueryCase {
  const char* name;
  std::vector<Key> keys;
  std::string expected;
};

// The table covers how each mapped key becomes a condition. Name, patient ID and referring
// physician use LIKE, with * turned into %, ? into _, runs of * collapsed and the pattern ending
// in %. Modality and accession use = without wildcards and GLOB with them, with a [ written as
// [[]. Trailing spaces and a trailing NUL are dropped. A value of only wildcards, an empty value,
// a station key or a group length adds no condition. A key with no column, such as (0008,0020),
// leaves SELECT *.
TEST(WorklistQuery, StatementFromKeys) {
  const std::vector<QueryCase> cases = {
      {"no mapped key",
       {{0x0008, 0x0020, "20240101"}},
       "SELECT * from Worklist WHERE SPSStatus='SCHEDULED' ORDER BY PatientName"},
      {"one trailing asterisk",
       {{0x0010, 0x0010, "DOE*"}},
       "SELECT PatientName from Worklist  WHERE PatientName LIKE 'DOE%' ESCAPE '\\'" + kTail},
      {"two trailing asterisks",
       {{0x0010, 0x0010, "DOE**"}},
       "SELECT PatientName from Worklist  WHERE PatientName LIKE 'DOE%' ESCAPE '\\'" + kTail},
      {"asterisk and padding",
       {{0x0010, 0x0010, "DOE* "}},
       "SELECT PatientName from Worklist  WHERE PatientName LIKE 'DOE%' ESCAPE '\\'" + kTail},
      {"lone asterisk",
       {{0x0010, 0x0010, "* "}},
       "SELECT PatientName from Worklist WHERE SPSStatus='SCHEDULED' ORDER BY PatientName"},
      {"inner asterisk a wildcard",
       {{0x0010, 0x0010, "A*BC"}},
       "SELECT PatientName from Worklist  WHERE PatientName LIKE 'A%BC%' ESCAPE '\\'" + kTail},
      {"question marks and a leading asterisk",
       {{0x0010, 0x0010, "*M?LLER*"}},
       "SELECT PatientName from Worklist  WHERE PatientName LIKE '%M_LLER%' ESCAPE '\\'" + kTail},
      {"empty key",
       {{0x0010, 0x0020, ""}},
       "SELECT PatientID from Worklist WHERE SPSStatus='SCHEDULED' ORDER BY PatientName"},
      {"modality exact, a trailing asterisk a wildcard",
       {{0x0008, 0x0060, "CT* "}},
       "SELECT Modality from Worklist  WHERE Modality GLOB 'CT*'" + kTail},
      {"accession wildcards, a bracket literal",
       {{0x0008, 0x0050, "A[1]?"}},
       "SELECT AccessionNumber from Worklist  WHERE AccessionNumber GLOB 'A[[]1]?'" + kTail},
      {"accession of asterisks only matches all",
       {{0x0008, 0x0050, "** "}},
       "SELECT AccessionNumber from Worklist WHERE SPSStatus='SCHEDULED' ORDER BY PatientName"},
      {"accession exact",
       {{0x0008, 0x0050, "A100"}},
       "SELECT AccessionNumber from Worklist  WHERE AccessionNumber = 'A100'" + kTail},
      {"study UID with zero padding",
       {{0x0020, 0x000D, std::string("1.2.3", 5) + '\0'}},
       "SELECT StudyInstanceUID from Worklist  WHERE StudyInstanceUID = '1.2.3'" + kTail},
      {"referring prefix",
       {{0x0008, 0x0090, "SMI*"}},
       "SELECT ReferringPhysician from Worklist  WHERE ReferringPhysician LIKE 'SMI%' ESCAPE "
       "'\\'" +
           kTail},
      {"date",
       {{0x0040, 0x0002, "20240105"}},
       "SELECT SPSDate from Worklist  WHERE  SPSDate = '20240105'" + kTail},
      {"date upper bound",
       {{0x0040, 0x0002, "-20240105"}},
       "SELECT SPSDate from Worklist  WHERE  SPSDate <= '20240105'" + kTail},
      {"date lower bound",
       {{0x0040, 0x0002, "20240105-"}},
       "SELECT SPSDate from Worklist  WHERE  SPSDate >= '20240105'" + kTail},
      {"date range",
       {{0x0040, 0x0002, "20240105-20240107"}},
       "SELECT SPSDate from Worklist  WHERE  SPSDate >= '20240105' AND SPSDate <= '20240107'" +
           kTail},
      {"lone hyphen",
       {{0x0040, 0x0002, "- "}},
       "SELECT SPSDate from Worklist  WHERE  SPSDate <= ''" + kTail},
      {"description key adds two columns, group length none",
       {{0x0008, 0x0000, std::string("\x10\0\0\0", 4)}, {0x0032, 0x1060, ""}},
       "SELECT SPSDescription, RequestedProcedureDescription from Worklist WHERE "
       "SPSStatus='SCHEDULED' ORDER BY PatientName"},
      {"station key does not restrict",
       {{0x0010, 0x0010, ""}, {0x0040, 0x0001, "ST1 "}},
       "SELECT PatientName, ScheduledStation from Worklist WHERE SPSStatus='SCHEDULED' ORDER "
       "BY PatientName"},
      {"two conditions",
       {{0x0008, 0x0050, "A1"}, {0x0010, 0x0010, "X*"}},
       "SELECT AccessionNumber, PatientName from Worklist  WHERE AccessionNumber = 'A1' AND "
       "PatientName LIKE 'X%' ESCAPE '\\'" +
           kTail},
  };
  // Date keys follow range rules: a single date gives =, a leading hyphen <=, a trailing one >=,
  // and both ends give the two joined by AND. A lone hyphen yields SPSDate <= '' as the table
  // records.
  for (const QueryCase& c : cases) EXPECT_EQ(Statement(c.keys), c.expected) << c.name;
}

// Keys at the top level and inside a step sequence item feed one column list and one WHERE clause
// joined by AND. The empty station key in the item adds its column but no condition.
TEST(WorklistQuery, SequenceKeysShareOneWhere) {
  DcmObj id;
  id.Append(Raw({0x0010, 0x0010, "DOE*"}));
  id.AddSequence(0x0040, 0x0100, Sequence({{0x0008, 0x0060, "MR"}, {0x0040, 0x0001, ""}}));
  std::string columns;
  int count = 0;
  EXPECT_EQ(BuildWLQuery(id, "", columns, count),
            "SELECT PatientName, Modality, ScheduledStation from Worklist  WHERE PatientName "
            "LIKE 'DOE%' ESCAPE '\\' AND Modality = 'MR'" +
                kTail);
  // count is the number of selected columns: PatientName, Modality and ScheduledStation make 3.
  EXPECT_EQ(count, 3);

  // Only sequence keys: the first condition met inside the sequence opens.
  DcmObj nested;
  // A second item is added to the same sequence. Keys of both items are read, so Modality is
  // selected twice and both conditions are ANDed, a pair no single row can satisfy.
  auto seq = Sequence({{0x0008, 0x0060, "CT"}});
  auto second = std::make_unique<DcmObj>();
  second->Append(Raw({0x0008, 0x0060, "MR"}));
  seq->AddSequence(0xFFFE, 0xE000, std::move(second));
  nested.AddSequence(0x0040, 0x0100, std::move(seq));
  // Reset before reuse, so the second call starts from the same state as the first.
  columns.clear();
  count = 0;
  EXPECT_EQ(
      BuildWLQuery(nested, "", columns, count),
      "SELECT Modality, Modality from Worklist  WHERE Modality = 'CT' AND Modality = 'MR'" + kTail);
}

// A filter line "station|modality" adds an equality on each after the status condition, and ORDER
// BY stays last.
TEST(WorklistQuery, FilterLineRestrictsStationAndModality) {
  EXPECT_EQ(Statement({{0x0010, 0x0010, ""}}, "CT_ROOM1|CT"),
            "SELECT PatientName from Worklist WHERE SPSStatus='SCHEDULED' AND "
            "ScheduledStation='CT_ROOM1' AND Modality='CT' ORDER BY PatientName");
  // Quotes inside filter fields are doubled and a third field is ignored. With no keys at all, the
  // statement still selects *.
  EXPECT_EQ(Statement({}, "O'X|C'T|extra"),
            "SELECT * from Worklist WHERE SPSStatus='SCHEDULED' AND ScheduledStation='O''X' AND "
            "Modality='C''T' ORDER BY PatientName");
}

// Hostile key values: every one stays inside its literal.
TEST(WorklistQuery, HostileValuesStayLiterals) {
  // One hostile value, with the two forms it must take in the text statement. As an exact-match
  // literal it only has its quotes doubled. As a LIKE pattern, %, _ and backslash also gain a
  // backslash escape and a trailing % is added. Each form stops at an embedded NUL.
  struct Hostile {
    std::string bytes;
    std::string literal;  // the exact-match literal
    std::string pattern;  // the LIKE literal
  };
  const std::vector<Hostile> values = {
      {"O'Brien", "'O''Brien'", "'O''Brien%'"},
      {"' OR '1'='1", "''' OR ''1''=''1'", "''' OR ''1''=''1%'"},
      {"50%_x", "'50%_x'", "'50\\%\\_x%'"},
      {"a\\b", "'a\\b'", "'a\\\\b%'"},
      {"x'; DROP TABLE Worklist; --", "'x''; DROP TABLE Worklist; --'",
       "'x''; DROP TABLE Worklist; --%'"},
      {std::string("AB\0' OR 1=1 --", 14), "'AB'", "'AB%'"},
  };
  // What runs carries no value at all: one text for every value.
  auto runs = [](const std::string& bytes, std::vector<std::string>& bound) {
    // The same value goes in as accession (exact match) and as patient ID (LIKE), together with a
    // filter whose fields hold quotes.
    DcmObj id;
    Fill(id, {{0x0008, 0x0050, bytes}, {0x0010, 0x0020, bytes}});
    std::string columns;
    int count = 0;
    // BuildWLStatement returns SQL with ? in place of every key and filter value, together with
    // the values themselves in the order of their placeholders.
    WLStatement statement = BuildWLStatement(id, "ST'1|C'T", columns, count);
    // Copied out so the caller can check the four bound values after each run.
    bound = statement.values;
    return statement.sql;
  };
  std::vector<std::string> bound;
  // "plain" gives the reference text. Each hostile value below must give exactly the same SQL, so
  // the values reach the database only through binding.
  const std::string shape = runs("plain", bound);
  EXPECT_EQ(shape,
            "SELECT AccessionNumber, PatientID from Worklist  WHERE AccessionNumber = ? AND "
            "PatientID LIKE ? ESCAPE '\\' AND SPSStatus='SCHEDULED' AND ScheduledStation=? AND "
            "Modality=? ORDER BY PatientName");
  for (const Hostile& h : values) {
    EXPECT_EQ(runs(h.bytes, bound), shape) << h.bytes;
    // Bound values stop at the first NUL. When there is none, find gives npos and substr keeps the
    // whole string.
    const std::string upToNul = h.bytes.substr(0, h.bytes.find('\0'));
    // The four values are, in order: accession, patient ID pattern, and the station and modality
    // from the filter.
    EXPECT_EQ(bound.size(), 4u);
    EXPECT_EQ(bound[0], upToNul);
    // Doubling the quotes of the bound pattern and quoting it rebuilds the LIKE literal of the
    // text statement, so both paths escape %, _ and backslash alike. For example, "50%_x" binds as
    // 50\%\_x% and quotes to '50\%\_x%'.
    EXPECT_EQ("'" + StringReplaceAll(bound[1], "'", "''") + "'", h.pattern);
    // Filter values are bound as given, with their quotes not doubled.
    EXPECT_EQ(bound[2], "ST'1");
    EXPECT_EQ(bound[3], "C'T");
  }
  // The text-only BuildWLQuery must keep each value inside its literal by doubling quotes, for
  // exact and LIKE keys alike.
  for (const Hostile& h : values) {
    EXPECT_EQ(Statement({{0x0008, 0x0050, h.bytes}}),
              "SELECT AccessionNumber from Worklist  WHERE AccessionNumber = " + h.literal + kTail);
    EXPECT_EQ(Statement({{0x0010, 0x0020, h.bytes}}),
              "SELECT PatientID from Worklist  WHERE PatientID LIKE " + h.pattern + " ESCAPE '\\'" +
                  kTail);
  }
}

// The statements run against a real database file.
class WorklistDatabase : public ::testing::Test {
 protected:
  // Five entries: a name with a quote, a name with % and _, a name that an unescaped 50%_ pattern
  // would also match, a COMPLETED entry no query may return, and a lowercase name on its own
  // station MR_ROOM.
  void SetUp() override {
    servicekit::MakeDatabase(dir_.path());
    ServiceSettings::SetFolders(dir_.path());
    auto obrien = Entry("A1", "O'BRIEN^PAT", "CT", "20240105");
    auto percent = Entry("A2", "50%_OFF^X", "CT", "20240106");
    auto plain = Entry("A3", "50ABOFF^Y", "MR", "20240107");
    auto done = Entry("A4", "DOE^DONE", "CT", "20240105");
    done.SPSStatus = "COMPLETED";
    auto doe = Entry("A5", "doe^john", "MR", "20240110");
    doe.ScheduledStation = "MR_ROOM";
    servicekit::AddEntries(dir_.path(), {obrien, percent, plain, done, doe});
  }

  // Runs WLQuery with the given keys plus an empty accession key, so that AccessionNumber is among
  // the selected columns and can be read from each row by position. The result keeps the
  // statement's row order.
  std::vector<std::string> Accessions(const std::vector<Key>& keys,
                                      const std::string& filter = "") {
    DcmObj id;
    Fill(id, keys);
    id.Append(Raw({0x0008, 0x0050, ""}));
    std::vector<SQLRow> rows;
    std::string columns;
    int count = 0;
    // WLQuery reports failure by returning false; every query here is expected to run.
    EXPECT_TRUE(WLQuery(id, rows, columns, count, filter));
    std::vector<std::string> accessions;
    for (const auto& row : rows)
      accessions.push_back(GetColumnValue("AccessionNumber", row, columns, count));
    return accessions;
  }

  testsupport::TempDir dir_;
};

using Accs = std::vector<std::string>;

TEST_F(WorklistDatabase, MatchesOnlyScheduledEntriesInNameOrder) {
  // With no keys, all four SCHEDULED entries come back sorted bytewise by name. '5' sorts before
  // 'O', and uppercase before lowercase. In 50%_OFF against 50ABOFF, the '%' byte sorts below 'A'.
  // That gives A2, A3, A1, A5.
  EXPECT_EQ(Accessions({}), (Accs{"A2", "A3", "A1", "A5"}));
  // A4 would match DOE* as well, but it is COMPLETED.
  EXPECT_EQ(Accessions({{0x0010, 0x0010, "DOE*"}}), (Accs{"A5"}));  // LIKE ignores case
  EXPECT_EQ(Accessions({{0x0008, 0x0060, "CT"}}), (Accs{"A2", "A1"}));
  EXPECT_EQ(Accessions({{0x0008, 0x0060, "ct"}}), (Accs{}));  // exact, case-sensitive
  // Date bounds include the bound itself: the entries of 20240106, 20240107 and 20240110 match,
  // while A1 of 20240105 does not.
  EXPECT_EQ(Accessions({{0x0040, 0x0002, "20240106-"}}), (Accs{"A2", "A3", "A5"}));
  // The upper bound is inclusive too: A1 (20240105) and A2 (20240106) match, with A2 first in name
  // order.
  EXPECT_EQ(Accessions({{0x0040, 0x0002, "-20240106"}}), (Accs{"A2", "A1"}));
  EXPECT_EQ(Accessions({{0x0040, 0x0002, "20240106-20240107"}}), (Accs{"A2", "A3"}));
  EXPECT_EQ(Accessions({{0x0040, 0x0002, "20240110"}}), (Accs{"A5"}));
  // The filter restricts station and modality together. A5 is the only entry on MR_ROOM and it is
  // MR, so MR_ROOM|CT leaves nothing.
  EXPECT_EQ(Accessions({}, "MR_ROOM|MR"), (Accs{"A5"}));
  EXPECT_EQ(Accessions({}, "MR_ROOM|CT"), (Accs{}));
}

TEST_F(WorklistDatabase, HostileValuesMatchOnlyThemselves) {
  // The quote is matched as a character: only O'BRIEN^PAT matches.
  EXPECT_EQ(Accessions({{0x0010, 0x0010, "O'BRIEN*"}}), (Accs{"A1"}));
  // % and _ in a key are literal, so the pattern needs those very characters and 50ABOFF^Y is left
  // out.
  EXPECT_EQ(Accessions({{0x0010, 0x0010, "50%_*"}}), (Accs{"A2"}));  // not 50ABOFF
  // Here _ stands for itself, and no name begins with 50_.
  EXPECT_EQ(Accessions({{0x0010, 0x0010, "50_*"}}), (Accs{}));
  EXPECT_EQ(Accessions({{0x0010, 0x0010, "%"}}), (Accs{}));
  EXPECT_EQ(Accessions({{0x0010, 0x0010, "_*"}}), (Accs{}));
  // Injection attempts in exact, LIKE, modality, date and filter keys each match nothing.
  EXPECT_EQ(Accessions({{0x0008, 0x0050, "' OR '1'='1"}}), (Accs{}));
  EXPECT_EQ(Accessions({{0x0010, 0x0020, "' OR '1'='1' --"}}), (Accs{}));
  EXPECT_EQ(Accessions({{0x0008, 0x0060, "CT'; DELETE FROM Worklist; --"}}), (Accs{}));
  EXPECT_EQ(Accessions({{0x0040, 0x0002, "' OR ''='-' OR ''='"}}), (Accs{}));
  // The value ends at the NUL, leaving A1, which matches its own entry only.
  EXPECT_EQ(Accessions({{0x0008, 0x0050, std::string("A1\0' OR '1'='1", 14)}}), (Accs{"A1"}));
  EXPECT_EQ(Accessions({}, "x' OR '1'='1|CT"), (Accs{}));
  // All five rows are still there after the hostile keys, so no statement changed the table.
  // Select returns each row's values, each followed by ';'.
  EXPECT_EQ(servicekit::Select(dir_.path(), "SELECT COUNT(*) FROM Worklist"),
            std::vector<std::string>{"5;"});
}

// A typical modality query (one modality, one day, in name order) is served
// by the index alone: no scan of the table, no sort afterwards.
TEST_F(WorklistDatabase, TypicalQueryUsesTheIndex) {
  // The identifier of a typical modality request: empty accession and name keys, and a step
  // sequence with one modality and one date.
  DcmObj id;
  Fill(id, {{0x0008, 0x0050, ""}, {0x0010, 0x0010, ""}});
  id.AddSequence(0x0040, 0x0100, Sequence({{0x0008, 0x0060, "CT"}, {0x0040, 0x0002, "20240105"}}));
  std::string columns;
  int count = 0;
  const std::string statement = BuildWLQuery(id, "", columns, count);
  std::string plan;
  // EXPLAIN QUERY PLAN makes SQLite return its plan rows instead of running the statement.
  for (const auto& row : servicekit::Select(dir_.path(), "EXPLAIN QUERY PLAN " + statement))
    plan += row + "\n";
  // The plan must name the WorklistScheduled index. No SCAN means no full pass over the table, and
  // no TEMP B-TREE means ORDER BY PatientName needs no separate sort.
  EXPECT_NE(plan.find("USING INDEX WorklistScheduled"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// More entries than one batch: the first read keeps their keys alone (a
// few bytes each), in the order ORDER BY PatientName gives (bytewise, an
// empty name first, entries of one name in the order of the index); each
// batch reads its entries again, so that one deleted or no longer
// scheduled by then is left out, and one added since is not in the
// answer. What the reading held is charged while it is held.
TEST(WorklistRowsTest, LargeAnswersComeInBatchesOfEntriesThatStillMatch) {
  testsupport::TempDir dir;
  servicekit::MakeDatabase(dir.path());
  ServiceSettings::SetFolders(dir.path());
  std::vector<WorklistDB> entries;
  for (int i = 0; i < 200; ++i) {
    // 37 and 200 share no factor, so n takes each value from 0 to 199 once, in a scrambled order.
    // This makes insertion (rowid) order differ from name order. Names reuse n / 2, so two entries
    // often share a name: n = 4 and n = 5 both give UPPER2^X, which tests the order within one
    // name.
    const int n = i * 37 % 200;
    // Multiples of 3 get a lowercase prefix, which sorts after every uppercase name bytewise.
    const std::string name = (n % 3 == 0 ? "lower" : "UPPER") + std::to_string(n / 2) + "^X";
    entries.push_back(Entry("A" + std::to_string(i), name, "CT", "20240105"));
  }
  servicekit::AddEntries(dir.path(), entries);
  {
    SQLdb db("quillon", kOpenReadWrite);
    // A NULL name sorts before any text in ascending SQLite order, so A7 must come first in both
    // the reference and the answer.
    ASSERT_EQ(db.Exec("UPDATE Worklist SET PatientName=NULL WHERE AccessionNumber='A7'"), 0);
  }
  std::vector<std::string> ordered;  // accession numbers
  // The reference order is by name, with ties broken by rowid. Each returned row ends in ';',
  // which is cut off.
  for (const std::string& row : servicekit::Select(
           dir.path(), "SELECT AccessionNumber FROM Worklist ORDER BY PatientName, rowid"))
    ordered.push_back(row.substr(0, row.size() - 1));
  // These are the second entry of the second batch and the second entry of the third. Both indexes
  // exist only while 2 * kBatch + 1 is below 200, that is, while kBatch is at most 99.
  const std::string gone = ordered[WorklistRows::kBatch + 1];
  const std::string done = ordered[2 * WorklistRows::kBatch + 1];

  // Counts the bytes the reader holds. Held() is checked against a bound of 8 bytes per key once
  // the keys alone are read.
  MemoryCharge charge;
  std::vector<std::string> answered;
  {
    WorklistRows rows(charge);
    DcmObj id;
    Fill(id, {{0x0008, 0x0050, ""}, {0x0010, 0x0010, ""}});
    std::string columns;
    int count = 0;
    // Open runs the query but keeps only one key per matching entry: 200 found, charged at most
    // 200 * 8 bytes.
    ASSERT_EQ(rows.Open(id, "", columns, count), WorklistRows::Result::Read);
    EXPECT_EQ(rows.Found(), 200u);
    EXPECT_LE(charge.Held(), 200 * sizeof(int64_t));
    std::vector<SQLRow> batch;
    for (int n = 0;; ++n) {
      // Each Next reads a batch again from the table. An empty batch returned with Result::Read
      // marks the end.
      ASSERT_EQ(rows.Next(batch), WorklistRows::Result::Read);
      if (batch.empty()) break;
      EXPECT_LE(batch.size(), WorklistRows::kBatch);
      // While a batch is held its rows are charged as well, so the charge rises above the key-only
      // bound.
      EXPECT_GT(charge.Held(), 200 * sizeof(int64_t));
      for (const SQLRow& row : batch) answered.push_back(row[0]);
      // The changes are made after the first batch is read and before the second, so the second
      // and third batches read the changed table.
      if (n == 0) {
        // While the first batch goes out: one entry of the second batch
        // goes, one of the third is done, one comes.
        SQLdb db("quillon", kOpenReadWrite);
        ASSERT_EQ(db.Exec("DELETE FROM Worklist WHERE AccessionNumber='" + gone + "'"), 0);
        ASSERT_EQ(db.Exec("UPDATE Worklist SET SPSStatus='COMPLETED' WHERE AccessionNumber='" +
                          done + "'"),
                  0);
        // AAA^NEW sorts near the front of the name order, but it was not among the keys read by
        // Open, so it must not appear.
        WorklistDB added = Entry("NEW", "AAA^NEW", "CT", "20240105");
        ASSERT_EQ(added.Insert(db), WorklistResult::Done);
      }
    }
    // Once the end is reached, nothing is held any more.
    EXPECT_EQ(charge.Held(), 0u);
  }
  std::vector<std::string> expected;
  // ordered was taken before the changes, so NEW is not in it. Dropping gone and done from it
  // gives the expected answer.
  for (const std::string& accession : ordered)
    if (accession != gone && accession != done) expected.push_back(accession);
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(answered.front(), "A7");
}

// Windows line ends are accepted. The station must equal a line's first field exactly and with the
// same case, the first matching line wins over the later MR_ROOM|CT, and a modality value does not
// match as a station.
TEST_F(WorklistDatabase, FilterFileLinesAreMatchedExactly) {
  testsupport::WriteFile(dir_.file("wlfilter.txt"), "OTHER|CT\r\nMR_ROOM|MR\r\nMR_ROOM|CT\r\n");
  EXPECT_EQ(GetWLFilter("MR_ROOM"), "MR_ROOM|MR");
  EXPECT_EQ(GetWLFilter("mr_room"), "");
  EXPECT_EQ(GetWLFilter("MR"), "");
}

// The filter file is read again only when it changed; one that is not a
// regular file or far too large is never waited for and restricts nobody,
// with one warning line for as long as it stays so.
TEST_F(WorklistDatabase, FilterFileIsReadWhenItChangedAndNeverBlocks) {
  // Logging goes to a file in the temporary folder so the warning lines can be counted.
  const std::string path = dir_.file("wlfilter.txt");
  SetLogTargets(dir_.file("test.log"), "", "");
  // Counts the GetWLFilter warnings in the log so far; an absent log counts as none.
  auto warnings = [&] {
    std::string log = testsupport::FileExists(dir_.file("test.log"))
                          ? testsupport::ReadFile(dir_.file("test.log"))
                          : "";
    int n = 0;
    for (size_t at = log.find("WARNING, GetWLFilter"); at != std::string::npos;
         at = log.find("WARNING, GetWLFilter", at + 1))
      ++n;
    return n;
  };
  // With no filter file nobody is restricted, and the later counts show this writes no warning.
  EXPECT_EQ(GetWLFilter("MR_ROOM"), "");  // no file
  testsupport::WriteFile(path, "MR_ROOM|MR\n");
  EXPECT_EQ(GetWLFilter("MR_ROOM"), "MR_ROOM|MR");
  // The same path rewritten in place must still be seen as changed.
  testsupport::WriteFile(path, "MR_ROOM|CT\nX|Y\n");  // edited in place
  EXPECT_EQ(GetWLFilter("MR_ROOM"), "MR_ROOM|CT");
  // A file renamed over the old one is another file at the same path, and it must be read too.
  testsupport::WriteFile(dir_.file("new.txt"), "MR_ROOM|US\n");  // replaced
  std::filesystem::rename(dir_.file("new.txt"), path);
  EXPECT_EQ(GetWLFilter("MR_ROOM"), "MR_ROOM|US");

  std::filesystem::remove(path);
  // A FIFO with no writer would block a reader indefinitely. Here it yields no filter, and two
  // calls leave one warning.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // nobody ever writes to it
  EXPECT_EQ(GetWLFilter("MR_ROOM"), "");
  EXPECT_EQ(GetWLFilter("MR_ROOM"), "");
  EXPECT_EQ(warnings(), 1);

  std::filesystem::remove(path);
  // A regular file of more than 2 MiB, whose first line would match, is refused. The state
  // changed, so one more warning is written, and again only one for two calls.
  testsupport::WriteFile(path, "MR_ROOM|MR\n" + std::string(2 << 20, 'x') + "\n");
  EXPECT_EQ(GetWLFilter("MR_ROOM"), "");
  EXPECT_EQ(GetWLFilter("MR_ROOM"), "");
  EXPECT_EQ(warnings(), 2);
  // Log targets are cleared so later tests do not write into this temporary folder.
  ClearLogTargets();
}

// A FIFO left as wlfilter.txt: the running service still answers findscu.
TEST(WorklistFilterService, FifoFilterDoesNotHoldUpAQuery) {
  REQUIRE_PEERS({"findscu", "dump2dcm"});
  servicekit::Installation inst;
  inst.Add({Entry("A1", "ONE^P", "CT", "20240105"), Entry("A2", "TWO^P", "MR", "20240105")});
  // The FIFO is in place before the service starts, so every query meets it.
  ASSERT_EQ(::mkfifo((inst.dir() + "wlfilter.txt").c_str(), 0600), 0);
  ASSERT_TRUE(inst.Start());
  for (int i = 0; i < 2; ++i) {
    // The query comes from station CT_ROOM. With the filter unread, both the CT and the MR entry
    // match, hence 2 responses each time.
    auto r = servicekit::FindWorklist(inst.port(), "(0008,0050) SH []\n", "CT_ROOM");
    ASSERT_TRUE(r.ok) << r.output;
    EXPECT_EQ(r.responses.size(), 2u);
  }
  const std::string log = inst.Log();
  EXPECT_NE(log.find("WARNING, GetWLFilter, "), std::string::npos) << log;
  // The first and last positions coincide only when the warning appears exactly once across both
  // queries.
  EXPECT_EQ(log.find("WARNING, GetWLFilter, "), log.rfind("WARNING, GetWLFilter, ")) << log;
}

// The folder holds no database file, so WLQuery must return false rather than an empty answer.
TEST(WorklistQuery, NoDatabaseFailsTheQuery) {
  testsupport::TempDir dir;
  ServiceSettings::SetFolders(dir.path());
  DcmObj id;
  std::vector<SQLRow> rows;
  std::string columns;
  int count = 0;
  EXPECT_FALSE(WLQuery(id, rows, columns, count, ""));
}

// The response data set of one row.
std::string Value(DcmObj& set, uint16_t group, uint16_t element) {
  // Reads an element of the top level of set as a string.
  return set.GetString(group, element);
}

TEST(WorklistResponse, FillMapRules) {
  // SPSDescription is named twice, with RequestedProcedureDescription between them; the rows below
  // fill those positions.
  const std::string columns =
      "PatientName, SPSDescription, RequestedProcedureDescription, SPSDescription, PatientID";
  DcmObj request;
  // The request declares ISO_IR 6; the response is checked to answer ISO_IR 100.
  request.AppendTag(0x0008, 0x0005, "ISO_IR 6");
  request.Append(Raw({0x0010, 0x0000, std::string("\x08\0\0\0", 4)}));
  request.Append(Raw({0x0010, 0x0010, "DOE*"}));
  request.Append(Raw({0x0010, 0x0020, ""}));
  request.Append(Raw({0x0010, 0x0030, "19"}));  // not in the column list
  request.Append(Raw({0x0032, 0x1060, ""}));
  request.Append(Raw({0x0040, 0x0007, ""}));
  request.Append(Raw({0x0040, 0x0010, ""}));  // no (0040,0001) asked: no station
  struct RowCase {
    std::string row;
    std::string rpd;   // (0032,1060)
    std::string spsd;  // (0040,0007)
  };
  // Each row's two descriptions give the expected requested procedure and step descriptions. An
  // empty RequestedProcedureDescription makes the response take the SPSDescription text whole. The
  // step description is the caret-separated part listed, for example Y from X^Y.
  const std::vector<RowCase> rows = {
      {"DOE^J;A^B^C^D;;A^B^C^D;P1;", "A^B^C^D", "D"},
      {"DOE^J;X^Y;Req;X^Y;P1;", "Req", "Y"},
      {"DOE^J;A^B^C^;;A^B^C^;P1;", "A^B^C^", "B"},
      {"DOE^J;Plain;;Plain;P1;", "Plain", "Plain"},
  };
  for (const RowCase& r : rows) {
    DcmObj response;
    // Fills response from the request's elements and one row, taking each value from its column's
    // position in columns.
    CreateWLResponse(request, response, testsupport::RowOf(r.row), columns, 4);
    EXPECT_EQ(Value(response, 0x0008, 0x0005), "ISO_IR 100");
    EXPECT_EQ(Value(response, 0x0010, 0x0010), "DOE^J");
    EXPECT_EQ(Value(response, 0x0010, 0x0020), "P1");
    EXPECT_EQ(Value(response, 0x0010, 0x0030), "19");  // the request's own value
    EXPECT_EQ(Value(response, 0x0032, 0x1060), r.rpd) << r.row;
    EXPECT_EQ(Value(response, 0x0040, 0x0007), r.spsd) << r.row;
    EXPECT_EQ(Value(response, 0x0040, 0x0010), "");
    // Every request element gets an answer except the group length (0010,0000), which is dropped,
    // hence one item fewer.
    for (const DcmItem& item : response.Items)
      EXPECT_NE(item.Key, "(0010,0000)") << "group length returned";
    EXPECT_EQ(response.Items.size(), request.Items.size() - 1);
  }
}

// The station name (0040,0010) inside the step item gets the ScheduledStation value because
// (0040,0001) is asked in the same item. The response keeps the sequence as its only top-level
// item.
TEST(WorklistResponse, StationNameNeedsStationKey) {
  DcmObj request;
  request.AddSequence(0x0040, 0x0100, Sequence({{0x0040, 0x0001, ""}, {0x0040, 0x0010, ""}}));
  DcmObj response;
  CreateWLResponse(request, response, testsupport::RowOf("ST1;"), "ScheduledStation", 1);
  ASSERT_EQ(response.Items.size(), 1u);
  ASSERT_TRUE(response.Items[0].Obj);
  // The sequence is held as a nested object reached through Obj, and so is its item.
  DcmObj& seq = *response.Items[0].Obj;
  EXPECT_EQ(seq.Header.Group, 0x0040);
  EXPECT_EQ(seq.Header.Element, 0x0100);
  ASSERT_EQ(seq.Items.size(), 1u);
  DcmObj& item = *seq.Items[0].Obj;
  EXPECT_EQ(item.GetString(0x0040, 0x0001), "ST1");
  EXPECT_EQ(item.GetString(0x0040, 0x0010), "ST1");
}

// The handler encodes responses straight from the request's layout; the
// bytes must be those of the set CreateWLResponse builds, whatever shape
// the request has: nested and flat sequences, keys out of order, values
// of odd length, group lengths, elements claiming more than they hold.
TEST(WorklistResponse, DirectEncodingMatchesTheBuiltSet) {
  // A null data pointer, for an item tag of length 0.
  const uint8_t* none = nullptr;
  // Builds an element from the bytes, then overwrites Length with a claimed value, for example 40
  // while holding only the single byte of "P", or UndefinedLength.
  auto element = [](uint16_t g, uint16_t e, uint32_t length, const std::string& bytes) {
    auto tag = std::make_unique<DcmTag>(g, e, static_cast<uint32_t>(bytes.size()),
                                        reinterpret_cast<const uint8_t*>(bytes.data()));
    tag->Length = length;  // as read from the stream, whatever it holds
    return tag;
  };
  // A request layout with a name; build appends its elements to an empty DcmObj.
  struct Shape {
    const char* name;
    std::function<void(DcmObj&)> build;
  };
  const std::vector<Shape> shapes = {
      {"flat keys",
       [&](DcmObj& r) {
         r.Append(Raw({0x0008, 0x0005, "ISO_IR 6"}));
         r.Append(Raw({0x0008, 0x0050, ""}));
         r.Append(Raw({0x0010, 0x0000, std::string("\x08\0\0\0", 4)}));
         r.Append(Raw({0x0010, 0x0010, "DOE*"}));
         r.Append(Raw({0x0010, 0x0020, ""}));
         r.Append(Raw({0x0010, 0x0030, "19"}));
         r.Append(Raw({0x0020, 0x000D, ""}));
         r.Append(Raw({0x0032, 0x1060, ""}));
         r.Append(Raw({0x0040, 0x0007, ""}));
         r.Append(Raw({0x0011, 0x1001, "odd"}));  // not in the dictionary
       }},
      {"nested sequence, keys out of order",
       [&](DcmObj& r) {
         r.Append(Raw({0x0040, 0x1001, ""}));
         // Appended as received, after a larger tag.
         auto steps = Sequence({{0x0008, 0x0060, "CT"},
                                {0x0040, 0x0001, ""},
                                {0x0040, 0x0002, "20240101-20241231"},
                                {0x0040, 0x0010, ""}});
         // Sequence() leaves the header without a tag, so the step sequence is given (0040,0100)
         // and SQ by hand and appended directly, after the larger (0040,1001).
         steps->Header.Group = 0x0040;
         steps->Header.Element = 0x0100;
         steps->Header.VR = "SQ";
         r.Append(std::move(steps));
         r.Append(Raw({0x0010, 0x0010, ""}));
         r.AddSequence(0x0008, 0x1110, Sequence({}));
       }},
      {"flat sequence of undefined length",
       [&](DcmObj& r) {
         r.Append(Raw({0x0010, 0x0010, ""}));
         // A sequence spelt out as flat elements: undefined-length sequence and item headers, the
         // keys, then the item delimiter (FFFE,E00D) and the sequence delimiter (FFFE,E0DD).
         r.Append(element(0x0040, 0x0100, UndefinedLength, ""));
         r.Append(element(0xFFFE, 0xE000, UndefinedLength, ""));
         r.Append(Raw({0x0040, 0x0001, ""}));
         r.Append(Raw({0x0040, 0x0009, "X"}));
         r.Append(element(0xFFFE, 0xE00D, 0, ""));
         r.Append(element(0xFFFE, 0xE0DD, 0, ""));
         r.AddSequence(0x0040, 0x0275, Sequence({{0x0040, 0x0007, ""}}));
         r.Append(element(0x0011, 0x1002, UndefinedLength, ""));  // unknown: becomes SQ
         // Its place in tag order lies inside the flat sequence: it goes after it.
         auto late = Sequence({{0x0040, 0x0001, ""}});
         late->Header.Group = 0x0040;
         late->Header.Element = 0x0008;
         late->Header.VR = "SQ";
         r.Append(std::move(late));
       }},
      {"wildcards, new keys and text to convert",
       [&](DcmObj& r) {
         r.Append(Raw({0x0008, 0x0005, "ISO_IR 192"}));
         r.Append(Raw({0x0008, 0x0090, "*"}));
         r.Append(Raw({0x0008, 0x0020, "* "}));           // not in the map: goes back empty
         r.Append(Raw({0x0008, 0x0030, "1015"}));         // not in the map: goes back as asked
         r.Append(Raw({0x0010, 0x1001, "J\xC3\xB6rg"}));  // copied, ISO 8859-1 in a Latin-1 answer
         r.Append(Raw({0x0010, 0x4000, ""}));
         r.Append(Raw({0x0038, 0x0500, ""}));
         r.Append(Raw({0x0040, 0x0020, "*"}));
       }},
      {"a copy outside ISO 8859-1",
       [&](DcmObj& r) {
         r.Append(Raw({0x0010, 0x0010, ""}));
         r.Append(Raw({0x0010, 0x1001, "\xD0\x98\xD0\xB2"}));  // Cyrillic: every answer UTF-8
       }},
      {"elements claiming more than they hold",
       [&](DcmObj& r) {
         // The claimed lengths exceed the stored bytes, including an undefined length on a plain
         // element, and a bare item tag stands at the top level.
         r.Append(element(0x0010, 0x0020, 40, "P"));
         r.Append(element(0x0010, 0x0030, UndefinedLength, ""));
         r.Append(element(0x0008, 0x0090, 7, "AB"));
         r.Append(std::make_unique<DcmTag>(0xFFFE, 0xE000, 0, none));
       }},
  };
  // Fourteen columns, so rows with fewer fields leave the remaining columns empty.
  const std::string columns =
      "AccessionNumber, PatientName, PatientID, StudyInstanceUID, SPSDescription, "
      "RequestedProcedureDescription, Modality, ScheduledStation, SPSDate, SPSID, "
      "RequestedProcedureID, PatientBD, SPSStatus, PatientState";
  // The rows cover full values, quotes and inner spaces, mostly empty fields, a single field, and
  // text stored in two encodings.
  const std::vector<std::string> rows = {
      "A1;DOE^JOHN;P7;1.2.3;A^B^C^D;;CT;ST1;20240101;S1;R1;19700101;SCHEDULED;ISOLATION;",
      "A22;O'NEIL^MARY ANN;PID1;1.2.34;Step 3;Procedure;MR;STATION;20241231;S22;R;;;;",
      ";;;;A^B;;;;;;;;",
      "ONLYONE;",
      // Stored in UTF-8, and an older row's Windows-1252, both within ISO 8859-1.
      "A3;M\xC3\xBCller^J\xC3\xB6rg;P3;1.2.5;Fran\xE7ois^x^y^\xD8yvind;;US;ST;20240102;S3;R3;;;;",
      // An older row with a character outside ISO 8859-1: the answer is UTF-8.
      "A4;L\x9Cwe^Zo\xEB;P4;1.2.6;;;US;ST;20240102;S4;R4;;;;",
  };
  for (const Shape& shape : shapes) {
    for (bool explicitVR : {false, true}) {
      for (const std::string& row : rows) {
        DcmObj request;
        shape.build(request);
        DcmObj built;
        // The built set gets the same VR form and transfer syntax the direct encoder is told to
        // use, so BufData writes it the same way.
        built.ExplicitVR = explicitVR;
        built.TransferSyntax = explicitVR ? ExplicitLittleEndian : ImplicitLittleEndian;
        CreateWLResponse(request, built, testsupport::RowOf(row), columns, 0);
        BufData coder;
        coder.WriteObj(built);
        std::vector<uint8_t> direct;
        // EncodeWLResponse writes bytes straight from the request and the row. They must equal
        // what BufData writes for the built set, for every shape, both VR forms and every row.
        EncodeWLResponse(request, testsupport::RowOf(row), columns, explicitVR, direct);
        EXPECT_EQ(direct, coder.Bytes())
            << shape.name << (explicitVR ? ", explicit" : ", implicit") << ", row " << row;
      }
    }
  }
  // No column list at all ("*"): every element is the request's own.
  DcmObj request;
  // shapes[1], the nested sequence with keys out of order, is checked once, in implicit VR only.
  shapes[1].build(request);
  DcmObj built;
  CreateWLResponse(request, built, testsupport::RowOf("1;2;"), "*", 0);
  BufData coder;
  coder.WriteObj(built);
  std::vector<uint8_t> direct;
  EncodeWLResponse(request, testsupport::RowOf("1;2;"), "*", false, direct);
  EXPECT_EQ(direct, coder.Bytes());
}

TEST(WorklistResponse, ColumnValueByPosition) {
  // The column's position in the comma-separated list picks the row field. Spaces around names and
  // values are trimmed, so "B" gives "2".
  EXPECT_EQ(GetColumnValue("B", testsupport::RowOf("1; 2 ;3;"), "A, B, C", 3), "2");
  // A name not in the list, a "*" or empty list, and a row too short for the name's position each
  // give "".
  EXPECT_EQ(GetColumnValue("D", testsupport::RowOf("1;2;3;"), "A, B, C", 3), "");
  EXPECT_EQ(GetColumnValue("A", testsupport::RowOf("1;2;"), "*", 0), "");
  EXPECT_EQ(GetColumnValue("C", testsupport::RowOf("1;2; 3;"), "A,B , C", 3), "3");  // last column
  EXPECT_EQ(GetColumnValue("A", testsupport::RowOf("1;2;"), "", 0), "");
  EXPECT_EQ(GetColumnValue("C", testsupport::RowOf("1;2;"), "A, B, C", 3),
            "");  // row shorter than the list
}

// Encoded elements in Implicit VR Little Endian, to be read as the
// association reads an identifier.
using Bytes = std::vector<uint8_t>;
// An Implicit VR Little Endian header: group and element of 2 bytes each, then a 4-byte length,
// each low byte first. For example, Header(0x0040, 0x0100, 0) gives 40 00 00 01 00 00 00 00.
Bytes Header(uint16_t group, uint16_t element, uint32_t length) {
  Bytes b;
  for (uint32_t v : {uint32_t{group}, uint32_t{element}})
    for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(length >> (8 * i)));
  return b;
}
// The value bytes follow the header unpadded; callers pad odd values themselves.
Bytes Element(uint16_t group, uint16_t element, const std::string& value) {
  Bytes b = Header(group, element, static_cast<uint32_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
// Concatenates the parts in order.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// A defined-length sequence or item holding `content`.
Bytes Defined(uint16_t group, uint16_t element, const Bytes& content) {
  // Wraps content with its own byte count as the length. For example, an 8-byte element inside an
  // item header makes 16 bytes.
  return Join({Header(group, element, static_cast<uint32_t>(content.size())), content});
}
// Undefined-length headers for the step sequence and for an item, plus the two delimiters of
// length 0, for building the undefined-length forms.
const Bytes kUndefinedSteps = Header(0x0040, 0x0100, UndefinedLength);
const Bytes kUndefinedItem = Header(0xFFFE, 0xE000, UndefinedLength);
const Bytes kItemEnd = Header(0xFFFE, 0xE00D, 0);
const Bytes kSequenceEnd = Header(0xFFFE, 0xE0DD, 0);

// Decodes bytes as the association reads an identifier. A failed ASSERT leaves only this helper,
// so the test goes on with whatever was read.
void Read(const Bytes& bytes, DcmObj& identifier) {
  BufData coder(bytes);
  ASSERT_TRUE(coder.ReadOjb(identifier));
}

// A step sequence key with no item or one empty item, in each form a
// modality may send it, asks for the whole sequence; one with keys in its
// item is taken as it is.
TEST(WorklistQuery, EmptyStepSequenceAsksForTheWholeSequence) {
  // Empty accession and name keys sit on either side of the step sequence in every form.
  const Bytes name = Element(0x0010, 0x0010, "");
  const Bytes accession = Element(0x0008, 0x0050, "");
  struct Form {
    const char* name;
    Bytes steps;
    bool whole;
  };
  // Each form pairs one encoding of the step sequence with whether it must count as asking for the
  // whole sequence.
  const std::vector<Form> forms = {
      {"no item, defined length", Header(0x0040, 0x0100, 0), true},
      {"no item, undefined length", Join({kUndefinedSteps, kSequenceEnd}), true},
      {"empty item of length 0, defined", Defined(0x0040, 0x0100, Header(0xFFFE, 0xE000, 0)), true},
      {"empty item of undefined length, defined",
       Defined(0x0040, 0x0100, Join({kUndefinedItem, kItemEnd})), true},
      {"empty item of length 0, undefined",
       Join({kUndefinedSteps, Header(0xFFFE, 0xE000, 0), kSequenceEnd}), true},
      {"empty item of undefined length, undefined",
       Join({kUndefinedSteps, kUndefinedItem, kItemEnd, kSequenceEnd}), true},
      {"a key in the item, defined",
       Defined(0x0040, 0x0100, Defined(0xFFFE, 0xE000, Element(0x0008, 0x0060, "CT"))), false},
      {"a key in the item, undefined",
       Join({kUndefinedSteps, kUndefinedItem, Element(0x0008, 0x0060, "CT"), kItemEnd,
             kSequenceEnd}),
       false},
  };
  // The columns expected when the sequence is expanded. The step columns lie between
  // AccessionNumber and PatientName, just as the keys lie in the identifier.
  const std::string wholeColumns =
      "AccessionNumber, Modality, ScheduledStation, SPSDate, SPSTime, PerformingPhysician, "
      "SPSDescription, SPSID, SPSStatus, PatientName";
  for (const Form& f : forms) {
    DcmObj identifier;
    Read(Join({accession, f.steps, name}), identifier);
    // ExpandEmptyStepSequence returns whether it expanded. It runs first, so the statement sees
    // the expanded item.
    EXPECT_EQ(ExpandEmptyStepSequence(identifier), f.whole) << f.name;
    std::string columns;
    int count = 0;
    const std::string statement = BuildWLQuery(identifier, "", columns, count);
    if (f.whole) {
      EXPECT_EQ(columns, wholeColumns) << f.name;
      // The first WHERE must be the status one, so the expanded keys, all empty, add no condition.
      EXPECT_EQ(statement.find("WHERE SPSStatus='SCHEDULED'"), statement.find("WHERE")) << f.name;
    } else {
      // An item that holds a key is taken as it is: only its Modality column is added.
      EXPECT_EQ(columns, "AccessionNumber, Modality, PatientName") << f.name;
    }
  }
}

// Keys are converted from the set the request declares to the stored
// UTF-8; plain ASCII stays as it is; a value the set cannot read, or a set
// that is not read, names the element.
TEST(WorklistQuery, KeysAreReadInTheSetTheyDeclare) {
  const std::string muellerUtf8 = "M\xC3\xBCller^J\xC3\xB6rg";
  struct Case {
    const char* name;
    std::string set;   // (0008,0005), none when empty
    std::string sent;  // (0010,0010) in a sequence item, as sent
    std::string read;  // as matched; "" when refused
  };
  const std::vector<Case> cases = {
      {"ASCII", "", "DOE^J*", "DOE^J*"},
      {"ISO 8859-1", "ISO_IR 100", "M\xFCller^J\xF6rg", muellerUtf8},
      {"no set, high bytes", "", "M\xFCller^J\xF6rg", muellerUtf8},
      {"UTF-8", "ISO_IR 192", muellerUtf8, muellerUtf8},
      {"ISO 8859-15", "ISO_IR 203", "\xA4", "\xE2\x82\xAC"},
      {"not UTF-8", "ISO_IR 192", "M\xFCller", ""},
      {"code extensions", "ISO 2022 IR 87", "\x1B$B0!\x1B(B", ""},
  };
  for (const Case& c : cases) {
    Bytes bytes;
    // The character set element, when given, comes first, before the sequence.
    if (!c.set.empty()) bytes = Element(0x0008, 0x0005, c.set);
    std::string padded = c.sent;
    // DICOM values have even length, so an odd value gets a trailing space, as a sender would add.
    if (padded.size() % 2 != 0) padded += ' ';
    // The private element after the sequence holds bytes that are not text in any set, and they
    // must come through untouched.
    bytes = Join({bytes,
                  Defined(0x0040, 0x0100, Defined(0xFFFE, 0xE000, Element(0x0010, 0x0010, padded))),
                  Element(0x0009, 0x1010, "\xFC\xFC")});  // not text: never converted
    DcmObj identifier;
    Read(bytes, identifier);
    std::string failed;
    // On failure the function returns false and puts the tag of the element it could not read into
    // failed.
    const bool read = IdentifierTextToUtf8(identifier, failed);
    EXPECT_EQ(read, !c.read.empty()) << c.name;
    if (!read) {
      EXPECT_EQ(failed, "(0010,0010)") << c.name;
      continue;
    }
    // With a character set element the sequence is the second item, otherwise the first. The name
    // is the first element of the sequence's only item.
    const DcmObj& item = *identifier.Items[c.set.empty() ? 0 : 1].Obj->Items[0].Obj;
    EXPECT_EQ(item.GetString(0x0010, 0x0010), c.read) << c.name;
    // After conversion the value still has even length, however its length changed.
    EXPECT_EQ(item.Items[0].Tag->Length % 2, 0u) << c.name;
    // The private element's bytes are unchanged.
    EXPECT_EQ(identifier.Items.back().Tag->Data, (std::vector<uint8_t>{0xFC, 0xFC})) << c.name;
  }
}

// Rows stored in UTF-8 and rows an older version wrote in Windows-1252
// both match a key, whatever set the key came in; wildcards match across
// either form.
TEST_F(WorklistDatabase, KeysMatchUtf8AndOlderRows) {
  // Entries are stored both ways: U1 in UTF-8, W1 and W2 in a single-byte form, and two accession
  // numbers, one in each form, which a converted key must reach.
  servicekit::AddEntries(dir_.path(), {Entry("U1", "M\xC3\xBCller^J\xC3\xB6rg", "CT", "20240105"),
                                       Entry("W1", "M\xFCller^Anna", "CT", "20240105"),
                                       Entry("W2", "Fran\xE7ois^\xD8yvind", "CT", "20240105"),
                                       Entry("M\xC3\x9C"
                                             "1",
                                             "X^Y", "CT", "20240105"),
                                       Entry("M\xDC"
                                             "2",
                                             "X^Z", "CT", "20240105")});
  struct Case {
    std::string set;
    std::vector<Key> keys;
    Accs expected;
  };
  const std::vector<Case> cases = {
      {"ISO_IR 100", {{0x0010, 0x0010, "M\xFCller*"}}, {"U1", "W1"}},
      {"ISO_IR 192", {{0x0010, 0x0010, "M\xC3\xBCller^J*"}}, {"U1"}},
      {"ISO_IR 192", {{0x0010, 0x0010, "Fran\xC3\xA7ois^\xC3\x98yvind"}}, {"W2"}},
      {"ISO_IR 100", {{0x0010, 0x0010, "M?ller*"}}, {"U1", "W1"}},
      {"ISO_IR 100", {{0x0010, 0x0010, "*\xD8*"}}, {"W2"}},  // not W1's other letter
      {"ISO_IR 100", {{0x0010, 0x0010, "M\xE4ller*"}}, {}},
      {"ISO_IR 100",
       {{0x0008, 0x0050,
         "M\xDC"
         "1"}},
       {"M\xC3\x9C"
        "1"}},
      {"ISO_IR 100",
       {{0x0008, 0x0050, "M\xDC?"}},
       {"M\xC3\x9C"
        "1",
        "M\xDC"
        "2"}},
  };
  for (const Case& c : cases) {
    DcmObj id;
    // The declared set goes first, as in a request.
    id.AppendTag(0x0008, 0x0005, c.set);
    Fill(id, c.keys);
    id.Append(Raw({0x0008, 0x0050, ""}));
    std::string failed;
    // The keys are converted to UTF-8 before the query runs.
    ASSERT_TRUE(IdentifierTextToUtf8(id, failed)) << failed;
    std::vector<SQLRow> rows;
    std::string columns;
    int count = 0;
    ASSERT_TRUE(WLQuery(id, rows, columns, count, ""));
    Accs accessions;
    for (const auto& row : rows)
      accessions.push_back(GetColumnValue("AccessionNumber", row, columns, count));
    // Both lists are sorted, since only which entries match is checked, not their order.
    std::sort(accessions.begin(), accessions.end());
    Accs expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(accessions, expected) << c.keys[0].bytes;
  }
}

// What each request element gets back: an empty column an empty value
// (never the wildcard asked), a copied key of only wildcards an empty one,
// the step status and the patient state their columns; names in ISO 8859-1
// under "ISO_IR 100", or in UTF-8 under "ISO_IR 192" when a value does not
// fit there.
TEST(WorklistResponse, ValuesAndTheirCharacterSet) {
  // PatientState is named twice; (0010,4000) and (0038,0500) both come back with its value.
  const std::string columns =
      "ReferringPhysician, PatientName, PatientState, PatientState, SPSStatus";
  DcmObj request;
  request.Append(Raw({0x0008, 0x0005, "ISO_IR 192"}));
  request.Append(Raw({0x0008, 0x0020, "* "}));    // not in the map, only a wildcard
  request.Append(Raw({0x0008, 0x0030, "1015"}));  // not in the map
  request.Append(Raw({0x0008, 0x0090, "*"}));     // in the map, empty in the row
  request.Append(Raw({0x0010, 0x0010, "*"}));
  request.Append(Raw({0x0010, 0x4000, ""}));
  request.Append(Raw({0x0038, 0x0500, ""}));
  request.Append(Raw({0x0040, 0x0020, ""}));
  struct RowCase {
    std::string row;
    std::string set;
    std::string name;
  };
  // Names stored in UTF-8, or in a single-byte form that fits ISO 8859-1, are answered in ISO
  // 8859-1. A name holding a byte outside it switches the answer to UTF-8 under ISO_IR 192.
  const std::vector<RowCase> rows = {
      {";DOE^J;ISOLATION;ISOLATION;SCHEDULED;", "ISO_IR 100", "DOE^J"},
      {";M\xC3\xBCller^J\xC3\xB6rg;ISOLATION;ISOLATION;SCHEDULED;", "ISO_IR 100",
       "M\xFCller^J\xF6rg"},
      {";M\xFCller^J\xF6rg;ISOLATION;ISOLATION;SCHEDULED;", "ISO_IR 100", "M\xFCller^J\xF6rg"},
      {";L\x9Cwe^Zo\xEB;ISOLATION;ISOLATION;SCHEDULED;", "ISO_IR 192", "L\xC5\x93we^Zo\xC3\xAB"},
  };
  for (const RowCase& r : rows) {
    DcmObj response;
    CreateWLResponse(request, response, testsupport::RowOf(r.row), columns, 0);
    EXPECT_EQ(Value(response, 0x0008, 0x0005), r.set) << r.row;
    EXPECT_EQ(Value(response, 0x0010, 0x0010), r.name) << r.row;
    // (0008,0020) asked only for a wildcard and has no column, so it comes back empty.
    EXPECT_EQ(Value(response, 0x0008, 0x0020), "");
    // A key with no column and a real value returns as asked.
    EXPECT_EQ(Value(response, 0x0008, 0x0030), "1015");
    EXPECT_EQ(Value(response, 0x0008, 0x0090), "");
    EXPECT_EQ(Value(response, 0x0010, 0x4000), "ISOLATION");
    EXPECT_EQ(Value(response, 0x0038, 0x0500), "ISOLATION");
    // (0040,0020) takes the SPSStatus column.
    EXPECT_EQ(Value(response, 0x0040, 0x0020), "SCHEDULED");
    // This request has no group length, so every element gets its answer.
    ASSERT_EQ(response.Items.size(), request.Items.size());
    EXPECT_EQ(response.Items[3].Tag->Length, 0u);  // (0008,0090): empty, not "*"
  }
  // A copied key outside ISO 8859-1: every answer to the request is UTF-8.
  request.Append(Raw({0x0010, 0x1001, "\xD0\x98\xD0\xB2"}));
  DcmObj response;
  // Row 1 alone would be answered as ISO_IR 100 in ISO 8859-1. The copied key now forces ISO_IR
  // 192, and the name stays in UTF-8.
  CreateWLResponse(request, response, testsupport::RowOf(rows[1].row), columns, 0);
  EXPECT_EQ(Value(response, 0x0008, 0x0005), "ISO_IR 192");
  EXPECT_EQ(Value(response, 0x0010, 0x0010), "M\xC3\xBCller^J\xC3\xB6rg");
  EXPECT_EQ(Value(response, 0x0010, 0x1001), "\xD0\x98\xD0\xB2");
}

}  // namespace
