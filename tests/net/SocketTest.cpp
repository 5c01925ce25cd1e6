// Tests of the TCP endpoint: host and port resolution, listening and
// accepting, connection failures, time-outs and peer closes, the packet dump
// and the live-socket count under many threads.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "net/Socket.h"
#include "net/SocketTestPair.h"
#include "platform/TcpSocket.h"

namespace {

int PortOf(const platform::ServiceInfo* service) {
  return service ? platform::NetworkToHost16(service->Port) : -1;
}

TEST(Socket, PortTextIsANumberModulo65536OrAServiceName) {
  struct Case {
    const char* text;
    int port;  // -1: does not resolve
  } cases[] = {{"104", 104}, {"65640", 104}, {" +104x", 104},        {"http", 80},
               {"0", -1},    {"65536", -1},  {"no-such-service", -1}};
  for (const Case& c : cases) {
    Socket socket;
    EXPECT_EQ(PortOf(socket.ResolvePort(c.text, nullptr)), c.port) << c.text;
  }
}

TEST(Socket, OnlyAValidDottedAddressSkipsTheNameLookUp) {
  struct Case {
    const char* text;
    bool numeric;
  } cases[] = {{"10.1.2.3", true},           {"0.0.0.0", true},    {"127.0.0.1", true},
               {"1pacs.example.org", false}, {"10.1.2", false},    {"256.1.1.1", false},
               {" 10.1.2.3", false},         {"10.1.2.3x", false}, {"", false}};
  for (const Case& c : cases) {
    uint32_t address = 0;
    EXPECT_EQ(platform::ParseDottedIPv4(c.text, address), c.numeric) << c.text;
  }
  Socket socket;
  const platform::HostInfo* host = socket.ResolveHost("10.1.2.3");
  ASSERT_NE(host, nullptr);
  ASSERT_EQ(host->AddressList.size(), 1u);
  EXPECT_EQ(host->AddressList[0], socket.NumericAddress);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&socket.NumericAddress);
  EXPECT_EQ(bytes[0], 10);
  EXPECT_EQ(bytes[3], 3);

  host = socket.ResolveHost("localhost");
  ASSERT_NE(host, nullptr);
  uint32_t loopback = 0;
  ASSERT_TRUE(platform::ParseDottedIPv4("127.0.0.1", loopback));
  EXPECT_EQ(host->AddressList.at(0), loopback);
}

TEST(Socket, ConnectsSendsReceivesAndSeesThePeerClose) {
  LogCapture log;
  LoopbackPair pair;
  Socket& local = *pair.local.dsocket;
  Socket& peer = *pair.peer.dsocket;
  ASSERT_TRUE(peer.SendBinary("hello", 5));
  char got[16] = {};
  int n = 0;
  while (n < 5) {
    int r = local.ReadBinary(got + n, sizeof got - n);
    ASSERT_GT(r, 0);
    n += r;
  }
  EXPECT_EQ(std::string(got, 5), "hello");

  ASSERT_TRUE(peer.SendBinary("x", 1));
  ASSERT_EQ(local.ReadBinary(got, 1), 1);  // at most the capacity asked for
  platform::ShutdownBoth(peer.Socketfd);   // an orderly close by the peer
  EXPECT_EQ(local.ReadBinary(got, sizeof got), -1);
  EXPECT_FALSE(local.Connected);
  EXPECT_FALSE(local.SendBinary("x", 1));
  EXPECT_EQ(local.ReadBinary(got, sizeof got), -1);
  EXPECT_EQ(log.Text(), "");  // a peer close is not an error of ours
}

TEST(Socket, ASilentPeerTimesOutAndClosesTheSocket) {
  for (int seconds : {1, 0}) {
    LogCapture log;
    LoopbackPair pair;
    Socket& local = *pair.local.dsocket;
    local.SetTimeout(seconds);
    char got[8];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(local.ReadBinary(got, sizeof got), -1);
    // Generous: only a hang would take this long.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(log.Has("ERROR, Socket::ReadBinary, Timed out"));
    EXPECT_FALSE(local.Connected);
    EXPECT_EQ(local.Socketfd, 0);
  }
}

// A peer that never reads cannot hold a sender either: once its queues are
// full, a send waits at most TimeoutSeconds and then fails.
TEST(Socket, APeerThatNeverReadsMakesTheSendFail) {
  LogCapture log;
  LoopbackPair pair;
  Socket& local = *pair.local.dsocket;
  local.SetTimeout(1);
  std::vector<char> block(1 << 20, 'x');
  bool sent = true;
  // Loopback queues hold a few MiB at most; 256 MiB would only pass if the
  // peer were reading.
  for (int i = 0; i < 256 && sent; ++i)
    sent = local.SendBinary(block.data(), static_cast<int>(block.size()));
  EXPECT_FALSE(sent);
  EXPECT_TRUE(log.Has("ERROR, Socket::SendBinary, couldn't send: " + std::to_string(ETIMEDOUT)))
      << log.Text();
}

// A send that waits for a peer that reads nothing ends when the Breaker is
// raised: quietly, with Woken and SendCut set, for the owner to say why
// and to know that the peer holds part of what was sent.
TEST(Socket, ABreakerEndsASendQuietly) {
  LogCapture log;
  LoopbackPair pair;
  Socket& local = *pair.local.dsocket;
  platform::WaitBreaker breaker;
  local.Breaker = &breaker;
  std::thread raiser([&breaker] {
    while (breaker.WaitingLevel() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    breaker.Raise(EndAllWaits);
  });
  std::vector<char> block(1 << 20, 'x');
  bool sent = true;
  for (int i = 0; i < 256 && sent; ++i)
    sent = local.SendBinary(block.data(), static_cast<int>(block.size()));
  raiser.join();
  EXPECT_FALSE(sent);
  EXPECT_TRUE(local.Woken);
  EXPECT_TRUE(local.SendCut);
  EXPECT_TRUE(local.Connected);
  EXPECT_EQ(log.Text(), "");
}

// Running out of descriptors passes as connections end: the listener waits
// for one to come free instead of giving up its listening socket for good.
TEST(Socket, AcceptWaitsOutAShortageOfDescriptors) {
  LogCapture log;
  WriteLog("INFO, begin");  // the log file is open before descriptors run short
  Socket listener;
  const std::string port = std::to_string(testsupport::FreePort());
  ASSERT_TRUE(listener.Listen(port));
  Socket client;  // connects while descriptors are still there
  ASSERT_TRUE(client.Connect("127.0.0.1", port));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> filler;
  filler.reserve(1024);
  std::atomic<bool> filled{false};
  // Descriptors come back only once Accept has met the shortage, which its
  // warning in the log shows; the log is read through a descriptor opened
  // while there still are some.
  const int logFd = open(log.dir.file("test.log").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(logFd, 0);
  // Started first: nothing else is created while descriptors are short.
  std::atomic<bool> running{false};
  std::thread release([&filler, &saved, &filled, &running, logFd] {
    running = true;
    while (!filled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string warning = "WARNING, Socket::Accept, out of descriptors";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::string text(1 << 16, '\0'); std::chrono::steady_clock::now() < limit;) {
      const ssize_t n = pread(logFd, text.data(), text.size(), 0);
      if (n > 0 && text.substr(0, static_cast<size_t>(n)).find(warning) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
  });
  // The thread runs before descriptors go short: starting it needs none, but
  // the sanitizers' checks of its first call do.
  while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  if (setrlimit(RLIMIT_NOFILE, &low) == 0)
    for (int fd; filler.size() < filler.capacity() && (fd = dup(listener.ListenSocketfd)) >= 0;)
      filler.push_back(fd);
  filled = true;
  const bool accepted = listener.Accept();
  release.join();
  close(logFd);
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(listener.Listened);
  EXPECT_GT(listener.Socketfd, 0);
  // Said once, not once per look.
  EXPECT_EQ(log.Count("WARNING, Socket::Accept, out of descriptors (limit 512"), 1) << log.Text();
}

// The stop ends a wait for a free descriptor: the listener does not need a
// connection it could not accept anyway.
TEST(Socket, ABreakerEndsTheWaitForAFreeDescriptor) {
  LogCapture log;
  WriteLog("INFO, begin");
  Socket listener;
  platform::WaitBreaker breaker;
  listener.Breaker = &breaker;
  const std::string port = std::to_string(testsupport::FreePort());
  ASSERT_TRUE(listener.Listen(port));
  Socket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> filler;
  filler.reserve(1024);
  std::atomic<bool> filled{false};
  std::atomic<bool> running{false};
  std::atomic<bool> restored{false};
  std::thread stop([&breaker, &filled, &running, &restored] {
    running = true;
    while (!filled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    breaker.Raise(EndIdleWaits);
    // Ends only with descriptors back, for the same reason as it starts.
    while (!restored) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // The thread runs before descriptors go short: starting it needs none, but
  // the sanitizers' checks of its first call do.
  while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  if (setrlimit(RLIMIT_NOFILE, &low) == 0)
    for (int fd; filler.size() < filler.capacity() && (fd = dup(listener.ListenSocketfd)) >= 0;)
      filler.push_back(fd);
  filled = true;
  const bool accepted = listener.Accept();
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  restored = true;
  stop.join();
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(listener.Woken);
  EXPECT_TRUE(listener.Listened) << "the listening socket is kept";
  EXPECT_FALSE(log.Has("ERROR Socket:Accept not Socketfd"));
}

TEST(Socket, ListenAcceptAndConnectFailuresAreReported) {
  LogCapture log;
  Socket idle;
  EXPECT_FALSE(idle.Accept());
  EXPECT_TRUE(log.Has("ERROR Socket:Accept not Listened"));
  EXPECT_FALSE(idle.Listen("no-such-service"));
  EXPECT_TRUE(log.Has("ERROR, could not resolve port"));

  Socket first;
  std::string port;
  for (int i = 0; i < 20 && port.empty(); ++i) {
    std::string candidate = std::to_string(testsupport::FreePort());
    if (first.Listen(candidate)) port = candidate;
  }
  ASSERT_FALSE(port.empty());
  EXPECT_TRUE(first.Listened);
  EXPECT_NE(first.ListenSocketfd, 0);
  Socket second;
  EXPECT_FALSE(second.Listen(port));
  EXPECT_TRUE(log.Has("ERROR, could not bind socket"));
  EXPECT_FALSE(second.Listened);

  first.Close();  // nobody listens there any more
  Socket client;
  EXPECT_FALSE(client.Connect("127.0.0.1", port));
  EXPECT_TRUE(log.Has("ERROR, Connecting to Socket: 127.0.0.1:" + port + ", 111"));
  EXPECT_FALSE(client.Connected);
  EXPECT_EQ(client.Socketfd, 0);
  EXPECT_FALSE(client.Connect("127.0.0.1", "no-such-service"));
  EXPECT_TRUE(log.Has("ERROR, could not resolve host port"));
  EXPECT_FALSE(client.SendBinary("x", 1));
}

// A host whose packets are dropped never answers the connection; the
// connect gives up after TimeoutSeconds instead of the system's two minutes.
// A listener whose accept queue is full drops the handshake the same way.
TEST(Socket, AConnectionThatIsNeverAnsweredFailsAfterTheTimeOut) {
  LogCapture log;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(listener, 0), 0);  // never accepted: the queue fills at once
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  std::vector<std::unique_ptr<Socket>> queued;
  bool timedOut = false;
  for (int i = 0; i < 16 && !timedOut; ++i) {
    auto client = std::make_unique<Socket>();
    client->SetTimeout(1);
    const auto start = std::chrono::steady_clock::now();
    if (client->Connect("127.0.0.1", port)) {
      queued.push_back(std::move(client));
      continue;
    }
    timedOut = true;
    // Generous: without the bound this takes about two minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(client->Connected);
    EXPECT_EQ(client->Socketfd, 0);
  }
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(
      log.Has("ERROR, Connecting to Socket: 127.0.0.1:" + port + ", " + std::to_string(ETIMEDOUT)));
  // A connection that did get through is an ordinary blocking one.
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(fcntl(queued.front()->Socketfd, F_GETFL) & O_NONBLOCK, 0);
  close(listener);
}

TEST(Socket, ListenerHandsTheAcceptedHandleOverAndKeepsListening) {
  Socket listener;
  std::string port;
  for (int i = 0; i < 20 && port.empty(); ++i) {
    std::string candidate = std::to_string(testsupport::FreePort());
    if (listener.Listen(candidate)) port = candidate;
  }
  ASSERT_FALSE(port.empty());
  for (int round = 0; round < 2; ++round) {
    Socket client;
    std::thread connector([&] { EXPECT_TRUE(client.Connect("127.0.0.1", port)); });
    ASSERT_TRUE(listener.Accept());
    connector.join();
    Socket adopted;
    adopted.Socketfd = listener.Socketfd;
    adopted.Connected = true;
    listener.Socketfd = 0;
    listener.Connected = false;
    ASSERT_TRUE(client.SendBinary("ok", 2));
    char got[2];
    int n = 0;
    while (n < 2) {
      int r = adopted.ReadBinary(got + n, 2 - n);
      ASSERT_GT(r, 0);
      n += r;
    }
    EXPECT_EQ(std::string(got, 2), "ok");
  }
}

TEST(Socket, DumpShowsHexAndTextOfAtMost256Bytes) {
  EXPECT_EQ(FormatDump("abc", 3, true), "     3 >> 61 62 63 \r\nabc\r\n\r\n");
  const unsigned char odd[] = {0x41, 0x7B, 0x0D};
  EXPECT_EQ(FormatDump(odd, 3, false), "     3 << 41 7B 0D \r\nA..\r\n\r\n");

  std::vector<unsigned char> block(257, 'z');
  std::string full = FormatDump(block.data(), 256, true);
  EXPECT_EQ(full.find("[MORE DATA...]"), std::string::npos);
  EXPECT_EQ(full.size(), 10 + 256 * 3 + 2 + 256 + 4);
  std::string more = FormatDump(block.data(), 257, true);
  EXPECT_EQ(more, "   257 >> " + std::string(full.substr(10, 256 * 3)) + " [MORE DATA...]\r\n" +
                      std::string(256, 'z') + " [MORE DATA...]\r\n\r\n");
}

TEST(Socket, TrafficIsDumpedAtLevelThreeUnlessSuppressed) {
  LoopbackPair pair;
  {
    LogCapture log(2);
    ASSERT_TRUE(pair.peer.dsocket->SendBinary("abc", 3));
    EXPECT_EQ(log.Text(), "");
  }
  LogCapture log(3);
  char got[8];
  int n = 0;
  while (n < 3) n += pair.local.dsocket->ReadBinary(got + n, 3 - n);
  pair.peer.dsocket->DumpSuppressed = true;
  ASSERT_TRUE(pair.peer.dsocket->SendBinary("secret", 6));
  pair.peer.dsocket->DumpSuppressed = false;
  ASSERT_TRUE(pair.peer.dsocket->SendBinary("abc", 3));
  std::string text = log.Text();
  EXPECT_NE(text.find("<< 61 62 63 \r\nabc\r\n\r\n"), std::string::npos);
  EXPECT_NE(text.find("     3 >> 61 62 63 \r\nabc\r\n\r\n"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(Socket, LiveCountStaysExactUnderManyThreads) {
  uint16_t before;
  {
    std::lock_guard<std::mutex> hold(SocketCountLock);
    before = SocketCount;
  }
  std::vector<std::thread> threads;
  std::atomic<bool> allCounted{true};
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&allCounted] {
      for (int i = 0; i < 300; ++i) {
        Socket a;
        Socket b;
        if (!a.Counted || !b.Counted) allCounted = false;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(allCounted);
  std::lock_guard<std::mutex> hold(SocketCountLock);
  EXPECT_EQ(SocketCount, before);
}

}  // namespace
