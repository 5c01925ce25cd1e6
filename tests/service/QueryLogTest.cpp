// Whole-worklist answers against the running service: requesters that take
// them at full speed add a bounded amount to its log. (Requesters that take
// them slowly are in ConnectionFloodTest.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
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
std::unique_ptr<rawpeer::Connection> AskForAll(int port, const std::string& from) {
  auto c = std::make_unique<rawpeer::Connection>(port, from, 5000ms);
  if (!c->ok() || !c->Send(rawpeer::AssociateRQ("OSTRAPEL", "READER", rawpeer::kWorklistFind)) ||
      c->ReadPDU() != rawpeer::kAssociateAC ||
      !c->Send(rawpeer::FindRQ(1, rawpeer::WholeWorklistQuery())))
    return nullptr;
  return c;
}

}  // namespace

// Four requesters read all 10,000 entries at full speed, six whole
// answers each, one after the other on an association each: the lines of
// their queries add to the log no more than the budget of query lines
// allows (32 KiB at once, 1 KiB a second after that), each answer logged
// naming only its first 20 entries.
TEST(QueryLog, FullSpeedReadersOfTheWholeWorklistAddABoundedLog) {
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
