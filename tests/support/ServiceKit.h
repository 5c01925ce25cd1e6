// Shared pieces of the worklist service tests: a database with entries in a
// scratch folder, a running VANTIK installation, and the DCMTK and node
// peers that talk to it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/WorklistDB.h"
#include "support/TestSupport.h"

namespace servicekit {

// A scheduled entry with every column filled from `accession`; callers
// change what a test is about.
WorklistDB Entry(const std::string& accession, const std::string& patientName,
                 const std::string& modality, const std::string& date);

// Entries of one day whose names are in many scripts and cases, for the
// name searches: CY1 ИВАНОВ^ИВАН, PL1 ŁUKASIEWICZ^JAN, GR1 ΓΕΩΡΓΙΟΥ^ΝΙΚΟΣ,
// GR2 παπαδοπουλος^ελενη, CZ1 DVOŘÁK^ANTONÍN, CZ2 dvořáková^jana,
// DE1 STRASSER^ANNA, DE2 Straßer^Max.
std::vector<WorklistDB> NamesInManyScripts();

// Creates <baseDir>database/quillon.db with the tables.
void MakeDatabase(const std::string& baseDir);
// Inserts the entries (WorklistDB::Insert must answer 0).
void AddEntries(const std::string& baseDir, const std::vector<WorklistDB>& entries);
// Rows of a SELECT on the database, as SQLdb::Query gives them.
std::vector<std::string> Select(const std::string& baseDir, const std::string& sql);

// VANTIK copied into a folder of its own with its folder "javascript",
// PELOMA.ini (free ports) and a database; Start() runs it and waits for the
// DICOM port.
class Installation {
 public:
  explicit Installation(const std::string& extraSettings = "");
  ~Installation();
  const std::string& dir() const { return tmp_.path(); }
  int port() const { return port_; }
  int webPort() const { return webPort_; }
  int hl7Port() const { return hl7Port_; }
  // `launcher` goes before the program (e.g. {"prlimit", "--fsize=65536"}:
  // a tool that sets something up and then runs it in its own process).
  bool Start(const std::vector<std::string>& launcher = {});
  // SIGTERM (or another signal) and the exit status.
  int Stop(int sig = 15);
  bool Running();
  // The running program's process id (-1 before Start).
  int pid() const { return process_ ? process_->pid() : -1; }
  // All log files of the installation, joined.
  std::string Log() const;
  // Waits until the log holds `text` at least `times` times (false after a
  // minute): for lines the service writes after the answer a test waits for.
  bool WaitForLog(const std::string& text, int times = 1) const;
  void Add(const std::vector<WorklistDB>& entries) { AddEntries(dir(), entries); }

 private:
  testsupport::TempDir tmp_;
  int port_;
  int webPort_;
  int hl7Port_;
  std::unique_ptr<testsupport::Process> process_;
};

// One worklist response as findscu printed it: tag text "(gggg,eeee)" to
// the value shown between the brackets (the last one met wins).
using Response = std::map<std::string, std::string>;

struct FindResult {
  bool ok = false;                  // findscu ended well after a final success response
  int exitCode = -1;                // findscu's
  std::vector<Response> responses;  // pending responses in arrival order
  std::string output;
};

// Runs `findscu -W` against 127.0.0.1:port with a query made by dump2dcm
// from `dumpLines` (dcmdump text, one element per line, up to 20,000
// characters), with findscu's `options` before the address.
FindResult FindWorklist(int port, const std::string& dumpLines,
                        const std::string& callingAET = "FINDSCU", const std::string& workDir = "",
                        const std::vector<std::string>& options = {});

// The lines dciodvfy writes about the values of a worklist answer file
// (their VR, character repertoire, multiplicity, length), "" when none. A
// worklist answer is no composite object: what dciodvfy misses of one (its
// SOP class, the file's instance) does not count.
std::string DciodvfyValueProblems(const std::string& file);

// The elements of a dcmdump listing: "(gggg,eeee)" to the value shown.
Response DumpedElements(const std::string& dump);

// One worklist answer: its elements as dcmdump +U8 reads them through the
// character set the answer declares, and as the bytes it carries.
struct Offered {
  Response decoded, raw;
  std::string file;  // the response as findscu wrote it
};

// Every worklist entry a modality is offered (findscu -W -X against
// 127.0.0.1:port, run in `workDir`), by accession number.
std::map<std::string, Offered> OfferedEntries(int port, const std::string& workDir);

// Whether the answer shows the patient name `utf8`, read through the
// character set it declares, and declares `wanted` (ISO_IR 100 for
// Latin-1 text).
::testing::AssertionResult ShowsName(const Offered& o, const std::string& utf8,
                                     const std::string& wanted = "ISO_IR 100");

// Runs the node MPPS client (tests/support/mpps_client.js) with the JSON
// job text; returns its standard output (one JSON line per response).
testsupport::RunResult RunMppsClient(int port, const std::string& jobJson);

}  // namespace servicekit
