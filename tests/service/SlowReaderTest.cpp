// Whole-worklist answers against the running service: hundreds of
// requesters that take their answers slowly hold little of its memory and
// lock no modality out, and requesters that take them at full speed add a
// bounded amount to its log.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/RawDicomPeer.h"
#include "support/ServiceKit.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kEntries = 10000;

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The resident size of a process (VmRSS), in bytes; -1 when unknown.
long Resident(int pid) {
  std::istringstream status(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return -1;
}

void AddWorklist(servicekit::Installation& inst) {
  std::vector<WorklistDB> entries;
  for (int i = 0; i < kEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "SLOW%05d^PAT", i);
    entries.push_back(servicekit::Entry("S" + std::to_string(i), name, "CT", "20240105"));
  }
  inst.Add(entries);
}

// An association from `from` that asks for the whole worklist; nullptr when
// it was not accepted.
std::unique_ptr<rawpeer::Connection> AskForAll(int port, const std::string& from,
                                               int receiveBuffer = 0) {
  auto c = std::make_unique<rawpeer::Connection>(port, from, 5000ms, receiveBuffer);
  if (!c->ok() || !c->Send(rawpeer::AssociateRQ("OSTRAPEL", "READER", rawpeer::kWorklistFind)) ||
      c->ReadPDU() != rawpeer::kAssociateAC ||
      !c->Send(rawpeer::FindRQ(1, rawpeer::WholeWorklistQuery())))
    return nullptr;
  return c;
}

// Readers that take 4 KiB of their answer every 3 to 10 s, each at its own
// pace, on a thread of their own, until they go.
class SlowReaders {
 public:
  explicit SlowReaders(std::vector<std::unique_ptr<rawpeer::Connection>> readers)
      : readers_(std::move(readers)), thread_([this] { Run(); }) {}
  ~SlowReaders() {
    stop_ = true;
    thread_.join();
  }
  SlowReaders(const SlowReaders&) = delete;
  SlowReaders& operator=(const SlowReaders&) = delete;
  // Readers whose answer has begun to come.
  size_t Answered() const { return answered_; }

 private:
  void Run() {
    std::mt19937 random(7);
    std::vector<Clock::time_point> due(readers_.size(), Clock::now());
    std::vector<bool> begun(readers_.size(), false);
    std::vector<pollfd> fds(readers_.size());
    char bytes[4096];
    while (!stop_) {
      const auto now = Clock::now();
      for (size_t i = 0; i < readers_.size(); ++i)
        fds[i] = {readers_[i]->Handle(), static_cast<short>(now >= due[i] ? POLLIN : 0), 0};
      (void)poll(fds.data(), fds.size(), 100);
      for (size_t i = 0; i < readers_.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        if (recv(fds[i].fd, bytes, sizeof bytes, MSG_DONTWAIT) <= 0) continue;
        due[i] = Clock::now() + std::chrono::milliseconds(3000 + random() % 7000);
        if (!begun[i]) {
          begun[i] = true;
          ++answered_;
        }
      }
    }
  }

  std::vector<std::unique_ptr<rawpeer::Connection>> readers_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answered_{0};
  std::thread thread_;
};

std::string MppsJob(int round) {
  const std::string accession = "M" + std::to_string(round);
  const std::string uid = "1.2.826.0.1.3680043.2.7351.77." + std::to_string(round);
  return R"({"steps":[{"op":"create","uid":")" + uid +
         R"(","dataset":{"PerformedProcedureStepStatus":"IN PROGRESS",)"
         R"("ScheduledStepAttributesSequence":[{"AccessionNumber":")" +
         accession + R"(","StudyInstanceUID":"1.2.3.)" + accession +
         R"(","ScheduledProcedureStepID":"SPS)" + accession + R"("}]}},{"op":"set","uid":")" + uid +
         R"(","dataset":{"PerformedProcedureStepStatus":"COMPLETED"}}]})";
}

// 255 associations (one below the bound), from `addresses` addresses, each
// asking for all 10,000 entries and taking 4 KiB of the answer every 3 to
// 10 s through a small receive buffer, so that the service's system takes
// little of it on their behalf. Meanwhile a modality's C-ECHO, its worklist
// query and its MPPS N-CREATE and N-SET succeed, one after the other, and
// the service's peak resident size stays far below what holding the
// answers would cost (the entries of one answer alone are some 2 MiB as
// rows).
void SlowReadersLockNoModalityOut(int addresses) {
  REQUIRE_PEERS({"echoscu", "findscu", "dump2dcm", "node"}, {"dcmjs-dimse"});
  ASSERT_TRUE(testsupport::RaiseDescriptorLimit(4096)) << "the test needs 4096 descriptors";
  servicekit::Installation inst;
  AddWorklist(inst);
  std::vector<WorklistDB> mpps;
  for (int round = 0; round < 20; ++round)
    mpps.push_back(servicekit::Entry("M" + std::to_string(round), "MPPS^" + std::to_string(round),
                                     "MR", "20240105"));
  inst.Add(mpps);
  ASSERT_TRUE(inst.Start());

  std::vector<std::unique_ptr<rawpeer::Connection>> readers;
  const long idle = Resident(inst.pid());
  for (int i = 0; i < 255; ++i) {
    auto reader = AskForAll(inst.port(), "127.0.0." + std::to_string(2 + i % addresses), 4096);
    ASSERT_TRUE(reader) << "reader " << i;
    readers.push_back(std::move(reader));
  }
  auto slow = std::make_unique<SlowReaders>(std::move(readers));
  for (int i = 0; i < 1200 && slow->Answered() < 255; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(slow->Answered(), 255u);

  int echoed = 0, found = 0, performed = 0;
  std::string mppsOutput;
  for (int round = 0; round < 20; ++round) {
    auto echo =
        testsupport::Run({"echoscu", "-aec", "OSTRAPEL", "127.0.0.1", std::to_string(inst.port())});
    echoed += echo.exitCode == 0;
    auto find = servicekit::FindWorklist(
        inst.port(), "(0008,0050) SH [M" + std::to_string(round) + "]\n(0010,0010) PN []\n");
    found += find.ok && find.responses.size() == 1;
    auto set = servicekit::RunMppsClient(inst.port(), MppsJob(round));
    performed += CountOf(set.output, R"("status":0,)") == 2;
    mppsOutput = set.output;
  }
  EXPECT_GE(echoed, 18);
  EXPECT_GE(found, 18);
  EXPECT_GE(performed, 18) << mppsOutput;
  const long peak = testsupport::PeakResident(inst.pid());
  ASSERT_GT(peak, 0);
#ifndef __SANITIZE_ADDRESS__  // its quarantine holds freed memory on purpose
  EXPECT_LT(peak, 320L << 20) << "peak " << (peak >> 20) << " MiB";
#endif
  // Once they have gone, the service gives back what their answers used.
  slow.reset();
  for (int i = 0; i < 1200 && Resident(inst.pid()) > idle + (32L << 20); ++i)
    std::this_thread::sleep_for(50ms);
  const long after = Resident(inst.pid());
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LE(after, idle + (32L << 20)) << "idle " << (idle >> 20) << " MiB";
#endif
  std::printf(
      "[ info ] resident %ld MiB idle, peak %ld MiB, %ld MiB after; %d, %d and %d of 20 "
      "modality exchanges\n",
      idle >> 20, peak >> 20, after >> 20, echoed, found, performed);
}

}  // namespace

TEST(SlowReaders, TwoHundredFiftyFiveFromOneAddressHoldLittleAndLockNoModalityOut) {
  SlowReadersLockNoModalityOut(1);
}

TEST(SlowReaders, TwoHundredFiftyFiveFromThirtyTwoAddressesHoldLittleAndLockNoModalityOut) {
  SlowReadersLockNoModalityOut(32);
}

// Four requesters read all 10,000 entries at full speed, six whole
// answers each, one after the other on an association each: the lines of
// their queries add to the log no more than the budget of query lines
// allows (32 KiB at once, 1 KiB a second after that), each answer logged
// naming only its first 20 entries.
TEST(SlowReaders, FullSpeedReadersOfTheWholeWorklistAddABoundedLog) {
  servicekit::Installation inst;
  AddWorklist(inst);
  ASSERT_TRUE(inst.Start());
  const size_t before = inst.Log().size();
  const auto start = Clock::now();
  std::vector<std::unique_ptr<rawpeer::Connection>> readers;
  for (int i = 0; i < 4; ++i) {
    auto reader = AskForAll(inst.port(), "");
    ASSERT_TRUE(reader);
    readers.push_back(std::move(reader));
  }
  std::atomic<int> answers{0}, failures{0};
  std::vector<std::thread> threads;
  for (auto& reader : readers) {
    threads.emplace_back([&, c = reader.get()] {
      for (uint16_t id = 1; id <= 6; ++id) {
        if (id > 1 && !c->Send(rawpeer::FindRQ(id, rawpeer::WholeWorklistQuery()))) break;
        int status = -1;
        for (std::string body; status == -1 || status == 0xFF00;) {
          if (c->ReadPDU(&body) != rawpeer::kPData) break;
          const int got = rawpeer::CommandStatus(body);
          if (got != -1) status = got;
        }
        if (status != 0) break;
        ++answers;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string log = inst.Log().substr(before);

  EXPECT_EQ(answers, 24);
  // The budget, and the four "Associated with" lines.
  const double bound = 32 * 1024 + 1024 * (seconds + 1) + 4 * 64;
  EXPECT_LE(static_cast<double>(log.size()), bound) << log.substr(0, 4000);
  EXPECT_EQ(CountOf(log, "INFO, CreateWLResponse, Patient="),
            20 * CountOf(log, "INFO, CreateWLResponse, 9980 more entries sent"));
  std::printf("[ info ] %d answers of 10,000 entries in %.1f s added %zu bytes of log\n",
              answers.load(), seconds, log.size());
}
