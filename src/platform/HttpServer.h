#pragma once
// A small HTTP server for the web administration: cpp-httplib underneath,
// and the request and response fields that the pages were designed around
// on top (the names of the component the design assumes).
//
// Contract:
// - SetActive(true) binds 0.0.0.0:DefaultPort and starts accepting; it
//   throws std::runtime_error (with the system's reason) when the port
//   cannot be bound. SetActive(false) and the destructor stop accepting,
//   close every connection and wait (see Stop) until each handler has
//   returned: after they return, the handler is never called again.
// - The handler (OnCommandGet) runs for every GET, HEAD and POST request on
//   a handler thread; handlers of different connections run at the same
//   time. An exception that leaves the handler answers 500.
// - A handler that must wait for something (its turn for a password check)
//   sets HttpResponseInfo::WaitFor and returns: nothing is answered, and
//   the request waits without a thread until WaitFor is ready or its
//   Longest() has passed; then the handler runs again for the same request
//   with HttpRequestInfo::Waited set to it. So a handler may run more than
//   once for one request, and must do nothing before it sets WaitFor that
//   it may not do twice.
// - HttpRequestInfo: Document is the path percent-decoded (bytes as sent,
//   "+" kept); Params holds one name=value text per non-empty "&"-piece of
//   a url-encoded body and then of the query, "+" read as a blank and
//   percent escapes decoded, in request order with duplicates kept.
//   UnparsedParams is the raw body, the raw query, or both joined by "&".
//   PostStream holds the body of a POST that is not a url-encoded form.
//   CharSet is the Content-Type's charset; a text/* body without one reads
//   "ISO-8859-1" ("us-ascii" for the XML text types). AuthUsername and
//   AuthPassword come from a Basic Authorization header; credentials
//   without a colon give neither. RemoteIP is the client's address.
// - HttpResponseInfo: ResponseNo defaults to 200. A non-empty AuthRealm
//   answers 401 with WWW-Authenticate: Basic realm="<AuthRealm>" and a
//   short page, and closes the connection. CloseConnection closes it after
//   the answer. extraHeaders go with every answer, a 401 too. A text/*
//   ContentType without a charset is sent as ISO-8859-1. 404 and the
//   other errors carry no body unless ContentText is set. SmartServeFile
//   answers from a file (see there).
// - Connections: one thread reads every request head and body as bytes
//   arrive and hands a request to a handler thread only once it is whole,
//   so a slow or silent client holds no handler thread. A request must
//   begin within kKeepAliveTime of the connection's last answer (or of its
//   accept), its head must be complete within kHeadTime and the whole
//   request within kRequestTime of its first byte (408 and close past
//   that); an answer must be written within kIoTime. Heads are bounded by
//   kHeadLimit (400), request lines and header lines by 8 KiB each (414,
//   400), bodies by kBodyLimit (413), url-encoded form bodies by 8 KiB (the
//   library's own limit, 413); all requests in flight together by
//   kBufferBudget bytes, counted as the storage that holds them (which a
//   connection lets go once its request is answered). At most
//   kKeepAliveRequests requests per connection.
// - Framing (RFC 9112): Content-Length must be digits only, the same in
//   every field; Transfer-Encoding must end in chunked, never comes with
//   Content-Length nor in HTTP/1.0; header lines may not be folded nor
//   have blanks before the colon. Every line of the head and of the chunk
//   framing ends in CRLF: a bare LF or CR there answers 400, so that the
//   head is never read one way here and another way by the library.
//   Trailer fields after the last chunk follow the rules of header lines
//   and are dropped. Anything else answers 400 (501 for a transfer coding
//   other than chunked) and closes the connection, so no byte after an
//   unclear body is ever read as a request.
// - Shares: MaxConnections() handler threads, of which one client address
//   gets at most three quarters (rounded up) at once; at most
//   kHeldPerThread * MaxConnections() connections are held, of which one
//   address holds at most three quarters, and its requests in flight at
//   most three quarters of kBufferBudget. At an address's share of the
//   connections, or at the cap of all, a connection gives its place to the
//   new one by the rule of platform/AddressShares.h: the address holding
//   the most gives one up, as long as it holds more than the new
//   connection's address; an address holding as many as any makes room
//   among its own. Within an address, a connection sending its request,
//   closing, or waiting for its WaitFor goes first, then an idle one, each
//   the one that has kept its place longest without a request being
//   handled, whatever it has sent (a request gets 503); a whole request
//   waiting for a thread goes last, and only to another address; one whose
//   handler runs never, nor one accepted and not yet looked at by the
//   reading thread (its request may wait there unread). So a new address
//   always gets in, however many addresses flood the server. When no
//   connection may make room, the new one gets 503 at once and is closed.
//   Within the byte budget, the request longest unfinished or waiting for
//   its WaitFor makes room (of the address, then of anyone).
//   Every refusal is reported through OnProblem.
// - Stop: SetActive(false) waits at most kStopGrace for the handlers
//   running; when some still run after that, it reports them, returns,
//   and LeftRunning() tells how many: those threads finish on their own
//   and no later answer of theirs reaches a client.
// - OnProblem runs on the connection's (or the reading) thread and must
//   return quickly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/HttpFields.h"

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequestInfo&, HttpResponseInfo&)>;
  using ProblemHandler = std::function<void(const std::string& text)>;

  static constexpr std::size_t kMaxConnections = 64;  // handler threads
  static constexpr std::size_t kHeldPerThread = 4;
  static constexpr std::size_t kHeadLimit = 64 * 1024;
  static constexpr std::size_t kBodyLimit = 1024 * 1024;
  static constexpr std::size_t kBufferBudget = 48 * 1024 * 1024;
  static constexpr int kHeadTime = 5;       // seconds
  static constexpr int kRequestTime = 30;   // seconds
  static constexpr int kIoTime = 10;        // seconds
  static constexpr int kKeepAliveTime = 5;  // seconds
  static constexpr int kStopGrace = 5;      // seconds
  static constexpr std::size_t kKeepAliveRequests = 1000;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void SetDefaultPort(std::uint16_t port) { port_ = port; }
  std::uint16_t DefaultPort() const { return port_; }
  // Must be set before the server is activated.
  void SetOnCommandGet(Handler handler) { onCommandGet_ = std::move(handler); }
  void SetOnProblem(ProblemHandler handler) { onProblem_ = std::move(handler); }
  void SetMaxConnections(std::size_t count) { maxConnections_ = count ? count : 1; }
  std::size_t MaxConnections() const { return maxConnections_; }
  // The time limits in seconds, the constants above unless set; set them
  // before the server is activated.
  struct TimeLimits {
    int keepAlive = kKeepAliveTime;
    int head = kHeadTime;
    int request = kRequestTime;
  };
  void SetTimeLimits(const TimeLimits& limits) { timeLimits_ = limits; }

  // Handlers that were still running when the last stop gave up waiting.
  std::size_t LeftRunning() const { return leftRunning_; }

  // What the server holds now: connections, whole requests waiting for a
  // handler thread, handlers running, requests waiting for their handler's
  // WaitFor. All 0 while it is not active.
  struct Load {
    std::size_t connections = 0;
    std::size_t waiting = 0;
    std::size_t running = 0;
    std::size_t parked = 0;
  };
  Load CurrentLoad() const;

  void SetActive(bool active);
  bool Active() const { return engine_ != nullptr; }

 private:
  class Engine;
  std::uint16_t port_ = 80;
  Handler onCommandGet_;
  ProblemHandler onProblem_;
  std::size_t maxConnections_ = kMaxConnections;
  std::size_t leftRunning_ = 0;
  TimeLimits timeLimits_;
  std::unique_ptr<Engine> engine_;
};
