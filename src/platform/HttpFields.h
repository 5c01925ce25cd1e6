// The request and response fields the web pages were designed around (the
// names of the HTTP component the design assumes), and the helpers that
// fill them: percent decoding, HTTP dates, MIME types, files served.
//
// Contract: see each declaration; HttpServer (HttpServer.h) fills a
// HttpRequestInfo from each request and answers from the HttpResponseInfo
// its handler filled.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Something a handler waits for without holding a thread.
class HttpWait {
 public:
  virtual ~HttpWait() = default;
  // Calls `ready` once the wait is over (at once when it is over already),
  // on any thread; `ready` returns at once. Once the server dropped the
  // wait, `ready` may or may not be called. A wait that only time ends
  // never calls it: the request goes on once Longest() has passed.
  virtual void WhenReady(std::function<void()> ready) = 0;
  // How long the request waits at most.
  virtual std::chrono::milliseconds Longest() const = 0;
};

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
  // The wait the handler set the last time it ran for this request.
  std::shared_ptr<HttpWait> Waited;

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
  // Answers nothing yet: the request waits for this (see above).
  std::shared_ptr<HttpWait> WaitFor;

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
