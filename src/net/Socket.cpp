// The TCP endpoint of the DICOM network services (listener, association
// connections, the service stop's wake-up connection) and the packet dump
// that traces every block sent or received at log level 3.

#include "net/Socket.h"

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "common/Log.h"

uint16_t SocketCount = 0;
std::mutex SocketCountLock;

namespace {

// Connections the system queues for us while the listener is busy. Many
// clients connecting at once would otherwise find a short queue full, and
// the system would drop their first attempts (they retry after a second).
constexpr int ListenBacklog = 512;

// While descriptors are short, the listener looks again this often.
constexpr int ShortageRetryMilliseconds = 100;

// The decimal number at the start of the text, read as atoi reads it
// (leading blanks and a sign allowed, stops at the first non-digit), kept
// modulo 65536 so that a long digit string cannot overflow.
uint32_t LeadingNumberMod65536(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  uint32_t value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at)
    value = (value * 10 + static_cast<uint32_t>(text[at] - '0')) % 65536;
  return negative ? (65536 - value) % 65536 : value;
}

}  // namespace

Socket::Socket() {
  std::lock_guard<std::mutex> hold(SocketCountLock);
  if (SocketCount == 0 && !platform::StartSocketLibrary()) {
    WriteLog("ERROR, Socket, no socket library");
    return;
  }
  ++SocketCount;
  Counted = true;
}

Socket::~Socket() {
  if (!Counted) {
    WriteLog("ERROR, must have failed installation");
    return;
  }
  if (Socketfd) {
    platform::ShutdownBoth(Socketfd);
    platform::CloseSocket(Socketfd);
  }
  if (ListenSocketfd) {
    platform::ShutdownBoth(ListenSocketfd);
    platform::CloseSocket(ListenSocketfd);
  }
  std::lock_guard<std::mutex> hold(SocketCountLock);
  if (--SocketCount == 0) platform::StopSocketLibrary();
}

const platform::HostInfo* Socket::ResolveHost(const std::string& host) {
  uint32_t address = 0;
  if (platform::ParseDottedIPv4(host, address)) {
    NumericAddress = address;
    HostEntry = platform::HostInfo{host, {}, {NumericAddress}};
    return &HostEntry;
  }
  platform::HostInfo found;
  if (!platform::LookupHost(host, found)) return nullptr;
  HostEntry = std::move(found);
  return &HostEntry;
}

const platform::ServiceInfo* Socket::ResolvePort(const std::string& port, const char* protocol) {
  uint32_t value = LeadingNumberMod65536(port);
  if (value != 0) {
    ServiceEntry = platform::ServiceInfo{port, protocol ? protocol : "",
                                         platform::HostToNetwork16(static_cast<uint16_t>(value))};
    return &ServiceEntry;
  }
  platform::ServiceInfo found;
  if (!platform::LookupService(port, protocol, found)) return nullptr;
  ServiceEntry = std::move(found);
  return &ServiceEntry;
}

bool Socket::Listen(const std::string& port) {
  if (!Counted) return false;
  Connected = false;
  Listened = false;
  if (Socketfd) {
    platform::CloseSocket(Socketfd);
    Socketfd = 0;
  }
  if (ListenSocketfd) {  // listening again: the old handle would leak
    platform::CloseSocket(ListenSocketfd);
    ListenSocketfd = 0;
  }
  if (!ResolvePort(port, nullptr)) {
    WriteLog("ERROR, could not resolve port");
    return false;
  }
  platform::SocketHandle handle = platform::OpenTcpSocket();
  if (handle == platform::NoSocket) {
    WriteLog("ERROR, could not create socket");
    return false;
  }
  // Neither option is needed for listening; a failure changes only how
  // connections close and how soon a restarted service can bind.
  (void)platform::SetAbortiveClose(handle);
  (void)platform::SetReuseAddress(handle);
  if (!platform::BindAny(handle, ServiceEntry.Port, SockAddr)) {
    platform::CloseSocket(handle);
    WriteLog("ERROR, could not bind socket");
    return false;
  }
  if (!platform::StartListening(handle, ListenBacklog)) {
    platform::CloseSocket(handle);
    WriteLog("ERROR, listening to socket");
    return false;
  }
  ListenSocketfd = handle;
  Socketfd = 0;
  Listened = true;
  Connected = false;
  return true;
}

bool Socket::Accept() {
  if (!Listened) {
    WriteLog("ERROR Socket:Accept not Listened");
    return false;
  }
  if (!ListenSocketfd) {
    WriteLog("ERROR Socket:Accept not ListenedSocketfd");
    return false;
  }
  Woken = false;
  for (;;) {
    platform::SocketHandle handle = platform::AcceptConnection(ListenSocketfd, SockAddr);
    if (handle != platform::NoSocket) {
      Socketfd = handle;
      Connected = true;
      return true;
    }
    const int error = platform::LastSocketError();
    if (!platform::IsResourceShortage(error)) break;
    // Connections wait in the backlog until a descriptor comes free; the
    // listening socket is kept.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastShortageLine_ >= std::chrono::seconds(1)) {
      lastShortageLine_ = now;
      WriteLog("WARNING, Socket::Accept, out of descriptors (limit " +
               std::to_string(platform::DescriptorLimit()) + ", error " + std::to_string(error) +
               "), new connections wait until some close");
    }
    if (platform::Pause(ShortageRetryMilliseconds, Breaker, EndIdleWaits) ==
        platform::WaitResult::Broken) {
      Woken = true;
      return false;
    }
  }
  platform::CloseSocket(ListenSocketfd);
  ListenSocketfd = 0;
  Socketfd = 0;
  Listened = false;
  Connected = false;
  WriteLog("ERROR Socket:Accept not Socketfd");
  return false;
}

bool Socket::Connect(const std::string& host, const std::string& port) {
  if (!Counted) return false;
  if (Socketfd) {
    platform::CloseSocket(Socketfd);
    Socketfd = 0;
  }
  Connected = false;
  if (!ResolveHost(host)) {
    WriteLog("ERROR, could not resolve host name");
    return false;
  }
  if (!ResolvePort(port, nullptr)) {
    WriteLog("ERROR, could not resolve host port");
    return false;
  }
  if (HostEntry.AddressList.empty()) {
    WriteLog("ERROR, no address list");
    return false;
  }
  platform::SocketHandle handle = platform::OpenTcpSocket();
  if (handle == platform::NoSocket) {
    WriteLog("ERROR, could not create socket");
    return false;
  }
  Socketfd = handle;
  (void)platform::SetAbortiveClose(handle);  // only how the connection ends changes
  if (!platform::SetNoDelay(handle)) {
    WriteLog("ERROR, set socket option");
    return false;
  }
  SockAddr = platform::SocketAddress{2, ServiceEntry.Port, HostEntry.AddressList.front()};
  if (platform::ConnectTo(handle, SockAddr, TimeoutSeconds, Breaker, EndAllWaits)) {
    Connected = true;
    return true;
  }
  int error = platform::LastSocketError();
  platform::CloseSocket(handle);
  Socketfd = 0;
  WriteLog("ERROR, Connecting to Socket: " + host + ":" + port + ", " + std::to_string(error));
  return false;
}

bool Socket::Close() {
  if (ListenSocketfd) platform::CloseSocket(ListenSocketfd);
  if (Socketfd) platform::CloseSocket(Socketfd);
  ListenSocketfd = 0;
  Socketfd = 0;
  Listened = false;
  Connected = false;
  SentSinceReceive = false;
  return true;
}

void Socket::SendFailed() {
  SendCut = true;
  if (platform::LastSocketError() == ECANCELED) {
    // Ended on purpose (room, memory, the stop): the owner says why.
    Woken = true;
    return;
  }
  WriteLog("ERROR, Socket::SendBinary, couldn't send: " +
           std::to_string(platform::LastSocketError()));
}

bool Socket::SendBinary(const void* bytes, int count) {
  if (!Connected || count < 0) return false;
  if (!platform::SendAll(Socketfd, bytes, static_cast<size_t>(count), TimeoutSeconds, Breaker,
                         EndAllWaits)) {
    SendFailed();
    return false;
  }
  SentSinceReceive = true;
  if (LogLevel > 2 && !DumpSuppressed) DumpBinary(bytes, count, true);
  return true;
}

bool Socket::SendGathered(const platform::ByteRange* ranges, size_t count) {
  if (!Connected) return false;
  if (!platform::SendAllGathered(Socketfd, ranges, count, TimeoutSeconds, Breaker, EndAllWaits)) {
    SendFailed();
    return false;
  }
  SentSinceReceive = true;
  return true;
}

int Socket::ReadBinary(void* buffer, int capacity) {
  if (!Connected || capacity < 0) return ReadFailed;
  // Data that is already there is taken at once; only an empty socket
  // costs the wait (with its time-out) and a second call. Right after a
  // send the answer cannot be there yet, so the wait comes first.
  long received = capacity > 0 && !SentSinceReceive
                      ? platform::ReceiveNow(Socketfd, buffer, static_cast<size_t>(capacity))
                      : platform::NothingYet;
  if (received == platform::NothingYet) {
    int64_t waitMs = TimeoutSeconds > 0 ? TimeoutSeconds * 1000LL : 0;
    bool limited = false;  // the wait ends at Deadline rather than the time-out
    if (Deadline != std::chrono::steady_clock::time_point{}) {
      const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                               Deadline - std::chrono::steady_clock::now())
                               .count();
      if (left < waitMs) {
        waitMs = left < 0 ? 0 : left;
        limited = true;
      }
    }
    const platform::WaitResult ready =
        platform::WaitReadableMs(Socketfd, waitMs, Breaker, IdleWait ? EndIdleWaits : EndAllWaits);
    if (ready == platform::WaitResult::Broken) {
      Woken = true;
      return ReadFailed;
    }
    if (limited && ready == platform::WaitResult::TimedOut) {
      DeadlinePassed = true;
      return ReadFailed;
    }
    if (ready != platform::WaitResult::Ready) {
      Close();
      WriteLog("ERROR, Socket::ReadBinary, Timed out");
      return ReadFailed;
    }
    received = platform::Receive(Socketfd, buffer, static_cast<size_t>(capacity));
  }
  if (received == 0) {
    Close();
    return ReadFailed;
  }
  if (received > 0) {
    if (Breaker) {
      const int64_t now = platform::SteadyNanoseconds();
      // The first bytes after an idle wait begin a message: how fast the
      // rest come counts from them.
      if (IdleWait) Breaker->Progress().Arriving(now);
      Breaker->Progress().Moved(static_cast<uint64_t>(received), now);
    }
    if (IdleWait && MessageSeconds > 0 && Deadline == std::chrono::steady_clock::time_point{})
      Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(MessageSeconds);
    IdleWait = false;
    SentSinceReceive = false;
  }
  if (LogLevel > 2 && !DumpSuppressed) DumpBinary(buffer, static_cast<int>(received), false);
  return static_cast<int>(received);
}

bool Socket::HasIncoming() {
  return Connected && platform::WaitReadable(Socketfd, 0) == platform::WaitResult::Ready;
}

bool Socket::SetTimeout(int seconds) {
  TimeoutSeconds = seconds;
  return true;
}

int Socket::GetLastError() { return platform::LastSocketError(); }

std::string FormatDump(const void* bytes, int count, bool sent) {
  const unsigned char* data = static_cast<const unsigned char*>(bytes);
  char text[32];
  std::snprintf(text, sizeof text, sent ? "%6d >> " : "%6d << ", count);
  std::string dump(text, 10);
  int shown = count < 0 ? 0 : (count > 256 ? 256 : count);
  for (int i = 0; i < shown; ++i) {
    std::snprintf(text, sizeof text, "%02X ", data[i]);
    dump += text;
  }
  if (count > 256) dump += " [MORE DATA...]";
  dump += "\r\n";
  for (int i = 0; i < shown; ++i)
    dump += (data[i] >= 0x20 && data[i] <= 0x7A) ? static_cast<char>(data[i]) : '.';
  if (count > 256) dump += " [MORE DATA...]";
  dump += "\r\n\r\n";
  return dump;
}

void DumpBinary(const void* bytes, int count, bool sent) {
  std::string dump = FormatDump(bytes, count, sent);
  std::lock_guard<std::mutex> hold(LogBusy);
  AppendLogFile(dump);
}
