// The worklist load tool's options: --help and anything it does not
// understand print the usage and end it before it connects anywhere, so it
// never loads a service by mistake.
#include <gtest/gtest.h>

#ifdef OSTRAPEL_BENCH_WORKLIST_LOAD

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

// A listening socket on a free loopback port that counts the connections
// that reached it.
class Listener {
 public:
  Listener() : port_(testsupport::FreePort()) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int on = 1;
    (void)setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(fd_, 16) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return ok_; }
  std::string port() const { return std::to_string(port_); }
  int Accepted() {
    int count = 0;
    for (int client; (client = accept(fd_, nullptr, nullptr)) >= 0; ++count) close(client);
    return count;
  }

 private:
  int port_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(LoadTool, HelpAndUnknownOptionsPrintTheUsageAndConnectNowhere) {
  Listener service;
  ASSERT_TRUE(service.ok());
  const std::string tool = OSTRAPEL_BENCH_WORKLIST_LOAD;
  const struct {
    std::vector<std::string> arguments;
    int exitCode;
  } cases[] = {
      {{"--help"}, 0},
      {{"--port", service.port(), "--help"}, 0},
      {{"--port", service.port(), "-h", "--seconds", "1"}, 0},
      {{"--port", service.port(), "--bogus", "1"}, 2},
      {{"--port", service.port(), "--seconds"}, 2},
      {{"--port", service.port(), "extra"}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    std::string shown;
    for (const auto& a : c.arguments) shown += a + " ";
    SCOPED_TRACE(shown);
    const auto ran = testsupport::Run(argv);
    EXPECT_EQ(ran.exitCode, c.exitCode) << ran.output;
    EXPECT_NE(ran.output.find("usage: bench_worklist_load"), std::string::npos) << ran.output;
    EXPECT_EQ(service.Accepted(), 0);
  }
}

}  // namespace

#endif
