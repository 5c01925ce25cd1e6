// ICMP echo to an IPv4 address, one request at a time (in place of the
// Windows ICMP functions IcmpCreateFile and IcmpSendEcho2).
//
// Contract:
// - Open() makes the ICMP socket: an unprivileged ICMP datagram socket when
//   the system allows one (sysctl net.ipv4.ping_group_range), else a raw
//   ICMP socket (root or CAP_NET_RAW). False, with LastError() the errno of
//   the last attempt, when neither can be made.
// - Echo() sends one echo request carrying `data` to `address` (network
//   byte order) and waits at most timeoutMs for the answer to that request.
//   It returns the number of answers, 1 or 0. With 1, `reply` holds the
//   answering address and an IP status: kIpSuccess for an echo reply, or the
//   status of an ICMP error message that a router sent about the request
//   (kIpDestHostUnreachable and the others below). With 0, LastError() is
//   kIpRequestTimedOut when no answer came in time, else the errno of the
//   failed send or receive.
// - Answers to other requests (other programs, earlier sequence numbers)
//   are skipped, never taken for the answer.
// - EchoRequestsSent() counts the requests this process has sent.
// - A Ping belongs to one thread; destroying it closes the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// IP status codes, with the values the Windows ICMP functions use.
inline constexpr std::uint32_t kIpSuccess = 0;
inline constexpr std::uint32_t kIpBufferTooSmall = 11001;
inline constexpr std::uint32_t kIpDestNetUnreachable = 11002;
inline constexpr std::uint32_t kIpDestHostUnreachable = 11003;
inline constexpr std::uint32_t kIpDestProtocolUnreachable = 11004;
inline constexpr std::uint32_t kIpDestPortUnreachable = 11005;
inline constexpr std::uint32_t kIpPacketTooBig = 11009;
inline constexpr std::uint32_t kIpRequestTimedOut = 11010;
inline constexpr std::uint32_t kIpBadRoute = 11012;
inline constexpr std::uint32_t kIpTtlExpiredTransit = 11013;
inline constexpr std::uint32_t kIpTtlExpiredReassembly = 11014;
inline constexpr std::uint32_t kIpParameterProblem = 11015;
inline constexpr std::uint32_t kIpSourceQuench = 11016;
inline constexpr std::uint32_t kIpGeneralFailure = 11050;

struct PingReply {
  std::uint32_t Address = 0;  // network byte order
  std::uint32_t Status = kIpGeneralFailure;
};

class Ping {
 public:
  Ping() = default;
  ~Ping();
  Ping(const Ping&) = delete;
  Ping& operator=(const Ping&) = delete;

  [[nodiscard]] bool Open();
  [[nodiscard]] int Echo(std::uint32_t address, const std::string& data, int timeoutMs,
                         PingReply& reply);
  int LastError() const { return lastError_; }
  bool IsRaw() const { return raw_; }

 private:
  int socket_ = -1;
  bool raw_ = false;
  int lastError_ = 0;
};

std::uint64_t EchoRequestsSent();

// The IP status of an ICMP error message (its type and code).
std::uint32_t IcmpErrorStatus(int type, int code);

// What a packet received on a raw ICMP socket (it starts with the IPv4
// header) says about our echo request with this identifier and sequence
// number: true with `status` set when it is the echo reply to it or an ICMP
// error message about it; false for anything else, malformed or short
// packets included.
bool MatchRawIcmpAnswer(const std::uint8_t* packet, std::size_t size, std::uint16_t identifier,
                        std::uint16_t sequence, std::uint32_t& status);
