// Many browsers at once against a running VANTIK with authentication on:
// 20 clients add, search and re-status entries for 30 seconds. No answer may
// be an error, every add that was answered as done must be stored, and the
// service's memory must stay bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "db/SQLdb.h"
#include "db/UserDB.h"
#include "support/ServiceKit.h"

namespace {

// Resident memory of a process in KiB; 0 when unknown.
long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST(WebLoad, TwentyClientsAddSearchAndSetStatusWithoutLoss) {
  servicekit::Installation install("InitialAdminPassword=load admin\n");
  {
    SQLdb db("quillon", kOpenReadWrite, install.dir());
    UserDB clerk;
    clerk.UserName = "clerk";
    clerk.PassWord = "load clerk";
    ASSERT_TRUE(clerk.Insert(db));
  }
  std::vector<WorklistDB> existing;
  for (int i = 0; i < 200; ++i)
    existing.push_back(
        servicekit::Entry("E" + std::to_string(i), "LOAD^" + std::to_string(i), "CT", "20191118"));
  install.Add(existing);
  ASSERT_TRUE(install.Start());
  ASSERT_TRUE(testsupport::WaitForPort(install.webPort()));

  constexpr int kClients = 20;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::mutex lock;
  std::map<int, int> statuses;  // answer status -> count
  std::vector<std::string> added, failures;
  std::atomic<bool> running{true};

  std::vector<long> rss;
  std::thread sampler([&] {
    while (running) {
      rss.push_back(ResidentKiB(install.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });

  const char* const kStatuses[] = {"IN+PROGRESS", "COMPLETED", "DISCONTINUED", "SCHEDULED"};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client http("127.0.0.1", install.webPort());
      http.set_keep_alive(true);
      http.set_read_timeout(120, 0);
      http.set_write_timeout(120, 0);
      if (c % 2)
        http.set_basic_auth("clerk", "load clerk");
      else
        http.set_basic_auth("admin", "load admin");
      std::vector<std::string> mine;
      for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
        std::string accession;
        std::string path, body;
        switch (n % 3) {
          case 0:
            accession = "L" + std::to_string(c) + "-" + std::to_string(n);
            path = "/wlprocess";
            body = ("PatientID=LP" + std::to_string(c) +
                    "&LastName=LOAD&FirstName=" + std::to_string(n) +
                    "&PatientBD=1970-01-01&PatientSex=M&Modality=CT&StartDate=2019-"
                    "11-18&HOUR=09&MINUTES=30&AccessionNumber=" +
                    accession + "&Submit=Submit");
            break;
          case 1:
            path = "/display_wlquery";
            body =
                ("PatientID=&LastName=LOAD&FirstName=FIRST&DateFrom=2019-11-18&DateTo="
                 "2019-11-18&Offset=" +
                 std::to_string(10 * (n % 20)) + "&Modality=0&Query=Query");
            break;
          default:
            path = "/wlsetstatus";
            body = ("AccessionNumber=" + (mine.empty() ? std::string("E1") : mine.back()) +
                    "&SPSStatus=" + kStatuses[n % 4]);
        }
        httplib::Result r = http.Post(path, body, "application/x-www-form-urlencoded");
        std::lock_guard<std::mutex> guard(lock);
        if (!r) {
          failures.push_back("client " + std::to_string(c) + ": " + httplib::to_string(r.error()));
          continue;
        }
        ++statuses[r->status];
        if (r->status != 200) failures.push_back(std::to_string(r->status) + " " + r->body);
        if (n % 3 == 0 && r->body.find("Added Worklist entry") != std::string::npos) {
          added.push_back(accession);
          mine.push_back(accession);
        } else if (n % 3 == 0) {
          failures.push_back("add refused: " + r->body);
        }
        if (n % 3 == 2 && r->body.find(" Updated Worklist entry") == std::string::npos)
          failures.push_back("status refused: " + r->body);
      }
    });
  }
  for (auto& t : clients) t.join();
  running = false;
  sampler.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  EXPECT_EQ(statuses.count(500), 0u);
  EXPECT_GT(added.size(), static_cast<size_t>(kClients));
  auto stored = servicekit::Select(install.dir(),
                                   "SELECT count(*) FROM Worklist WHERE AccessionNumber LIKE 'L%'");
  EXPECT_EQ(stored, std::vector<std::string>{std::to_string(added.size()) + ";"});

  // Memory: bounded (two password checks of 64 MiB at most at once), and
  // not growing with the number of requests served.
  ASSERT_GT(rss.size(), 10u);
  const long peak = *std::max_element(rss.begin(), rss.end());
#ifndef __SANITIZE_ADDRESS__  // its quarantine holds freed memory on purpose
  const long early = rss[rss.size() / 4];
  EXPECT_LT(peak, 400L * 1024) << "peak resident KiB";
  EXPECT_LT(rss.back(), early + 64L * 1024) << "resident KiB grew from " << early;
#endif
  EXPECT_EQ(install.Stop(), 0);
  std::cout << "adds " << added.size() << ", answers " << statuses[200] << ", peak RSS "
            << peak / 1024 << " MiB\n";
}

}  // namespace
