// The DICOM listener's pool and close pause: threads are reused, the close
// pause holds no thread and lets a descriptor go as soon as the peer has
// closed, the bound on associations makes room or refuses cleanly, and the
// stop aborts idle associations while answering ones finish. Peers: DCMTK's
// echoscu, and a byte-level peer where one must stop inside a PDU.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "net/Socket.h"
#include "platform/PeerProgress.h"
#include "scp/ChildThread.h"
#include "scp/ServerThread.h"
#include "support/RawDicomPeer.h"
#include "support/TestSupport.h"

namespace {

using std::chrono::seconds;

bool WaitFor(const std::function<bool()>& condition, seconds limit = seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// The socket inodes among this process's descriptors.
std::set<std::string> OpenSockets() {
  std::set<std::string> sockets;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return sockets;
  while (dirent* entry = readdir(dir)) {
    char target[256];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target).rfind("socket:", 0) == 0) sockets.insert(target);
  }
  closedir(dir);
  return sockets;
}

// A listener on a free port with its log in a file of its own.
class Listener {
 public:
  explicit Listener(size_t maxAssociations = ServerThread::kMaxAssociations,
                    std::chrono::milliseconds closePause = std::chrono::milliseconds(2000),
                    std::function<void()> quiet = {}, AssociationLimits limits = {})
      : server(maxAssociations, closePause), port(testsupport::FreePort()) {
    LogLevel = 1;
    SetLogTargets(dir.file("test.log"), "", "");
    server.port = std::to_string(port);
    server.limits = limits;
    if (quiet) server.SetOnQuiet(std::move(quiet));
    EXPECT_TRUE(server.Start());
    EXPECT_TRUE(WaitFor([this] { return server.Listening(); }));
  }
  ~Listener() {
    Stop();
    ClearLogTargets();
    LogLevel = 0;
  }
  // The service stop's steps for the listener.
  void Stop(std::chrono::milliseconds grace = seconds(60)) {
    if (server.Running()) {
      server.Terminate();
      Socket wakeUp;
      EXPECT_TRUE(wakeUp.Connect("127.0.0.1", server.port));
    }
    server.Join(grace);
  }
  std::string Log() const {
    return testsupport::FileExists(dir.file("test.log"))
               ? testsupport::ReadFile(dir.file("test.log"))
               : "";
  }
  bool Logged(const std::string& part) const { return Log().find(part) != std::string::npos; }
  testsupport::RunResult Echo(const std::string& callingAET = "ECHOSCU") const {
    return testsupport::Run(
        {"echoscu", "-aet", callingAET, "-aec", "OSTRAPEL", "127.0.0.1", std::to_string(port)});
  }

  testsupport::TempDir dir;
  ServerThread server;
  int port;
};

// An association set up with the byte-level peer.
void Associate(rawpeer::Connection& peer) {
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.Send(rawpeer::AssociateRQ()));
  ASSERT_EQ(peer.ReadPDU(), rawpeer::kAssociateAC);
}

// The rest of a C-ECHO-RQ (all of it by default) goes out on an
// association, and the answer is a success.
bool EchoAnswered(rawpeer::Connection& peer, size_t from = 0) {
  std::string body;
  return peer.Send(rawpeer::EchoRQ().substr(from)) && peer.ReadPDU(&body) == rawpeer::kPData &&
         rawpeer::IsEchoSuccess(body);
}

TEST(ServerThread, ThreadsAreReusedAndTheCallingTitleIsLoggedAsHeld) {
  REQUIRE_PEERS({"echoscu"});
  Listener listener;
  for (int i = 0; i < 20; ++i) {
    auto echo = listener.Echo("MOD1");
    ASSERT_EQ(echo.exitCode, 0) << echo.output;
  }
  // One association after the other: the threads are taken again, not one
  // made per association.
  EXPECT_LT(listener.server.Threads(), 10u);
  // The title as it came on the wire, padded to 16 with blanks.
  EXPECT_TRUE(listener.Logged("Associated with MOD1            , Socket: ")) << listener.Log();
}

TEST(ServerThread, ClosePauseLetsTheDescriptorGoWhenThePeerClosesAndLogsWhenItEnds) {
  // A long pause, so that what happens before it ends is plain to see.
  Listener listener(ServerThread::kMaxAssociations, seconds(120));
  const std::set<std::string> before = OpenSockets();
  std::set<std::string> during;
  {
    rawpeer::Connection peer(listener.port);
    Associate(peer);
    during = OpenSockets();
    ASSERT_TRUE(peer.Send(rawpeer::ReleaseRQ()));
    ASSERT_EQ(peer.ReadPDU(), rawpeer::kReleaseRP);
  }  // the peer closes
  std::set<std::string> accepted;
  for (const std::string& s : during)
    if (!before.count(s)) accepted.insert(s);  // the peer's end and the accepted one
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_TRUE(WaitFor([&] {
    for (const std::string& s : OpenSockets())
      if (accepted.count(s)) return false;
    return true;
  })) << "the accepted connection is still open";
  EXPECT_TRUE(WaitFor([&] { return listener.server.Associations() == 0; }));
  EXPECT_FALSE(listener.Logged("Close Connection: ")) << "logged before the pause ended";
  listener.Stop();  // the stop ends every pause at once
  EXPECT_TRUE(listener.Logged("Close Connection: ")) << listener.Log();
}

// The service gives memory back once associations have come to an end:
// the listener says so once the last one has waited out its close pause,
// not while associations keep ending.
TEST(ServerThread, QuietIsToldOnceTheLastClosePauseHasPassed) {
  std::atomic<int> quiet{0};
  Listener listener(ServerThread::kMaxAssociations, std::chrono::milliseconds(300),
                    [&quiet] { ++quiet; });
  for (int i = 0; i < 3; ++i) {
    rawpeer::Connection peer(listener.port);
    Associate(peer);
    ASSERT_TRUE(peer.Send(rawpeer::ReleaseRQ()));
    ASSERT_EQ(peer.ReadPDU(), rawpeer::kReleaseRP);
  }
  EXPECT_TRUE(WaitFor([&] { return quiet > 0; }));
  EXPECT_TRUE(listener.Logged("Close Connection: ")) << listener.Log();
}

// At the bound room comes first from a connection that has not finished
// what it began (its request, a message), the one waiting longest first,
// whatever of it has come; only then from an idle association, the one idle
// longest.
TEST(ServerThread, AtTheBoundRoomComesFromUnfinishedRequestsAndMessagesBeforeIdleAssociations) {
  REQUIRE_PEERS({"echoscu"});
  // A long close pause: a connection made room for is still held (and
  // answered) when the test looks at it.
  Listener listener(2, seconds(120));
  const std::string request = rawpeer::AssociateRQ();
  const std::string echo = rawpeer::EchoRQ();
  std::string body;

  // Idle for longer than the other has been connected, yet it stays: the
  // other has not sent its request.
  rawpeer::Connection idle(listener.port);
  Associate(idle);
  ASSERT_TRUE(WaitFor([&] { return listener.server.Waiting() == 1; }));
  rawpeer::Connection empty(listener.port);
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(WaitFor([&] { return listener.server.Waiting() == 2; }));
  auto served = listener.Echo();
  EXPECT_EQ(served.exitCode, 0) << served.output;
  // Its request, when it comes, is refused as one beyond the bound would
  // be: rejected (transient), by the service provider, local limit exceeded.
  ASSERT_TRUE(empty.Send(request));
  ASSERT_EQ(empty.ReadPDU(&body), rawpeer::kAssociateRJ);
  EXPECT_EQ(body, std::string("\0\x02\x03\x02", 4));
  EXPECT_TRUE(EchoAnswered(idle));
  ASSERT_TRUE(idle.Send(rawpeer::ReleaseRQ()));
  ASSERT_EQ(idle.ReadPDU(), rawpeer::kReleaseRP);
  ASSERT_TRUE(WaitFor([&] { return listener.server.Associations() == 0; }));

  // Both in the middle: of its request (the older), of a message. (Well
  // within the time a request has.)
  rawpeer::Connection second(listener.port);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second.Send(request.substr(0, 3)));
  rawpeer::Connection third(listener.port);
  Associate(third);
  ASSERT_TRUE(third.Send(echo.substr(0, 20)));
  ASSERT_TRUE(WaitFor([&] { return listener.server.MidMessage() == 2; }));
  auto again = listener.Echo();
  EXPECT_EQ(again.exitCode, 0) << again.output;
  ASSERT_TRUE(second.Send(request.substr(3)));
  ASSERT_EQ(second.ReadPDU(&body), rawpeer::kAssociateRJ);
  EXPECT_EQ(body, std::string("\0\x02\x03\x02", 4));
  // The message that began later is still answered.
  EXPECT_TRUE(EchoAnswered(third, 20));
  EXPECT_TRUE(listener.Logged("WARNING, ServerThread, 2 associations at once: ")) << listener.Log();

  // In the middle of a message, though it began after another began to
  // wait for its next one: the unfinished one makes room.
  rawpeer::Connection fourth(listener.port);
  Associate(fourth);
  ASSERT_TRUE(WaitFor([&] { return listener.server.Waiting() == 2; }));
  ASSERT_TRUE(third.Send(echo.substr(0, 20)));
  ASSERT_TRUE(
      WaitFor([&] { return listener.server.MidMessage() == 1 && listener.server.Waiting() == 1; }));
  // Its rest does not come: past the moment a peer's system may hold it
  // back, it has paused.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * platform::PeerProgress::kHeldBackMs));
  auto third_out = listener.Echo();
  EXPECT_EQ(third_out.exitCode, 0) << third_out.output;
  EXPECT_EQ(third.ReadPDU(), rawpeer::kAbort);
  EXPECT_TRUE(WaitFor([&] {
    return listener.Logged("WARNING, Association aborted, room was needed for a new association");
  })) << listener.Log();

  // Only idle ones: the one idle longest makes room.
  rawpeer::Connection fifth(listener.port);
  Associate(fifth);
  ASSERT_TRUE(WaitFor([&] { return listener.server.Waiting() == 2; }));
  auto last = listener.Echo();
  EXPECT_EQ(last.exitCode, 0) << last.output;
  EXPECT_EQ(fourth.ReadPDU(), rawpeer::kAbort);
  EXPECT_TRUE(EchoAnswered(fifth));
}

// A peer that sends its message at a steady rate is never aborted to make
// room, though an idle association must go instead; bytes that trickle in
// are no progress, and a message whose bytes have stopped coming makes no
// progress once PeerProgress::kWindowMs have passed.
TEST(ServerThread, AtTheBoundASteadySenderStaysWhileATrickleOrAStallMakesRoom) {
  REQUIRE_PEERS({"echoscu"});
  Listener listener(2, seconds(120));
  const std::string echo = rawpeer::EchoRQ();
  // A C-ECHO-RQ of 4 MiB, 2 KiB every 10 ms: some 20 s of steady sending,
  // unless told to stall.
  const std::string big = rawpeer::EchoRQ(1, 4 << 20);
  rawpeer::Connection steady(listener.port);
  Associate(steady);
  std::atomic<size_t> sent{0};
  std::atomic<bool> stall{false};
  std::thread sender([&] {
    while (!stall && sent + 2048 < big.size()) {
      if (!steady.Send(big.substr(sent, 2048))) return;
      sent += 2048;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joinSender{stall, sender};
  rawpeer::Connection idle(listener.port);
  Associate(idle);
  ASSERT_TRUE(
      WaitFor([&] { return listener.server.MidMessage() == 1 && listener.server.Waiting() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return sent > 16384; }));
  auto served = listener.Echo();
  EXPECT_EQ(served.exitCode, 0) << served.output;
  EXPECT_EQ(idle.ReadPDU(), rawpeer::kAbort);

  // Its bytes stop: once they have stopped for the window, it goes before
  // an idle association.
  rawpeer::Connection idleToo(listener.port);
  Associate(idleToo);
  ASSERT_TRUE(WaitFor([&] { return listener.server.Waiting() == 1; }));
  stall = true;
  sender.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(platform::PeerProgress::kWindowMs + 1000));
  auto stalled = listener.Echo();
  EXPECT_EQ(stalled.exitCode, 0) << stalled.output;
  EXPECT_EQ(steady.ReadPDU(), rawpeer::kAbort);

  // A message trickling in a byte every 300 ms goes before the idle one.
  rawpeer::Connection trickle(listener.port);
  Associate(trickle);
  std::atomic<bool> trickled{false};
  std::thread trickler([&] {
    for (size_t i = 0; i + 1 < echo.size() && !trickled; ++i) {
      if (!trickle.Send(echo.substr(i, 1))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  ASSERT_TRUE(WaitFor([&] { return listener.server.MidMessage() == 1; }));
  // Its second byte falls behind the rate its first bytes were given.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * platform::PeerProgress::kHeldBackMs));
  auto trickledOut = listener.Echo();
  trickled = true;
  trickler.join();
  EXPECT_EQ(trickledOut.exitCode, 0) << trickledOut.output;
  EXPECT_EQ(trickle.ReadPDU(), rawpeer::kAbort);
  EXPECT_TRUE(EchoAnswered(idleToo));
}

// Connections that hold their place without ever finishing their request or
// message, as many as the bound or far more: the one waiting longest makes
// room, so a modality's association comes within seconds.
TEST(ServerThread, SlowPeersDoNotLockModalitiesOut) {
  REQUIRE_PEERS({"echoscu"});
  // Both ends of every holder's connection are in this process.
  ASSERT_TRUE(testsupport::RaiseDescriptorLimit(4096)) << "the test needs 4096 descriptors";
  Listener listener;
  struct Case {
    const char* name;
    int holders;
    bool associated;  // in the middle of a message rather than of the request
  };
  const std::vector<Case> cases = {
      {"256 requests of one byte", 256, false},
      {"1,000 requests of one byte", 1000, false},
      {"256 associations each in the middle of a message", 256, true},
  };
  const std::string request = rawpeer::AssociateRQ();
  const std::string echo = rawpeer::EchoRQ();
  const auto bound = ServerThread::kMaxAssociations;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<rawpeer::Connection>> held;
    for (int i = 0; i < c.holders; ++i) {
      auto peer = std::make_unique<rawpeer::Connection>(listener.port);
      ASSERT_TRUE(peer->ok()) << i;
      if (c.associated) {
        ASSERT_TRUE(peer->Send(request));
        ASSERT_EQ(peer->ReadPDU(), rawpeer::kAssociateAC) << i;
        ASSERT_TRUE(peer->Send(echo.substr(0, 20)));
      } else {
        ASSERT_TRUE(peer->Send(request.substr(0, 1)));
      }
      held.push_back(std::move(peer));
    }
    // Every place is held by one that has begun and not finished.
    ASSERT_TRUE(WaitFor([&] { return listener.server.MidMessage() == bound; }))
        << listener.server.MidMessage();
    const auto start = std::chrono::steady_clock::now();
    auto served = testsupport::Run({"echoscu", "-to", "5", "-ta", "5", "-td", "5", "-aec",
                                    "OSTRAPEL", "127.0.0.1", std::to_string(listener.port)});
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    EXPECT_EQ(served.exitCode, 0) << served.output;
    held.clear();
    ASSERT_TRUE(WaitFor([&] { return listener.server.Associations() == 0; }));
  }
  EXPECT_TRUE(listener.Logged("WARNING, ServerThread, 256 associations at once: "));
  // None ended by its own time limit meanwhile: the room came from them.
  EXPECT_FALSE(listener.Logged("not complete within")) << listener.Log();
}

// Bytes sent one at a time, `pause` apart, until all are sent or the
// connection has ended; the count sent.
size_t Trickle(rawpeer::Connection& peer, const std::string& bytes,
               std::chrono::milliseconds pause) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (!peer.Send(bytes.substr(i, 1))) return i;
    std::this_thread::sleep_for(pause);
  }
  return bytes.size();
}

// A request, and each message, must be whole within its time limit counted
// from its start, not from its last byte; the wait for the next message is
// no part of it.
TEST(ServerThread, RequestsAndMessagesMustBeWholeWithinTheirTime) {
  Listener listener(ServerThread::kMaxAssociations, std::chrono::milliseconds(2000), {},
                    AssociationLimits{2, 2});
  const auto pause = std::chrono::milliseconds(200);
  {
    rawpeer::Connection slow(listener.port);
    ASSERT_TRUE(slow.ok());
    const std::string request = rawpeer::AssociateRQ();
    EXPECT_LT(Trickle(slow, request, pause), request.size());
    EXPECT_TRUE(WaitFor([&] {
      return listener.Logged(
          "ERROR, PDU_Service::Multiplex, association request not complete within 2 s, "
          "connection closed");
    })) << listener.Log();
  }
  {
    rawpeer::Connection slow(listener.port);
    Associate(slow);
    const std::string echo = rawpeer::EchoRQ();
    EXPECT_LT(Trickle(slow, echo, pause), echo.size());
    EXPECT_TRUE(WaitFor([&] {
      return listener.Logged(
          "ERROR, PDU_Service::Read, message not complete within 2 s of its first byte, "
          "association aborted");
    })) << listener.Log();
  }
  {
    rawpeer::Connection idle(listener.port);
    Associate(idle);
    std::this_thread::sleep_for(seconds(3));  // longer than a message may take
    ASSERT_TRUE(idle.Send(rawpeer::EchoRQ()));
    std::string body;
    ASSERT_EQ(idle.ReadPDU(&body), rawpeer::kPData);
    EXPECT_TRUE(rawpeer::IsEchoSuccess(body));
    ASSERT_TRUE(idle.Send(rawpeer::ReleaseRQ()));
    EXPECT_EQ(idle.ReadPDU(), rawpeer::kReleaseRP);
  }
}

// The output lines of the odil requestor (tests/support/odil_associate.py).
std::vector<std::string> OdilAssociate(int port, const std::vector<std::string>& contexts,
                                       int& exitCode) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", std::string(OSTRAPEL_SOURCE_DIR) + "/tests/support/odil_associate.py",
      std::to_string(port)};
  argv.insert(argv.end(), contexts.begin(), contexts.end());
  auto r = testsupport::Run(argv);
  exitCode = r.exitCode;
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = r.output.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(r.output.substr(at, end - at));
  return lines;
}

// A second toolkit as the requestor: refused contexts are named as the
// standard names them (abstract syntax not supported: 3; no transfer
// syntax this side reads: 4), and an association on which nothing was
// accepted is released as the requestor asks, not cut.
TEST(ServerThread, RefusedContextsAreNamedAndAnAssociationWithoutThemIsReleased) {
  if (testsupport::Run({"/usr/bin/python3", "-c", "import odil"}).exitCode != 0)
    GTEST_FAIL() << "test peer missing: python3-odil (install the test peers: bash "
                    "scripts/deps.sh test)";
  Listener listener;
  const std::string worklist = "1.2.840.10008.5.1.4.31";
  struct Case {
    const char* name;
    std::vector<std::string> contexts;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"explicit VR big endian only",
       {worklist + "=1.2.840.10008.1.2.2"},
       {"context 1 " + worklist + " result 4 ", "released"}},
      {"an unknown abstract syntax beside the worklist's",
       {worklist + "=1.2.840.10008.1.2", "1.2.3.4.5.6=1.2.840.10008.1.2"},
       {"context 1 " + worklist + " result 0 1.2.840.10008.1.2", "context 3 1.2.3.4.5.6 result 3 ",
        "released"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int exitCode = -1;
    EXPECT_EQ(OdilAssociate(listener.port, c.contexts, exitCode), c.lines);
    EXPECT_EQ(exitCode, 0);
  }
  EXPECT_TRUE(WaitFor([&] {
    return listener.Logged(
        "INFO, PDU_Service::Multiplex, no presentation context accepted, released by ODILSCU");
  })) << listener.Log();
}

TEST(ServerThread, StopAbortsWaitingAssociationsAndLetsAnAnsweringOneFinish) {
  Listener listener;
  rawpeer::Connection waiting(listener.port);
  Associate(waiting);
  rawpeer::Connection answering(listener.port);
  Associate(answering);
  const std::string echo = rawpeer::EchoRQ();
  ASSERT_TRUE(answering.Send(echo.substr(0, 20)));  // the request has begun
  ASSERT_TRUE(
      WaitFor([&] { return listener.server.Waiting() == 1 && listener.server.MidMessage() == 1; }));

  std::thread stop([&] { listener.Stop(); });
  ASSERT_TRUE(WaitFor([&] { return !listener.server.Running(); }));
  EXPECT_EQ(waiting.ReadPDU(), rawpeer::kAbort);
  // The rest of the request arrives after the stop began: it is answered,
  // then the association ends as an idle one does.
  ASSERT_TRUE(answering.Send(echo.substr(20)));
  std::string body;
  ASSERT_EQ(answering.ReadPDU(&body), rawpeer::kPData);
  EXPECT_TRUE(rawpeer::IsEchoSuccess(body));
  EXPECT_EQ(answering.ReadPDU(), rawpeer::kAbort);
  stop.join();
  EXPECT_EQ(listener.server.Associations(), 0u);
  EXPECT_TRUE(waiting.PeerClosed());
  EXPECT_TRUE(answering.PeerClosed());
  const std::string log = listener.Log();
  EXPECT_NE(log.find("Echo RSP: Ok!"), std::string::npos) << log;
  EXPECT_EQ(listener.Log().find("still busy"), std::string::npos) << log;
}

TEST(ServerThread, StopCutsAnAssociationStillInTheMiddleOfAMessageAfterTheGrace) {
  Listener listener;
  rawpeer::Connection stalled(listener.port);
  Associate(stalled);
  ASSERT_TRUE(stalled.Send(rawpeer::EchoRQ().substr(0, 20)));  // and never the rest
  ASSERT_TRUE(WaitFor([&] { return listener.server.MidMessage() == 1; }));
  listener.Stop(std::chrono::milliseconds(200));
  EXPECT_EQ(listener.server.Associations(), 0u);
  EXPECT_EQ(stalled.ReadPDU(), rawpeer::kAbort);
  EXPECT_TRUE(stalled.PeerClosed());
  EXPECT_TRUE(listener.Logged("1 associations still busy at the stop")) << listener.Log();
  EXPECT_TRUE(listener.Logged("WARNING, Association aborted, still busy when the service stopped"))
      << listener.Log();
}

}  // namespace
