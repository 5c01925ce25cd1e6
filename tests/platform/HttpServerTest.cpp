// Tests of the web server adapter: the request fields the pages rely on,
// the answers built from the response fields, file serving, and the bounds
// that keep one client from holding the server.
#include "platform/HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TestSupport.h"

using namespace std::chrono_literals;
using testing::ElementsAreArray;
using testing::HasSubstr;

namespace {

// A connection to the server from `from`: any 127.x.y.z address is this
// machine, so tests have clients of several addresses.
int ConnectTo(int port, const char* from = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early; the answer tells
    sent += static_cast<size_t>(n);
  }
}

// Reads until the peer closes or 30 s pass.
std::string ReadToClose(int fd) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads one answer whose head ends the bytes wanted (Content-Length known).
std::string ReadAnswer(int fd) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    size_t head = out.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t at = out.find("Content-Length: ");
      size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
      if (out.size() >= head + 4 + length) return out;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One request on a connection of its own, the answer as it came.
std::string Exchange(int port, const std::string& request) {
  int fd = ConnectTo(port);
  if (fd < 0) return "";
  SendAll(fd, request);
  std::string answer = ReadToClose(fd);
  close(fd);
  return answer;
}

std::string Status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string Body(const std::string& answer) {
  size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos ? "" : answer.substr(head + 4);
}

class HttpServerTest : public testing::Test {
 protected:
  // The server's threads report into members of the fixture and of the
  // fixtures built on it: stop it before any of them goes.
  void TearDown() override { server_.SetActive(false); }

  void Start(HttpServer::Handler handler) {
    port_ = testsupport::FreePort();
    server_.SetDefaultPort(static_cast<uint16_t>(port_));
    server_.SetOnCommandGet(std::move(handler));
    server_.SetOnProblem([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      problems_.push_back(text);
    });
    server_.SetActive(true);
  }

  // Starts a server whose handler records the request and answers "ok".
  void StartRecording() {
    Start([this](const HttpRequestInfo& in, HttpResponseInfo& out) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_ = in;
      out.ContentType = "text/html";
      out.ContentText = "ok";
    });
  }

  std::vector<std::string> Problems() {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
  }

  // The reports, once one holds `text` (or after a minute): a report may
  // come just after the answer it is about.
  std::vector<std::string> ProblemsWith(const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
      auto all = Problems();
      for (const std::string& p : all)
        if (p.find(text) != std::string::npos) return all;
      std::this_thread::sleep_for(10ms);
    }
    return Problems();
  }

  int port_ = 0;
  HttpServer server_;
  std::mutex mutex_;
  HttpRequestInfo seen_;
  std::vector<std::string> problems_;
};

TEST_F(HttpServerTest, RequestFieldsKeepOrderDuplicatesAndRawTexts) {
  StartRecording();
  struct Case {
    const char* name;
    std::string request;
    std::string document;
    std::vector<std::string> params;
    std::string unparsed;
    bool hasPostStream;
    std::string postStream;
    std::string charSet;
  };
  const Case cases[] = {
      {"decoded path, pluses kept",
       "GET /a%20b+c%5Cindex.htm HTTP/1.1\r\n\r\n",
       "/a b+c\\index.htm",
       {},
       "",
       false,
       "",
       ""},
      {"query pieces in order, empty piece skipped, bad escape kept",
       "GET /wlprocess?x=A+B%20C&y=1&&y=2&z=%zz HTTP/1.1\r\n\r\n",
       "/wlprocess",
       {"x=A B C", "y=1", "y=2", "z=%zz"},
       "x=A+B%20C&y=1&&y=2&z=%zz",
       false,
       "",
       ""},
      {"form body first, then the query",
       "POST /p?q=9 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 11\r\n\r\nb=2&a=1&b=3",
       "/p",
       {"b=2", "a=1", "b=3", "q=9"},
       "b=2&a=1&b=3&q=9",
       false,
       "",
       ""},
      {"form with a charset",
       "POST /p HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
       "Content-Length: 8\r\n\r\nn=%C3%A9",
       "/p",
       {"n=\xC3\xA9"},
       "n=%C3%A9",
       false,
       "",
       "UTF-8"},
      {"text body is kept raw with ISO-8859-1",
       "POST /p HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\na=1&b=%41",
       "/p",
       {},
       "",
       true,
       "a=1&b=%41",
       "ISO-8859-1"},
      {"XML text reads us-ascii",
       "POST /p HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 3\r\n\r\n<a>",
       "/p",
       {},
       "",
       true,
       "<a>",
       "us-ascii"},
      {"quoted charset of another type",
       "POST /p HTTP/1.1\r\nContent-Type: application/json; charset=\"utf-8\"\r\n"
       "Content-Length: 2\r\n\r\n{}",
       "/p",
       {},
       "",
       true,
       "{}",
       "utf-8"},
      {"empty post", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "/p", {}, "", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = c.request;
    request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    EXPECT_EQ(Status(Exchange(port_, request)), "HTTP/1.1 200 OK");
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(seen_.Document, c.document);
    EXPECT_THAT(seen_.Params, ElementsAreArray(c.params));
    EXPECT_EQ(seen_.UnparsedParams, c.unparsed);
    EXPECT_EQ(seen_.HasPostStream, c.hasPostStream);
    EXPECT_EQ(seen_.PostStream, c.postStream);
    EXPECT_EQ(seen_.CharSet, c.charSet);
  }
}

TEST_F(HttpServerTest, BasicCredentialsAreDecoded) {
  StartRecording();
  const struct {
    const char* header;
    const char* user;
    const char* password;
  } cases[] = {
      {"Authorization: Basic dXNlcjpwYTpzcw==\r\n", "user", "pa:ss"},  // user:pa:ss
      {"Authorization: basic YWRtaW46\r\n", "admin", ""},              // admin:
      {"Authorization: Bearer dXNlcjpwYTpzcw==\r\n", "", ""},
      // adminMyPassword: without a colon nothing tells the name, so none.
      {"Authorization: Basic YWRtaW5NeVBhc3N3b3Jk\r\n", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Exchange(port_, std::string("GET / HTTP/1.1\r\nConnection: close\r\n") + c.header + "\r\n");
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(seen_.AuthUsername, c.user);
    EXPECT_EQ(seen_.AuthPassword, c.password);
  }
}

TEST_F(HttpServerTest, ResponseFieldsBecomeTheAnswer) {
  Start([](const HttpRequestInfo& in, HttpResponseInfo& out) {
    if (in.Document == "/realm") {
      out.AuthRealm = "authenticate";
      out.CloseConnection = true;
    } else if (in.Document == "/missing") {
      out.ResponseNo = 404;
    } else if (in.Document == "/throws") {
      out.ContentType = "text/html";
      throw std::runtime_error("page failed");
    } else {
      out.ContentType = "text/html";
      out.ContentText = "\xE9t\xE9";
    }
  });
  std::string realm = Exchange(port_, "GET /realm HTTP/1.1\r\n\r\n");  // server closes
  EXPECT_EQ(Status(realm), "HTTP/1.1 401 Unauthorized");
  EXPECT_THAT(realm, HasSubstr("WWW-Authenticate: Basic realm=\"authenticate\"\r\n"));
  EXPECT_THAT(realm, HasSubstr("Connection: close\r\n"));

  std::string missing = Exchange(port_, "GET /missing HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Status(missing), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Body(missing), "");

  EXPECT_EQ(Status(Exchange(port_, "GET /throws HTTP/1.1\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 500 Internal Server Error");

  std::string page = Exchange(port_, "GET /page HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(page, HasSubstr("Content-Type: text/html; charset=ISO-8859-1\r\n"));
  EXPECT_EQ(Body(page), "\xE9t\xE9");
}

TEST_F(HttpServerTest, KeptAliveConnectionServesRequestAfterRequest) {
  StartRecording();
  int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  for (const char* path : {"/one", "/two", "/three"}) {
    SendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string answer = ReadAnswer(fd);
    EXPECT_EQ(Status(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(Body(answer), "ok");
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(seen_.Document, path);
  }
  close(fd);
}

TEST_F(HttpServerTest, SmartServeFileAnswersWithTheFileOrNotModified) {
  testsupport::TempDir dir;
  const std::string file = dir.file("style.css");
  testsupport::WriteFile(file, "body { color: black; }\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  Start([&file](const HttpRequestInfo& in, HttpResponseInfo& out) {
    out.ContentType = GetFileMIMEType(file);
    if (!out.SmartServeFile(in, in.Document == "/dir" ? file.substr(0, file.rfind('/')) : file)) {
      out.ContentType.clear();
      out.ResponseNo = 404;
    }
  });
  const std::string get = "GET /style.css HTTP/1.1\r\nConnection: close\r\n";

  std::string full = Exchange(port_, get + "\r\n");
  EXPECT_EQ(Status(full), "HTTP/1.1 200 OK");
  EXPECT_THAT(full, HasSubstr("Last-Modified: " + HttpDate(st.st_mtime) + "\r\n"));
  EXPECT_THAT(full, HasSubstr("Content-Length: 23\r\n"));
  EXPECT_THAT(full, HasSubstr("Content-Disposition: attachment; filename=\"style.css\"\r\n"));
  EXPECT_THAT(full, HasSubstr("Content-Type: text/css"));
  EXPECT_EQ(Body(full), "body { color: black; }\n");

  const struct {
    std::time_t since;
    const char* status;
  } cases[] = {
      {st.st_mtime, "HTTP/1.1 304 Not Modified"},
      {st.st_mtime - 2, "HTTP/1.1 304 Not Modified"},
      {st.st_mtime - 3, "HTTP/1.1 200 OK"},
      {st.st_mtime + 3600, "HTTP/1.1 304 Not Modified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since - st.st_mtime);
    std::string answer =
        Exchange(port_, get + "If-Modified-Since: " + HttpDate(c.since) + "\r\n\r\n");
    EXPECT_EQ(Status(answer), c.status);
  }
  EXPECT_EQ(Status(Exchange(port_, get + "If-Modified-Since: yesterday\r\n\r\n")),
            "HTTP/1.1 200 OK");

  std::string head = Exchange(port_, "HEAD /style.css HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Status(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(head), "");

  EXPECT_EQ(Status(Exchange(port_, "GET /dir HTTP/1.1\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
}

TEST(HttpServerHelpers, DatesTypesAndDecoding) {
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("06 Nov 1994"), -1);
  EXPECT_EQ(ParseHttpDate("Sun, 06 Foo 1994 08:49:37 GMT"), -1);

  EXPECT_EQ(GetFileMIMEType("javascript\\style.CSS"), "text/css");
  EXPECT_EQ(GetFileMIMEType("javascript/list.png"), "image/png");
  EXPECT_EQ(GetFileMIMEType("javascript/jquery-2.1.0.min.js"), "text/javascript");
  EXPECT_EQ(GetFileMIMEType("database/quillon.db"), "application/octet-stream");
  EXPECT_EQ(GetFileMIMEType("a.b/noextension"), "application/octet-stream");

  EXPECT_EQ(PercentDecode("a%20b+%2B%4"), "a b++%4");
  EXPECT_EQ(PercentDecode("%00%ff%G1"), std::string("\0\xff%G1", 5));
}

// A head beyond the bound, a body beyond the bound: the fitting error, a
// report, and the server goes on serving.
TEST_F(HttpServerTest, OversizedRequestsAreRefusedAndOthersServed) {
  StartRecording();
  std::string headers = "GET / HTTP/1.1\r\n";
  while (headers.size() < HttpServer::kHeadLimit + 1000)
    headers += "X-Filler: " + std::string(1000, 'x') + "\r\n";
  EXPECT_EQ(Status(Exchange(port_, headers + "\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_THAT(ProblemsWith("request head too large"),
              testing::Contains(HasSubstr("request head too large")));

  EXPECT_EQ(Status(Exchange(port_, "GET /" + std::string(9000, 'a') +
                                       " HTTP/1.1\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 414 URI Too Long");

  const std::string big(HttpServer::kBodyLimit + 1, 'a');
  EXPECT_EQ(Status(Exchange(port_,
                            "POST /p HTTP/1.1\r\nContent-Type: text/plain\r\n"
                            "Content-Length: " +
                                std::to_string(big.size()) + "\r\n\r\n" + big)),
            "HTTP/1.1 413 Payload Too Large");

  EXPECT_THAT(ProblemsWith("request refused with 413 from 127.0.0.1"),
              testing::Contains("request refused with 413 from 127.0.0.1"));
  EXPECT_THAT(ProblemsWith("request refused with 414 from 127.0.0.1"),
              testing::Contains("request refused with 414 from 127.0.0.1"));

  EXPECT_EQ(Body(Exchange(port_, "GET /still HTTP/1.1\r\nConnection: close\r\n\r\n")), "ok");
}

// Waits (a minute at most) until the server's load satisfies `ok`.
bool WaitForLoad(const HttpServer& server, std::function<bool(const HttpServer::Load&)> ok) {
  for (int i = 0; i < 6000; ++i) {
    if (ok(server.CurrentLoad())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A handler that refuses bad input with 400 has answered: the connection
// goes on, and the server reports no refusal of its own (the page logs
// its own line).
TEST_F(HttpServerTest, AHandlersOwn400IsNoRefusalOfTheServer) {
  Start([](const HttpRequestInfo& in, HttpResponseInfo& out) {
    out.ContentType = "text/html";
    out.ResponseNo = in.Document == "/bad" ? 400 : 200;
    out.ContentText = in.Document == "/bad" ? "refused" : "ok";
  });
  const std::string both =
      Exchange(port_, "GET /bad HTTP/1.1\r\n\r\nGET /good HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Status(both), "HTTP/1.1 400 Bad Request");
  EXPECT_THAT(both, HasSubstr("refused"));
  EXPECT_THAT(both, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_EQ(Body(Exchange(port_, "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n")), "ok");
  for (const std::string& p : Problems()) EXPECT_THAT(p, testing::Not(HasSubstr("refused"))) << p;
}

// Handlers that wait for the test to open their gate.
class GatedHttpServerTest : public HttpServerTest {
 protected:
  void StartGated() {
    Start([this](const HttpRequestInfo& in, HttpResponseInfo& out) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seenFrom_.push_back(in.RemoteIP + in.Document);
      }
      std::unique_lock<std::mutex> lock(gate_);
      opened_.wait(lock, [&] { return open_; });
      out.ContentType = "text/html";
      out.ContentText = "ok";
    });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(gate_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // A connection from `from` that has sent a whole request.
  int Send(const char* from, const std::string& path) {
    int fd = ConnectTo(port_, from);
    EXPECT_GE(fd, 0);
    SendAll(fd, "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    return fd;
  }
  // A thread counts as running before its handler has recorded the request.
  std::vector<std::string> SeenFrom(size_t atLeast) {
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (seenFrom_.size() >= atLeast) return seenFrom_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return seenFrom_;
  }

  std::mutex gate_;
  std::condition_variable opened_;
  bool open_ = false;
  std::vector<std::string> seenFrom_;
};

// Every held connection has a whole request and the threads are busy: one
// address past its three quarters of the connections gets 503 at once. At
// the cap of all connections a new address gets in: the address holding
// the most gives up its request that has waited longest for a thread; an
// address holding as many as any gets 503. The held ones are served once
// threads free.
TEST_F(GatedHttpServerTest, ConnectionsPastTheBoundGet503) {
  server_.SetMaxConnections(2);  // 2 threads, 8 connections, 6 of one address
  StartGated();
  std::vector<int> held;
  auto hold = [&](const char* from) {
    held.push_back(Send(from, "/one"));
    ASSERT_TRUE(WaitForLoad(server_, [&](const HttpServer::Load& l) {
      return l.running + l.waiting == held.size() && l.connections == held.size();
    }));
  };
  for (int i = 0; i < 6; ++i) hold("127.0.0.1");
  EXPECT_EQ(Status(Exchange(port_, "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_THAT(ProblemsWith("too many connections, refused 127.0.0.1"),
              testing::Contains("too many connections, refused 127.0.0.1"));
  for (int i = 0; i < 2; ++i) hold("127.0.0.2");
  // The first two of 127.0.0.1 run, the third waits longest for a thread.
  const int pushedOut = held[2];
  held.erase(held.begin() + 2);
  hold("127.0.0.3");
  EXPECT_EQ(Status(ReadToClose(pushedOut)), "HTTP/1.1 503 Service Unavailable");
  close(pushedOut);
  EXPECT_THAT(ProblemsWith("closed a waiting request of 127.0.0.1 to make room"),
              testing::Contains("closed a waiting request of 127.0.0.1 to make room"));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    problems_.clear();
  }
  int again = ConnectTo(port_, "127.0.0.1");  // 5 of 8, as many as any
  ASSERT_GE(again, 0);
  EXPECT_EQ(Status(ReadToClose(again)), "HTTP/1.1 503 Service Unavailable");
  close(again);
  EXPECT_THAT(ProblemsWith("too many connections, refused 127.0.0.1"),
              testing::Contains("too many connections, refused 127.0.0.1"));
  Open();
  for (int fd : held) {
    EXPECT_EQ(Body(ReadToClose(fd)), "ok");
    close(fd);
  }
}

// One address gets three quarters of the handler threads; a request of
// another address that comes later takes the thread left.
TEST_F(GatedHttpServerTest, AnAddressGetsAShareOfTheThreads) {
  server_.SetMaxConnections(4);
  StartGated();
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(Send("127.0.0.1", "/busy"));
  ASSERT_TRUE(WaitForLoad(
      server_, [](const HttpServer::Load& l) { return l.running == 3 && l.waiting == 2; }));
  fds.push_back(Send("127.0.0.2", "/other"));
  ASSERT_TRUE(WaitForLoad(server_, [](const HttpServer::Load& l) { return l.running == 4; }));
  const std::vector<std::string> seen = SeenFrom(4);
  EXPECT_THAT(seen, testing::Contains("127.0.0.2/other"));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "127.0.0.1/busy"), 3);
  Open();
  for (int fd : fds) {
    EXPECT_EQ(Body(ReadToClose(fd)), "ok");
    close(fd);
  }
}

// Whole requests of one address that wait for its handlers hold at most
// three quarters of the byte budget: a request of another address is still
// read and served.
TEST_F(HttpServerTest, OneAddressHoldsAShareOfTheByteBudget) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  Start([release](const HttpRequestInfo& in, HttpResponseInfo& out) {
    while (in.RemoteIP == "127.0.0.1" && !*release) std::this_thread::sleep_for(10ms);
    out.ContentType = "text/html";
    out.ContentText = "ok";
  });
  const std::string body(HttpServer::kBodyLimit - 4096, 'x');
  const std::string post = "POST /big HTTP/1.1\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
  // More than the whole budget from one address.
  std::vector<int> held;
  for (size_t sent = 0; sent < HttpServer::kBufferBudget + 8 * body.size(); sent += body.size()) {
    held.push_back(ConnectTo(port_));
    ASSERT_GE(held.back(), 0);
    SendAll(held.back(), post);
  }
  // Its refused connections have gone; the rest hold whole requests.
  ASSERT_TRUE(WaitForLoad(server_, [](const HttpServer::Load& l) {
    return l.connections == l.running + l.waiting;
  }));
  const HttpServer::Load load = server_.CurrentLoad();
  EXPECT_LE(load.running * body.size(), HttpServer::kBufferBudget * 3 / 4);
  EXPECT_THAT(ProblemsWith("closed an unfinished request of 127.0.0.1 to keep within the memory"),
              testing::Contains(HasSubstr("127.0.0.1 to keep within the memory budget")));

  int other = ConnectTo(port_, "127.0.0.2");
  ASSERT_GE(other, 0);
  SendAll(other, post);
  const std::string answer = ReadToClose(other);
  close(other);
  EXPECT_EQ(Status(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(answer), "ok");
  *release = true;
  for (int fd : held) close(fd);
}

// At a cap, the connection that has kept its place longest without a
// whole request makes room, however much it has sent: within one
// address's share, then within all connections.
TEST_F(HttpServerTest, AtTheCapTheLongestUnfinishedMakesRoom) {
  server_.SetMaxConnections(2);            // 8 connections, 6 of one address
  server_.SetTimeLimits({600, 600, 600});  // no time limit interferes
  StartRecording();
  std::vector<int> halves;
  for (int i = 0; i < 6; ++i) {
    halves.push_back(ConnectTo(port_));
    SendAll(halves.back(), "GET /half HTTP/1.1\r\nX-Slow: " + std::string(i * 1000, 'x'));
    ASSERT_TRUE(WaitForLoad(
        server_, [&](const HttpServer::Load& l) { return l.connections == halves.size(); }));
  }
  EXPECT_EQ(Body(Exchange(port_, "GET /whole HTTP/1.1\r\nConnection: close\r\n\r\n")), "ok");
  EXPECT_EQ(Status(ReadToClose(halves[0])), "HTTP/1.1 503 Service Unavailable");
  EXPECT_THAT(ProblemsWith("closed an unfinished request of 127.0.0.1 to make room"),
              testing::Contains("closed an unfinished request of 127.0.0.1 to make room"));

  // The answered connection has gone once its client closed it.
  ASSERT_TRUE(WaitForLoad(server_, [](const HttpServer::Load& l) { return l.connections == 5; }));
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {  // to the cap of 8
    halves.push_back(ConnectTo(port_, from));
    SendAll(halves.back(), "GET /half HTTP/1.1\r\n");
  }
  ASSERT_TRUE(WaitForLoad(server_, [](const HttpServer::Load& l) { return l.connections == 8; }));
  int whole = ConnectTo(port_, "127.0.0.5");  // past the cap: the oldest half goes
  SendAll(whole, "GET /whole HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Body(ReadToClose(whole)), "ok");
  close(whole);
  EXPECT_EQ(Status(ReadToClose(halves[1])), "HTTP/1.1 503 Service Unavailable");
  for (int fd : halves) close(fd);
}

// A head that trickles in is cut a few seconds after its first byte,
// however steadily its bytes come.
TEST_F(HttpServerTest, AHeadHasAFewSecondsInAll) {
  StartRecording();
  int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  const std::string head = "GET /slow HTTP/1.1\r\nX-Slow: " + std::string(100, 'x');
  std::string answer;
  char buf[4096];
  for (size_t i = 0; i < head.size(); ++i) {  // 50 s if nobody stops it
    SendAll(fd, head.substr(i, 1));
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
      break;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_EQ(Status(answer), "HTTP/1.1 408 Request Timeout");
  EXPECT_LT(took, std::chrono::seconds(HttpServer::kHeadTime + 10));
  EXPECT_THAT(ProblemsWith("request not complete in time from 127.0.0.1"),
              testing::Contains("request not complete in time from 127.0.0.1"));
}

// Where a line or a body ends must be beyond doubt (RFC 9112 2.2, 6.3):
// otherwise 400 (or 501) and the connection closes, so the bytes after it
// never run as a request and the library reads no head otherwise than the
// server. Clear framings keep the connection for the next request;
// trailer fields are taken and dropped.
TEST_F(HttpServerTest, UnclearBodyLengthsAreRefusedAndClosed) {
  std::vector<std::string> seen;
  std::string body;
  Start([&](const HttpRequestInfo& in, HttpResponseInfo& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen.push_back(in.Document);
    if (in.Document == "/a") body = in.PostStream;
    out.ContentType = "text/plain";
    out.ContentText = "ok";
  });
  const std::string next = "GET /next HTTP/1.1\r\nConnection: close\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    const char* status;
    std::vector<std::string> documents;  // the requests the handler saw
    std::string body;
  } cases[] = {
      {"length and chunked",
       "POST /a HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
      {"two lengths",
       "POST /a HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nabcde",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
      {"a list of lengths",
       "POST /a HTTP/1.1\r\nContent-Length: 5, 0\r\n\r\nabcde",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
      {"a signed length",
       "POST /a HTTP/1.1\r\nContent-Length: +0\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
      {"a negative length",
       "POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
      {"a blank before the colon",
       "POST /a HTTP/1.1\r\nContent-Length : 5\r\n\r\nabcde",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
      {"a folded line",
       "POST /a HTTP/1.1\r\nX-A: 1\r\n Content-Length: 5\r\n\r\nabcde",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
      {"chunked not last",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
      {"chunked in HTTP/1.0",
       "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
      {"another coding",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented",
       {},
       ""},
      {"the same length twice",
       "POST /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK",
       {"/a", "/next"},
       "abc"},
      {"chunks",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK",
       {"/a", "/next"},
       "abcde"},
      {"a GET with a body",
       "GET /a HTTP/1.1\r\nContent-Length: 8\r\n\r\nGET /b\r\n",
       "HTTP/1.1 200 OK",
       {"/a", "/next"},
       ""},
      {"a bare LF after the request line",
       "GET /a HTTP/1.1\nAuthorization: Basic YTpi\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
      {"a bare LF after a header line",
       "GET /a HTTP/1.1\r\nX-A: 1\nAuthorization: Basic YTpi\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
      {"a head ending in bare LFs",
       "GET /a HTTP/1.1\r\nX-A: 1\n\n",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
      {"a bare CR in a header line",
       "GET /a HTTP/1.1\r\nX-A: 1\rAuthorization: Basic YTpi\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
      {"a bare LF in the chunks",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
      {"a bare LF after the last chunk",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\n",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
      {"trailer fields",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum, Content-Length\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 5\r\nContent-Length: 99\r\n\r\n",
       "HTTP/1.1 200 OK",
       {"/a", "/next"},
       "abcde"},
      {"a folded trailer line",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Sum: 5\r\n 6\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
      {"a trailer line without a name",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n: 5\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen.clear();
      body.clear();
    }
    const std::string answer = Exchange(port_, c.request + next);
    EXPECT_EQ(Status(answer), c.status);
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(seen, c.documents);
    EXPECT_EQ(body, c.body);
  }
  for (const char* reason : {"Content-Length and Transfer-Encoding together",
                             "a line ending in a bare LF", "a bare CR in the head"}) {
    const std::string line = std::string("request refused with 400 from 127.0.0.1: ") + reason;
    EXPECT_THAT(ProblemsWith(line), testing::Contains(line));
  }
}

// A client that waits for "100 Continue" gets it once, before its body.
TEST_F(HttpServerTest, ExpectContinueIsAnsweredOnce) {
  StartRecording();
  int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  SendAll(fd,
          "POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Type: text/plain\r\n"
          "Content-Length: 3\r\nConnection: close\r\n\r\n");
  std::string interim;
  char buf[256];
  while (interim.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 30000), 0);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    interim.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, "abc");
  const std::string answer = ReadToClose(fd);
  close(fd);
  EXPECT_EQ(Status(answer), "HTTP/1.1 200 OK");
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(seen_.PostStream, "abc");
}

// A handler that does not return holds the stop a few seconds only.
TEST_F(HttpServerTest, TheStopWaitsAFewSecondsForAHandler) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<std::atomic<bool>>(false);
  Start([release, entered, left](const HttpRequestInfo&, HttpResponseInfo&) {
    *entered = true;
    while (!*release) std::this_thread::sleep_for(10ms);
    *left = true;
  });
  int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /stuck HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 6000 && !*entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(*entered);
  const auto start = std::chrono::steady_clock::now();
  server_.SetActive(false);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(HttpServer::kStopGrace + 10));
  EXPECT_FALSE(server_.Active());
  EXPECT_EQ(server_.LeftRunning(), 1u);
  EXPECT_THAT(ProblemsWith("1 requests still running at the stop; left to end"),
              testing::Contains("1 requests still running at the stop; left to end"));
  EXPECT_EQ(ReadToClose(fd), "");  // the connection was closed, no answer
  close(fd);
  *release = true;  // the thread ends on its own
  for (int i = 0; i < 6000 && !*left; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*left);
}

// A client that connects and says nothing, or sends half a head, holds no
// thread that another client needs, and does not keep the server from
// stopping.
TEST_F(HttpServerTest, SilentClientsNeitherBlockOthersNorTheStop) {
  server_.SetMaxConnections(2);  // one thread each for the two, the third must wait
  StartRecording();
  int silent = ConnectTo(port_);
  int half = ConnectTo(port_);
  ASSERT_GE(silent, 0);
  ASSERT_GE(half, 0);
  SendAll(half, "GET /half HTTP/1.1\r\nX-Slow: ");
  EXPECT_EQ(Body(Exchange(port_, "GET /served HTTP/1.1\r\nConnection: close\r\n\r\n")), "ok");
  server_.SetActive(false);  // returns although both still hold their sockets
  EXPECT_FALSE(server_.Active());
  EXPECT_EQ(ConnectTo(port_), -1);
  close(silent);
  close(half);
}

// What a handler waits for, made ready by the test.
class TestWait : public HttpWait {
 public:
  explicit TestWait(std::chrono::milliseconds longest) : longest_(longest) {}
  void WhenReady(std::function<void()> ready) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!over_) {
        ready_ = std::move(ready);
        return;
      }
    }
    ready();
  }
  std::chrono::milliseconds Longest() const override { return longest_; }
  void MakeReady() {
    std::function<void()> ready;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      over_ = true;
      ready.swap(ready_);
    }
    if (ready) ready();
  }
  bool Over() {
    std::lock_guard<std::mutex> lock(mutex_);
    return over_;
  }

 private:
  const std::chrono::milliseconds longest_;
  std::mutex mutex_;
  bool over_ = false;
  std::function<void()> ready_;
};

// Handlers of /wait wait (as long as the header X-Longest says, in ms)
// and then answer "ready" or "late"; every other request answers "now".
class WaitingHttpServerTest : public HttpServerTest {
 protected:
  void StartWaiting() {
    Start([this](const HttpRequestInfo& in, HttpResponseInfo& out) {
      out.ContentType = "text/plain";
      std::lock_guard<std::mutex> lock(mutex_);
      if (in.Document != "/wait") {
        out.ContentText = "now";
      } else if (!in.Waited) {
        auto wait = std::make_shared<TestWait>(
            std::chrono::milliseconds(std::stoi(in.Header("X-Longest"))));
        waits_.push_back(wait);
        seen_.push_back(wait);
        out.WaitFor = wait;
      } else {
        ++again_;
        out.ContentText = static_cast<TestWait&>(*in.Waited).Over() ? "ready" : "late";
      }
    });
  }
  // A connection from `from` whose request waits (for `ms` at most).
  int Wait(const char* from, int ms) {
    const size_t before = Waits().size();  // before the server can see it
    int fd = ConnectTo(port_, from);
    EXPECT_GE(fd, 0);
    SendAll(fd, "GET /wait HTTP/1.1\r\nX-Longest: " + std::to_string(ms) +
                    "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(WaitForLoad(server_,
                            [&](const HttpServer::Load&) { return Waits().size() == before + 1; }));
    return fd;
  }
  std::vector<std::weak_ptr<TestWait>> Waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  std::vector<std::shared_ptr<TestWait>> waits_;  // the test's hold on them
  std::vector<std::weak_ptr<TestWait>> seen_;
  int again_ = 0;
};

// A request whose handler waits holds no thread: with one handler thread,
// others are served meanwhile. It comes back to its handler when the wait
// is ready, or when its time is up.
TEST_F(WaitingHttpServerTest, AWaitingRequestHoldsNoThread) {
  server_.SetMaxConnections(1);
  StartWaiting();
  const int first = Wait("127.0.0.1", 600000);
  const int second = Wait("127.0.0.2", 600000);
  EXPECT_TRUE(WaitForLoad(server_, [](const HttpServer::Load& l) {
    return l.parked == 2 && l.running == 0 && l.connections == 2;
  }));
  EXPECT_EQ(Body(Exchange(port_, "GET /other HTTP/1.1\r\nConnection: close\r\n\r\n")), "now");
  const int late = Wait("127.0.0.1", 100);
  EXPECT_EQ(Body(ReadToClose(late)), "late");
  close(late);
  Waits()[1].lock()->MakeReady();
  EXPECT_EQ(Body(ReadToClose(second)), "ready");
  close(second);
  EXPECT_TRUE(WaitForLoad(server_, [](const HttpServer::Load& l) { return l.parked == 1; }));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(again_, 2);
  }
  Waits()[0].lock()->MakeReady();
  EXPECT_EQ(Body(ReadToClose(first)), "ready");
  close(first);
}

// Waiting requests hold their connection: at the cap, the address holding
// the most gives up its longest waiting one (503), and the server drops
// its wait; the stop drops the others at once.
TEST_F(WaitingHttpServerTest, WaitingRequestsMakeRoomAndEndWithTheStop) {
  server_.SetMaxConnections(1);  // 4 connections, 3 of one address
  StartWaiting();
  std::vector<int> fds;
  for (const char* from : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2"})
    fds.push_back(Wait(from, 600000));
  EXPECT_TRUE(WaitForLoad(server_, [](const HttpServer::Load& l) { return l.parked == 4; }));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waits_.clear();  // only the server holds them now
  }
  int other = ConnectTo(port_, "127.0.0.3");
  ASSERT_GE(other, 0);
  SendAll(other, "GET /other HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Body(ReadToClose(other)), "now");
  close(other);
  EXPECT_EQ(Status(ReadToClose(fds[0])), "HTTP/1.1 503 Service Unavailable");
  EXPECT_THAT(ProblemsWith("closed a waiting request of 127.0.0.1 to make room"),
              testing::Contains("closed a waiting request of 127.0.0.1 to make room"));
  const std::vector<std::weak_ptr<TestWait>> waits = Waits();
  EXPECT_TRUE(waits[0].expired());
  EXPECT_FALSE(waits[1].expired());
  const auto start = std::chrono::steady_clock::now();
  server_.SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(HttpServer::kStopGrace));
  for (const auto& wait : waits) EXPECT_TRUE(wait.expired());
  for (int fd : fds) {
    EXPECT_EQ(ReadToClose(fd).find("200 OK"), std::string::npos);
    close(fd);
  }
}

TEST_F(HttpServerTest, PortInUseThrowsWithTheReason) {
  StartRecording();
  HttpServer second;
  second.SetDefaultPort(static_cast<uint16_t>(port_));
  try {
    second.SetActive(true);
    FAIL() << "bound a port in use";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot listen on port " + std::to_string(port_)));
  }
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(Body(Exchange(port_, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n")), "ok");
}

}  // namespace
