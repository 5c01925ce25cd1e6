// Helpers shared by the test programs: scratch folders, free ports, and
// child processes (the real peers: DCMTK tools, node scripts, the service).
#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder below the build tree's scratch root; removed with its
// contents when the object goes away. path() ends with '/'.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

// A TCP port that nothing else takes: it stays reserved for this process
// (bound with SO_REUSEADDR, never listening), so a server binds it only with
// SO_REUSEADDR set, as every listener of ours and DCMTK's does. Connecting to
// it is refused until such a server listens.
int FreePort();

// Blocks until something accepts on 127.0.0.1:port or the limit passes.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Raises this process's soft limit of open descriptors (which the programs
// it starts inherit) to `count` when it is lower and the hard limit allows;
// true when the limit is at least `count` now. For tests that hold both
// ends of hundreds of connections.
bool RaiseDescriptorLimit(unsigned long count);

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
void CopyFile(const std::string& from, const std::string& to);  // keeps the mode

// Result of a finished child process.
struct RunResult {
  int exitCode = -1;  // -1 when killed or timed out
  bool timedOut = false;
  std::string output;  // stdout and stderr together
};

// Runs argv[0] (searched in PATH) with the arguments, waits at most `limit`.
RunResult Run(const std::vector<std::string>& argv,
              std::chrono::milliseconds limit = std::chrono::seconds(60),
              const std::string& workDir = "");

// A child process running in the background; SIGTERM then SIGKILL on Stop()
// or destruction. Output goes to the named log file.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& logFile,
          const std::string& workDir = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  bool Running();
  // Sends `sig` and waits for the exit; returns the exit status as Run does.
  int Stop(int sig = 15, std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// UTF-8 text in the character set iconv knows as `charset` ("ISO-8859-5"),
// as a sender in that set writes it; fails the test when it cannot be.
std::string Encoded(const std::string& utf8, const std::string& charset);

// The peak resident size of a process (VmHWM), in bytes; -1 when unknown.
long PeakResident(int pid);

// A query's row written as the tests compare it: each value followed by
// ';'. RowOf reads that form back into the values ("1; 2 ;3;" gives "1",
// " 2 ", "3"); it is for rows written in a test, whose values hold no ';'.
std::string RowText(const std::vector<std::string>& row);
std::vector<std::string> RowTexts(const std::vector<std::vector<std::string>>& rows);
std::vector<std::string> RowOf(const std::string& text);

// True when an executable of that name is found in PATH.
bool HaveTool(const std::string& name);

// The test peers (DCMTK, mllp_send, node and its modules, chromium) are
// installed by `bash scripts/deps.sh test`. A test that needs one must not
// pass, or be skipped, without it: it fails with this one-line hint naming
// what is missing and the install step. Returns "" when every tool is in
// PATH and every module is in the repository's node_modules.
std::string MissingPeers(const std::vector<std::string>& tools,
                         const std::vector<std::string>& nodeModules = {});

}  // namespace testsupport

// Fails the test at once (also from SetUp) when a peer is missing, e.g.
// REQUIRE_PEERS({"findscu", "dump2dcm"}) or REQUIRE_PEERS({"node"}, {"dcmjs-dimse"}).
#define REQUIRE_PEERS(...)                                                     \
  do {                                                                         \
    const std::string missingPeers = ::testsupport::MissingPeers(__VA_ARGS__); \
    if (!missingPeers.empty()) GTEST_FAIL() << missingPeers;                   \
  } while (0)
