// Tests of the chained send and receive buffer: block sizes of a flush,
// byte order, reads across received pieces, moves between buffers, and
// reads that must not allocate what a peer merely claims.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include <sys/socket.h>

#include "net/Buffer.h"
#include "net/SocketTestPair.h"

// ---- allocation watch: the largest single request to operator new. The
// replacements pair malloc with free, which the compiler cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::size_t> largest{0};
}  // namespace

std::size_t LargestAllocation() { return largest.load(); }
void ResetLargestAllocation() { largest = 0; }

void* operator new(std::size_t size) {
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Puts the bytes into Incoming as one received piece, without a socket.
void Receive(Buffer& buffer, const std::vector<unsigned char>& bytes) {
  BufferSpace block(static_cast<int>(bytes.size()));
  std::memcpy(block.Bytes.get(), bytes.data(), bytes.size());
  buffer.Incoming.push_back(std::move(block));
  buffer.IncomingCount += static_cast<uint32_t>(bytes.size());
}

std::vector<unsigned char> Queued(const Buffer& buffer) {
  std::vector<unsigned char> bytes;
  for (const BufferSpace& block : buffer.Outgoing)
    bytes.insert(bytes.end(), block.Bytes.get(), block.Bytes.get() + block.Index);
  return bytes;
}

TEST(Buffer, FlushSendsEachBlockInOneSendAndEmptiesOutgoing) {
  LoopbackPair pair;
  LogCapture log(3);  // the packet dump shows one entry per send
  std::vector<unsigned char> data(40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  pair.local.Write(data.data(), static_cast<uint32_t>(data.size()));
  ASSERT_EQ(pair.local.Outgoing.size(), 2u);
  EXPECT_TRUE(pair.local.Flush());
  EXPECT_TRUE(pair.local.Outgoing.empty());
  EXPECT_EQ(pair.local.OutgoingCount, 0u);
  EXPECT_EQ(pair.PeerReceives(data.size()), data);
  std::string text = log.Text();
  size_t first = text.find(" 32600 >> ");
  size_t second = text.find("  7400 >> ");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

// Gathered flushes put the same bytes on the wire, and the dump shows the
// sends the separate flushes would have made (one per flush, a flush of
// more than one block in block-sized pieces).
TEST(Buffer, GatheredFlushesSendTheSameBytesAndDumpEachFlush) {
  LoopbackPair pair;
  LogCapture log(3);
  std::vector<unsigned char> data(40000 + 300 + 5);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + 1);
  pair.local.BeginGather();
  EXPECT_TRUE(pair.local.IsGathering());
  pair.local.Write(data.data(), 300);
  EXPECT_TRUE(pair.local.Flush());
  pair.local.Write(data.data() + 300, 40000);
  EXPECT_TRUE(pair.local.Flush());
  EXPECT_TRUE(pair.local.Flush());  // nothing new: no empty send
  pair.local.Write(data.data() + 40300, 5);
  EXPECT_TRUE(pair.local.Flush());
  EXPECT_EQ(pair.local.OutgoingCount, data.size());  // nothing sent yet
  EXPECT_TRUE(pair.local.EndGather());
  EXPECT_FALSE(pair.local.IsGathering());
  EXPECT_TRUE(pair.local.Outgoing.empty());
  EXPECT_EQ(pair.local.OutgoingCount, 0u);
  EXPECT_EQ(pair.PeerReceives(data.size()), data);
  std::string text = log.Text();
  std::vector<size_t> at;
  for (const char* entry : {"   300 >> ", " 32600 >> ", "  7400 >> ", "     5 >> "})
    at.push_back(text.find(entry));
  for (size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << i;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]);
    }
  }
  EXPECT_EQ(log.Text().find(" >> ", at.back() + 10), std::string::npos);
  // The second entry starts with the 301st byte.
  char first[8];
  std::snprintf(first, sizeof first, "%02X ", data[300]);
  EXPECT_EQ(text.compare(at[1] + 10, 3, first), 0);
}

TEST(Buffer, GatheredSendOnAClosedSocketFailsOnceAndDropsEverything) {
  LogCapture log;
  Buffer buffer;
  std::vector<unsigned char> data(40000, 0x55);
  buffer.BeginGather();
  buffer.Write(data.data(), 100);
  EXPECT_TRUE(buffer.Flush());
  buffer.Write(data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_TRUE(buffer.Flush());
  EXPECT_FALSE(buffer.EndGather());
  EXPECT_EQ(log.Count("ERROR, Buffer::Flush, failed socket::SendBinary, mem="), 1);
  EXPECT_TRUE(buffer.Outgoing.empty());
  EXPECT_EQ(buffer.OutgoingCount, 0u);
  EXPECT_TRUE(buffer.Flush());
}

// Megabytes gathered while the peer reads slowly: held bytes are sent once
// they pass the limit, sends that the kernel takes only in part go on where
// they stopped, and the peer gets every byte in order.
TEST(Buffer, LargeGatheredSendsArriveWholeAndInOrder) {
  LoopbackPair pair;
  int small = 16384;  // so that the kernel takes each gathered send in parts
  ASSERT_EQ(setsockopt(pair.local.dsocket->Socketfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
            0);
  std::vector<unsigned char> data(6u << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + i / 977);
  std::vector<unsigned char> got;
  std::thread reader([&] { got = pair.PeerReceives(data.size()); });
  pair.local.BeginGather();
  for (size_t at = 0; at < data.size(); at += 16390) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(16390, data.size() - at));
    pair.local.Write(data.data() + at, n);
    ASSERT_TRUE(pair.local.Flush());
    EXPECT_LE(pair.local.OutgoingCount, 300u * 1024);  // held memory stays bounded
  }
  EXPECT_TRUE(pair.local.EndGather());
  reader.join();
  EXPECT_TRUE(got == data);
}

// A receive takes what has arrived, not a fixed small piece; the block
// kept holds exactly what came.
TEST(Buffer, OneReceiveTakesWhatHasArrived) {
  LoopbackPair pair;
  std::vector<unsigned char> data(20000, 0x42);
  pair.PeerSends(data);
  unsigned char one = 0;
  ASSERT_TRUE(pair.local.Read(&one, 1));
  ASSERT_FALSE(pair.local.Incoming.empty());
  EXPECT_GT(pair.local.IncomingCount, 1024u);
  EXPECT_EQ(static_cast<uint32_t>(pair.local.Incoming.front().Size), pair.local.IncomingCount + 1);
  std::vector<unsigned char> rest(data.size() - 1);
  ASSERT_TRUE(pair.local.Read(rest.data(), static_cast<uint32_t>(rest.size())));
}

TEST(Buffer, TypedValuesFollowTheChosenByteOrder) {
  Buffer little, big;
  big.SetOutgoingEndian(BIG_ENDIAN_ORDER);
  little.WriteU32(0x12);
  big.WriteU32(0x12);
  little.WriteU16(0x0102);
  big.WriteU16(0x0102);
  big.WriteU8(0xAB);
  EXPECT_EQ(Queued(little), (std::vector<unsigned char>{0x12, 0, 0, 0, 0x02, 0x01}));
  EXPECT_EQ(Queued(big), (std::vector<unsigned char>{0, 0, 0, 0x12, 0x01, 0x02, 0xAB}));

  for (int order : {LITTLE_ENDIAN_ORDER, BIG_ENDIAN_ORDER}) {
    Buffer in;
    in.SetIncomingEndian(order);
    Receive(in, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    ASSERT_TRUE(in.ReadU32(u32));
    ASSERT_TRUE(in.ReadU16(u16));
    EXPECT_EQ(u32, order == LITTLE_ENDIAN_ORDER ? 0x04030201u : 0x01020304u);
    EXPECT_EQ(u16, order == LITTLE_ENDIAN_ORDER ? 0x0605 : 0x0506);
    EXPECT_FALSE(in.ReadU16(u16));  // nothing left, no connection
    EXPECT_EQ(u16, 0);
  }
}

TEST(Buffer, ReadsAcrossPiecesAndKeepsTheRest) {
  Buffer buffer;  // never connected: any receive would fail
  Receive(buffer, {1, 2, 3, 4, 5});
  unsigned char three[3];
  ASSERT_TRUE(buffer.Read(three, 3));
  EXPECT_EQ(buffer.IncomingCount, 2u);
  EXPECT_TRUE(buffer.Read(nullptr, 0));
  Receive(buffer, {6, 7});
  unsigned char four[4];
  ASSERT_TRUE(buffer.Read(four, 4));
  EXPECT_EQ(std::vector<unsigned char>(four, four + 4), (std::vector<unsigned char>{4, 5, 6, 7}));
  EXPECT_TRUE(buffer.Incoming.empty());
  // A failed read takes nothing.
  Receive(buffer, {8});
  EXPECT_FALSE(buffer.Read(four, 2));
  EXPECT_EQ(buffer.IncomingCount, 1u);
  EXPECT_EQ(buffer.ReadFailures, 1u);
}

TEST(Buffer, ReadWaitsForBytesSentInSeparatePackets) {
  LoopbackPair pair;
  std::thread sender([&pair] {
    pair.PeerSends({1, 2, 3, 4});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.PeerSends({5, 6, 7, 8, 9, 10});
  });
  unsigned char got[10];
  EXPECT_TRUE(pair.local.Read(got, 10));
  sender.join();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], i + 1);
}

TEST(Buffer, MoveOutTakesFromTheFrontOrNothing) {
  LogCapture log;
  Buffer from, to;
  from.Write("abc", 3);
  EXPECT_FALSE(from.MoveOut(to, 5));
  EXPECT_TRUE(log.Has("ERROR, Buffer::MoveOut, Outsize<Byte"));
  EXPECT_EQ(from.OutgoingCount, 3u);
  EXPECT_EQ(to.OutgoingCount, 0u);

  std::vector<unsigned char> data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 251);
  Buffer big;
  big.Write(data.data(), static_cast<uint32_t>(data.size()));
  ASSERT_TRUE(big.MoveOut(to, 40000));
  ASSERT_TRUE(big.MoveOut(to, 30000));
  EXPECT_EQ(big.OutgoingCount, 0u);
  std::vector<unsigned char> moved = Queued(to);
  ASSERT_EQ(moved.size(), 70000u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), moved.begin()));
}

TEST(Buffer, MoveInAppendsExactlyTheBytesTaken) {
  Buffer source, target;
  Receive(source, {1, 2, 3});
  Receive(source, {4, 5, 6, 7});
  ASSERT_TRUE(target.MoveIn(source, 5));
  EXPECT_EQ(source.IncomingCount, 2u);
  EXPECT_EQ(target.IncomingCount, 5u);
  unsigned char got[5];
  ASSERT_TRUE(target.Read(got, 5));
  EXPECT_EQ(std::vector<unsigned char>(got, got + 5), (std::vector<unsigned char>{1, 2, 3, 4, 5}));
  LogCapture log;
  EXPECT_FALSE(target.MoveIn(source, 3));  // only 2 there, no connection
  EXPECT_TRUE(log.Has("ERROR, Buffer::MoveIn, in->Read"));
  EXPECT_EQ(target.IncomingCount, 0u);
}

TEST(Buffer, FlushOnAClosedSocketDropsTheBytesAndSaysSoPerBlock) {
  LogCapture log;
  Buffer buffer;
  std::vector<unsigned char> data(40000, 0x55);
  buffer.Write(data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_FALSE(buffer.Flush());
  EXPECT_EQ(log.Count("ERROR, Buffer::Flush, failed socket::SendBinary, mem="), 2);
  EXPECT_TRUE(buffer.Outgoing.empty());
  EXPECT_EQ(buffer.OutgoingCount, 0u);
  EXPECT_TRUE(buffer.Flush());  // nothing queued
}

// A peer claims far more than it sends, then goes silent: the move and the
// skip fail at the time-out, holding no more than what arrived.
TEST(Buffer, ClaimedCountsDoNotAllocateAndASilentPeerTimesOut) {
  for (bool skip : {false, true}) {
    LoopbackPair pair;
    LogCapture log;
    pair.local.dsocket->SetTimeout(1);
    pair.PeerSends(std::vector<unsigned char>(3000, 0x11));
    Buffer target;
    ResetLargestAllocation();
    bool ok = skip ? pair.local.Skip(0xFFFFFFF0u) : target.MoveIn(pair.local, 0xFFFFFFF0u);
    EXPECT_FALSE(ok);
    EXPECT_LT(LargestAllocation(), 1u << 20);
    EXPECT_EQ(target.IncomingCount, 0u);
    EXPECT_TRUE(log.Has("ERROR, Socket::ReadBinary, Timed out"));
    EXPECT_FALSE(pair.local.dsocket->Connected);
  }
}

TEST(Buffer, ReadFailsWhenThePeerCloses) {
  LoopbackPair pair;
  LogCapture log;
  pair.PeerSends({1, 2});
  pair.peer.dsocket->Close();
  unsigned char got[4];
  EXPECT_FALSE(pair.local.Read(got, 4));
  EXPECT_TRUE(log.Has("ERROR, Buffer::ReadBlock, Error from ReadBinary()"));
  EXPECT_TRUE(log.Has("ERROR, Buffer::Read, failed ReadBlock"));
  EXPECT_EQ(pair.local.ReadFailures, 1u);
}

}  // namespace
