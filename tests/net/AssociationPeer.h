// Test peers for the association service: a raw TCP client that speaks PDU
// bytes written by hand, builders and parsers for those bytes, a log
// capture, and a small acceptor built from the association service and the
// DIMSE command sets that answers C-ECHO and C-FIND.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "dicom/BufData.h"
#include "dicom/DcmObj.h"
#include "net/Dimse.h"
#include "net/PDU_Service.h"
#include "net/Socket.h"
#include "support/TestSupport.h"

namespace peer {

using Bytes = std::vector<uint8_t>;

// Sends the log to a file of its own while it lives.
class LogCapture {
 public:
  // Saves the current LogLevel for the destructor to restore, then sends log lines to a file in a
  // temporary directory this object owns.
  explicit LogCapture(int level = 1) : saved_(LogLevel) {
    LogLevel = level;
    SetLogTargets(dir_.file("log.txt"), "", "");
  }
  ~LogCapture() {
    ClearLogTargets();
    LogLevel = saved_;
  }
  std::string Text() const {
    return testsupport::FileExists(dir_.file("log.txt"))
               ? testsupport::ReadFile(dir_.file("log.txt"))
               : "";
  }
  // A substring search over the whole text, so a line matches by any part of it, such as a prefix
  // without its trailing title.
  bool Has(const std::string& line) const { return Text().find(line) != std::string::npos; }

 private:
  testsupport::TempDir dir_;
  int saved_;
};

// Big-endian, as every PDU field is: 0x4000 gives the bytes 0x40 0x00.
inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(v >> 8);
  b.push_back(v & 0xFF);
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}
inline void PutText(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void PutUID(Bytes& b, uint8_t type, const std::string& uid) {
  b.push_back(type);
  b.push_back(0);
  Put16(b, static_cast<uint16_t>(uid.size()));
  PutText(b, uid);
}
// Big-endian reads at a byte offset; the caller must keep at+1 (at+3 for Get32) inside b.
inline uint16_t Get16(const Bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
inline uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t(Get16(b, at)) << 16 | Get16(b, at + 2);
}

// One offered presentation context: its ID, an abstract syntax UID and the transfer syntaxes in
// the order they are offered.
struct Context {
  uint8_t id;
  std::string abstractSyntax;
  std::vector<std::string> transferSyntaxes;
};

// A whole A-ASSOCIATE-RQ PDU.
inline Bytes AssociateRQ(const std::vector<Context>& contexts, uint32_t maxLength = 16384,
                         const std::string& called = "ANYSCP          ",
                         const std::string& calling = "RAWPEER         ",
                         const std::string& impClass = "1.2.3.4") {
  // The fixed part after the 6-byte PDU header: protocol version 1, two reserved bytes, called and
  // calling titles of 16 bytes each and 32 reserved zeros, 68 bytes in all.
  Bytes body;
  Put16(body, 1);
  Put16(body, 0);
  // substr only cuts longer titles and never pads shorter ones, so callers pass exactly 16
  // characters, as the defaults do.
  PutText(body, called.substr(0, 16));
  PutText(body, calling.substr(0, 16));
  body.insert(body.end(), 32, 0);
  // Application context item (type 0x10) carrying the DICOM application context name.
  PutUID(body, 0x10, "1.2.840.10008.3.1.1.1");
  for (const Context& c : contexts) {
    // Each presentation context item (0x20) holds the ID, three reserved bytes, one abstract
    // syntax sub-item (0x30) and one sub-item (0x40) per transfer syntax. Its length is known only
    // once it is built, hence the separate buffer.
    Bytes item;
    item.push_back(c.id);
    item.insert(item.end(), 3, 0);
    PutUID(item, 0x30, c.abstractSyntax);
    for (const std::string& ts : c.transferSyntaxes) PutUID(item, 0x40, ts);
    body.push_back(0x20);
    body.push_back(0);
    Put16(body, static_cast<uint16_t>(item.size()));
    body.insert(body.end(), item.begin(), item.end());
  }
  // User information item (0x50): the maximum length sub-item (0x51, a 32-bit value, 0 meaning no
  // limit in DICOM) and the implementation class UID (0x52); no implementation version is sent.
  Bytes user;
  user.push_back(0x51);
  user.push_back(0);
  Put16(user, 4);
  Put32(user, maxLength);
  PutUID(user, 0x52, impClass);
  body.push_back(0x50);
  body.push_back(0);
  Put16(body, static_cast<uint16_t>(user.size()));
  body.insert(body.end(), user.begin(), user.end());
  Bytes pdu{0x01, 0};
  Put32(pdu, static_cast<uint32_t>(body.size()));
  pdu.insert(pdu.end(), body.begin(), body.end());
  return pdu;
}

struct PDV {
  uint8_t context;
  uint8_t control;  // bit 0 command, bit 1 last fragment
  Bytes data;
};

inline Bytes PDataBytes(const std::vector<PDV>& pdvs) {
  Bytes body;
  for (const PDV& p : pdvs) {
    // The PDV length counts the context ID and control bytes after it, so a 10-byte fragment is
    // announced as 12.
    Put32(body, static_cast<uint32_t>(p.data.size() + 2));
    body.push_back(p.context);
    body.push_back(p.control);
    body.insert(body.end(), p.data.begin(), p.data.end());
  }
  Bytes pdu{0x04, 0};
  Put32(pdu, static_cast<uint32_t>(body.size()));
  pdu.insert(pdu.end(), body.begin(), body.end());
  return pdu;
}

// Encoded bytes of a data set as the coder writes it.
inline Bytes Encode(DcmObj& dco) {
  BufData coder;
  coder.WriteObj(dco);
  return coder.Bytes();
}

// A C-ECHO-RQ command set, encoded (Implicit VR Little Endian).
inline Bytes EchoCommand(uint16_t messageID = 7) {
  DcmObj c;
  // Group length 56 is the sum of the four elements after it, at 8 header bytes each: 26 for the
  // affected SOP class UID (17 characters padded to 18) and 10 for each US value.
  c.Append(DcmTag(0x0000, 0x0000, uint32_t(56), "UL"));
  c.Append(DcmTag(0x0000, 0x0002, std::string("1.2.840.10008.1.1"), "UI"));
  c.Append(DcmTag(0x0000, 0x0100, uint16_t(0x0030), "US"));
  c.Append(DcmTag(0x0000, 0x0110, messageID, "US"));
  // 0x0030 above is the C-ECHO-RQ command field; 0x0101 here says no data set follows.
  c.Append(DcmTag(0x0000, 0x0800, uint16_t(0x0101), "US"));
  return Encode(c);
}

struct RawPDU {
  uint8_t type = 0;
  Bytes body;  // after the 6-byte header
};

// Result is 0 for accepted, 3 for abstract syntax not supported and 4 for transfer syntaxes not
// supported, as the tests use them. The transfer syntax is empty when none was sent.
struct AcceptItem {
  uint8_t id, result;
  std::string transferSyntax;
};

struct ParsedAC {
  std::string called, calling;
  std::vector<AcceptItem> items;
  uint32_t maxLength = 0;
  std::string impClass, impVersion;
};

// Walks the items of an A-ASSOCIATE-AC body from offset 68, copying the titles with their padding.
// Lengths are not checked against the body size, so the input must be a well-formed AC.
inline ParsedAC ParseAC(const Bytes& body) {
  ParsedAC ac;
  ac.called.assign(body.begin() + 4, body.begin() + 20);
  ac.calling.assign(body.begin() + 20, body.begin() + 36);
  size_t at = 68;
  while (at + 4 <= body.size()) {
    uint8_t type = body[at];
    uint16_t length = Get16(body, at + 2);
    size_t start = at + 4, end = start + length;
    if (type == 0x21) {
      // In an accept item the transfer syntax sub-item follows the ID, reserved, result and
      // reserved bytes: its length sits at start+6 and its UID at start+8.
      uint16_t tl = Get16(body, start + 6);
      ac.items.push_back({body[start], body[start + 2],
                          std::string(body.begin() + start + 8, body.begin() + start + 8 + tl)});
    } else if (type == 0x50) {
      // Sub-items are stepped over by their own lengths, whatever their type; 0x55 carries the
      // implementation version name.
      for (size_t s = start; s + 4 <= end;) {
        uint8_t st = body[s];
        uint16_t sl = Get16(body, s + 2);
        std::string text(body.begin() + s + 4, body.begin() + s + 4 + sl);
        if (st == 0x51) ac.maxLength = Get32(body, s + 4);
        if (st == 0x52) ac.impClass = text;
        if (st == 0x55) ac.impVersion = text;
        s += 4 + sl;
      }
    }
    at = end;
  }
  return ac;
}

// A plain TCP client on 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed peer into a failed return instead of SIGPIPE; a partial
  // send also counts as failure.
  bool Send(const Bytes& b) {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  // Exactly n bytes, or nothing when the peer closes or the limit passes.
  std::optional<Bytes> Recv(size_t n, int limitMs = 20000) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      // The limit applies to each wait for data, not to the whole read, so a peer that trickles
      // bytes can stretch it.
      if (::poll(&p, 1, limitMs) <= 0) return std::nullopt;
      uint8_t chunk[65536];
      // Never asks for more than is still missing, so the bytes of a following PDU stay in the
      // socket.
      ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
      if (got <= 0) return std::nullopt;
      out.insert(out.end(), chunk, chunk + got);
    }
    return out;
  }
  std::optional<RawPDU> ReadPDU(int limitMs = 20000) {
    auto head = Recv(6, limitMs);
    if (!head) return std::nullopt;
    // The body length is the 32-bit field at offset 2 of the header; a length of 0 gives an empty
    // body at once.
    auto body = Recv(Get32(*head, 2), limitMs);
    if (!body) return std::nullopt;
    return RawPDU{(*head)[0], *body};
  }
  // True when the peer closed (end of stream or reset) within the limit.
  bool WaitClosed(int limitMs = 20000) {
    // Polls in 200 ms steps until the deadline; any data still arriving, such as a PDU the other
    // side wrote before closing, is read and dropped.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) < 0) return false;
      if (p.revents) {
        uint8_t chunk[4096];
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        // recv returns 0 at end of stream and -1 on a reset; both count as closed.
        if (got <= 0) return true;
      }
    }
    return false;
  }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A connection accepted on a listener of our own: the handle for
// PDU_Service::Multiplex and the raw client at the other end.
struct AcceptedPair {
  platform::SocketHandle handle = 0;
  std::unique_ptr<RawClient> client;
};

// Listens on a free port, connects a RawClient and then accepts; the connect completes first
// because the listener queues it. On failure the handle stays 0, and there is no client if
// listening failed.
inline AcceptedPair Accept() {
  Socket listener;
  int port = testsupport::FreePort();
  AcceptedPair pair;
  if (!listener.Listen(std::to_string(port))) return pair;
  pair.client = std::make_unique<RawClient>(port);
  if (!listener.Accept()) return pair;
  // The accepted handle is taken out of the listener and its connected flag is cleared, so once
  // the Socket goes away only the pair refers to the connection.
  pair.handle = listener.Socketfd;
  listener.Socketfd = 0;
  listener.Connected = false;
  return pair;
}

// An acceptor built from the association service: one thread per
// association, C-ECHO answered, C-FIND answered with `matches` pending
// responses (each the identifier with PatientName set to the match's text)
// and a final success. Stops by connecting once to its own port.
class TestSCP {
 public:
  explicit TestSCP(std::vector<std::string> matches = {}) : matches_(std::move(matches)) {
    port_ = testsupport::FreePort();
    listening_ = listener_.Listen(std::to_string(port_));
    if (listening_) thread_ = std::thread([this] { Serve(); });
  }
  ~TestSCP() { Stop(); }

  // Order matters. stopping_ is set before the wake-up connect so that the accept it unblocks ends
  // Serve. Then the accept thread is joined, then every worker, and each worker runs until its
  // association's read fails.
  void Stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    { RawClient wake(port_); }
    thread_.join();
    std::unique_lock<std::mutex> hold(mutex_);
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }
  bool listening() const { return listening_; }
  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  // Status of the final C-FIND response; -1: close the connection instead.
  std::atomic<int> finalStatus{0};
  int echoes() const { return echoes_; }
  int finds() const { return finds_; }
  int associations() const { return associations_; }
  std::string lastCalled() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lastCalled_;
  }
  std::string lastCalling() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lastCalling_;
  }

 private:
  // Each accepted connection is taken out of listener_ the same way as in Accept and handed to a
  // worker thread of its own; a failed Accept ends the loop.
  void Serve() {
    while (!stopping_) {
      if (!listener_.Accept()) return;
      platform::SocketHandle handle = listener_.Socketfd;
      listener_.Socketfd = 0;
      listener_.Connected = false;
      // The connection made by Stop is closed here without a worker.
      if (stopping_) {
        platform::CloseSocket(handle);
        return;
      }
      std::lock_guard<std::mutex> hold(mutex_);
      workers_.emplace_back([this, handle] { Associate(handle); });
    }
  }

  void Associate(platform::SocketHandle handle) {
    PDU_Service pdu;
    pdu.Link.dsocket->SetTimeout(30);
    // Multiplex reads and answers the association request; a refused or broken one ends the worker
    // before it is counted.
    if (!pdu.Multiplex(handle)) return;
    ++associations_;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      lastCalled_ = pdu.assocRQ.CalledApTitle;
      lastCalling_ = pdu.assocRQ.CallingApTitle;
    }
    for (;;) {
      DcmObj command;
      if (!pdu.Read(&command)) return;
      // A command that is not a C-ECHO must be a C-FIND request with its identifier, or the worker
      // ends.
      if (CEcho::ReadRQ(&pdu, &command)) {
        if (!CEcho::WriteRSP(&pdu, &command)) return;
        ++echoes_;
        continue;
      }
      DcmObj identifier;
      if (!CFind::ReadRQ(&pdu, &command, &identifier)) return;
      ++finds_;
      for (const std::string& name : matches_) {
        DcmObj match;
        match.TransferSyntax = identifier.TransferSyntax;
        match.ExplicitVR = identifier.ExplicitVR;
        match.Append(DcmTag(0x0008, 0x0050, std::string("ACC"), "SH"));
        match.Append(DcmTag(0x0010, 0x0010, name, "PN"));
        // Each match goes out as a pending response, status 0xFF00, before the final one.
        if (!CFind::WriteRSP(&pdu, &command, &match, 0xFF00)) return;
      }
      // finalStatus is read again for each request, so a test may change it between finds.
      if (finalStatus < 0) return;
      if (!CFind::WriteRSP(&pdu, &command, nullptr, static_cast<uint16_t>(finalStatus))) return;
    }
  }

  std::vector<std::string> matches_;
  Socket listener_;
  int port_ = 0;
  bool listening_ = false;
  // The counters and stopping_ are atomic because the test thread reads or sets them while workers
  // run; the two titles are guarded by mutex_ instead.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::atomic<int> echoes_{0}, finds_{0}, associations_{0};
  std::string lastCalled_, lastCalling_;
};

}  // namespace peer
