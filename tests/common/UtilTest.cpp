// Text, date, version and memory helpers.
#include "common/Util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Locale.h"
#include "platform/ProgramFolder.h"
#include "support/TestSupport.h"

namespace {

// Scanning resumes after each inserted replacement and never looks at it again. So "aaaa" with
// "aa" becoming "a" gives "aa" rather than collapsing further to "a". An empty find text leaves
// the source as it is, and replacing with an empty text can remove everything.
TEST(StringReplaceAll, ReplacesLeftToRightWithoutRescanning) {
  struct Case {
    std::string source, find, replacement, result;
  } cases[] = {
      {"a+b+c", "+", " ", "a b c"},
      {"aaaa", "aa", "a", "aa"},
      {"abc", "x", "y", "abc"},
      {"abc", "", "y", "abc"},
      {"a", "a", "aa", "aa"},          // replacement holding the text: no loop
      {"%20x%20", "%20", " ", " x "},  // at both ends
      {"", "a", "b", ""},
      {"abab", "ab", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StringReplaceAll(c.source, c.find, c.replacement), c.result)
        << c.source << " / " << c.find;
}

// Fields are counted from 1: field n is the text after the (n-1)th delimiter, up to the next
// delimiter or the end. An n of 0 or below, or past the last field, gives an empty result. For
// example, in "|B" field 1 is empty and field 2 is "B". An empty delimiter makes the whole text
// field 1 and leaves no further fields.
TEST(GetField, WalksDelimitedFields) {
  struct Case {
    int n;
    std::string delimiter, text, field;
  } cases[] = {
      {1, "|", "A|B|C", "A"},      {2, "|", "A|B|C", "B"},
      {3, "|", "A|B|C", "C"},      {4, "|", "A|B|C", ""},
      {3, "|", "A|B|", ""},        {0, "|", "A|B|C", ""},
      {-1, "|", "A|B|C", ""},      {1, "|", "ABC", "ABC"},
      {2, "|", "ABC", ""},         {1, "|", "", ""},
      {2, "|", "|B", "B"},         {1, "|", "|B", ""},
      {2, "^~", "a^b^~c^~d", "c"},  // a longer delimiter is taken whole
      {3, "^~", "a^b^~c^~d", "d"}, {1, "", "abc", "abc"},
      {2, "", "abc", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetField(c.n, c.delimiter, c.text), c.field) << "field " << c.n << " of " << c.text;
}

// Each test sets the time locale it needs and puts the environment back.
class LocaleDates : public ::testing::Test {
 protected:
  // This runs after every test of the fixture, also after a failed expectation, so a locale set in
  // one test does not carry into the next.
  void TearDown() override { SetTimeLocaleName(""); }
};

// Under en_US a slashed date is read month first, so "05/11/2019" becomes May 11. A dashed
// year-first date is taken as it stands. Displaying the leap day 20240229 and reading the result
// back gives the same stored date.
TEST_F(LocaleDates, MonthFirstInTheUnitedStates) {
  SetTimeLocaleName("en_US.UTF-8");
  EXPECT_EQ(DateToDisplay("20191105"), "11/05/2019");
  EXPECT_EQ(DisplayToDate("11/05/2019"), "20191105");
  EXPECT_EQ(DisplayToDate("05/11/2019"), "20190511");
  EXPECT_EQ(DisplayToDate("2019-11-05"), "20191105");
  EXPECT_EQ(DisplayToDate(DateToDisplay("20240229")), "20240229");
}

TEST_F(LocaleDates, DayFirstElsewhere) {
  // Every locale listed here, including "C" and a name with an "@" modifier, shows and reads the
  // day first.
  for (const char* locale : {"de_DE.UTF-8", "en_GB", "C", "fr_CA@euro"}) {
    SetTimeLocaleName(locale);
    EXPECT_EQ(DateToDisplay("20191105"), "05/11/2019") << locale;
    EXPECT_EQ(DisplayToDate("05/11/2019"), "20191105") << locale;
    EXPECT_EQ(DisplayToDate("2019-11-05"), "20191105") << locale;
    EXPECT_EQ(DisplayToDate(DateToDisplay("20240229")), "20240229") << locale;
  }
}

// Both directions work by cutting the input into pieces, so short input gives short or empty
// pieces. For example, "2019" fills only the year, which leaves the day and month empty around
// both slashes.
TEST_F(LocaleDates, ShortAndOddInputGiveShorterPiecesNotErrors) {
  SetTimeLocaleName("de_DE");
  EXPECT_EQ(DateToDisplay(""), "");
  EXPECT_EQ(DisplayToDate(""), "");
  EXPECT_EQ(DateToDisplay("2019"), "//2019");
  EXPECT_EQ(DisplayToDate("05.11.2019"), "20191105");  // separators not examined
  EXPECT_EQ(DisplayToDate("19-11-05"), "051119");      // first '-' not at 5: day-first
  EXPECT_EQ(DisplayToDate("5"), "5");
}

// Only hours and minutes are kept, and seconds and fractions are dropped. A single digit still
// gets its colon, which gives "9:".
TEST(TimeToDisplay, HoursAndMinutes) {
  EXPECT_EQ(TimeToDisplay("0930"), "09:30");
  EXPECT_EQ(TimeToDisplay("093000"), "09:30");
  EXPECT_EQ(TimeToDisplay("093000.123"), "09:30");
  EXPECT_EQ(TimeToDisplay(""), "");
  EXPECT_EQ(TimeToDisplay("9"), "9:");
}

// The one check of stored dates and times that the web pages and the
// order roads share: a day of the calendar, a time of day.
TEST(StoredDatesAndTimes, OnlyDaysAndTimesThatExist) {
  // Only exactly eight digits that name a real day pass. February 29 passes in 2024 and 2000 but
  // not in 1900. Year 0000 fails while 0001 passes, and dashed, short, long or lettered forms
  // fail.
  for (const char* date : {"20240229", "20000229", "00010101", "20261231"})
    EXPECT_TRUE(IsCalendarDate(date)) << date;
  for (const char* date : {"20261332", "20260230", "19000229", "20260431", "00000101", "2026031",
                           "202603101", "2026-3-10", "", "2026031a"})
    EXPECT_FALSE(IsCalendarDate(date)) << date;
  // HH, HHMM or HHMMSS passes, optionally followed by a dot and 1 to 6 fraction digits. Second 60
  // passes. Hour 24, minute 60, second 61, odd lengths, a dot without digits, seven fraction
  // digits and colons all fail.
  for (const char* time : {"00", "23", "0930", "235960", "093015.1", "093015.123456"})
    EXPECT_TRUE(IsTimeOfDay(time)) << time;
  for (const char* time : {"24", "2561", "0960", "093061", "093", "0930.5", "093015.",
                           "093015.1234567", "09:30", "", "9"})
    EXPECT_FALSE(IsTimeOfDay(time)) << time;
}

// The program's own file carries the record 2.9.1. A file without a record, a missing path and a
// folder all give an empty string rather than an error.
TEST(GetFileVersion, ReadsTheProgramsVersionRecord) {
  EXPECT_EQ(GetFileVersion(ProgramFile()), "2.9.1");
  EXPECT_EQ(GetFileVersion("/bin/true"), "");
  EXPECT_EQ(GetFileVersion("/no/such/file"), "");
  EXPECT_EQ(GetFileVersion("/tmp"), "");
}

// Version records written into a copy of /bin/true by objcopy.
TEST(GetFileVersion, ShowsMajorMinorReleaseOfWellFormedRecordsOnly) {
  // The test needs objcopy, which writes each record into its own copy of the program.
  REQUIRE_PEERS({"objcopy"});
  testsupport::TempDir dir;
  struct Case {
    std::string record, version;
  } cases[] = {
      {std::string("2.9.1\0", 6), "2.9.1"},
      {std::string("2.9.1.7\0", 8), "2.9.1"},  // the build number is not shown
      {"3.0", "3.0.0"},
      {"65535.0.1", "65535.0.1"},
      {"65536.0.1", ""},
      {"1.2.3.4.5", ""},
      {"x.y.z", ""},
      {"", ""},
      {"2..1", ""},
      {std::string("2.9.1\0junk", 10), ""},
  };
  // Each case gets its own numbered record and program file, so no case reads a file left by
  // another.
  int i = 0;
  for (const auto& c : cases) {
    std::string record = dir.file("record" + std::to_string(i));
    std::string program = dir.file("program" + std::to_string(i++));
    testsupport::WriteFile(record, c.record);
    testsupport::CopyFile("/bin/true", program);
    // This adds the record file's bytes as the section .ostrapel_version of the copied program,
    // which is where the expected versions below are read from. One trailing NUL is accepted, but
    // bytes after it are refused. A two-part record is padded to three parts, each part may go up
    // to 65535, and five parts are refused.
    auto result =
        testsupport::Run({"objcopy", "--add-section", ".ostrapel_version=" + record, program});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(GetFileVersion(program), c.version) << "record: " << c.record;
  }
}

// Writing 64 million bytes of 1 makes the block resident. The volatile read keeps the compiler
// from dropping the otherwise unused vector. The check asks for only 48 MB of growth out of the 64
// MB written.
TEST(GetMemoryUsageMB, FollowsTheResidentMemory) {
  long long before = GetMemoryUsageMB();
  EXPECT_GT(before, 0);
  std::vector<char> block(64 * 1000 * 1000, 1);
  volatile char sink = block[block.size() / 2];
  (void)sink;
  EXPECT_GE(GetMemoryUsageMB(), before + 48);
}

}  // namespace
