#pragma once
// A small HTTP server for the web administration: cpp-httplib underneath,
// and the request and response fields that the pages were designed around
// on top (the names of the component the design assumes).
//
// Contract:
// - SetActive(true) binds 0.0.0.0:DefaultPort and starts accepting; it
//   throws std::runtime_error (with the system's reason) when the port
//   cannot be bound. SetActive(false) and the destructor stop accepting,
//   wake every connection and wait until each has left the handler: after
//   they return, the handler is never called again.
// - The handler (OnCommandGet) runs for every GET, HEAD and POST request on
//   the thread that serves the connection; handlers of different
//   connections run at the same time. An exception that leaves the handler
//   answers 500.
// - HttpRequestInfo: Document is the path percent-decoded (bytes as sent,
//   "+" kept); Params holds one name=value text per non-empty "&"-piece of
//   a url-encoded body and then of the query, "+" read as a blank and
//   percent escapes decoded, in request order with duplicates kept.
//   UnparsedParams is the raw body, the raw query, or both joined by "&".
//   PostStream holds the body of a POST that is not a url-encoded form.
//   CharSet is the Content-Type's charset; a text/* body without one reads
//   "ISO-8859-1" ("us-ascii" for the XML text types). AuthUsername and
//   AuthPassword come from a Basic Authorization header.
// - HttpResponseInfo: ResponseNo defaults to 200. A non-empty AuthRealm
//   answers 401 with WWW-Authenticate: Basic realm="<AuthRealm>" and a
//   short page, and closes the connection. CloseConnection closes it after
//   the answer. A text/* ContentType without a charset is sent as
//   ISO-8859-1. 404 and the other errors carry no body unless ContentText
//   is set. SmartServeFile answers from a file (see there).
// - Bounds per client: request line and one header line 8 KiB each, the
//   whole request head kHeadLimit, a body kBodyLimit (413 past it), a
//   url-encoded form body 8 KiB (the library's own limit, 413), a request
//   must arrive within kRequestTime and each read or write within kIoTime,
//   an idle kept-alive connection ends after kKeepAliveTime (at once when
//   other connections wait for a thread), at most kKeepAliveRequests
//   requests per connection. At most MaxConnections() connections are
//   served at once and as many wait for a thread; one past that gets 503
//   and is closed. Every refusal is reported through OnProblem.
// - OnProblem runs on the connection's (or the accepting) thread and must
//   return quickly.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct HttpRequestInfo {
  std::string Document;
  std::string Command;
  std::vector<std::string> Params;
  std::string UnparsedParams;
  std::string PostStream;
  bool HasPostStream = false;
  std::string CharSet;
  std::string AuthUsername;
  std::string AuthPassword;
  std::string RemoteIP;
  // Every header of the request, names as sent.
  std::vector<std::pair<std::string, std::string>> Headers;

  // The first header of that name (case-insensitive), "" when none.
  std::string Header(const std::string& name) const;
};

class HttpResponseInfo {
 public:
  std::string ContentType;
  std::string ContentText;
  int ResponseNo = 200;
  std::string AuthRealm;
  bool CloseConnection = false;

  // Answers with the file at `path`: 304 when the request's
  // If-Modified-Since lies within two seconds after the file's modification
  // time or later, otherwise the file with Last-Modified, its length and a
  // Content-Disposition "attachment" with the file's name. False (and
  // nothing set) when the file cannot be opened or is not a regular file.
  bool SmartServeFile(const HttpRequestInfo& request, const std::string& path);

  // Set by SmartServeFile.
  std::string servePath;
  std::int64_t serveSize = 0;
  std::time_t serveModified = 0;
  std::vector<std::pair<std::string, std::string>> extraHeaders;
};

// The MIME type of a file name by its extension (case-insensitive);
// "application/octet-stream" for an extension the table does not list.
std::string GetFileMIMEType(const std::string& fileName);

// "%XX" escapes decoded to their bytes, every other byte kept (so "+" too);
// a "%" without two hexadecimal digits stays as it is.
std::string PercentDecode(const std::string& text);

// Time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") and back; the
// parse gives -1 for a text it cannot read.
std::string HttpDate(std::time_t t);
std::time_t ParseHttpDate(const std::string& text);

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequestInfo&, HttpResponseInfo&)>;
  using ProblemHandler = std::function<void(const std::string& text)>;

  static constexpr std::size_t kMaxConnections = 64;
  static constexpr std::size_t kHeadLimit = 64 * 1024;
  static constexpr std::size_t kBodyLimit = 1024 * 1024;
  static constexpr int kRequestTime = 60;   // seconds
  static constexpr int kIoTime = 10;        // seconds
  static constexpr int kKeepAliveTime = 5;  // seconds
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
  void SetMaxConnections(std::size_t count) { maxConnections_ = count; }
  std::size_t MaxConnections() const { return maxConnections_; }

  void SetActive(bool active);
  bool Active() const { return engine_ != nullptr; }

 private:
  class Engine;
  std::uint16_t port_ = 80;
  Handler onCommandGet_;
  ProblemHandler onProblem_;
  std::size_t maxConnections_ = kMaxConnections;
  std::unique_ptr<Engine> engine_;
};
