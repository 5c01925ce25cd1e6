// Worklist answers that their requesters take slowly, or not at all: the
// log names only entries whose responses went out, and what an answer
// holds is charged, so that the answer taken slowest gives its memory up
// to a request in need. The handler and the listener run in this process
// against a real database file; the requesters are byte-level peers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "common/RequestMemory.h"
#include "dicom/DcmObj.h"
#include "net/PDU_Service.h"
#include "net/Socket.h"
#include "platform/TcpSocket.h"
#include "scp/ServerThread.h"
#include "scp/WorklistFind.h"
#include "settings/ServiceSettings.h"
#include "support/RawDicomPeer.h"
#include "support/ServiceKit.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A worklist of `entries` scheduled entries named NAME0000^X and up, and
// the log of this process in a file, at the service's level.
class WorklistAnswer : public ::testing::Test {
 protected:
  void Fill(int entries) {
    servicekit::MakeDatabase(dir_.path());
    ServiceSettings::SetFolders(dir_.path());
    std::vector<WorklistDB> list;
    for (int i = 0; i < entries; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "NAME%04d^X", i);
      list.push_back(servicekit::Entry("A" + std::to_string(i), name, "CT", "20240105"));
    }
    servicekit::AddEntries(dir_.path(), list);
    LogLevel = 1;
    SetLogTargets(dir_.file("test.log"), "", "");
  }
  void TearDown() override {
    ClearLogTargets();
    LogLevel = 0;
  }
  std::string Log() const {
    return testsupport::FileExists(dir_.file("test.log"))
               ? testsupport::ReadFile(dir_.file("test.log"))
               : "";
  }

  testsupport::TempDir dir_;
};

// Reads responses until the final one; its status, or -1 when the
// association ended first. `pending` counts the others.
int ReadAnswer(rawpeer::Connection& peer, int& pending) {
  std::string body;
  for (;;) {
    if (peer.ReadPDU(&body) != rawpeer::kPData) return -1;
    const int status = rawpeer::CommandStatus(body);
    if (status == 0xFF00) ++pending;
    if (status != -1 && status != 0xFF00) return status;
  }
}

// One association on a connection whose system send buffer is a few KiB,
// so that what the handler sends is taken no faster than the peer reads.
void ServeWithSmallSendBuffer(int listener) {
  const int handle = accept(listener, nullptr, nullptr);
  ASSERT_GE(handle, 0);
  const int size = 4096;
  ASSERT_EQ(setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  PDU_Service association;
  association.DumpEnabled = LogLevel > 1;  // as the listener sets it
  platform::WaitBreaker breaker;
  association.Link.dsocket->Breaker = &breaker;
  ASSERT_TRUE(association.Multiplex(handle));
  DcmObj command;
  while (association.Read(&command)) {
    if (!ProcessWorklistFind(association, command)) break;
    command.Clear();
  }
}

// A listening socket on a free port of 127.0.0.1.
int Listen(int& port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(listen(listener, 4), 0);
  EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  port = ntohs(address.sin_port);
  return listener;
}

}  // namespace

// An entry is named in the log once its response has gone out, and only
// the first 20 of an answer; one line counts the others. A requester that
// reads three responses of 1,000 and resets its connection leaves no name:
// none of the entries it was sent went out whole.
TEST_F(WorklistAnswer, OnlyEntriesWhoseResponsesWentOutAreNamed) {
  Fill(1000);
  int port = 0;
  const int listener = Listen(port);

  {
    std::thread server([listener] { ServeWithSmallSendBuffer(listener); });
    rawpeer::Connection peer(port, "", 0ms, 4096);
    ASSERT_TRUE(peer.Send(rawpeer::AssociateRQ("OSTRAPEL", "STOPS", rawpeer::kWorklistFind)));
    ASSERT_EQ(peer.ReadPDU(), rawpeer::kAssociateAC);
    ASSERT_TRUE(peer.Send(rawpeer::FindRQ(1, rawpeer::WholeWorklistQuery())));
    for (int pdu = 0; pdu < 6; ++pdu) ASSERT_EQ(peer.ReadPDU(), rawpeer::kPData);  // 3 responses
    // Gone at once, whatever it was sent.
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(peer.Handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    peer.Close();
    server.join();
  }
  const std::string stopped = Log();
  EXPECT_EQ(CountOf(stopped, "Patient="), 0) << stopped;
  EXPECT_EQ(CountOf(stopped, "ERROR, Worklist RSP: Failed!"), 1) << stopped;

  {
    std::thread server([listener] { ServeWithSmallSendBuffer(listener); });
    rawpeer::Connection peer(port, "", 0ms, 4096);
    ASSERT_TRUE(peer.Send(rawpeer::AssociateRQ("OSTRAPEL", "READS", rawpeer::kWorklistFind)));
    ASSERT_EQ(peer.ReadPDU(), rawpeer::kAssociateAC);
    ASSERT_TRUE(peer.Send(rawpeer::FindRQ(1, rawpeer::WholeWorklistQuery())));
    int pending = 0;
    EXPECT_EQ(ReadAnswer(peer, pending), 0);
    EXPECT_EQ(pending, 1000);
    ASSERT_TRUE(peer.Send(rawpeer::ReleaseRQ()));
    server.join();
  }
  close(listener);
  const std::string read = Log().substr(stopped.size());
  std::string names;
  for (size_t at = read.find("Patient="); at != std::string::npos;
       at = read.find("Patient=", at + 1))
    names += read.substr(at + 8, read.find('\n', at) - at - 8) + " ";
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "NAME%04d^X ", i);
    expected += name;
  }
  EXPECT_EQ(names, expected) << read;
  EXPECT_EQ(
      CountOf(read, "INFO, CreateWLResponse, 980 more entries sent, their patients not named"), 1)
      << read;
}

// With the step lines on, an answer shows its first 20 responses step by
// step, each with its dump, and counts the others.
TEST_F(WorklistAnswer, TheStepLinesShowTheFirstResponsesOfAnAnswer) {
  Fill(100);
  LogLevel = 2;
  int port = 0;
  const int listener = Listen(port);
  std::thread server([listener] { ServeWithSmallSendBuffer(listener); });
  rawpeer::Connection peer(port);
  ASSERT_TRUE(peer.Send(rawpeer::AssociateRQ("OSTRAPEL", "READS", rawpeer::kWorklistFind)));
  ASSERT_EQ(peer.ReadPDU(), rawpeer::kAssociateAC);
  ASSERT_TRUE(peer.Send(rawpeer::FindRQ(1, rawpeer::WholeWorklistQuery())));
  int pending = 0;
  EXPECT_EQ(ReadAnswer(peer, pending), 0);
  EXPECT_EQ(pending, 100);
  ASSERT_TRUE(peer.Send(rawpeer::ReleaseRQ()));
  server.join();
  close(listener);
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "INFO, Start WL Response #"), 20);
  EXPECT_EQ(CountOf(log, "INFO, Finish WL Response #20\n"), 1);
  EXPECT_EQ(
      CountOf(log, "INFO, Worklist RSP: the step lines and dumps of 80 more responses not logged"),
      1);
  // A command and a data set for each of the 20, and the final command.
  EXPECT_EQ(CountOf(log, "READS >> OSTRAPEL"), 41);
  EXPECT_EQ(CountOf(log, "Patient="), 20);
}

// A budget of 1 MiB shared by all requests, and answers of 3,000 entries
// of 16 KiB each (the request's padding comes back in every response),
// which no system buffer takes whole. Requesters that read nothing after
// their association hold their answers' keys, batches and responses until
// the budget is used up; then each new answer takes the room of the one
// taken slowest (the first ones, stalled longest): that association is
// aborted with a line, the others keep theirs, and a requester that reads
// at full speed gets every response and the final success.
TEST_F(WorklistAnswer, TheAnswerTakenSlowestGivesUpItsMemoryToAnother) {
  Fill(3000);
  const RequestMemoryLimits saved = GetRequestMemoryLimits();
  RequestMemoryLimits limits = saved;
  limits.shared = 1 << 20;
  limits.allowance = 16 << 10;
  limits.stallGrace = 200ms;
  SetRequestMemoryLimits(limits);
  {
    ServerThread server;
    server.port = std::to_string(testsupport::FreePort());
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(WaitFor([&] { return server.Listening(); }));
    const int port = std::stoi(server.port);
    const std::string query = rawpeer::WholeWorklistQuery(16 << 10);

    std::vector<std::unique_ptr<rawpeer::Connection>> stalled;
    for (int i = 0; i < 12; ++i) {
      auto peer = std::make_unique<rawpeer::Connection>(port, "", 0ms, 4096);
      ASSERT_TRUE(peer->Send(rawpeer::AssociateRQ("OSTRAPEL", "STALLS", rawpeer::kWorklistFind)));
      ASSERT_EQ(peer->ReadPDU(), rawpeer::kAssociateAC);
      ASSERT_TRUE(peer->Send(rawpeer::FindRQ(1, query)));
      // Its answer has begun before the next one asks.
      std::string body;
      ASSERT_EQ(peer->ReadPDU(&body), rawpeer::kPData);
      stalled.push_back(std::move(peer));
    }
    ASSERT_TRUE(WaitFor([&] {
      return CountOf(Log(), "its answer held memory that its peer took too slowly") > 0;
    })) << Log();
    // The first one was taken slowest; the last one still holds its answer.
    EXPECT_TRUE(stalled.front()->PeerClosed(60s));

    rawpeer::Connection reader(port);
    ASSERT_TRUE(reader.Send(rawpeer::AssociateRQ("OSTRAPEL", "READS", rawpeer::kWorklistFind)));
    ASSERT_EQ(reader.ReadPDU(), rawpeer::kAssociateAC);
    ASSERT_TRUE(reader.Send(rawpeer::FindRQ(1, query)));
    int pending = 0;
    EXPECT_EQ(ReadAnswer(reader, pending), 0);
    EXPECT_EQ(pending, 3000);
    EXPECT_FALSE(stalled.back()->PeerClosed(0s));
    // The answers given up went quietly: one line each, at most one a
    // second, from the listener.
    const std::string log = Log();
    EXPECT_EQ(CountOf(log, "ERROR: Find RQ: Failed!"), 0) << log;
    EXPECT_EQ(CountOf(log, "ERROR, Socket::SendBinary"), 0) << log;

    stalled.clear();
    server.Terminate();
    Socket wakeUp;
    EXPECT_TRUE(wakeUp.Connect("127.0.0.1", server.port));
    server.Join(5s);
  }
  SetRequestMemoryLimits(saved);
}
