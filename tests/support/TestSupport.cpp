/*
 * Supplies the tests with scratch folders, reserved TCP ports and child processes. Spawn starts
 * every child in a process group of its own, with output going to a file. Run waits for the child
 * with a deadline and returns its output, while Process leaves it running and reaps it through
 * Running and Stop. Run keeps each child's output in a TempDir of its own. The remaining helpers
 * convert text with iconv, read /proc, look up tools in PATH and write rows in the ';' form the
 * tests compare.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <iconv.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Uses the build-time OSTRAPEL_SCRATCH_DIR when it is defined, otherwise "<system
// temp>/ostrapel-scratch". The folder is created on each call if it is missing, and
// create_directories throws when it cannot be made.
std::string ScratchRoot() {
#ifdef OSTRAPEL_SCRATCH_DIR
  std::string root = OSTRAPEL_SCRATCH_DIR;
#else
  std::string root = fs::temp_directory_path().string() + "/ostrapel-scratch";
#endif
  fs::create_directories(root);
  return root;
}

// The pointers point into argv's strings and stay valid only as long as argv is unchanged. The
// trailing nullptr is the terminator execvp needs.
std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Forks and execs; the child writes stdout and stderr to `outFd`.
pid_t Spawn(const std::vector<std::string>& argv, int outFd, const std::string& workDir) {
  auto args = ArgvPointers(argv);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A group of its own lets kill(-pid) reach the child and anything it starts, such as the
    // program a launcher runs.
    setpgid(0, 0);
    // Standard input is /dev/null, so a child that reads input sees end of file at once.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outFd, 1);
    dup2(outFd, 2);
    // 126 (chdir failed) and 127 (exec failed) reach the caller as ordinary exit codes through
    // DecodeStatus.
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// A child ended by a signal gives -1, the same value as a killed or timed-out run.
int DecodeStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  // The pid and the atomic counter keep the prefixes of different processes and objects apart.
  // mkdtemp then replaces XXXXXX with unique characters and creates the folder.
  std::string base =
      ScratchRoot() + "/t" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = std::string(buf.data()) + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  // Setting OSTRAPEL_KEEP_SCRATCH to any value keeps the folder. Errors from removal are ignored
  // through ec.
  if (!std::getenv("OSTRAPEL_KEEP_SCRATCH")) fs::remove_all(path_, ec);
}

int FreePort() {
  // The port stays bound in this process (SO_REUSEADDR, never listening):
  // no other test process is handed it and no outgoing connection takes it as
  // its own port, while a server that sets SO_REUSEADDR (ours, DCMTK's) still
  // binds it. The oldest reservations are let go, so that repeated runs keep
  // their descriptors.
  constexpr size_t kHeld = 64;
  static std::mutex lock;
  static std::deque<int> held;
  // SOCK_CLOEXEC keeps the reserving socket out of the children started later.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("FreePort: socket: ") + strerror(errno));
  int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose a port, which getsockname reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string reason = strerror(errno);
    close(fd);
    throw std::runtime_error("FreePort: " + reason);
  }
  std::lock_guard<std::mutex> guard(lock);
  held.push_back(fd);
  // With more than 64 reservations held, the oldest is closed, and from then on its port can be
  // handed out again.
  if (held.size() > kHeld) {
    close(held.front());
    held.pop_front();
  }
  return ntohs(addr.sin_port);
}

// Only the soft limit is ever raised, never lowered. Example: soft 1024, hard 4096 and count 2048
// set the soft limit to 2048 and return true; a hard limit of 1500 changes nothing and returns
// false.
bool RaiseDescriptorLimit(unsigned long count) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur < count && files.rlim_max >= count) {
    files.rlim_cur = count;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  }
  return files.rlim_cur >= count;
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Each attempt uses a new socket and tries only the loopback address, every 50 ms until the
  // limit passes.
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened reads as "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) { return fs::exists(path); }

void CopyFile(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Output goes to a file rather than a pipe, so a child that writes a lot never blocks on a full
// pipe while this loop polls every 10 ms.
RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
              const std::string& workDir) {
  TempDir dir;
  std::string log = dir.file("out.txt");
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = Spawn(argv, fd, workDir);
  // The child holds its own copy of the descriptor, so the parent's copy can be closed at once.
  close(fd);
  RunResult r;
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      r.exitCode = DecodeStatus(status);
      break;
    }
    if (std::chrono::steady_clock::now() > end) {
      // The whole group is killed and the child reaped. exitCode stays -1 and timedOut is set.
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.output = ReadFile(log);
  return r;
}

Process::Process(const std::vector<std::string>& argv, const std::string& logFile,
                 const std::string& workDir) {
  // O_APPEND: a program restarted with the same log file adds to it instead of overwriting it.
  int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_ = Spawn(argv, fd, workDir);
  close(fd);
}

Process::~Process() { Stop(SIGTERM); }

bool Process::Running() {
  // After a successful waitpid the pid may belong to another process, so the child is not waited
  // for again and the stored status is kept.
  if (reaped_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = DecodeStatus(status);
    return false;
  }
  return true;
}

// A child that has already ended returns its stored status without being sent a signal. When the
// limit passes, its group gets SIGKILL and the status is -1.
int Process::Stop(int sig, std::chrono::milliseconds limit) {
  if (!Running()) return status_;
  kill(pid_, sig);
  auto end = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() > end) {
      kill(-pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      reaped_ = true;
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Encoded(const std::string& utf8, const std::string& charset) {
  iconv_t cd = iconv_open(charset.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "iconv does not know " << charset;
    return "";
  }
  // The output buffer has room for four bytes per input byte plus 16.
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* dst = out.data();
  size_t room = out.size();
  // When the conversion fails, the test is failed and the bytes converted before the failing
  // character are still returned.
  const size_t rc = iconv(cd, &in, &inLeft, &dst, &room);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) ADD_FAILURE() << utf8 << " cannot be written in " << charset;
  out.resize(out.size() - room);
  return out;
}

bool HaveTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  // When PATH is unset, "/usr/bin:/bin" is searched.
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    if (access((d + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Joins every missing tool and every module without a package.json with ", ". Example: {"findscu",
// "node"} with only node absent gives "test peer missing: node (install the test peers: ...)".
std::string MissingPeers(const std::vector<std::string>& tools,
                         const std::vector<std::string>& nodeModules) {
  std::string missing;
  auto add = [&missing](const std::string& what) {
    if (!missing.empty()) missing += ", ";
    missing += what;
  };
  for (const auto& tool : tools)
    if (!HaveTool(tool)) add(tool);
  for (const auto& module : nodeModules) {
    std::string dir = std::string(OSTRAPEL_SOURCE_DIR) + "/node_modules/" + module;
    if (!FileExists(dir + "/package.json")) add("node module " + module);
  }
  if (missing.empty()) return "";
  return "test peer missing: " + missing + " (install the test peers: bash scripts/deps.sh test)";
}

long PeakResident(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return -1;
}

std::string RowText(const std::vector<std::string>& row) {
  std::string text;
  // {"1", "2"} gives "1;2;", and an empty row gives "".
  for (const std::string& value : row) text += value + ";";
  return text;
}

std::vector<std::string> RowTexts(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const auto& row : rows) texts.push_back(RowText(row));
  return texts;
}

std::vector<std::string> RowOf(const std::string& text) {
  std::vector<std::string> row;
  size_t start = 0;
  // "a;b" gives "a" and "b", because text after the last ';' is kept; ";" gives one empty value,
  // and "" gives none.
  for (size_t end; (end = text.find(';', start)) != std::string::npos; start = end + 1)
    row.push_back(text.substr(start, end - start));
  if (start < text.size()) row.push_back(text.substr(start));
  return row;
}

}  // namespace testsupport
