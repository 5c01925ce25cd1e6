// ServiceHost: the program runs in the foreground and SIGTERM / SIGINT
// stand for the stop request of a service manager; installing the service
// means writing a systemd unit file.
#include "platform/ServiceHost.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

std::atomic<bool> stopRequested{false};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// A path as one word of a unit file command line.
std::string UnitQuoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// A path as a unit file value: "%" would start a specifier.
std::string UnitPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

bool InTempFolder(const std::string& path) {
  return path.rfind("/tmp/", 0) == 0 || path.rfind("/var/tmp/", 0) == 0;
}

}  // namespace

int RunService(const std::function<void()>& start, const std::function<void()>& stop) {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  start();
  // Short waits so that a RequestServiceStop() from another thread is seen.
  const timespec slice{0, 100 * 1000 * 1000};
  int sig = 0;
  while (!stopRequested) {
    int got = sigtimedwait(&set, nullptr, &slice);
    if (got > 0) {
      sig = got;
      break;
    }
  }
  stopRequested = false;
  stop();
  return sig;
}

void RequestServiceStop() { stopRequested = true; }

std::string ServiceUnitDir() {
  const char* dir = std::getenv("OSTRAPEL_SYSTEMD_DIR");
  std::string result = dir != nullptr && *dir != '\0' ? dir : "/etc/systemd/system";
  if (result.back() != '/') result += '/';
  return result;
}

bool InstallServiceUnit(const std::string& name, const std::string& description,
                        const std::string& execPath, std::string& error) {
  const std::string path = ServiceUnitDir() + name + ".service";
  std::ofstream out(path, std::ios::trunc);
  if (!out) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  out << "[Unit]\n"
      << "Description=" << description << "\n"
      << "After=network.target\n\n"
      << "[Service]\n"
      << "Type=simple\n"
      << "ExecStart=" << UnitQuoted(execPath) << "\n"
      << "WorkingDirectory=" << UnitPath(FolderOf(execPath)) << "\n"
      << "KillSignal=SIGTERM\n"
      << "Restart=on-failure\n"
      // Descriptors for every listener's connections, the database and the
      // log; the 1024 that systemd gives by default starves the listeners.
      << "LimitNOFILE=" << kServiceUnitNoFile
      << "\n"
      // The service writes only below its own folder, needs no other
      // privilege than binding a port below 1024 (104 for DICOM, 80 for the
      // web pages), and can never gain one.
      << "NoNewPrivileges=yes\n"
      << "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
      << "ProtectSystem=strict\n"
      << "ReadWritePaths=" << UnitQuoted(FolderOf(execPath))
      << "\n"
      // A private /tmp would hide a folder that lies in the shared one.
      << (InTempFolder(execPath) ? "" : "PrivateTmp=yes\n") << "PrivateDevices=yes\n"
      << "ProtectKernelTunables=yes\n"
      << "ProtectKernelModules=yes\n"
      << "ProtectControlGroups=yes\n"
      << "RestrictSUIDSGID=yes\n"
      << "LockPersonality=yes\n\n"
      << "[Install]\n"
      << "WantedBy=multi-user.target\n";
  out.close();
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

bool UninstallServiceUnit(const std::string& name, std::string& error) {
  const std::string path = ServiceUnitDir() + name + ".service";
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = "cannot remove " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
