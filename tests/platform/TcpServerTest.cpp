// Tests of the thread-per-connection TCP server: callbacks per connection,
// bytes offered before a peer's close, bind failures, clean shutdown.
#include "platform/TcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/PeerProgress.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until `want` bytes came, the peer closed, or 20 s passed.
std::string ReadAtLeast(int fd, size_t want) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  char buf[4096];
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True when the peer has closed (EOF) within 20 s.
bool SeesClose(int fd) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

// True when the peer has closed (EOF or reset) by now or within `wait`.
bool SeesCloseWithin(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[256];
  return recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

void SendAll(int fd, const std::string& s) {
  ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// A callback for messages in angle brackets: "<" opens one, ">" ends it and
// is answered "ok". AngleBrackets() takes bytes a callback has already read.
void AngleBrackets(TcpConnection& c, const std::string& got) {
  if (got.find('<') != std::string::npos) c.SetHolding(true);
  if (got.find('>') != std::string::npos) {
    c.SetHolding(false);
    c.MessageDone();
    (void)c.Write("ok");
  }
}

void AngleBracketMessages(TcpConnection& c) { AngleBrackets(c, c.ReadBytes(c.InputBufferSize())); }

}  // namespace

TEST(TcpServer, EchoesOnEveryConnectionAtOnce) {
  int port = testsupport::FreePort();
  TcpServer server;
  server.SetDefaultPort(static_cast<uint16_t>(port));
  server.SetOnExecute([](TcpConnection& c) {
    (void)c.Write(c.ReadBytes(c.InputBufferSize()));
  });  // a failed write ends the connection
  server.SetActive(true);
  ASSERT_TRUE(server.Active());

  constexpr int kClients = 8;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      int fd = ConnectTo(port);
      if (fd < 0) return;
      std::string expect;
      for (int round = 0; round < 20; ++round) {
        std::string msg = "client" + std::to_string(i) + "-" + std::to_string(round) + ";";
        send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
        expect += msg;
      }
      if (ReadAtLeast(fd, expect.size()) == expect) ++ok;
      close(fd);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, kClients);
}

TEST(TcpServer, KeepsStatePerConnectionAndOffersBytesSentBeforeClose) {
  int port = testsupport::FreePort();
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> finished;
  TcpServer server;
  server.SetDefaultPort(static_cast<uint16_t>(port));
  server.SetOnExecute([&](TcpConnection& c) {
    if (!c.Data().has_value()) c.Data() = std::string();
    auto& seen = std::any_cast<std::string&>(c.Data());
    seen += c.ReadBytes(c.InputBufferSize());
    if (seen.size() >= 6) {
      std::lock_guard<std::mutex> g(lock);
      finished.push_back(seen);
      cv.notify_all();
    }
  });
  server.SetActive(true);

  int a = ConnectTo(port), b = ConnectTo(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  SendAll(a, "aaa");
  SendAll(b, "bbb");
  SendAll(a, "AAA");
  SendAll(b, "BBB");
  close(a);  // closed right after the write: the bytes still reach the callback
  close(b);
  std::unique_lock<std::mutex> g(lock);
  ASSERT_TRUE(cv.wait_for(g, 20s, [&] { return finished.size() == 2; }));
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished[0], "aaaAAA");
  EXPECT_EQ(finished[1], "bbbBBB");
}

TEST(TcpServer, BusyPortThrowsAndServerStaysInactive) {
  int port = testsupport::FreePort();
  TcpServer first;
  first.SetDefaultPort(static_cast<uint16_t>(port));
  first.SetActive(true);
  TcpServer second;
  second.SetDefaultPort(static_cast<uint16_t>(port));
  EXPECT_THROW(second.SetActive(true), std::runtime_error);
  EXPECT_FALSE(second.Active());
}

TEST(TcpServer, StopClosesOpenConnectionsAndIsFinal) {
  int port = testsupport::FreePort();
  std::atomic<int> calls{0};
  auto server = std::make_unique<TcpServer>();
  server->SetDefaultPort(static_cast<uint16_t>(port));
  server->SetOnExecute([&](TcpConnection& c) {
    ++calls;
    (void)c.Write(c.ReadBytes(c.InputBufferSize()));  // a failed write ends the connection
  });
  server->SetActive(true);
  int fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "ping");
  ASSERT_EQ(ReadAtLeast(fd, 4), "ping");

  server->SetActive(false);  // returns with the idle connection still open on our side
  EXPECT_FALSE(server->Active());
  EXPECT_TRUE(SeesClose(fd));
  int before = calls;
  send(fd, "more", 4, MSG_NOSIGNAL);
  EXPECT_LT(ConnectTo(port), 0);
  EXPECT_EQ(calls, before);
  close(fd);

  server->SetActive(true);  // the port can be taken again at once
  int again = ConnectTo(port);
  ASSERT_GE(again, 0);
  SendAll(again, "x");
  EXPECT_EQ(ReadAtLeast(again, 1), "x");
  close(again);
  server.reset();
}

// A stop ends the idle connections at once; one whose callback is running
// gets out what that call writes (the answer to what it was handling), and
// then ends.
TEST(TcpServer, AStopLetsARunningCallbackAnswerFirst) {
  int port = testsupport::FreePort();
  std::mutex lock;
  std::condition_variable cv;
  bool inside = false, release = false;
  TcpServer server;
  server.SetDefaultPort(static_cast<uint16_t>(port));
  server.SetOnExecute([&](TcpConnection& c) {
    const std::string got = c.ReadBytes(c.InputBufferSize());
    if (got == "hold") {
      std::unique_lock<std::mutex> g(lock);
      inside = true;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
    }
    (void)c.Write("answer:" + got);
  });
  server.SetActive(true);
  int idle = ConnectTo(port), busy = ConnectTo(port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(busy, 0);
  SendAll(idle, "ping");
  ASSERT_EQ(ReadAtLeast(idle, 11), "answer:ping");
  SendAll(busy, "hold");
  {
    std::unique_lock<std::mutex> g(lock);
    ASSERT_TRUE(cv.wait_for(g, 20s, [&] { return inside; }));
  }
  std::thread stopper([&] { server.SetActive(false); });
  EXPECT_TRUE(SeesClose(idle));  // the stop is under way
  {
    std::lock_guard<std::mutex> g(lock);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(ReadAtLeast(busy, 11), "answer:hold");
  EXPECT_TRUE(SeesClose(busy));
  stopper.join();
  EXPECT_FALSE(server.Active());
  close(idle);
  close(busy);
}

TEST(TcpServer, ThrowingCallbackEndsOnlyItsConnection) {
  int port = testsupport::FreePort();
  TcpServer server;
  server.SetDefaultPort(static_cast<uint16_t>(port));
  server.SetOnExecute([](TcpConnection& c) {
    std::string got = c.ReadBytes(c.InputBufferSize());
    if (got == "boom") throw std::runtime_error("boom");
    (void)c.Write(got);  // a failed write ends the connection
  });
  server.SetActive(true);
  int bad = ConnectTo(port), good = ConnectTo(port);
  SendAll(bad, "boom");
  EXPECT_TRUE(SeesClose(bad));
  SendAll(good, "fine");
  EXPECT_EQ(ReadAtLeast(good, 4), "fine");
  close(bad);
  close(good);
}

// At the cap, a new connection makes room by closing the connection that
// has held its place the longest without finishing a message, whatever it
// sent (inside a message or not), but never one whose callback is running;
// when no connection may go, the new one is refused. Two places; each case
// says what the two open connections sent ("i" a finished message, "h" the
// start of one, marked holding, "w" keeps its callback running) and which of
// them the third one pushes out. Both are accepted before either sends.
TEST(TcpServer, AtTheCapTheConnectionLongestWithoutAFinishedMessageMakesRoom) {
  struct Case {
    const char* first;
    const char* second;
    int closed;  // 0 first, 1 second, -1 none (the third is refused)
  } cases[] = {
      {"i", "i", 0}, {"h", "i", 0}, {"w", "i", 1}, {"i", "h", 1}, {"h", "w", 0}, {"w", "w", -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.first) + k.second);
    int port = testsupport::FreePort();
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    size_t waiting = 0;  // callbacks held by "w"
    std::vector<std::string> refused, evicted;
    TcpServer server;
    EXPECT_EQ(server.MaxConnections(), TcpServer::kMaxConnections);
    server.SetDefaultPort(static_cast<uint16_t>(port));
    server.SetMaxConnections(2);
    server.SetOnExecute([&](TcpConnection& c) {
      std::string got = c.ReadBytes(c.InputBufferSize());
      if (got == "h") c.SetHolding(true);
      if (got == "i" || got == "still") c.MessageDone();
      if (got == "w") {
        std::unique_lock<std::mutex> g(lock);
        ++waiting;
        changed.wait(g, [&] { return release; });
      }
      (void)c.Write(got);  // a failed write ends the connection
    });
    server.SetOnRefused([&](const std::string& peer) {
      std::lock_guard<std::mutex> g(lock);
      refused.push_back(peer);
    });
    bool evictedInside = false;
    server.SetOnEvicted([&](const TcpServer::Eviction& e) {
      std::lock_guard<std::mutex> g(lock);
      EXPECT_GE(e.waitedMs, 0);
      evicted.push_back(e.peer);
      evictedInside = e.insideMessage;
    });
    server.SetActive(true);

    int open[2] = {ConnectTo(port), ConnectTo(port)};
    // Both taken by the server before either sends.
    auto accepted = std::chrono::steady_clock::now() + 20s;
    while (server.ConnectionCount() < 2 && std::chrono::steady_clock::now() < accepted)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(server.ConnectionCount(), 2u);
    const char* sent[2] = {k.first, k.second};
    for (int i = 0; i < 2; ++i) {
      ASSERT_GE(open[i], 0);
      SendAll(open[i], sent[i]);
      // Wait for the echo, so the first one's bytes came before the second's.
      if (std::string(sent[i]) != "w") {
        ASSERT_EQ(ReadAtLeast(open[i], 1), sent[i]);
      }
    }
    // A connection that has just answered is busy until its thread waits
    // again, and a "w" one only from when its callback runs: the order of
    // their places decides once each is where the case puts it.
    const size_t held = (std::string(k.first) == "w") + (std::string(k.second) == "w");
    auto settled = std::chrono::steady_clock::now() + 20s;
    auto inPlace = [&] {
      std::lock_guard<std::mutex> g(lock);
      return waiting == held && server.WaitingCount() == 2 - held;
    };
    while (!inPlace() && std::chrono::steady_clock::now() < settled)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(inPlace());
    int third = ConnectTo(port);
    ASSERT_GE(third, 0);
    if (k.closed < 0) {
      EXPECT_TRUE(SeesClose(third));
    } else {
      SendAll(third, "new");
      EXPECT_EQ(ReadAtLeast(third, 3), "new");
      EXPECT_TRUE(SeesClose(open[k.closed]));
    }
    {
      std::lock_guard<std::mutex> g(lock);
      if (k.closed < 0) {
        EXPECT_EQ(refused.size(), 1u);
      }
      EXPECT_EQ(evicted.size(), k.closed < 0 ? 0u : 1u);
      if (k.closed >= 0) {
        EXPECT_EQ(evictedInside, std::string(k.closed == 0 ? k.first : k.second) == "h");
      }
      for (const auto& peer : refused) EXPECT_EQ(peer.rfind("127.0.0.1:", 0), 0u) << peer;
      release = true;
      changed.notify_all();
    }
    // The ones that were not pushed out are still served.
    for (int i = 0; i < 2; ++i) {
      if (i == k.closed) continue;
      if (std::string(sent[i]) == "w") {
        EXPECT_EQ(ReadAtLeast(open[i], 1), "w");
      }
      SendAll(open[i], "still");
      EXPECT_EQ(ReadAtLeast(open[i], 5), "still");
    }
    for (int fd : open) close(fd);
    close(third);
  }
}

// Who makes room, by how its peer gets on: never a sender inside a message
// at a steady rate; before any idle connection, one whose message trickles
// in (a byte now and then is no progress) or has stalled (for
// PeerProgress::kWindowMs); among idle ones, the one idle longest.
TEST(TcpServer, AtTheCapTrickleAndStallMakeRoomBeforeIdleAndASteadySenderNever) {
  int port = testsupport::FreePort();
  std::mutex lock;
  std::vector<std::pair<std::string, bool>> evicted;  // peer, inside a message
  std::atomic<int> trickled{0};                       // the trickle's bytes handled
  TcpServer server;
  server.SetDefaultPort(static_cast<uint16_t>(port));
  server.SetMaxConnections(3);
  server.SetOnExecute([&](TcpConnection& c) {
    const std::string got = c.ReadBytes(c.InputBufferSize());
    trickled += static_cast<int>(std::count(got.begin(), got.end(), 'y'));
    AngleBrackets(c, got);
  });
  server.SetOnEvicted([&](const TcpServer::Eviction& e) {
    std::lock_guard<std::mutex> g(lock);
    evicted.emplace_back(e.peer, e.insideMessage);
  });
  server.SetActive(true);
  auto finished = [](int fd) {
    SendAll(fd, "<>");
    return ReadAtLeast(fd, 2) == "ok";
  };
  auto waitingAre = [&](size_t count) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (server.WaitingCount() != count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    return server.WaitingCount() == count;
  };

  const int idle = ConnectTo(port);
  ASSERT_TRUE(finished(idle));
  const int steady = ConnectTo(port);
  SendAll(steady, "<");
  std::atomic<bool> stall{false};
  std::thread sender([&] {
    const std::string piece(1024, 'x');
    while (!stall && send(steady, piece.data(), piece.size(), MSG_NOSIGNAL) > 0)
      std::this_thread::sleep_for(20ms);
  });
  const int trickle = ConnectTo(port);
  SendAll(trickle, "<");
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(300ms);
    SendAll(trickle, "y");
  }
  // Bytes still unread would keep the trickle (they start a message): wait
  // until its thread has handled them all and waits again.
  auto handled = std::chrono::steady_clock::now() + 20s;
  while (trickled < 5 && std::chrono::steady_clock::now() < handled)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(trickled, 5);
  // The idle one and the trickle may go; the steady sender may not.
  ASSERT_TRUE(waitingAre(2));
  const int first = ConnectTo(port);
  EXPECT_TRUE(SeesClose(trickle));
  ASSERT_TRUE(finished(first));

  stall = true;
  sender.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(platform::PeerProgress::kWindowMs + 1000));
  const int second = ConnectTo(port);
  EXPECT_TRUE(SeesClose(steady));
  ASSERT_TRUE(finished(second));

  const int third = ConnectTo(port);
  EXPECT_TRUE(SeesClose(idle));
  for (int fd : {first, second, third}) EXPECT_TRUE(finished(fd));
  {
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(evicted.size(), 3u);
    EXPECT_TRUE(evicted[0].second);  // the trickle, inside its message
    EXPECT_TRUE(evicted[1].second);  // the stalled one
    EXPECT_FALSE(evicted[2].second);
  }
  for (int fd : {idle, steady, trickle, first, second, third}) close(fd);
}

// A connection chosen to make room goes at once while its thread waits,
// dropping bytes not taken yet; while its thread handles bytes, it goes
// once they are handled, never in between. One thread chooses the
// connection at a moment of its own while the other offers it a byte at a
// time: every byte a Fill took is handed over, and the connection ends
// right after.
TEST(TcpServer, AConnectionChosenToMakeRoomGoesOnceTheBytesItTookAreHandled) {
  for (int round = 0; round < 200; ++round) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TcpConnection c(pair[0], "peer");
    std::atomic<bool> chosen{false};
    std::thread evictor([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 40)));
      chosen = c.Evict();
    });
    int offered = 0, taken = 0;
    bool ended = false;
    for (int spins = 0; !ended && spins < 5000; ++spins) {
      if (offered < 1000 && send(pair[1], "x", 1, MSG_NOSIGNAL) == 1) ++offered;
      if (!c.Fill(offered < 1000 ? 1000 : 10)) {
        ended = true;  // closed while it waited, or when it went to wait
        break;
      }
      taken += static_cast<int>(c.ReadBytes(c.InputBufferSize()).size());
      ended = c.Leaving();  // chosen while at work: it goes now
      c.MarkIdle();         // or, chosen since, as it goes to wait
    }
    evictor.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(chosen);
    EXPECT_LE(taken, offered);
    EXPECT_FALSE(c.Connected());
    EXPECT_FALSE(c.Evict());  // once is all
    close(pair[1]);
  }
}

// A message's time limit counts from its first byte: a peer that keeps
// sending a byte now and then inside one message is closed once the limit
// has passed, with the time-out callback before its disconnect callback; a
// peer that finishes its messages in time stays.
TEST(TcpServer, AMessageTakingLongerThanItsLimitFromItsFirstByteEndsItsConnection) {
  int port = testsupport::FreePort();
  std::mutex lock;
  std::vector<std::string> events;
  TcpServer server;
  server.SetDefaultPort(static_cast<uint16_t>(port));
  server.SetMessageTimeLimit(1500ms);
  server.SetOnExecute(AngleBracketMessages);
  server.SetOnMessageTimeout([&](TcpConnection&, long long ms) {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_GE(ms, 1500);  // past the limit, in whole milliseconds
    events.push_back("timeout");
  });
  server.SetOnDisconnect([&](TcpConnection&) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back("disconnect");
  });
  server.SetActive(true);
  int slow = ConnectTo(port), quick = ConnectTo(port);
  ASSERT_GE(slow, 0);
  ASSERT_GE(quick, 0);
  SendAll(slow, "<");
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // A byte every 300 ms: never silent for long, yet never done.
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(300ms);
    closed = send(slow, "x", 1, MSG_NOSIGNAL) != 1 || SeesCloseWithin(slow, 0ms);
    SendAll(quick, "<>");
    ASSERT_EQ(ReadAtLeast(quick, 2), "ok");
  }
  EXPECT_TRUE(closed || SeesClose(slow));
  {
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "timeout");
    EXPECT_EQ(events[1], "disconnect");
  }
  SendAll(quick, "<>");
  EXPECT_EQ(ReadAtLeast(quick, 2), "ok");
  close(slow);
  close(quick);
}

// A place freed by a connection that ended is taken by the next one,
// without closing anything to make room.
TEST(TcpServer, APlaceFreesWhenItsConnectionEnds) {
  int port = testsupport::FreePort();
  std::atomic<int> ended{0}, evicted{0};
  TcpServer server;
  server.SetDefaultPort(static_cast<uint16_t>(port));
  server.SetMaxConnections(1);
  server.SetOnExecute([](TcpConnection& c) { (void)c.Write(c.ReadBytes(c.InputBufferSize())); });
  server.SetOnDisconnect([&](TcpConnection&) { ++ended; });
  server.SetOnEvicted([&](const TcpServer::Eviction&) { ++evicted; });
  server.SetActive(true);
  int a = ConnectTo(port);
  SendAll(a, "a");
  ASSERT_EQ(ReadAtLeast(a, 1), "a");
  close(a);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ended == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ended, 1);
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    int next = ConnectTo(port);
    send(next, "n", 1, MSG_NOSIGNAL);
    served = ReadAtLeast(next, 1) == "n";
    close(next);
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(evicted, 0);
}

TEST(TcpServer, DisconnectCallbackRunsOnceAfterTheLastExecute) {
  int port = testsupport::FreePort();
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> ended;  // what each connection had received
  TcpServer server;
  server.SetDefaultPort(static_cast<uint16_t>(port));
  server.SetOnExecute([](TcpConnection& c) {
    if (!c.Data().has_value()) c.Data() = std::string();
    std::any_cast<std::string&>(c.Data()) += c.ReadBytes(c.InputBufferSize());
    (void)c.Write("k");  // a failed write ends the connection
  });
  server.SetOnDisconnect([&](TcpConnection& c) {
    std::lock_guard<std::mutex> g(lock);
    ended.push_back(c.Data().has_value() ? std::any_cast<std::string&>(c.Data()) : "<none>");
    cv.notify_all();
  });
  server.SetActive(true);

  // Connections are accepted in the order they were made: once "staying" is
  // answered, "silent" (made before it) is a connection of the server too.
  int closing = ConnectTo(port), silent = ConnectTo(port), staying = ConnectTo(port);
  ASSERT_GE(silent, 0);
  SendAll(closing, "bye");
  SendAll(staying, "here");
  ASSERT_EQ(ReadAtLeast(closing, 1), "k");
  ASSERT_EQ(ReadAtLeast(staying, 1), "k");
  close(closing);
  {
    std::unique_lock<std::mutex> g(lock);
    ASSERT_TRUE(cv.wait_for(g, 20s, [&] { return ended.size() == 1; }));
    EXPECT_EQ(ended[0], "bye");
  }
  server.SetActive(false);  // the open connections end with the server
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"<none>", "bye", "here"}));
  close(staying);
  close(silent);
}

TEST(TcpServer, StopWhileConnectionsComeAndGo) {
  int port = testsupport::FreePort();
  std::atomic<int> served{0};
  std::atomic<int> ended{0};
  TcpServer server;
  server.SetDefaultPort(static_cast<uint16_t>(port));
  server.SetOnExecute([&](TcpConnection& c) {
    (void)c.Write(c.ReadBytes(c.InputBufferSize()));  // a failed write ends the connection
    ++served;
  });
  server.SetOnDisconnect([&](TcpConnection&) { ++ended; });
  server.SetActive(true);

  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        int fd = ConnectTo(port);
        if (fd < 0) continue;
        send(fd, "x", 1, MSG_NOSIGNAL);
        ReadAtLeast(fd, 1);
        close(fd);  // often while the server is ending this very connection
      }
    });
  }
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (served < 200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  server.SetActive(false);
  int endedAtStop = ended;
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_GE(served, 200);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(ended, endedAtStop);  // nothing runs after the stop returned
}

// Without a free descriptor, accept fails for as long as the shortage lasts:
// the server says so at most once a second, and serves the waiting
// connection once descriptors are free again.
TEST(TcpServer, AcceptWithoutDescriptorsIsReportedOncePerSecondAndRecovers) {
  int port = testsupport::FreePort();
  std::mutex lock;
  std::vector<std::string> reasons;
  TcpServer server;
  server.SetDefaultPort(static_cast<uint16_t>(port));
  server.SetOnExecute([](TcpConnection& c) { (void)c.Write(c.ReadBytes(c.InputBufferSize())); });
  server.SetOnAcceptError([&](const std::string& reason) {
    std::lock_guard<std::mutex> g(lock);
    reasons.push_back(reason);
  });
  server.SetActive(true);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Take every descriptor below a tight limit, then give one back: room for
  // the client's socket, none for the server's accept.
  rlimit tight = saved;
  tight.rlim_cur = 256;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  close(fillers.back());
  fillers.pop_back();
  int client = ConnectTo(port);
  std::this_thread::sleep_for(2500ms);
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  ASSERT_GE(client, 0);
  SendAll(client, "back");
  EXPECT_EQ(ReadAtLeast(client, 4), "back");
  close(client);
  std::lock_guard<std::mutex> g(lock);
  ASSERT_GE(reasons.size(), 1u);
  EXPECT_LE(reasons.size(), static_cast<size_t>(seconds) + 1);
  EXPECT_EQ(reasons[0], strerror(EMFILE));
}
