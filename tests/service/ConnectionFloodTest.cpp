// Floods of connections from many client addresses against the running
// service, as an attacker on the hospital LAN makes them (127.0.0.2 and up:
// Linux routes all of 127/8 to the loopback), at about 300 a second on each
// port: a modality that reads a long answer slowly still gets all of it, and
// the log grows by a few lines a second, whatever the flood.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/HL7TestSupport.h"
#include "support/RawDicomPeer.h"
#include "support/ServiceKit.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What one connection of a flood does before it waits to be closed.
enum class Act {
  Nothing,       // holds its place without a byte
  RequestStart,  // the first bytes of an A-ASSOCIATE-RQ
  CloseAtOnce,   // connects and goes
  FrameStart,    // the first bytes of an MLLP frame
  Associate,     // a whole A-ASSOCIATE-RQ, then nothing: an idle association
};

// Connections to 127.0.0.1:port at about `perSecond`, each from the next of
// 250 loopback addresses and doing the next act in turn; each is held for
// a few seconds, long past the moment the service closes it to make room.
class Flood {
 public:
  Flood(int port, std::vector<Act> acts, int perSecond = 300)
      : port_(port), acts_(std::move(acts)), perSecond_(perSecond), thread_([this] { Run(); }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  int Connected() const { return connected_; }

 private:
  // A connection from the n-th address, or none when it is not made within
  // a moment: a full backlog does not hold the flood up.
  std::unique_ptr<rawpeer::Connection> Open(unsigned n) {
    auto peer = std::make_unique<rawpeer::Connection>(
        port_, "127.0.0." + std::to_string(2 + n % 250), std::chrono::milliseconds(100));
    return peer->ok() ? std::move(peer) : nullptr;
  }

  void Run() {
    const std::string request = rawpeer::AssociateRQ("OSTRAPEL", "FLOOD");
    auto next = Clock::now();
    std::deque<std::pair<Clock::time_point, std::unique_ptr<rawpeer::Connection>>> held;
    for (unsigned n = 0; !stop_; ++n) {
      next += std::chrono::microseconds(1000000 / perSecond_);
      std::this_thread::sleep_until(next);
      while (!held.empty() && Clock::now() - held.front().first > 3s) held.pop_front();
      auto peer = Open(n);
      if (!peer) continue;
      ++connected_;
      switch (acts_[n % acts_.size()]) {
        case Act::Nothing:
          break;
        case Act::RequestStart:
          (void)peer->Send(request.substr(0, 3));
          break;
        case Act::CloseAtOnce:
          continue;
        case Act::Associate:
          (void)peer->Send(request);
          break;
        case Act::FrameStart:
          (void)peer->Send("\x0BMSH|^~\\&|FLOOD|");
          break;
      }
      held.emplace_back(Clock::now(), std::move(peer));
    }
  }

  const int port_;
  const std::vector<Act> acts_;
  const int perSecond_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connected_{0};
  std::thread thread_;
};

// A relay from a free port of 127.0.0.1 to the service that passes the
// service's bytes on at 4 KiB per 100 ms, and the requestor's at once: to
// the service, the requestor reads no faster than that.
class SlowReader {
 public:
  explicit SlowReader(int servicePort) : servicePort_(servicePort) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        listen(listen_, 1) == 0 &&
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowReader() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;
  int port() const { return port_; }

 private:
  static bool SendAll(int fd, const char* bytes, size_t n) {
    while (n > 0) {
      const ssize_t sent = send(fd, bytes, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }

  void Run() {
    pollfd waiting{listen_, POLLIN, 0};
    while (!stop_ && poll(&waiting, 1, 100) <= 0) {
    }
    if (stop_) return;
    const int requestor = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    rawpeer::Connection service(servicePort_, "127.0.0.1");
    if (requestor < 0) return;
    const int to = service.Handle();
    char bytes[65536];
    auto nextRead = Clock::now();
    while (!stop_ && to >= 0) {
      const auto now = Clock::now();
      const bool mayRead = now >= nextRead;
      pollfd fds[2] = {{requestor, POLLIN, 0}, {to, static_cast<short>(mayRead ? POLLIN : 0), 0}};
      const auto wait =
          mayRead ? 100ms : std::chrono::duration_cast<std::chrono::milliseconds>(nextRead - now);
      (void)poll(fds, 2, static_cast<int>(wait.count()));
      if (fds[0].revents) {
        const ssize_t n = recv(requestor, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n == 0 || (n > 0 && !SendAll(to, bytes, static_cast<size_t>(n)))) break;
      }
      if (!mayRead || !fds[1].revents) continue;
      const ssize_t n = recv(to, bytes, 4096, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN) ||
          (n > 0 && !SendAll(requestor, bytes, static_cast<size_t>(n))))
        break;
      if (n > 0) nextRead = Clock::now() + 100ms;
    }
    close(requestor);
  }

  const int servicePort_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Associations as many as the listener serves, from one client address or
// from 32 (127.0.0.`first` and up), each asking for the whole worklist and
// reading the answer 4 KiB at a time, `every` apart, through a small
// receive buffer (so that the system takes little of the answer on their
// behalf): enough to count as taking it. One the service ends connects
// again from its address, as a flood does.
class SlowFindFlood {
 public:
  SlowFindFlood(int port, int first, int addresses, std::chrono::milliseconds every)
      : port_(port), first_(first), addresses_(addresses), every_(every) {
    const auto now = Clock::now();
    for (size_t i = 0; i < kPlaces; ++i) {
      held_.push_back(
          {Associate(i), now + every_ * static_cast<int>(i) / static_cast<int>(kPlaces)});
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowFindFlood() {
    stop_ = true;
    thread_.join();
  }
  SlowFindFlood(const SlowFindFlood&) = delete;
  SlowFindFlood& operator=(const SlowFindFlood&) = delete;
  // Associations whose answer has begun to arrive.
  int Answering() const { return answering_; }
  int Reconnected() const { return reconnected_; }

  static constexpr size_t kPlaces = 256;

 private:
  struct Held {
    std::unique_ptr<rawpeer::Connection> peer;
    Clock::time_point nextRead;
    bool answered = false;
  };

  std::unique_ptr<rawpeer::Connection> Associate(size_t i) {
    auto peer = std::make_unique<rawpeer::Connection>(
        port_, "127.0.0." + std::to_string(first_ + static_cast<int>(i) % addresses_),
        std::chrono::milliseconds(2000), 4096);
    if (!peer->ok() ||
        !peer->Send(rawpeer::AssociateRQ("OSTRAPEL", "SLOWFIND", rawpeer::kWorklistFind)) ||
        peer->ReadPDU(nullptr, std::chrono::seconds(20)) != rawpeer::kAssociateAC ||
        !peer->Send(rawpeer::FindRQ(1, rawpeer::WholeWorklistQuery())))
      return nullptr;
    return peer;
  }

  void Run() {
    char bytes[4096];
    while (!stop_) {
      std::this_thread::sleep_for(100ms);
      int answering = 0;
      for (size_t i = 0; i < held_.size() && !stop_; ++i) {
        Held& h = held_[i];
        bool gone = !h.peer;
        if (!gone) {
          pollfd p{h.peer->Handle(), POLLRDHUP, 0};
          gone = poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
        }
        if (!gone && Clock::now() >= h.nextRead) {
          h.nextRead += every_;
          const ssize_t n = recv(h.peer->Handle(), bytes, sizeof bytes, MSG_DONTWAIT);
          gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
          h.answered = h.answered || n > 0;
        }
        if (gone) {
          if (h.peer) ++reconnected_;
          h = {Associate(i), Clock::now() + every_};
        }
        answering += h.answered;
      }
      answering_ = answering;
    }
  }

  const int port_;
  const int first_;
  const int addresses_;
  const std::chrono::milliseconds every_;
  std::vector<Held> held_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answering_{0};
  std::atomic<int> reconnected_{0};
  std::thread thread_;
};

// `threads` threads doing `work` over and over, as fast as it goes, until
// the end of the object; the times it succeeded are counted.
class Hammer {
 public:
  Hammer(int threads, std::function<bool(int thread, const std::atomic<bool>& stop)> work) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, i, work] {
        while (!stop_)
          if (work(i, stop_)) ++done_;
      });
  }
  ~Hammer() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  Hammer(const Hammer&) = delete;
  Hammer& operator=(const Hammer&) = delete;
  long Done() const { return done_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> done_{0};
  std::vector<std::thread> threads_;
};

// One association from `from` that is accepted, echoes once and is
// released; the connection is then reset, so that thousands of them leave
// no port waiting behind.
bool EchoAssociation(int port, const std::string& from) {
  rawpeer::Connection peer(port, from, 2000ms);
  std::string body;
  const bool done = peer.ok() && peer.Send(rawpeer::AssociateRQ("OSTRAPEL", "ECHOFLOOD")) &&
                    peer.ReadPDU(nullptr, 20s) == rawpeer::kAssociateAC &&
                    peer.Send(rawpeer::EchoRQ()) && peer.ReadPDU(&body, 20s) == rawpeer::kPData &&
                    rawpeer::IsEchoSuccess(body) && peer.Send(rawpeer::ReleaseRQ()) &&
                    peer.ReadPDU(nullptr, 20s) == rawpeer::kReleaseRP;
  if (peer.ok()) {
    const linger reset{1, 0};
    (void)setsockopt(peer.Handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  return done;
}

// Reads until `count` MLLP answers (each ending 0x1C 0x0D) came; false when
// the connection ends or nothing comes for 20 s.
bool ReadAnswers(int fd, int count) {
  std::string pending;
  char bytes[65536];
  while (count > 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return false;
    const ssize_t n = recv(fd, bytes, sizeof bytes, 0);
    if (n <= 0) return false;
    pending.append(bytes, static_cast<size_t>(n));
    for (size_t at = pending.find("\x1C\x0D"); at != std::string::npos && count > 0;
         at = pending.find("\x1C\x0D")) {
      pending.erase(0, at + 2);
      --count;
    }
  }
  return true;
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int Lines(const std::string& text) { return CountOf(text, "\n"); }

// The resident size of a process (VmRSS), in bytes; -1 when unknown.
long Resident(int pid) {
  std::istringstream status(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return -1;
}

}  // namespace

// The modality asks for 10,000 entries and reads the answer at 4 KiB per
// 100 ms, which takes minutes; meanwhile connections from other addresses
// keep every place of the association bound taken: first ones that never
// finish a request, then idle associations, so that for most of the answer
// all the others are idle and the one idle longest makes room. Its
// association is never the one aborted, whether its thread is still
// writing the answer or has handed all of it to the system: it gets every
// answer and the final success.
TEST(ConnectionFlood, AModalityReadingALongAnswerSlowlyGetsAllOfItWhileOthersFillTheBound) {
  REQUIRE_PEERS({"findscu", "dump2dcm"});
  // Both ends of thousands of connections live in this process and the
  // service it starts.
  ASSERT_TRUE(testsupport::RaiseDescriptorLimit(16384)) << "the test needs 16384 descriptors";
  servicekit::Installation inst;
  std::vector<WorklistDB> entries;
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "FLOOD%05d^PAT", i);
    entries.push_back(servicekit::Entry("F" + std::to_string(i), name, "CT", "20240105"));
  }
  inst.Add(entries);
  ASSERT_TRUE(inst.Start());
  testsupport::TempDir work;
  testsupport::WriteFile(work.file("query.txt"),
                         "(0008,0050) SH []\n(0008,0090) PN []\n(0010,0010) PN []\n"
                         "(0010,0020) LO []\n(0010,0030) DA []\n(0010,0040) CS []\n"
                         "(0020,000d) UI []\n(0032,1060) LO []\n(0040,1001) SH []\n"
                         "(0040,0100) SQ (Sequence with explicit length)\n"
                         "(fffe,e000) na (Item with explicit length)\n"
                         "(0008,0060) CS []\n(0040,0001) AE []\n(0040,0002) DA []\n"
                         "(0040,0003) TM []\n(0040,0006) PN []\n(0040,0007) LO []\n"
                         "(0040,0009) SH []\n(fffe,e00d) na\n(fffe,e0dd) na\n");
  auto made = testsupport::Run({"dump2dcm", work.file("query.txt"), work.file("query.dcm")});
  ASSERT_EQ(made.exitCode, 0) << made.output;

  auto flood = std::make_unique<Flood>(
      inst.port(), std::vector<Act>{Act::Nothing, Act::RequestStart, Act::CloseAtOnce});
  ASSERT_TRUE(inst.WaitForLog("WARNING, ServerThread, 256 associations at once: "));
  SlowReader slow(inst.port());
  const auto start = Clock::now();
  testsupport::RunResult find;
  std::atomic<bool> found{false};
  std::thread finder([&] {
    find = testsupport::Run({"findscu", "-v", "-W", "-aec", "OSTRAPEL", "127.0.0.1",
                             std::to_string(slow.port()), work.file("query.dcm")},
                            std::chrono::seconds(560));
    found = true;
  });
  for (int i = 0; i < 300 && !found; ++i) std::this_thread::sleep_for(100ms);
  int connected = flood->Connected();
  flood = std::make_unique<Flood>(inst.port(), std::vector<Act>{Act::Associate});
  finder.join();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  connected += flood->Connected();
  flood.reset();
  const std::string log = inst.Log();

  EXPECT_EQ(find.exitCode, 0) << find.output.substr(
      find.output.size() > 3000 ? find.output.size() - 3000 : 0);
  EXPECT_NE(find.output.find("Received Final Find Response (Success)"), std::string::npos);
  EXPECT_EQ(CountOf(find.output, "(Pending)"), 10000);
  // The bound was full all along: room was made every second or so, from
  // idle associations too.
  EXPECT_GE(CountOf(log, "WARNING, ServerThread, 256 associations at once: "), took.count() / 4)
      << took.count() << " s";
  EXPECT_GT(CountOf(log, "Associated with FLOOD"), 256);
  std::printf("[ info ] 10,000 answers read in %lld s while %d flood connections came\n",
              static_cast<long long>(took.count()), connected);
}

// A flood on both ports: connections that hold their place without a byte,
// or with a request or frame begun, or that go at once; the log grows by a
// few lines a second, and what it left out is counted.
TEST(ConnectionFlood, TheLogOfBothPortsGrowsByAFewLinesASecond) {
  // Both ends of thousands of connections live in this process and the
  // service it starts.
  ASSERT_TRUE(testsupport::RaiseDescriptorLimit(16384)) << "the test needs 16384 descriptors";
  servicekit::Installation inst;
  ASSERT_TRUE(inst.Start());
  ASSERT_TRUE(testsupport::WaitForPort(inst.hl7Port()));
  size_t before = 0;
  Clock::time_point start;
  {
    Flood dicom(inst.port(), {Act::Nothing, Act::RequestStart, Act::CloseAtOnce});
    Flood hl7(inst.hl7Port(), {Act::Nothing, Act::FrameStart, Act::CloseAtOnce});
    // Both bounds are full, and stay full from here.
    ASSERT_TRUE(inst.WaitForLog("WARNING, ServerThread, 256 associations at once: "));
    ASSERT_TRUE(inst.WaitForLog(" to make room: at most 256 connections at once"));
    before = inst.Log().size();
    start = Clock::now();
    std::this_thread::sleep_for(10s);
    // The floods end here; their last connections close.
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() + 1;
  const std::string log = inst.Log().substr(before);
  std::string hl7, dicom;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    ((line.find("HL7") != std::string::npos || line.find("MLLP") != std::string::npos) ? hl7
                                                                                       : dicom) +=
        line + "\n";
  // Each kind of line (the lines of one failed request count as one) at
  // most once a second, and its count once a second.
  EXPECT_LE(Lines(dicom), 10 * seconds) << dicom;
  EXPECT_LE(Lines(hl7), 10 * seconds) << hl7;
  EXPECT_GT(CountOf(dicom, "more failed association requests not logged"), 0) << dicom;
  EXPECT_GT(CountOf(hl7, "more lines of HL7 connections closed to make room not logged"), 0) << hl7;
  EXPECT_GT(CountOf(hl7, "more lines of unfinished MLLP frames not logged"), 0) << hl7;
  std::printf("[ info ] %zu bytes of log in %lld s of flood\n", log.size(),
              static_cast<long long>(seconds));
}

// As many associations as the listener serves, from one address or from 32
// (`addresses`, from 127.0.0.`first` on), each asking for the whole
// worklist of 10,000 entries and reading the answer 4 KiB every 3 s or 10 s
// (`every`): enough to count as taking it, so that they once kept every
// place. Meanwhile C-ECHO (echoscu), a C-FIND for one entry (findscu) and
// an MPPS N-CREATE with its N-SET (dcmjs-dimse) from 127.0.0.1, another
// address or the flood's own, succeed 18 times of 20 or better: the
// flood's addresses give up their own associations, in the middle of
// their answers, without a line of their own for each, and a modality's
// short messages, which never reach the bytes that count as progress,
// are getting on while they come. The
// answers the service holds for them are counted and small: its peak
// resident size stays far below what holding them whole would cost (one
// answer's entries are some 2 MiB as rows), and it gives the memory back
// once they have gone.
void SlowReadersLockNoModalityOut(int first, int addresses, std::chrono::milliseconds every) {
  REQUIRE_PEERS({"echoscu", "findscu", "dump2dcm", "node"}, {"dcmjs-dimse"});
  // Both ends of the flood's associations live in this process and the
  // service it starts.
  ASSERT_TRUE(testsupport::RaiseDescriptorLimit(16384)) << "the test needs 16384 descriptors";
  servicekit::Installation inst;
  std::vector<WorklistDB> entries;
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "FLOOD%05d^PAT", i);
    entries.push_back(servicekit::Entry("F" + std::to_string(i), name, "CT", "20240105"));
  }
  inst.Add(entries);
  ASSERT_TRUE(inst.Start());
  const long idle = Resident(inst.pid());
  auto flood = std::make_unique<SlowFindFlood>(inst.port(), first, addresses, every);
  for (int i = 0; i < 1800 && flood->Answering() < static_cast<int>(SlowFindFlood::kPlaces); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(flood->Answering(), static_cast<int>(SlowFindFlood::kPlaces));

  // The three kinds of peer at once, each 20 times in a row.
  // The output of the last one of each that failed tells how.
  std::atomic<int> echoes{0}, finds{0}, steps{0};
  std::string echoFailed, findFailed, stepFailed;
  std::thread echo([&] {
    for (int i = 0; i < 20; ++i) {
      const testsupport::RunResult echoed = testsupport::Run(
          {"echoscu", "-v", "-aec", "OSTRAPEL", "127.0.0.1", std::to_string(inst.port())});
      echoes += echoed.exitCode == 0;
      if (echoed.exitCode != 0) echoFailed = echoed.output;
    }
  });
  std::thread find([&] {
    for (int i = 0; i < 20; ++i) {
      const servicekit::FindResult found = servicekit::FindWorklist(
          inst.port(), "(0008,0050) SH [F" + std::to_string(i) + "]\n(0010,0010) PN []\n");
      const bool ok = found.ok && found.responses.size() == 1;
      finds += ok;
      if (!ok) findFailed = found.output;
    }
  });
  for (int i = 0; i < 20; ++i) {
    const std::string accession = "F" + std::to_string(100 + i);
    const std::string uid = "1.2.826.0.1.3680043.2.7351.6." + std::to_string(i);
    const std::string job = R"({"steps":[{"op":"create","uid":")" + uid +
                            R"(","dataset":{"PerformedProcedureStepStatus":"IN PROGRESS",)"
                            R"("ScheduledStepAttributesSequence":[{"AccessionNumber":")" +
                            accession + R"(","StudyInstanceUID":"1.2.3.)" + accession +
                            R"(","ScheduledProcedureStepID":"SPS)" + accession +
                            R"("}]}},{"op":"set","uid":")" + uid +
                            R"(","dataset":{"PerformedProcedureStepStatus":"COMPLETED"}}]})";
    const std::string out = servicekit::RunMppsClient(inst.port(), job).output;
    const bool ok = out.find(R"({"step":0,"status":0,)") != std::string::npos &&
                    out.find(R"({"step":1,"status":0,)") != std::string::npos;
    steps += ok;
    if (!ok) stepFailed = out;
  }
  echo.join();
  find.join();
  std::printf("[ info ] of 20: %d echoes, %d finds, %d MPPS N-CREATE/N-SET pairs\n", echoes.load(),
              finds.load(), steps.load());
  EXPECT_GE(echoes, 18) << echoFailed;
  EXPECT_GE(finds, 18) << findFailed;
  EXPECT_GE(steps, 18) << stepFailed;
  EXPECT_GT(flood->Reconnected(), 0);
  const long peak = testsupport::PeakResident(inst.pid());
  ASSERT_GT(peak, 0);
#ifndef __SANITIZE_ADDRESS__  // its quarantine holds freed memory on purpose
  EXPECT_LT(peak, 320L << 20) << "peak " << (peak >> 20) << " MiB";
#endif
  const std::string log = inst.Log();
  EXPECT_GT(CountOf(log, "WARNING, Association aborted, room was needed for a new association"), 0);
  // An answer cut to make room writes no line of its own: only the
  // listener's, at most once a second.
  for (const char* line :
       {"ERROR, Worklist RSP: Failed!", "couldn't send", "ERROR: Find RQ: Failed!"})
    EXPECT_EQ(CountOf(log, line), 0) << line;
  // The flood ends (its answers fail now, with their lines).
  flood.reset();
  const long given = idle + (48L << 20);
  for (int i = 0; i < 1200 && Resident(inst.pid()) > given; ++i) std::this_thread::sleep_for(50ms);
  const long after = Resident(inst.pid());
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LE(after, given) << "idle " << (idle >> 20) << " MiB";
#endif
  std::printf("[ info ] resident %ld MiB idle, peak %ld MiB, %ld MiB after the flood\n", idle >> 20,
              peak >> 20, after >> 20);
}

TEST(ConnectionFlood, SlowReadersOfOneAddressLockNoModalityOut) {
  SlowReadersLockNoModalityOut(2, 1, 3s);
}

TEST(ConnectionFlood, SlowReadersOf32AddressesLockNoModalityOut) {
  SlowReadersLockNoModalityOut(2, 32, 10s);
}

// The modality behind the flood's own address (a NAT, or the modality's
// own readers): the places to give up are all of that address.
TEST(ConnectionFlood, SlowReadersOfTheModalitysAddressLockNoModalityOut) {
  SlowReadersLockNoModalityOut(1, 1, 3s);
}

// Peers that cause lines as fast as they can: raw associations that echo
// once each, and MLLP frames that hold no message (each answered AE, its
// head logged). The lines of associations and of messages not stored go
// through the budgets of their listeners, so the log grows by no more than
// their bursts and rates allow for the time, with the count of what was
// left out; meanwhile a modality's C-ECHO succeeds and an order from a RIS
// is stored, answered AA and logged.
TEST(ConnectionFlood, EchoesAndJunkFramesGrowTheLogNoMoreThanTheBudgetsAllow) {
  REQUIRE_PEERS({"echoscu", "mllp_send", "python3"});
  servicekit::Installation inst;
  ASSERT_TRUE(inst.Start());
  ASSERT_TRUE(testsupport::WaitForPort(inst.hl7Port()));
  testsupport::WriteFile(inst.dir() + "order.hl7", hl7test::NewOrder("ORDER-IN-FLOOD", "FLOOD1"));
  const std::string junk = "\x0B" + std::string(480, 'J') + "\x1C\x0D";
  std::atomic<long> frames{0};
  testsupport::RunResult echo, order;

  const size_t before = inst.Log().size();
  const auto start = Clock::now();
  {
    Hammer associations(4, [&](int thread, const std::atomic<bool>&) {
      static thread_local unsigned n = 0;
      return EchoAssociation(inst.port(), "127.0.0." + std::to_string(2 + thread * 50 + ++n % 50));
    });
    Hammer senders(2, [&](int thread, const std::atomic<bool>& stop) {
      rawpeer::Connection peer(inst.hl7Port(), "127.0.1." + std::to_string(2 + thread), 2000ms);
      std::string batch;
      for (int i = 0; i < 16; ++i) batch += junk;
      while (!stop && peer.Send(batch) && ReadAnswers(peer.Handle(), 16)) frames += 16;
      return false;
    });
    ASSERT_TRUE(inst.WaitForLog("more lines of DICOM associations not logged"));
    ASSERT_TRUE(inst.WaitForLog("more lines of HL7 messages not stored not logged"));
    echo =
        testsupport::Run({"echoscu", "-aec", "OSTRAPEL", "127.0.0.1", std::to_string(inst.port())});
    order = testsupport::Run({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f",
                              inst.dir() + "order.hl7", "-p", std::to_string(inst.hl7Port()),
                              "127.0.0.1"});
    std::this_thread::sleep_until(start + 12s);
    std::printf("[ info ] %ld echo associations, %ld junk frames\n", associations.Done(),
                frames.load());
  }
  const std::string log = inst.Log();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double grown = static_cast<double>(log.size() - before);
  std::printf("[ info ] %.0f bytes of log in %.1f s of flood, %.0f bytes a second\n", grown,
              seconds, grown / seconds);

  EXPECT_EQ(echo.exitCode, 0) << echo.output;
  EXPECT_NE(order.output.find("MSA|AA|ORDER-IN-FLOOD"), std::string::npos) << order.output;
  EXPECT_EQ(servicekit::Select(
                inst.dir(), "SELECT AccessionNumber FROM Worklist WHERE AccessionNumber='FLOOD1'"),
            std::vector<std::string>{"FLOOD1;"});
  // The stored order's lines are its record: the flood does not crowd them out.
  EXPECT_NE(log.find("ORDER-IN-FLOOD", before), std::string::npos);
  // Bursts and rates of the association lines (256 KiB, 2 KiB/s) and of
  // the lines of messages not stored (128 KiB, 1 KiB/s), count lines
  // included, and a few KiB for the stored order's lines beside them.
  const double bound = 256 * 1024 + 128 * 1024 + (2048 + 1024) * seconds + 8 * 1024;
  EXPECT_LE(grown, bound) << log.substr(before, 4000);
  // The junk frames left out since the last one written (of about a
  // million, a few a second go in) are counted at the stop.
  EXPECT_EQ(inst.Stop(), 0);
  EXPECT_NE(inst.Log().find("more lines of HL7 messages not stored not logged", log.size()),
            std::string::npos);
}
