// HttpServer: the web administration's HTTP server. cpp-httplib parses the
// requests and writes the answers; this file owns the connections (one
// bounded pool of threads, a bounded request head, time limits on every
// read and write) and turns httplib's request and response into the fields
// the pages use.
#include "platform/HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long an idle or waiting connection sleeps before it looks again at
// the stop flag and at connections waiting for a thread.
constexpr int kSliceMs = 100;

// Set on the accepting thread while it refuses a connection.
thread_local bool t_refuse = false;
// Set by the request conversion when the answer must close the connection.
thread_local bool t_closeAfter = false;

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Base64Decode(const std::string& in) {
  std::string out;
  int value = 0, bits = 0;
  for (char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z')
      d = c - 'A';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      d = c - '0' + 52;
    else if (c == '+')
      d = 62;
    else if (c == '/')
      d = 63;
    else
      break;  // '=' padding or the end
    value = (value << 6) | d;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The non-empty "&"-pieces of a url-encoded text, "+" as a blank and then
// percent escapes decoded.
void AppendFormPieces(const std::string& text, std::vector<std::string>& params) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string::npos) amp = text.size();
    std::string piece = text.substr(start, amp - start);
    if (!piece.empty()) {
      for (char& c : piece)
        if (c == '+') c = ' ';
      params.push_back(PercentDecode(piece));
    }
    start = amp + 1;
  }
}

std::string PeerIP(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, host, sizeof host);
  else if (addr.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, host, sizeof host);
  return host;
}

void Address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ip.clear();
  port = -1;
  if (r != 0) return;
  char host[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  ip = host;
}

int MillisUntil(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A connection's byte stream as httplib reads and writes it: buffered
// reads, a bound on the bytes of a request head, a deadline for the whole
// request and a time limit on every wait.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  void BeginRequest() {
    headBytes_ = 0;
    inHead_ = true;
    headTooLarge_ = false;
    status_ = 0;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(HttpServer::kRequestTime);
  }
  void EndHead() { inHead_ = false; }
  // The status code of the answer written for the current request; 0
  // before one was written.
  int AnswerStatus() const { return status_; }
  bool HeadTooLarge() const { return headTooLarge_; }
  bool Buffered() const { return pos_ < len_; }

  bool is_readable() const override { return Buffered() || Wait(POLLIN); }
  bool is_writable() const override { return Wait(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (!Buffered()) {
      if (!Wait(POLLIN)) return -1;
      ssize_t n;
      do n = recv(fd_, buf_, sizeof buf_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    if (inHead_) {
      headBytes_ += n;
      if (headBytes_ > HttpServer::kHeadLimit) {
        headTooLarge_ = true;
        return -1;
      }
    }
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (status_ == 0 && size >= 12 && std::memcmp(ptr, "HTTP/1.1 ", 9) == 0)
      status_ = (ptr[9] - '0') * 100 + (ptr[10] - '0') * 10 + (ptr[11] - '0');
    size_t sent = 0;
    while (sent < size) {
      if (!Wait(POLLOUT)) return sent ? static_cast<ssize_t>(sent) : -1;
      ssize_t n = send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return sent ? static_cast<ssize_t>(sent) : -1;
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, false, ip, port);
  }
  int socket() const override { return fd_; }

 private:
  // Waits for the event within the time limit of one read or write and the
  // request's deadline; false when it did not come or the server stops.
  bool Wait(short events) const {
    SteadyTime limit = std::min(
        deadline_, std::chrono::steady_clock::now() + std::chrono::seconds(HttpServer::kIoTime));
    for (;;) {
      if (stopping_) return false;
      int wait = std::min(MillisUntil(limit), kSliceMs * 10);
      pollfd p{fd_, events, 0};
      int r = poll(&p, 1, wait);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
      if (MillisUntil(limit) == 0) return false;
    }
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  char buf_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
  size_t headBytes_ = 0;
  bool inHead_ = true;
  bool headTooLarge_ = false;
  int status_ = 0;
  SteadyTime deadline_ = std::chrono::steady_clock::now();
};

// A fixed set of connection threads with a bounded waiting line. The
// accepting thread hands each connection in; when the threads are busy and
// the line is full the connection is refused right there.
class BoundedPool : public httplib::TaskQueue {
 public:
  explicit BoundedPool(size_t threads) : limit_(threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (busy_ + jobs_.size() < 2 * limit_) {
        jobs_.push_back(std::move(fn));
        waiting_ = jobs_.size();
        cond_.notify_one();
        return;
      }
    }
    t_refuse = true;  // the job closes its socket with a 503 at once
    fn();
    t_refuse = false;
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
    }
    cond_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // True while a connection waits for a thread.
  bool Crowded() const { return waiting_ > 0; }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // shutting down, nothing left
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        waiting_ = jobs_.size();
        ++busy_;
      }
      fn();
      std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
    }
  }

  size_t limit_;
  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> jobs_;
  size_t busy_ = 0;
  std::atomic<size_t> waiting_{0};
  bool shutdown_ = false;
  std::mutex mutex_;
  std::condition_variable cond_;
};

}  // namespace

std::string HttpRequestInfo::Header(const std::string& name) const {
  const std::string want = Lower(name);
  for (const auto& [key, value] : Headers)
    if (Lower(key) == want) return value;
  return "";
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::time_t ParseHttpDate(const std::string& text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 06 Nov 1994 08:49:37 GMT"; the weekday is not checked.
  size_t comma = text.find(',');
  if (comma == std::string::npos) return -1;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[4] = "";
  if (std::sscanf(text.c_str() + comma + 1, " %2d %3s %4d %2d:%2d:%2d", &day, month, &year, &hour,
                  &minute, &second) != 6)
    return -1;
  int mon = -1;
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(month, kMonths[i]) == 0) mon = i;
  if (mon < 0) return -1;
  std::tm tm{};
  tm.tm_mday = day;
  tm.tm_mon = mon;
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

std::string GetFileMIMEType(const std::string& fileName) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"htm", "text/html"},      {"html", "text/html"},        {"css", "text/css"},
      {"js", "text/javascript"}, {"json", "application/json"}, {"txt", "text/plain"},
      {"xml", "text/xml"},       {"png", "image/png"},         {"gif", "image/gif"},
      {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},       {"ico", "image/x-icon"},
      {"svg", "image/svg+xml"},  {"pdf", "application/pdf"},   {"zip", "application/zip"},
      {"woff", "font/woff"},     {"woff2", "font/woff2"},      {"map", "application/json"}};
  size_t dot = fileName.find_last_of('.');
  size_t slash = fileName.find_last_of("/\\");
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const std::string ext = Lower(fileName.substr(dot + 1));
    for (const auto& [e, type] : kTypes)
      if (ext == e) return type;
  }
  return "application/octet-stream";
}

bool HttpResponseInfo::SmartServeFile(const HttpRequestInfo& request, const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (access(path.c_str(), R_OK) != 0) return false;
  const std::string since = request.Header("If-Modified-Since");
  if (!since.empty()) {
    std::time_t t = ParseHttpDate(since);
    if (t >= 0 && st.st_mtime <= t + 2) {
      ResponseNo = 304;
      servePath = path;
      serveSize = 0;
      return true;
    }
  }
  ResponseNo = 200;
  servePath = path;
  serveSize = st.st_size;
  serveModified = st.st_mtime;
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string quoted;
  for (char c : name)
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) quoted += c;
  extraHeaders.emplace_back("Last-Modified", HttpDate(st.st_mtime));
  extraHeaders.emplace_back("Content-Disposition", "attachment; filename=\"" + quoted + "\"");
  return true;
}

class HttpServer::Engine : public httplib::Server {
 public:
  Engine(HttpServer& owner, size_t threads) : owner_(owner) {
    new_task_queue = [this, threads] {
      pool_ = new BoundedPool(threads);
      return pool_;
    };
    set_payload_max_length(kBodyLimit);
    set_read_timeout(kIoTime, 0);
    set_write_timeout(kIoTime, 0);
    set_keep_alive_timeout(kKeepAliveTime);
    set_keep_alive_max_count(kKeepAliveRequests);
    // The library's default also sets SO_REUSEPORT, which would let a second
    // server share the port unnoticed.
    set_socket_options([](int sock) {
      int one = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
    Get(".*", handler);
    Post(".*", handler);
  }

  void Listen(uint16_t port) {
    errno = 0;
    if (!bind_to_port("0.0.0.0", port)) {
      int err = errno;
      throw std::runtime_error("cannot listen on port " + std::to_string(port) +
                               (err ? std::string(": ") + std::strerror(err) : std::string()));
    }
    // The library's backlog is short; a burst of browsers should not wait
    // for a retransmitted SYN.
    (void)::listen(svr_sock_, 128);
    thread_ = std::thread([this] { listen_after_bind(); });
    for (int i = 0; i < 5000 && !is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Shutdown() {
    stopping_ = true;
    {
      std::lock_guard<std::mutex> lock(fdsLock_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    while (thread_.joinable()) {
      stop();
      if (!is_running()) {
        thread_.join();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  bool process_and_close_socket(int sock) override {
    if (t_refuse || stopping_) {
      if (t_refuse) {
        static const char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        Problem("too many connections, refused " + PeerIP(sock));
      }
      ::shutdown(sock, SHUT_RDWR);
      close(sock);
      return false;
    }
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard<std::mutex> lock(fdsLock_);
      fds_.insert(sock);
    }
    if (stopping_) ::shutdown(sock, SHUT_RDWR);  // stop began while we registered

    BoundedStream stream(sock, stopping_);
    bool ok = false;
    for (size_t left = kKeepAliveRequests; left > 0 && !stopping_; --left) {
      if (!stream.Buffered() && !AwaitRequest(sock)) break;
      stream.BeginRequest();
      bool closed = false;
      t_closeAfter = false;
      ok = process_request(stream, left == 1, closed,
                           [&stream](httplib::Request&) { stream.EndHead(); });
      if (stream.HeadTooLarge()) {  // what follows is the rest of that head
        Problem("request head too large from " + PeerIP(sock));
        break;
      }
      // After a request the library refused, the bytes that follow may be
      // the rest of it: no further request is read from them.
      const int status = stream.AnswerStatus();
      if (status == 400 || status == 413 || status == 414 || status == 431) {
        Problem("request refused with " + std::to_string(status) + " from " + PeerIP(sock));
        break;
      }
      if (!ok || closed || t_closeAfter) break;
    }
    {
      std::lock_guard<std::mutex> lock(fdsLock_);
      fds_.erase(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
  }

  // Waits for the first byte of the next request; false when the
  // connection stayed idle too long, closed, or must make room.
  bool AwaitRequest(int sock) {
    SteadyTime limit = std::chrono::steady_clock::now() + std::chrono::seconds(kKeepAliveTime);
    bool idleBefore = false;
    for (;;) {
      if (stopping_) return false;
      pollfd p{sock, POLLIN, 0};
      int r = poll(&p, 1, std::min(MillisUntil(limit), kSliceMs));
      if (r > 0) return (p.revents & POLLIN) != 0;
      if (r < 0 && errno != EINTR) return false;
      if (MillisUntil(limit) == 0) return false;
      // Another connection waits for a thread: an idle one makes room.
      if (pool_ && pool_->Crowded()) {
        if (idleBefore) return false;
        idleBefore = true;
      }
    }
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    HttpRequestInfo in;
    in.Command = req.method;
    in.RemoteIP = req.remote_addr;
    for (const auto& [k, v] : req.headers) in.Headers.emplace_back(k, v);
    const std::string& target = req.target;
    size_t q = target.find('?');
    const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
    in.Document = PercentDecode(target.substr(0, q));

    const std::string contentType = req.get_header_value("Content-Type");
    const std::string media = Lower(Trimmed(contentType.substr(0, contentType.find(';'))));
    for (size_t at = contentType.find(';'); at != std::string::npos;
         at = contentType.find(';', at + 1)) {
      std::string param =
          Trimmed(contentType.substr(at + 1, contentType.find(';', at + 1) - at - 1));
      if (Lower(param.substr(0, 8)) == "charset=") {
        in.CharSet = param.substr(8);
        if (in.CharSet.size() >= 2 && in.CharSet.front() == '"' && in.CharSet.back() == '"')
          in.CharSet = in.CharSet.substr(1, in.CharSet.size() - 2);
      }
    }
    if (in.CharSet.empty() && media.rfind("text/", 0) == 0)
      in.CharSet = (media == "text/xml" || media == "text/xml-external-parsed-entity")
                       ? "us-ascii"
                       : "ISO-8859-1";

    const bool post = req.method == "POST";
    if (post && media == "application/x-www-form-urlencoded") {
      AppendFormPieces(req.body, in.Params);
      in.UnparsedParams = req.body;
      if (!query.empty())
        in.UnparsedParams = in.UnparsedParams.empty() ? query : in.UnparsedParams + "&" + query;
    } else {
      in.UnparsedParams = query;
      if (post) {
        in.PostStream = req.body;
        in.HasPostStream = true;
      }
    }
    AppendFormPieces(query, in.Params);

    const std::string auth = req.get_header_value("Authorization");
    if (Lower(auth.substr(0, 6)) == "basic ") {
      std::string pair = Base64Decode(Trimmed(auth.substr(6)));
      size_t colon = pair.find(':');
      in.AuthUsername = pair.substr(0, colon);
      if (colon != std::string::npos) in.AuthPassword = pair.substr(colon + 1);
    }

    HttpResponseInfo out;
    try {
      if (owner_.onCommandGet_) owner_.onCommandGet_(in, out);
    } catch (...) {
      out.ResponseNo = 500;
    }
    Answer(out, res);
  }

  static void Answer(HttpResponseInfo& out, httplib::Response& res) {
    if (!out.AuthRealm.empty()) {
      res.status = 401;
      std::string realm;
      for (char c : out.AuthRealm)
        if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) realm += c;
      res.set_header("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
      res.set_content("<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>",
                      "text/html; charset=ISO-8859-1");
      res.set_header("Connection", "close");
      t_closeAfter = true;
      return;
    }
    if (out.CloseConnection) {
      res.set_header("Connection", "close");
      t_closeAfter = true;
    }
    res.status = out.ResponseNo;
    for (const auto& [k, v] : out.extraHeaders) res.set_header(k, v);
    std::string type = out.ContentType;
    if (type.rfind("text/", 0) == 0 && Lower(type).find("charset") == std::string::npos)
      type += "; charset=ISO-8859-1";
    if (!out.servePath.empty() && out.ResponseNo == 200) {
      auto file = std::make_shared<std::ifstream>(out.servePath, std::ios::binary);
      if (!*file) {
        res.status = 404;
        return;
      }
      if (type.empty()) type = GetFileMIMEType(out.servePath);
      res.set_content_provider(static_cast<size_t>(out.serveSize), type,
                               [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                 char buf[65536];
                                 file->clear();
                                 file->seekg(static_cast<std::streamoff>(offset));
                                 size_t want = std::min(length, sizeof buf);
                                 file->read(buf, static_cast<std::streamsize>(want));
                                 std::streamsize got = file->gcount();
                                 if (got <= 0) return false;  // the file shrank meanwhile
                                 return sink.write(buf, static_cast<size_t>(got));
                               });
      return;
    }
    if (!out.ContentText.empty() || !type.empty())
      res.set_content(out.ContentText, type.empty() ? "text/html; charset=ISO-8859-1" : type);
  }

  void Problem(const std::string& text) {
    if (owner_.onProblem_) owner_.onProblem_(text);
  }

  HttpServer& owner_;
  BoundedPool* pool_ = nullptr;  // owned by the library's listen loop
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex fdsLock_;
  std::unordered_set<int> fds_;
};

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() { SetActive(false); }

void HttpServer::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    auto engine = std::make_unique<Engine>(*this, maxConnections_);
    engine->Listen(port_);
    engine_ = std::move(engine);
  } else {
    engine_->Shutdown();
    engine_.reset();
  }
}
