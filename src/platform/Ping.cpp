// Ping: ICMP echo requests over a ping (datagram) socket or a raw socket,
// and the matching of what comes back.
#include "platform/Ping.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

// ICMP message types, as found in the first byte of an ICMP message; the ICMP header is 8 bytes:
// type, code, checksum, then identifier at offset 4 and sequence at offset 6.
constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kDestUnreachable = 3;
constexpr std::uint8_t kSourceQuench = 4;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kTimeExceeded = 11;
constexpr std::uint8_t kParameterProblem = 12;
constexpr std::size_t kIcmpHeader = 8;

// Shared by every Ping in the process, so requests from different threads get different sequence
// numbers; nextSequence wraps from 65535 to 0 as an unsigned 16-bit value.
std::atomic<std::uint64_t> requestsSent{0};
std::atomic<std::uint16_t> nextSequence{1};

// Reads a big-endian (network order) 16-bit value.
std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint16_t Checksum(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t sum = 0;
  // The Internet checksum: a one's-complement sum of big-endian 16-bit words, an odd last byte
  // counting as the high byte of a word padded with zero.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += Get16(&bytes[i]);
  if (bytes.size() % 2 != 0) sum += static_cast<std::uint32_t>(bytes.back()) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// The IPv4 header's length when `size` bytes hold a whole one, else 0.
std::size_t IpHeaderLength(const std::uint8_t* packet, std::size_t size) {
  // The version nibble must be 4; the low nibble counts 32-bit words, so the usual first byte 0x45
  // gives 20 bytes, and a length below 20 or beyond `size` is refused.
  if (size < 20 || (packet[0] >> 4) != 4) return 0;
  const std::size_t length = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  return length >= 20 && length <= size ? length : 0;
}

bool IsErrorType(std::uint8_t type) {
  return type == kDestUnreachable || type == kSourceQuench || type == kTimeExceeded ||
         type == kParameterProblem;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Past the deadline this is 0, so poll returns at once and Echo reports the time out.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::uint64_t EchoRequestsSent() { return requestsSent.load(); }

std::uint32_t IcmpErrorStatus(int type, int code) {
  switch (type) {
    case kDestUnreachable:
      switch (code) {
        case 0:   // network
        case 6:   // network unknown
        case 9:   // network prohibited
        case 11:  // network for this type of service
          return kIpDestNetUnreachable;
        case 2:
          return kIpDestProtocolUnreachable;
        case 3:
          return kIpDestPortUnreachable;
        case 4:
          return kIpPacketTooBig;
        case 5:
          return kIpBadRoute;
        default:  // host, host unknown, host prohibited and the rest
          return kIpDestHostUnreachable;
      }
    case kTimeExceeded:
      // Code 1 is fragment reassembly time exceeded; any other code, TTL exceeded in transit above
      // all, maps to the transit status.
      return code == 1 ? kIpTtlExpiredReassembly : kIpTtlExpiredTransit;
    case kParameterProblem:
      return kIpParameterProblem;
    case kSourceQuench:
      return kIpSourceQuench;
    default:
      return kIpGeneralFailure;
  }
}

bool MatchRawIcmpAnswer(const std::uint8_t* packet, std::size_t size, std::uint16_t identifier,
                        std::uint16_t sequence, std::uint32_t& status) {
  const std::size_t ip = IpHeaderLength(packet, size);
  // ip is at most size, so the subtraction cannot wrap.
  if (ip == 0 || size - ip < kIcmpHeader) return false;
  const std::uint8_t* icmp = packet + ip;
  if (icmp[0] == kEchoReply) {
    if (Get16(icmp + 4) != identifier || Get16(icmp + 6) != sequence) return false;
    status = kIpSuccess;
    return true;
  }
  if (!IsErrorType(icmp[0])) return false;
  // An error message quotes the IP header and the first 8 bytes of the
  // packet it is about: our echo request.
  const std::uint8_t* quoted = icmp + kIcmpHeader;
  const std::size_t quotedSize = size - ip - kIcmpHeader;
  const std::size_t quotedIp = IpHeaderLength(quoted, quotedSize);
  // quoted[9] is the protocol field of the quoted IPv4 header, in range since quotedIp is at least
  // 20.
  if (quotedIp == 0 || quotedSize - quotedIp < kIcmpHeader || quoted[9] != IPPROTO_ICMP)
    return false;
  const std::uint8_t* request = quoted + quotedIp;
  if (request[0] != kEchoRequest || Get16(request + 4) != identifier ||
      Get16(request + 6) != sequence)
    return false;
  status = IcmpErrorStatus(icmp[0], icmp[1]);
  return true;
}

Ping::~Ping() {
  if (socket_ >= 0) ::close(socket_);
}

bool Ping::Open() {
  // A second Open keeps the socket it already has.
  if (socket_ >= 0) return true;
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (socket_ >= 0) {
    // Errors that routers send about our requests arrive on the error queue.
    const int on = 1;
    // A datagram socket without IP_RECVERR could not report router errors, so it is closed and the
    // raw socket tried instead.
    if (::setsockopt(socket_, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0) {
      raw_ = false;
      return true;
    }
    ::close(socket_);
  }
  socket_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (socket_ < 0) {
    lastError_ = errno;
    return false;
  }
  raw_ = true;
  return true;
}

int Ping::Echo(std::uint32_t address, const std::string& data, int timeoutMs, PingReply& reply) {
  if (socket_ < 0) {
    lastError_ = EBADF;
    return 0;
  }
  // On a raw socket every ICMP packet arrives, so this identifier, the pid's low 16 bits, tells
  // this process's answers from other programs'.
  const std::uint16_t identifier = static_cast<std::uint16_t>(::getpid());
  const std::uint16_t sequence = nextSequence.fetch_add(1);
  std::vector<std::uint8_t> request(kIcmpHeader + data.size(), 0);
  request[0] = kEchoRequest;
  request[4] = static_cast<std::uint8_t>(identifier >> 8);
  request[5] = static_cast<std::uint8_t>(identifier);
  request[6] = static_cast<std::uint8_t>(sequence >> 8);
  request[7] = static_cast<std::uint8_t>(sequence);
  std::memcpy(request.data() + kIcmpHeader, data.data(), data.size());
  // Bytes 2 and 3 are still zero here, as the checksum must be computed over a zero checksum
  // field.
  const std::uint16_t sum = Checksum(request);
  request[2] = static_cast<std::uint8_t>(sum >> 8);
  request[3] = static_cast<std::uint8_t>(sum);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  // The deadline is fixed before sending, so skipped packets and retries never stretch the wait
  // past timeoutMs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (::sendto(socket_, request.data(), request.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    lastError_ = errno;
    return 0;
  }
  ++requestsSent;

  // 65536 bytes hold any IPv4 datagram, so no answer is cut short.
  std::vector<std::uint8_t> packet(65536);
  for (;;) {
    pollfd wait{socket_, POLLIN, 0};
    const int ready = ::poll(&wait, 1, RemainingMs(deadline));
    // An interrupted poll retries with the time still left before the deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      lastError_ = errno;
      return 0;
    }
    if (ready == 0) {
      lastError_ = static_cast<int>(kIpRequestTimedOut);
      return 0;
    }
    // A raw socket gets ICMP errors as ordinary packets, matched below by MatchRawIcmpAnswer; a
    // ping socket flags them with POLLERR instead.
    if (!raw_ && (wait.revents & POLLERR) != 0) {
      // An ICMP error about one of this socket's requests.
      char control[512];
      sockaddr_in offender{};
      msghdr message{};
      iovec part{packet.data(), packet.size()};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(socket_, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (got < 0) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
        sock_extended_err error;
        std::memcpy(&error, CMSG_DATA(c), sizeof error);
        if (error.ee_origin != SO_EE_ORIGIN_ICMP) continue;
        // The error queue hands back the request it is about.
        if (got < static_cast<ssize_t>(kIcmpHeader) || Get16(packet.data() + 6) != sequence)
          continue;
        // The offender is the address of the router that sent the error, reported as the answering
        // address.
        std::memcpy(&offender, SO_EE_OFFENDER(reinterpret_cast<sock_extended_err*>(CMSG_DATA(c))),
                    sizeof offender);
        reply.Address = offender.sin_addr.s_addr;
        reply.Status = IcmpErrorStatus(error.ee_type, error.ee_code);
        return 1;
      }
      // An error about another request is taken off the queue and the wait goes on.
      continue;
    }
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t got = ::recvfrom(socket_, packet.data(), packet.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (got < 0) {
      // EAGAIN: no datagram is waiting after all, so poll again.
      if (errno == EAGAIN || errno == EINTR) continue;
      lastError_ = errno;
      return 0;
    }
    std::uint32_t status = kIpGeneralFailure;
    bool ours = false;
    if (raw_) {
      ours = MatchRawIcmpAnswer(packet.data(), static_cast<std::size_t>(got), identifier, sequence,
                                status);
    } else if (got >= static_cast<ssize_t>(kIcmpHeader) && packet[0] == kEchoReply &&
               Get16(packet.data() + 6) == sequence) {
      // The kernel gives a ping socket only the replies to its own
      // identifier, and without the IP header.
      ours = true;
      status = kIpSuccess;
    }
    // Other programs' packets and answers to earlier sequence numbers are skipped; the loop waits
    // again with the time left.
    if (!ours) continue;
    reply.Address = from.sin_addr.s_addr;
    reply.Status = status;
    return 1;
  }
}
