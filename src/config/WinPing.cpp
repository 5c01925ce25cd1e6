// WinPing: resolves the PACS address, sends one ICMP echo request and turns
// the answer into the test's result and log lines.
#include "config/WinPing.h"

#include <cstdio>

#include "common/Log.h"
#include "platform/Ping.h"
#include "platform/TcpSocket.h"

namespace {

// "%04X" pads the number to at least four upper-case hex digits without truncating it. For
// example, 255 gives "00FF" and 0x12345 gives "12345".
std::string Hex4(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

std::string Dotted(std::uint32_t address) {
  // The four bytes are printed in the order they lie in memory, the first byte first.
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

int WinPing(const std::string& host) {
  // An empty host returns at once, before any lookup, socket or log line.
  if (host.empty()) return 1;
  std::uint32_t address = 0;
  // A dotted address is used as it stands. Anything else is resolved by name, and only the first
  // address found is pinged.
  if (!platform::ParseDottedIPv4(host, address)) {
    platform::HostInfo found;
    if (!platform::LookupHost(host, found) || found.AddressList.empty()) {
      WriteLog("ERROR, WinPing: IP address");
      return kPingHostNotFound;
    }
    address = found.AddressList.front();
  }
  // The ICMP handle must be open before Echo is called. If it cannot be opened, the error is
  // logged and 1 is returned.
  Ping ping;
  if (!ping.Open()) {
    WriteLog("ERROR, IcmpCreatefile returned error: " +
             Hex4(static_cast<std::uint32_t>(ping.LastError())));
    return 1;
  }
  PingReply reply;
  // The data sent includes the array's final zero byte, because sizeof counts it.
  const int replies =
      ping.Echo(address, std::string(kPingData, sizeof kPingData), kPingTimeoutMs, reply);
  return PingResult(host, replies, reply, ping.LastError());
}

int PingResult(const std::string& host, int replies, const PingReply& reply, int error) {
  // A reply can still carry an unreachable or timeout status. Each of those logs its own line and
  // gives 1.
  if (replies > 0) {
    WriteLog("INFO, Sent icmp message to " + host);
    WriteLog("INFO, Received from " + Dotted(reply.Address) + ", Status=" + Hex4(reply.Status));
    switch (reply.Status) {
      case kIpDestNetUnreachable:
        WriteLog("ERROR, Destination Network was unreachable");
        return 1;
      case kIpDestHostUnreachable:
        WriteLog("ERROR, Destination host was unreachable");
        return 1;
      case kIpRequestTimedOut:
        WriteLog("ERROR, Request timed out");
        return 1;
      default:
        // Only an echo reply means the PACS answered; a router's other
        // error messages (TTL expired, too big, ...) do not.
        return reply.Status == kIpSuccess ? 0 : 1;
    }
  }
  // With no reply, the error code picks the log line: a reply buffer that was too small, a
  // timeout, or the code itself in hex.
  WriteLog("ERROR, Call to IcmpSendEcho2 failed");
  if (error == static_cast<int>(kIpBufferTooSmall))
    WriteLog("ERROR, ReplyBufferSize to small");
  else if (error == static_cast<int>(kIpRequestTimedOut))
    WriteLog("ERROR, Request timed out");
  else
    WriteLog("ERROR, Extended error returned: " + Hex4(static_cast<std::uint32_t>(error)));
  return 1;
}
