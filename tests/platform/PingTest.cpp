// ICMP echo: the matching of raw answers to our request, the mapping of
// router error messages, and a real echo of 127.0.0.1.
#include "platform/Ping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The identifier and sequence number that every match is asked about; the cases change either one
// by one to build answers that belong to someone else.
constexpr std::uint16_t kId = 0x1234;
constexpr std::uint16_t kSeq = 7;

// A 20-byte IPv4 header with every field zero except 0x45 (version 4, header length 5 words) and
// the protocol byte, which is 1 for ICMP and 17 for UDP.
std::vector<std::uint8_t> IpHeader(std::uint8_t protocol = 1) {
  std::vector<std::uint8_t> ip(20, 0);
  ip[0] = 0x45;
  ip[9] = protocol;
  return ip;
}

// An 8-byte ICMP header with the checksum left zero and id and seq big-endian, so kId 0x1234
// becomes the bytes 0x12, 0x34.
std::vector<std::uint8_t> Icmp(std::uint8_t type, std::uint8_t code, std::uint16_t id,
                               std::uint16_t seq) {
  return {type,
          code,
          0,
          0,
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq)};
}

std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A router's error message about the echo request (id, seq).
std::vector<std::uint8_t> ErrorAbout(std::uint8_t type, std::uint8_t code, std::uint16_t id,
                                     std::uint16_t seq) {
  // The outer ICMP header has id and seq zero, so only the quoted echo request (type 8) after the
  // second IP header can tie the error to (id, seq).
  return Join({IpHeader(), Icmp(type, code, 0, 0), IpHeader(), Icmp(8, 0, id, seq)});
}

// The expected status is checked only when ours is true; for packets that are not ours, the status
// is ignored.
struct RawCase {
  const char* what;
  std::vector<std::uint8_t> packet;
  bool ours;
  std::uint32_t status;
};

TEST(Ping, RawAnswersAreMatchedToTheirRequest) {
  // Destination-unreachable codes 1 and 10 both expect host unreachable. 0x4F claims a 60-byte
  // header in a 28-byte packet, and 0x60 is a version-6 first byte.
  const std::vector<RawCase> cases = {
      {"echo reply", Join({IpHeader(), Icmp(0, 0, kId, kSeq)}), true, kIpSuccess},
      {"reply with data", Join({IpHeader(), Icmp(0, 0, kId, kSeq), {'D', 'a', 't', 'a'}}), true,
       kIpSuccess},
      {"reply to another program", Join({IpHeader(), Icmp(0, 0, kId + 1, kSeq)}), false, 0},
      {"reply to an earlier request", Join({IpHeader(), Icmp(0, 0, kId, kSeq - 1)}), false, 0},
      {"our own request seen on loopback", Join({IpHeader(), Icmp(8, 0, kId, kSeq)}), false, 0},
      {"host unreachable", ErrorAbout(3, 1, kId, kSeq), true, kIpDestHostUnreachable},
      {"network unreachable", ErrorAbout(3, 0, kId, kSeq), true, kIpDestNetUnreachable},
      {"host prohibited", ErrorAbout(3, 10, kId, kSeq), true, kIpDestHostUnreachable},
      {"fragmentation needed", ErrorAbout(3, 4, kId, kSeq), true, kIpPacketTooBig},
      {"TTL expired in transit", ErrorAbout(11, 0, kId, kSeq), true, kIpTtlExpiredTransit},
      {"parameter problem", ErrorAbout(12, 0, kId, kSeq), true, kIpParameterProblem},
      {"unreachable about another request", ErrorAbout(3, 1, kId, kSeq + 1), false, 0},
      {"unreachable about a UDP packet",
       Join({IpHeader(), Icmp(3, 3, 0, 0), IpHeader(17), Icmp(8, 0, kId, kSeq)}), false, 0},
      {"error quoting too little", Join({IpHeader(), Icmp(3, 1, 0, 0), IpHeader()}), false, 0},
      {"short ICMP header", Join({IpHeader(), {0, 0, 0, 0}}), false, 0},
      {"no IPv4 header", {0x60, 0, 0, 0}, false, 0},
      {"header length past the packet", Join({{0x4F}, std::vector<std::uint8_t>(27, 0)}), false, 0},
      {"empty", {}, false, 0},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.what);
    // 0xDEAD is left there to expose a match that claims a packet without setting the status.
    std::uint32_t status = 0xDEAD;
    EXPECT_EQ(MatchRawIcmpAnswer(c.packet.data(), c.packet.size(), kId, kSeq, status), c.ours);
    if (c.ours) {
      EXPECT_EQ(status, c.status);
    }
  }
}

TEST(Ping, EchoOfLoopbackIsAnswered) {
  Ping ping;
  // Opening needs permission for an ICMP socket, which is what the failure message explains.
  ASSERT_TRUE(ping.Open()) << "no ICMP socket (errno " << ping.LastError()
                           << "): allow ping sockets (sysctl net.ipv4.ping_group_range) or run "
                              "the tests as root";
  const std::uint64_t sentBefore = EchoRequestsSent();
  // The first request carries 12 bytes, the text and its terminating NUL, with a 20000 ms limit.
  PingReply reply;
  // A generous limit: loopback answers at once, but the machine may be busy.
  ASSERT_EQ(ping.Echo(htonl(INADDR_LOOPBACK), std::string("Data Buffer", 12), 20000, reply), 1)
      << "error " << ping.LastError();
  EXPECT_EQ(reply.Status, kIpSuccess);
  EXPECT_EQ(reply.Address, htonl(INADDR_LOOPBACK));
  // Each Echo call adds exactly one to the process-wide count of requests sent.
  EXPECT_EQ(EchoRequestsSent(), sentBefore + 1);
  // A second request on the same socket takes its own answer.
  ASSERT_EQ(ping.Echo(htonl(INADDR_LOOPBACK), "x", 20000, reply), 1);
  EXPECT_EQ(reply.Status, kIpSuccess);
}

TEST(Ping, EchoWithoutOpenFails) {
  Ping ping;
  PingReply reply;
  // Without Open, Echo returns 0 and leaves a nonzero error code.
  EXPECT_EQ(ping.Echo(htonl(INADDR_LOOPBACK), "x", 1000, reply), 0);
  EXPECT_NE(ping.LastError(), 0);
}

}  // namespace
