// A running VANTIK under attack while staff work from another address:
// 150 clients of one address sending wrong passwords, 256 connections
// sending wrong passwords from 6 or from 32 addresses, or 500 connections
// trickling their requests a byte at a time. Every page of the logged-in
// staff and every first login is answered within 5 s throughout, and the
// DICOM and HL7 listeners keep answering.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "db/SQLdb.h"
#include "db/UserDB.h"
#include "support/HL7TestSupport.h"
#include "support/ServiceKit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kAttack = 20s;
// The answer time the staff must see. The bound only tells a slow page
// from a lock-out, which would hold the staff for the rest of the attack
// or refuse them: the release build's slowest page is mostly under 0.1 s,
// but on a shared two-core machine, with the attackers' 20,000 connections
// a second, pages took up to 2.8 s; the sanitizer build runs the same code
// several times slower still.
#ifdef __SANITIZE_ADDRESS__
constexpr auto kBound = kAttack / 2;
#else
constexpr auto kBound = 5s;
#endif
// A first login waits for its turn behind a check of each attacking
// address at most.
constexpr auto kLoginBound = std::max<std::chrono::nanoseconds>(kBound, 5s);
constexpr int kFirstLogins = 8;

// A socket of `from` connected to the service's web port; -1 on failure.
int ConnectFrom(const char* from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The attacker runs on the machine of the service here, not on one of its
// own: its threads take only the processor time nobody else wants, so that
// they test the service's defences rather than the machine's share of time.
// Threads it starts inherit this.
void ActAsAnotherMachine() { (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19); }

class WebAttackTest : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEERS({"echoscu", "mllp_send"});
    install_ = std::make_unique<servicekit::Installation>("InitialAdminPassword=staff admin\n");
    SQLdb db("quillon", kOpenReadWrite, install_->dir());
    for (int i = 0; i < kFirstLogins; ++i) {
      UserDB u;
      u.UserName = "nurse" + std::to_string(i);
      u.PassWord = "nurse pw " + std::to_string(i);
      ASSERT_TRUE(u.Insert(db));
    }
    // As in databases made before: a hash of 64 MiB, whose every check
    // costs a quarter of a second or more.
    ASSERT_EQ(db.Exec("INSERT INTO Users (UserName, PassWord, Rights) VALUES ('chief', "
                      "'$argon2id$v=19$m=65536,t=2,p=1$n3Fksp3AOnWkGoiFIkAtNw$"
                      "XHnVhMDlhc5COKDm5fvsylJ+IAiiI1CZtiLs9F7oBl8', 1)"),
              0);
    install_->Add({servicekit::Entry("ACC1", "DOE^JANE", "CT", "20191118")});
    ASSERT_TRUE(install_->Start());
    ASSERT_TRUE(testsupport::WaitForPort(install_->webPort()));
  }

  // Runs `attack` on threads of its own for the attack's time while the
  // staff work from 127.0.0.2: the administrator, logged in before, asks
  // for a page every 250 ms on a kept connection, and every 2 s another
  // nurse logs in for the first time. Every answer must be 200 within the
  // bound (a first login within `loginBound`); C-ECHO and an HL7 order must
  // be answered meanwhile.
  void UnderAttack(const std::function<void(const std::atomic<bool>& running)>& attack,
                   std::chrono::nanoseconds loginBound = kBound) {
    const int port = install_->webPort();
    httplib::Client admin("127.0.0.1", port);
    admin.set_interface("127.0.0.2");
    admin.set_keep_alive(true);
    admin.set_basic_auth("admin", "staff admin");
    admin.set_read_timeout(30, 0);
    ASSERT_EQ(admin.Get("/worklist")->status, 200);  // logged in before the attack

    std::atomic<bool> running{true};
    std::thread attacker([&] {
      ActAsAnotherMachine();
      attack(running);
    });
    std::this_thread::sleep_for(2s);  // the attack is in full swing

    std::vector<std::string> failures;
    std::mutex failuresLock;
    auto timed = [&](const std::string& who, httplib::Client& client, const std::string& path,
                     std::chrono::nanoseconds bound = kBound) {
      const auto start = Clock::now();
      httplib::Result r = client.Get(path);
      const auto took = Clock::now() - start;
      const int status = r ? r->status : -1;
      if (status != 200 || took > bound) {
        std::lock_guard<std::mutex> lock(failuresLock);
        failures.push_back(who + ": " + std::to_string(status) + " after " +
                           std::to_string(took / 1ms) + " ms");
      }
      return took;
    };
    Clock::duration slowestLogin{};
    std::thread logins([&] {
      for (int i = 0; i < kFirstLogins; ++i) {
        httplib::Client nurse("127.0.0.1", port);
        nurse.set_interface("127.0.0.2");
        nurse.set_basic_auth("nurse" + std::to_string(i), "nurse pw " + std::to_string(i));
        nurse.set_read_timeout(30, 0);
        slowestLogin = std::max(slowestLogin, timed("first login of nurse" + std::to_string(i),
                                                    nurse, "/index.htm", loginBound));
        std::this_thread::sleep_for(2s);
      }
    });
    Clock::duration slowest{};
    int pages = 0;
    const auto end = Clock::now() + kAttack;
    while (Clock::now() < end) {
      slowest = std::max(slowest, timed("administrator", admin, "/worklist"));
      ++pages;
      std::this_thread::sleep_for(250ms);
    }
    // The other listeners answer in the middle of it.
    EXPECT_EQ(testsupport::Run({"echoscu", "-to", "10", "-aec", "OSTRAPEL", "127.0.0.1",
                                std::to_string(install_->port())})
                  .exitCode,
              0);
    testsupport::WriteFile(install_->dir() + "order.hl7",
                           hl7test::NewOrder("ATT-1", "ATTACC", "ATT1"));
    auto sent = testsupport::Run({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f",
                                  install_->dir() + "order.hl7", "-p",
                                  std::to_string(install_->hl7Port()), "127.0.0.1"});
    EXPECT_THAT(sent.output, testing::HasSubstr("MSA|AA"));
    logins.join();
    running = false;
    attacker.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    std::cout << pages << " pages of the administrator, slowest " << slowest / 1ms
              << " ms; first logins, slowest " << slowestLogin / 1ms << " ms\n";
    EXPECT_EQ(install_->Stop(), 0);
  }

  // 256 connections from `addresses` addresses (127.0.0.3 and up), each
  // sending wrong passwords one request after another: half of them a
  // password of their own each time, half one drawn from a small set, as
  // tools that try common passwords do.
  void WrongPasswordsFrom(int addresses) {
    const char* const common[] = {"123456", "password", "admin", "Passw0rd"};
    std::atomic<long> tries{0}, busy{0}, broken{0};
    UnderAttack(
        [&](const std::atomic<bool>& running) {
          std::vector<std::thread> clients;
          for (int c = 0; c < 256; ++c) {
            clients.emplace_back([&, c] {
              const std::string from = "127.0.0." + std::to_string(3 + c % addresses);
              for (int n = 0; running; ++n) {
                httplib::Client http("127.0.0.1", install_->webPort());
                http.set_interface(from);
                http.set_read_timeout(30, 0);
                http.set_basic_auth(n % 2 ? "admin" : "chief",
                                    c % 2 ? std::string(common[n % 4])
                                          : "guess " + std::to_string(c) + "-" + std::to_string(n));
                httplib::Result r = http.Get("/worklist");
                ++tries;
                if (r && r->status == 503) ++busy;
                if (!r) ++broken;
              }
            });
          }
          for (std::thread& t : clients) t.join();
        },
        kLoginBound);
    std::cout << tries << " wrong passwords, " << busy << " refused as too many, " << broken
              << " closed unanswered\n";
  }

  std::unique_ptr<servicekit::Installation> install_;
};

TEST_F(WebAttackTest, WrongPasswordsFrom150ClientsLockNobodyOut) {
  std::atomic<long> tries{0}, busy{0};
  UnderAttack([&](const std::atomic<bool>& running) {
    std::vector<std::thread> clients;
    for (int c = 0; c < 150; ++c) {
      clients.emplace_back([&, c] {
        for (int n = 0; running; ++n) {
          httplib::Client http("127.0.0.1", install_->webPort());
          http.set_read_timeout(30, 0);
          // Each try a password of its own, as a guessing tool sends them,
          // for the administrator and for a user of an older hash.
          http.set_basic_auth(n % 2 ? "admin" : "chief",
                              "guess " + std::to_string(c) + "-" + std::to_string(n));
          httplib::Result r = http.Get("/worklist");
          ++tries;
          if (r && r->status == 503) ++busy;
        }
      });
    }
    for (std::thread& t : clients) t.join();
  });
  std::cout << tries << " wrong passwords, " << busy << " refused at once as too many\n";
  EXPECT_GT(busy, 0);
  EXPECT_THAT(install_->Log(), testing::HasSubstr("too many password checks from 127.0.0.1"));
}

TEST_F(WebAttackTest, WrongPasswordsFromSixAddressesLockNobodyOut) { WrongPasswordsFrom(6); }

TEST_F(WebAttackTest, WrongPasswordsFromThirtyTwoAddressesLockNobodyOut) { WrongPasswordsFrom(32); }

TEST_F(WebAttackTest, FiveHundredTricklingConnectionsLockNobodyOut) {
  std::atomic<long> opened{0};
  UnderAttack([&](const std::atomic<bool>& running) {
    // 500 connections of 127.0.0.1, each sending one byte of a request
    // head every 5 s and opening again when the server closes it.
    const std::string head = "GET /worklist HTTP/1.1\r\nHost: vantik\r\nX-Slow: ";
    std::vector<int> fds(500, -1);
    std::vector<size_t> sent(fds.size(), 0);
    while (running) {
      for (size_t i = 0; i < fds.size() && running; ++i) {
        if (fds[i] >= 0) {
          pollfd p{fds[i], POLLIN, 0};
          char buf[512];
          if (poll(&p, 1, 0) > 0 && recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) >= 0) {
            close(fds[i]);  // answered (408 or 503) or closed: open again
            fds[i] = -1;
          }
        }
        if (fds[i] < 0) {
          fds[i] = ConnectFrom("127.0.0.1", install_->webPort());
          sent[i] = 0;
          ++opened;
        }
        if (fds[i] >= 0) {
          const char byte = sent[i] < head.size() ? head[sent[i]] : 'x';
          (void)!send(fds[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          ++sent[i];
        }
        std::this_thread::sleep_for(10ms);  // 500 sockets in 5 s
      }
    }
    for (int fd : fds)
      if (fd >= 0) close(fd);
  });
  std::cout << opened << " trickling connections opened\n";
  EXPECT_GE(opened, 500);
}

}  // namespace
