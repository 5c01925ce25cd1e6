// The service program as a whole: start and stop by signals, the folders
// and log it makes, the DICOM listener's dispatch as DCMTK's tools see it,
// the pause before an ended association's connection closes, and the
// systemd unit it installs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/RawDicomPeer.h"
#include "support/ServiceKit.h"
#include "support/TestSupport.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;

std::string Port(const servicekit::Installation& inst) { return std::to_string(inst.port()); }

bool WaitFor(const std::function<bool()>& condition,
             std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

TEST(Service, StopsCleanlyOnSigtermAndSigint) {
  for (int sig : {SIGTERM, SIGINT}) {
    servicekit::Installation inst;
    ASSERT_TRUE(inst.Start());
    for (const char* folder : {"logs", "HL7in", "HL7out"})
      EXPECT_TRUE(FileExists(inst.dir() + folder)) << folder;
    EXPECT_EQ(inst.Stop(sig), 0) << "signal " << sig;
    std::string log = inst.Log();
    EXPECT_NE(log.find("INFO, **** Ostrapel V2.9.1 is starting ****"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO, **** Ostrapel V2.9.1 is finishing ****"), std::string::npos) << log;
    EXPECT_NE(log.find("Initialize DICOM port: " + std::to_string(inst.port())), std::string::npos);
  }
}

TEST(Service, RunsOnWhenTheDicomPortIsTaken) {
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  servicekit::Installation inst;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(inst.port()));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  int reuse = 1;  // the port is reserved for this process: see FreePort
  ASSERT_EQ(setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  inst.Start();
  const std::string line = "ERROR: Couldn't initialize port: " + std::to_string(inst.port());
  EXPECT_TRUE(WaitFor([&] { return inst.Log().find(line) != std::string::npos; })) << inst.Log();
  EXPECT_TRUE(inst.Running());
  EXPECT_EQ(inst.Stop(), 0);
  EXPECT_NE(inst.Log().find("is finishing ****"), std::string::npos);
  close(blocker);
}

class ServiceDicom : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEERS({"echoscu", "findscu", "dump2dcm"});
    inst_.Add({servicekit::Entry("A1", "DOE^JOHN", "CT", "20240105")});
    ASSERT_TRUE(inst_.Start());
  }
  std::string Port() const { return std::to_string(inst_.port()); }
  servicekit::Installation inst_;
};

TEST_F(ServiceDicom, EchoSucceeds) {
  auto r = testsupport::Run({"echoscu", "-v", "-aec", "OSTRAPEL", "127.0.0.1", Port()});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Received Echo Response (Success)"), std::string::npos) << r.output;
  EXPECT_TRUE(
      WaitFor([&] { return inst_.Log().find("Echo RSP: Ok!, Socket: ") != std::string::npos; }));
}

// A C-FIND on another model's context is refused with a status and a log
// line, and the association ends with a clean release.
TEST_F(ServiceDicom, StudyRootFindIsRefusedWithAStatus) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.file("q.txt"),
                         "(0008,0052) CS [STUDY]\n(0008,0050) SH [A1]\n(0020,000d) UI []\n");
  ASSERT_EQ(testsupport::Run({"dump2dcm", tmp.file("q.txt"), tmp.file("q.dcm")}).exitCode, 0);
  auto r = testsupport::Run(
      {"findscu", "-v", "-S", "-aec", "OSTRAPEL", "127.0.0.1", Port(), tmp.file("q.dcm")});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.find("(Pending)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Received Final Find Response (Refused: SOPClassNotSupported)"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("Release Failed"), std::string::npos) << r.output;
  EXPECT_TRUE(WaitFor([&] {
    return inst_.Log().find(
               "ERROR, C-FIND refused, the context's abstract syntax "
               "1.2.840.10008.5.1.4.1.2.2.1 is not") != std::string::npos;
  })) << inst_.Log();
  // The same query on the worklist model is answered.
  auto wl = servicekit::FindWorklist(inst_.port(), "(0008,0050) SH [A1]\n");
  EXPECT_TRUE(wl.ok) << wl.output;
  EXPECT_EQ(wl.responses.size(), 1u);
  EXPECT_EQ(inst_.Log().find("Find RQ: Failed"), std::string::npos);
}

TEST_F(ServiceDicom, StoreIsNotImplementedAndEndsTheAssociation) {
  REQUIRE_PEERS({"storescu"});
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.file("img.txt"),
                         "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n"
                         "(0008,0018) UI [1.2.3.4.5.6.7]\n"
                         "(0008,0064) CS [WSD]\n"
                         "(0010,0010) PN [DOE^JOHN]\n"
                         "(0020,000d) UI [1.2.3.4]\n(0020,000e) UI [1.2.3.4.1]\n"
                         "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n"
                         "(0028,0010) US 2\n(0028,0011) US 2\n(0028,0100) US 8\n"
                         "(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n"
                         "(7fe0,0010) OB 00\\01\\02\\03\n");
  ASSERT_EQ(testsupport::Run({"dump2dcm", "-F", tmp.file("img.txt"), tmp.file("img.dcm")}).exitCode,
            0);
  auto r = testsupport::Run(
      {"storescu", "-v", "-aec", "OSTRAPEL", "127.0.0.1", Port(), tmp.file("img.dcm")});
  EXPECT_NE(r.exitCode, 0) << r.output;
  EXPECT_TRUE(WaitFor([&] {
    return inst_.Log().find("ERROR: Service not implemented, Socket: ") != std::string::npos;
  })) << inst_.Log();
  // The service goes on.
  EXPECT_EQ(testsupport::Run({"echoscu", "-aec", "OSTRAPEL", "127.0.0.1", Port()}).exitCode, 0);
}

// The bytes of an A-ASSOCIATE-RQ offering Verification, Implicit VR LE.
std::string AssociateRQ() {
  auto item = [](uint8_t type, const std::string& body) {
    std::string s;
    s += static_cast<char>(type);
    s += '\0';
    s += static_cast<char>(body.size() >> 8);
    s += static_cast<char>(body.size() & 0xFF);
    return s + body;
  };
  std::string pc = std::string("\x01\0\0\0", 4) + item(0x30, "1.2.840.10008.1.1") +
                   item(0x40, "1.2.840.10008.1.2");
  std::string user = item(0x51, std::string("\0\0\x40\0", 4));
  std::string body = std::string("\0\x01\0\0", 4) + "OSTRAPEL        " + "RAWSCU          " +
                     std::string(32, '\0') + item(0x10, "1.2.840.10008.3.1.1.1") + item(0x20, pc) +
                     item(0x50, user);
  std::string pdu = std::string("\x01\0", 2);
  uint32_t n = static_cast<uint32_t>(body.size());
  pdu += static_cast<char>(n >> 24);
  pdu += static_cast<char>((n >> 16) & 0xFF);
  pdu += static_cast<char>((n >> 8) & 0xFF);
  pdu += static_cast<char>(n & 0xFF);
  return pdu + body;
}

// Reads one whole PDU; its type, or -1 when the connection ended.
int ReadPDU(int fd) {
  unsigned char header[6];
  size_t got = 0;
  while (got < 6) {
    ssize_t n = recv(fd, header + got, 6 - got, 0);
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  uint32_t length = (uint32_t{header[2]} << 24) | (uint32_t{header[3]} << 16) |
                    (uint32_t{header[4]} << 8) | header[5];
  std::vector<char> body(length);
  got = 0;
  while (got < length) {
    ssize_t n = recv(fd, body.data() + got, length - got, 0);
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  return header[0];
}

TEST_F(ServiceDicom, ConnectionClosesAboutTwoSecondsAfterARelease) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(inst_.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string rq = AssociateRQ();
  ASSERT_EQ(send(fd, rq.data(), rq.size(), 0), static_cast<ssize_t>(rq.size()));
  ASSERT_EQ(ReadPDU(fd), 0x02);  // A-ASSOCIATE-AC
  const char release[] = {0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0};
  ASSERT_EQ(send(fd, release, sizeof release, 0), 10);
  ASSERT_EQ(ReadPDU(fd), 0x06);  // A-RELEASE-RP
  auto released = std::chrono::steady_clock::now();
  char byte;
  ssize_t n = recv(fd, &byte, 1, 0);  // blocks until the service closes
  auto waited = std::chrono::steady_clock::now() - released;
  EXPECT_LE(n, 0) << "connection still open";
  EXPECT_GE(waited, std::chrono::milliseconds(1500));  // the pause, not an early close
  close(fd);
  EXPECT_TRUE(WaitFor([&] { return inst_.Log().find("Close Connection: ") != std::string::npos; }));
}

// How one association of the load below ended, as its peer saw it.
struct Tally {
  std::atomic<int> answered{0};  // accepted, echo answered, released
  std::atomic<int> refused{0};   // A-ASSOCIATE-RJ
  std::atomic<int> aborted{0};   // A-ABORT (made room for another, or the stop)
  std::atomic<int> broken{0};    // anything else: a bare close, a wrong PDU
};

// Associate, C-ECHO, hold the association idle a moment, release.
void OneAssociation(int port, Tally& tally) {
  rawpeer::Connection peer(port);
  if (!peer.ok()) {
    // Not even connected (the service is gone): not an association at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  std::string body;
  int type = peer.Send(rawpeer::AssociateRQ()) ? peer.ReadPDU() : -1;
  if (type == rawpeer::kAssociateAC) {
    type = peer.Send(rawpeer::EchoRQ()) ? peer.ReadPDU(&body) : -1;
    if (type == rawpeer::kPData && rawpeer::IsEchoSuccess(body)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      type = peer.Send(rawpeer::ReleaseRQ()) ? peer.ReadPDU() : -1;
    } else if (type == rawpeer::kPData) {
      type = -1;
    }
  }
  switch (type) {
    case rawpeer::kReleaseRP:
      ++tally.answered;
      break;
    case rawpeer::kAssociateRJ:
      ++tally.refused;
      break;
    case rawpeer::kAbort:
      ++tally.aborted;
      break;
    default:
      ++tally.broken;
  }
  // A refused or aborted client comes back after a moment, as a modality does.
  if (type != rawpeer::kReleaseRP) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// More clients than the listener takes at once: every association is
// answered, refused or aborted in the protocol's way, the service goes on
// serving DCMTK's echoscu, and a SIGTERM in the middle of it all ends the
// process (well within systemd's patience) with the finishing banner last.
TEST(ServiceLoad, ThreeHundredClientsAreAnsweredOrRefusedCleanlyAndSigtermEndsIt) {
  REQUIRE_PEERS({"echoscu"});
  servicekit::Installation inst;
  ASSERT_TRUE(inst.Start());
  std::atomic<bool> signalled{false}, done{false};
  Tally beforeStop, duringStop;
  std::vector<std::thread> clients;
  for (int i = 0; i < 300; ++i)
    clients.emplace_back([&] {
      while (!done) {
        Tally attempt;
        OneAssociation(inst.port(), attempt);
        // Only associations that ended before the signal are judged.
        Tally& into = signalled ? duringStop : beforeStop;
        into.answered += attempt.answered;
        into.refused += attempt.refused;
        into.aborted += attempt.aborted;
        into.broken += attempt.broken;
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // A modality that tries again is served in the end; a refusal says why.
  bool served = false;
  for (int attempt = 0; attempt < 30 && !served; ++attempt) {
    auto echo = testsupport::Run({"echoscu", "-aec", "OSTRAPEL", "127.0.0.1", Port(inst)});
    served = echo.exitCode == 0;
    if (!served) {
      EXPECT_NE(echo.output.find("Association Rejected"), std::string::npos) << echo.output;
    }
  }
  EXPECT_TRUE(served);
  signalled = true;
  const int status = inst.Stop(SIGTERM);  // gives up (SIGKILL, -1) after 15 s
  done = true;
  for (std::thread& t : clients) t.join();

  EXPECT_EQ(status, 0);
  EXPECT_GT(beforeStop.answered, 0);
  EXPECT_EQ(beforeStop.broken, 0) << beforeStop.answered << " answered, " << beforeStop.refused
                                  << " refused, " << beforeStop.aborted << " aborted";
  std::string log = inst.Log();
  while (!log.empty() && log.back() == '\n') log.pop_back();
  const std::string last = log.substr(log.rfind('\n') + 1);
  EXPECT_NE(last.find("INFO, **** Ostrapel V2.9.1 is finishing ****"), std::string::npos)
      << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  EXPECT_EQ(log.find("ERROR, Exception"), std::string::npos);
  EXPECT_EQ(log.find("ERROR, Connecting to Socket"), std::string::npos);  // the wake-up
}

TEST(ServiceProgram, InstallWritesAndUninstallRemovesTheUnit) {
  testsupport::TempDir tmp;
  testsupport::CopyFile(OSTRAPEL_VANTIK, tmp.file("VANTIK"));
  const std::string unit = tmp.file("units/Quillon_Ostrapel.service");
  testsupport::Run({"mkdir", "-p", tmp.file("units")});
  const std::string env = "OSTRAPEL_SYSTEMD_DIR=" + tmp.file("units");
  auto installed = testsupport::Run({"env", env, tmp.file("VANTIK"), "--install"});
  EXPECT_EQ(installed.exitCode, 0) << installed.output;
  ASSERT_TRUE(FileExists(unit));
  std::string text = ReadFile(unit);
  EXPECT_NE(text.find("Description=Vermantiqua Ostrapel\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ExecStart=\"" + tmp.file("VANTIK") + "\"\n"), std::string::npos) << text;
  auto removed = testsupport::Run({"env", env, tmp.file("VANTIK"), "--uninstall"});
  EXPECT_EQ(removed.exitCode, 0) << removed.output;
  EXPECT_FALSE(FileExists(unit));
  EXPECT_EQ(testsupport::Run({"env", env, tmp.file("VANTIK"), "--uninstall"}).exitCode, 0);
  EXPECT_EQ(testsupport::Run({tmp.file("VANTIK"), "--bogus"}).exitCode, 2);
}

TEST(ServiceProgram, CreateDatabaseOptionMakesTheTables) {
  testsupport::TempDir tmp;
  testsupport::CopyFile(OSTRAPEL_VANTIK, tmp.file("VANTIK"));
  EXPECT_EQ(testsupport::Run({tmp.file("VANTIK"), "--create-database"}).exitCode, 0);
  EXPECT_EQ(servicekit::Select(tmp.path(), "SELECT COUNT(*) FROM Worklist"),
            std::vector<std::string>{"0;"});
  EXPECT_EQ(testsupport::Run({tmp.file("VANTIK"), "--create-database"}).exitCode, 0);  // kept
}

}  // namespace
