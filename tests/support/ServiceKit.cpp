// ServiceKit: the worklist service tests' shared set-up and peers.
#include "support/ServiceKit.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "db/CreateTables.h"
#include "db/SQLdb.h"

namespace servicekit {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::Run;
using testsupport::WriteFile;

// All eight entries share modality CT and the date 20191118, so a query that fixes modality and
// date matches every one of them and leaves the patient-name key to decide what comes back.
std::vector<WorklistDB> NamesInManyScripts() {
  return {Entry("CY1", "ИВАНОВ^ИВАН", "CT", "20191118"),
          Entry("PL1", "ŁUKASIEWICZ^JAN", "CT", "20191118"),
          Entry("GR1", "ΓΕΩΡΓΙΟΥ^ΝΙΚΟΣ", "CT", "20191118"),
          Entry("GR2", "παπαδοπουλος^ελενη", "CT", "20191118"),
          Entry("CZ1", "DVOŘÁK^ANTONÍN", "CT", "20191118"),
          Entry("CZ2", "dvořáková^jana", "CT", "20191118"),
          Entry("DE1", "STRASSER^ANNA", "CT", "20191118"),
          Entry("DE2", "Straßer^Max", "CT", "20191118")};
}

// Every column except the name, modality and date is built from the accession, so a value in an
// answer can be traced back to its entry: accession "CY1" gives PatientID "PIDCY1",
// StudyInstanceUID "1.2.3.CY1" and SPSID "SPSCY1". Birth date, sex, time, status, station and
// priority are the same for every entry.
WorklistDB Entry(const std::string& accession, const std::string& patientName,
                 const std::string& modality, const std::string& date) {
  WorklistDB e;
  e.PatientID = "PID" + accession;
  e.PatientName = patientName;
  e.PatientBD = "19700101";
  e.PatientSex = "O";
  e.ReferringPhysician = "REF^" + accession;
  e.AccessionNumber = accession;
  e.StudyInstanceUID = "1.2.3." + accession;
  e.RequestedProcedureDescription = "RPD " + accession;
  e.Modality = modality;
  e.SPSDate = date;
  e.SPSTime = "0930";
  e.PerformingPhysician = "PERF^" + accession;
  e.SPSDescription = "SPS " + accession;
  e.SPSID = "SPS" + accession;
  e.SPSStatus = "SCHEDULED";
  e.ScheduledStation = "STATION1";
  e.RequestedProcedureID = "RP" + accession;
  e.RequestedProcedurePriority = "HIGH";
  return e;
}

// EnsureDatabase must report that it created the database; any other outcome fails the test. As
// with any gtest ASSERT in a helper, the failure returns only from this function, so a caller that
// must stop has to check HasFatalFailure itself.
void MakeDatabase(const std::string& baseDir) {
  ASSERT_EQ(EnsureDatabase(baseDir), DatabaseSetup::Created);
}

// All inserts run inside one BEGIN/COMMIT. A failing insert names its accession number in the
// failure message and ends the helper there.
void AddEntries(const std::string& baseDir, const std::vector<WorklistDB>& entries) {
  SQLdb db("quillon", kOpenReadWrite, baseDir);
  ASSERT_TRUE(db.isOpen);
  ASSERT_EQ(db.Exec("BEGIN"), 0);
  for (WorklistDB e : entries) ASSERT_EQ(e.Insert(db), WorklistResult::Done) << e.AccessionNumber;
  ASSERT_EQ(db.Exec("COMMIT"), 0);
}

// The database is opened read-only and checked with EXPECT rather than ASSERT, so the function
// always returns. Each row comes back as RowTexts writes it, e.g. "CY1;CT;" for a row of two
// columns.
std::vector<std::string> Select(const std::string& baseDir, const std::string& sql) {
  SQLdb db("quillon", kOpenReadOnly, baseDir);
  std::vector<SQLRow> rows;
  EXPECT_TRUE(db.isOpen);
  EXPECT_EQ(db.Query(sql, rows), 0) << sql;
  return testsupport::RowTexts(rows);
}

// port_ is taken in the initializer list. The ports drawn below are reserved one after another, so
// the three ports differ from each other.
Installation::Installation(const std::string& extraSettings) : port_(testsupport::FreePort()) {
  testsupport::CopyFile(OSTRAPEL_VANTIK, dir() + "VANTIK");
  // The folder of the built program, with its trailing slash ("/x/bin/VANTIK" gives "/x/bin/"); a
  // path without '/' gives "", because npos + 1 wraps to 0.
  const std::string programDir =
      std::string(OSTRAPEL_VANTIK).substr(0, std::string(OSTRAPEL_VANTIK).find_last_of('/') + 1);
  std::filesystem::copy(programDir + "javascript", dir() + "javascript",
                        std::filesystem::copy_options::recursive);
  int hl7 = hl7Port_ = testsupport::FreePort();
  int web = webPort_ = testsupport::FreePort();
  // extraSettings is appended after DebugLog=0, so its lines belong to the [VANTIK] section and
  // each of them must end with a newline.
  WriteFile(dir() + "PELOMA.ini", "[VANTIK]\nWL_AET=OSTRAPEL\nWL_Port=" + std::to_string(port_) +
                                      "\nHL7Port=" + std::to_string(hl7) + "\nWEBPort=" +
                                      std::to_string(web) + "\nDebugLog=0\n" + extraSettings);
  MakeDatabase(dir());
}

// Kills a program that was started with SIGKILL rather than SIGTERM; process_'s own destructor
// then finds the child already reaped and returns at once.
Installation::~Installation() {
  if (process_) process_->Stop(9);
}

// The program runs with the installation folder as its working directory and appends its output to
// stdout.txt there. A false result (the DICOM port did not accept within WaitForPort's default 20
// s) still leaves process_ set, so Stop and Running can be used afterwards.
bool Installation::Start(const std::vector<std::string>& launcher) {
  std::vector<std::string> argv = launcher;
  argv.push_back(dir() + "VANTIK");
  process_ = std::make_unique<testsupport::Process>(argv, dir() + "stdout.txt", dir());
  return testsupport::WaitForPort(port_);
}

// Needs an earlier Start, since process_ is used without a check. The status is what Process::Stop
// reports: the exit code, or -1 after a signal or a forced kill.
int Installation::Stop(int sig) {
  int status = process_->Stop(sig);
  return status;
}

bool Installation::Running() { return process_ && process_->Running(); }

// Joins every file in logs/ whose name does not begin with '.', in readdir order. A missing folder
// gives "".
std::string Installation::Log() const {
  std::string all;
  const std::string logs = dir() + "logs/";
  if (DIR* d = opendir(logs.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') all += ReadFile(logs + e->d_name);
    closedir(d);
  }
  return all;
}

// Counts occurrences that may overlap, because each search restarts one character after the last
// match ("aa" is found twice in "aaa"). The logs are reread every 20 ms, and the deadline is
// checked only after a count, so the last read still counts.
bool Installation::WaitForLog(const std::string& text, int times) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const std::string log = Log();
    int found = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    if (found >= times) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// findscu -v output: "I: Find Response: n (Pending)" opens a response;
// its lines "I: (gggg,eeee) VR [value]  # ..." follow. Values lose the
// blank that pads them to even length.
std::vector<Response> ParseFindOutput(const std::string& text) {
  std::vector<Response> responses;
  std::istringstream in(text);
  std::string l;
  bool inResponse = false;
  while (std::getline(in, l)) {
    // A pending response opens a new map. The element lines after it are added to
    // responses.back(), which exists because inResponse is set only here.
    if (l.find("Find Response:") != std::string::npos && l.find("(Pending)") != std::string::npos) {
      responses.emplace_back();
      inResponse = true;
      continue;
    }
    // A "I: ---" separator or the final response ends the current response, so any later element
    // lines are skipped until the next pending one.
    if (l.rfind("I: ---", 0) == 0 || l.find("Received Final") != std::string::npos) {
      inResponse = false;
      continue;
    }
    // "I:", blanks, "(gggg,eeee) VR ", then "[value]" or a remark.
    if (!inResponse || l.rfind("I:", 0) != 0) continue;
    // After "I:" and its blanks, the text "(gggg,eeee) VR [" puts '(' at open, ',' at open+5, ')'
    // at open+10 and '[' at open+15. A shorter line or any other shape is skipped.
    size_t open = l.find_first_not_of(' ', 2);
    if (open == std::string::npos || l.size() < open + 15 || l[open] != '(' || l[open + 5] != ',' ||
        l[open + 10] != ')')
      continue;
    // The nine characters "gggg,eeee", in upper case so that hex letters give the same key form
    // DumpedElements and the tests use, e.g. "(0020,000D)".
    std::string tag = l.substr(open + 1, 9);
    std::transform(tag.begin(), tag.end(), tag.begin(), ::toupper);
    std::string value;
    size_t bracket = open + 15;
    // Without a '[' (findscu prints a remark instead of a value) the value stays "". Without a
    // closing ']' the rest of the line is taken.
    if (bracket < l.size() && l[bracket] == '[') {
      size_t close = l.find(']', bracket);
      value = l.substr(bracket + 1,
                       close == std::string::npos ? std::string::npos : close - bracket - 1);
    }
    while (!value.empty() && value.back() == ' ') value.pop_back();
    // A tag that appears again in the same response overwrites the earlier value.
    responses.back()["(" + tag + ")"] = value;
  }
  return responses;
}

}  // namespace

// With workDir empty, the query files live in a TempDir that is removed on return. When dump2dcm
// fails, the result holds its output, with ok false and exitCode -1.
FindResult FindWorklist(int port, const std::string& dumpLines, const std::string& callingAET,
                        const std::string& workDir, const std::vector<std::string>& options) {
  FindResult result;
  testsupport::TempDir own;
  const std::string dir = workDir.empty() ? own.path() : workDir;
  WriteFile(dir + "query.txt", dumpLines);
  // "+l 20000" raises dump2dcm's line-length limit so that long values in dumpLines are read
  // whole.
  auto made = Run({"dump2dcm", "+l", "20000", dir + "query.txt", dir + "query.dcm"});
  if (made.exitCode != 0) {
    result.output = made.output;
    return result;
  }
  // -v is needed: ParseFindOutput reads the verbose "I:" lines. The caller's options go between
  // the fixed options and the address.
  std::vector<std::string> argv = {"findscu", "-v", "-W", "-aet", callingAET, "-aec", "OSTRAPEL"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), dir + "query.dcm"});
  auto run = Run(argv, std::chrono::seconds(120));
  result.exitCode = run.exitCode;
  // ok needs both a zero exit code and the final success line. A zero exit code whose association
  // ended otherwise still gives false.
  result.ok = run.exitCode == 0 &&
              run.output.find("Received Final Find Response (Success)") != std::string::npos;
  result.output = run.output;
  result.responses = ParseFindOutput(run.output);
  return result;
}

// The fragments "haracter" and "ength" match both capitalised and lower-case forms, e.g.
// "Character" and "character", "Length" and "length". Every matching line is kept, each ended by
// "\n".
std::string DciodvfyValueProblems(const std::string& file) {
  auto check = Run({"dciodvfy", file});
  std::string problems;
  std::istringstream lines(check.output);
  for (std::string line; std::getline(lines, line);) {
    for (const char* about : {"for this VR", "haracter", "Multiplicity", "ength"})
      if (line.find(about) != std::string::npos) problems += line + "\n";
  }
  return problems;
}

Response DumpedElements(const std::string& dump) {
  Response response;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    // A line counts only when it starts with "(gggg,eeee)" (')' at index 10) and has at least 16
    // characters.
    if (line.size() < 16 || line[0] != '(' || line[10] != ')') continue;
    // The value runs from the first '[' at or after index 14 to the last ']' of the line, so a
    // value that itself holds ']' stays whole. Unlike ParseFindOutput, padding blanks are not
    // trimmed.
    size_t open = line.find('[', 14), close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string tag = line.substr(0, 11);
    std::transform(tag.begin(), tag.end(), tag.begin(), ::toupper);
    response[tag] = line.substr(open + 1, close - open - 1);
  }
  return response;
}

std::map<std::string, Offered> OfferedEntries(int port, const std::string& workDir) {
  std::map<std::string, Offered> entries;
  // Asks for accession number, patient name, study instance UID and requested procedure
  // description, all as empty return keys.
  WriteFile(workDir + "query.txt",
            "(0008,0050) SH []\n(0010,0010) PN []\n(0020,000d) UI []\n"
            "(0032,1060) LO []\n");
  auto made = Run({"dump2dcm", workDir + "query.txt", workDir + "query.dcm"});
  EXPECT_EQ(made.exitCode, 0) << made.output;
  // -X makes findscu write each answer as rspNNNN.dcm into its working directory, which is why it
  // runs in workDir. That folder should hold no rsp files from an earlier run, because the loop
  // below would read them too.
  auto found = Run({"findscu", "-W", "-X", "-aet", "FINDSCU", "-aec", "OSTRAPEL", "127.0.0.1",
                    std::to_string(port), workDir + "query.dcm"},
                   std::chrono::seconds(120), workDir);
  EXPECT_EQ(found.exitCode, 0) << found.output;
  // Files are read from rsp0001.dcm upward and the loop stops at the first number that is missing.
  for (int i = 1;; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "rsp%04d.dcm", i);
    if (!FileExists(workDir + name)) break;
    // +U8 converts values to UTF-8 through the character set the answer declares. The second dump
    // shows the bytes the answer carries.
    auto decoded = Run({"dcmdump", "+U8", workDir + name});
    auto raw = Run({"dcmdump", workDir + name});
    EXPECT_EQ(decoded.exitCode, 0) << decoded.output;
    Offered o{DumpedElements(decoded.output), DumpedElements(raw.output), workDir + name};
    // Entries are keyed by the accession number as carried. A later answer with the same number
    // replaces an earlier one.
    entries[o.raw["(0008,0050)"]] = o;
  }
  return entries;
}

::testing::AssertionResult ShowsName(const Offered& o, const std::string& utf8,
                                     const std::string& wanted) {
  // An element that is absent counts as "". Success needs both the decoded name and the declared
  // (0008,0005) to match; the failure message shows the decoded name, the raw bytes and the
  // declared set.
  const std::string decoded = o.decoded.count("(0010,0010)") ? o.decoded.at("(0010,0010)") : "";
  const std::string set = o.raw.count("(0008,0005)") ? o.raw.at("(0008,0005)") : "";
  if (decoded == utf8 && set == wanted) return ::testing::AssertionSuccess();
  const std::string raw = o.raw.count("(0010,0010)") ? o.raw.at("(0010,0010)") : "";
  return ::testing::AssertionFailure()
         << "read as " << decoded << ", bytes " << raw << " under " << set;
}

// The job file lives in a TempDir that is removed only after the client has finished, or after its
// 60-second limit.
testsupport::RunResult RunMppsClient(int port, const std::string& jobJson) {
  testsupport::TempDir tmp;
  WriteFile(tmp.file("job.json"), jobJson);
  return Run({"node", std::string(OSTRAPEL_SOURCE_DIR) + "/tests/support/mpps_client.js",
              std::to_string(port), tmp.file("job.json")},
             std::chrono::seconds(60));
}

}  // namespace servicekit
