// Tests of P-DATA-TF: how a message is cut into fragments, how fragments
// from one or several PDUs are collected and charged, and how broken PDVs
// are refused.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/RequestMemory.h"
#include "net/PDataTF.h"
#include "net/SocketTestPair.h"

namespace {

struct Fragment {
  uint32_t pduLength;
  uint32_t pdvLength;
  uint8_t context;
  uint8_t control;
  std::vector<unsigned char> data;
};

// Reads one P-DATA-TF PDU with one PDV as the peer sees it.
Fragment ReceiveFragment(LoopbackPair& pair) {
  std::vector<unsigned char> head = pair.PeerReceives(12);
  Fragment f{GetU32(head, 2), GetU32(head, 6), head[10], head[11], {}};
  EXPECT_EQ(head[0], 0x04);
  EXPECT_EQ(f.pduLength, f.pdvLength + 4);
  f.data = pair.PeerReceives(f.pdvLength - 2);
  return f;
}

std::vector<unsigned char> Message(size_t n) {
  std::vector<unsigned char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 31 + 7);
  return bytes;
}

// One PDV: u32 item length, context, control header, data.
std::vector<unsigned char> PDV(uint8_t context, uint8_t control, const std::string& data,
                               long long itemLength = -1) {
  std::vector<unsigned char> out;
  PutU32(out, itemLength < 0 ? static_cast<uint32_t>(data.size() + 2)
                             : static_cast<uint32_t>(itemLength));
  out.push_back(context);
  out.push_back(control);
  PutText(out, data);
  return out;
}

std::vector<unsigned char> PDU(std::initializer_list<std::vector<unsigned char>> pdvs,
                               long long length = -1) {
  std::vector<unsigned char> body;
  for (const auto& pdv : pdvs) body.insert(body.end(), pdv.begin(), pdv.end());
  std::vector<unsigned char> out{0x04, 0};
  PutU32(out, length < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(length));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::string TakeMessage(PDataTF& pdata) {
  std::string bytes(pdata.VRBuffer.IncomingCount, '\0');
  EXPECT_TRUE(pdata.VRBuffer.Read(bytes.data(), static_cast<uint32_t>(bytes.size())));
  return bytes;
}

// The caller's part: the type byte of a new PDU, then ReadDynamic.
bool ReadNextPDU(LoopbackPair& pair, PDataTF& pdata) {
  uint8_t type = 0;
  if (pdata.Length == 0 && (!pair.local.ReadU8(type) || type != 0x04)) return false;
  return pdata.ReadDynamic(pair.local);
}

TEST(PDataTF, ShortCommandLeavesAsOnePDU) {
  LoopbackPair pair;
  PDataTF pdata;
  std::vector<unsigned char> command = Message(10);
  pdata.VRBuffer.Write(command.data(), 10);
  pdata.PresentationContextID = 1;
  pdata.ControlHeader = 1;
  pdata.BlockSize = MAX_FRAGMENT_SIZE;
  pdata.Length = 77;  // an open incoming PDU is not disturbed
  ASSERT_TRUE(pdata.Write(pair.local));
  EXPECT_EQ(pdata.Length, 77u);
  std::vector<unsigned char> expected{0x04, 0, 0, 0, 0, 16, 0, 0, 0, 12, 1, 0x03};
  expected.insert(expected.end(), command.begin(), command.end());
  EXPECT_EQ(pair.PeerReceives(22), expected);
  EXPECT_EQ(pdata.VRBuffer.OutgoingCount, 0u);
}

TEST(PDataTF, DataSetIsCutIntoFragmentsOfTheBlockSize) {
  struct Case {
    uint32_t blockSize;
    std::vector<uint32_t> sizes;
  } cases[] = {{MAX_FRAGMENT_SIZE, {16378, 16378, 7244}},
               {0, {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 3136}}};
  for (const Case& c : cases) {
    LoopbackPair pair;
    PDataTF pdata;
    std::vector<unsigned char> message = Message(40000);
    pdata.VRBuffer.Write(message.data(), 40000);
    pdata.PresentationContextID = 3;
    pdata.ControlHeader = 0;
    pdata.BlockSize = c.blockSize;
    ASSERT_TRUE(pdata.Write(pair.local));
    std::vector<unsigned char> joined;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      Fragment f = ReceiveFragment(pair);
      EXPECT_EQ(f.data.size(), c.sizes[i]);
      EXPECT_EQ(f.context, 3);
      EXPECT_EQ(f.control, i + 1 == c.sizes.size() ? 0x02 : 0x00);
      joined.insert(joined.end(), f.data.begin(), f.data.end());
    }
    EXPECT_EQ(joined, message);
  }
}

TEST(PDataTF, EmptyMessageSendsNothingAndAnOversizedBlockIsWarnedAbout) {
  LogCapture log;
  LoopbackPair pair;
  PDataTF pdata;
  EXPECT_TRUE(pdata.Write(pair.local));
  pdata.BlockSize = 20000;
  std::vector<unsigned char> message = Message(30000);
  pdata.VRBuffer.Write(message.data(), 30000);
  ASSERT_TRUE(pdata.Write(pair.local));
  EXPECT_TRUE(log.Has("WARNING, PDataTF::Write, BlockSize is too big: 20000"));
  EXPECT_EQ(ReceiveFragment(pair).data.size(), 20000u);
  EXPECT_EQ(ReceiveFragment(pair).data.size(), 10000u);
}

TEST(PDataTF, MessagesAreCollectedAcrossAndWithinPDUs) {
  LoopbackPair pair;
  PDataTF pdata;
  // The last fragment of a command and the first of a data set in one PDU,
  // then the rest of the data set in the next.
  pair.PeerSends(PDU({PDV(1, 0x03, "cmd"), PDV(1, 0x00, "data")}));
  pair.PeerSends(PDU({PDV(1, 0x02, "set")}));
  pair.PeerSends(PDU({PDV(3, 0x01, "ab")}));
  pair.PeerSends(PDU({PDV(3, 0x03, "")}));

  ASSERT_TRUE(ReadNextPDU(pair, pdata));
  EXPECT_EQ(pdata.MessageComplete, 1u);
  EXPECT_EQ(pdata.Length, 10u);  // the data set's PDV is still to come
  EXPECT_EQ(TakeMessage(pdata), "cmd");

  ASSERT_TRUE(ReadNextPDU(pair, pdata));  // no PDU header read here
  EXPECT_EQ(pdata.MessageComplete, 0u);
  EXPECT_EQ(pdata.Length, 0u);
  ASSERT_TRUE(ReadNextPDU(pair, pdata));
  EXPECT_EQ(pdata.MessageComplete, 1u);
  EXPECT_EQ(TakeMessage(pdata), "dataset");

  ASSERT_TRUE(ReadNextPDU(pair, pdata));
  EXPECT_EQ(pdata.MessageComplete, 0u);
  ASSERT_TRUE(ReadNextPDU(pair, pdata));  // a last fragment with no data
  EXPECT_EQ(pdata.MessageComplete, 1u);
  EXPECT_EQ(pdata.PresentationContextID, 3);
  EXPECT_EQ(TakeMessage(pdata), "ab");
}

// The bytes of a message are charged as they arrive; once the charge is
// refused, what the message held is dropped, the rest of it is read past
// up to its last fragment, which completes it marked, and the next
// message is collected and charged as ever.
TEST(PDataTF, AMessagePastTheMemoryBoundIsReadPastToItsEnd) {
  const RequestMemoryLimits saved = GetRequestMemoryLimits();
  SetRequestMemoryLimits({1u << 30, 10, 1u << 30});
  LoopbackPair pair;
  PDataTF pdata;
  pair.PeerSends(PDU({PDV(1, 0x00, "abcdef"), PDV(1, 0x00, "ghijkl")}));
  pair.PeerSends(PDU({PDV(1, 0x02, "mno")}));
  pair.PeerSends(PDU({PDV(1, 0x02, "pqr")}));

  ASSERT_TRUE(ReadNextPDU(pair, pdata));
  EXPECT_EQ(pdata.MessageComplete, 0u);
  EXPECT_EQ(pdata.Refused, ChargeResult::OverRequestBound);
  EXPECT_EQ(pdata.VRBuffer.IncomingCount, 0u);
  EXPECT_EQ(pdata.Charge.Held(), 0u);
  ASSERT_TRUE(ReadNextPDU(pair, pdata));
  EXPECT_EQ(pdata.MessageComplete, 1u);
  EXPECT_EQ(pdata.Refused, ChargeResult::OverRequestBound);
  EXPECT_EQ(pdata.VRBuffer.IncomingCount, 0u);

  pdata.Refused = ChargeResult::Taken;  // as the association does once it took the message
  ASSERT_TRUE(ReadNextPDU(pair, pdata));
  EXPECT_EQ(pdata.MessageComplete, 1u);
  EXPECT_EQ(pdata.Refused, ChargeResult::Taken);
  EXPECT_EQ(pdata.Charge.Held(), 3u);
  EXPECT_EQ(TakeMessage(pdata), "pqr");
  SetRequestMemoryLimits(saved);
}

bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 6000 && !condition(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

// A PDV that claims the largest length a PDU allows is charged for the
// bytes that have come, not for its claim, until the rest comes.
TEST(PDataTF, AMessageIsChargedAsItsBytesArrive) {
  const RequestMemoryLimits saved = GetRequestMemoryLimits();
  SetRequestMemoryLimits({1u << 30, 1u << 30, 0});  // no allowance: every byte shows
  LoopbackPair pair;
  pair.local.dsocket->SetTimeout(60);  // a safety net only
  const std::vector<unsigned char> pdu = PDU({PDV(1, 0x02, std::string(16378, 'x'))});
  pair.PeerSends({pdu.begin(), pdu.begin() + 12 + 1000});
  PDataTF pdata;
  bool read = false;
  std::thread reader([&] { read = ReadNextPDU(pair, pdata); });
  EXPECT_TRUE(WaitFor([] { return SharedRequestMemoryInUse() == 1000; }))
      << SharedRequestMemoryInUse() << " bytes charged";
  pair.PeerSends({pdu.begin() + 12 + 1000, pdu.end()});
  reader.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(pdata.MessageComplete, 1u);
  EXPECT_EQ(SharedRequestMemoryInUse(), 16378u);
  pdata.DropMessage();
  EXPECT_EQ(SharedRequestMemoryInUse(), 0u);
  SetRequestMemoryLimits(saved);
}

// A message whose peer stalls gives up its memory when another request
// needs the shared budget: its reader is woken through GiveUp, the read
// fails with nothing kept, and the request in need gets the room.
TEST(PDataTF, AStalledMessageGivesUpItsMemoryToARequestInNeed) {
  const RequestMemoryLimits saved = GetRequestMemoryLimits();
  SetRequestMemoryLimits({4000, 1u << 20, 0, std::chrono::milliseconds(0), std::chrono::seconds(60)});
  LoopbackPair pair;
  pair.local.dsocket->SetTimeout(60);  // a safety net only
  platform::WaitBreaker breaker;
  pair.local.dsocket->Breaker = &breaker;
  PDataTF pdata;
  pdata.GiveUp = [&breaker] { breaker.Raise(EndAllWaits); };
  const std::vector<unsigned char> pdu = PDU({PDV(1, 0x02, std::string(16378, 'x'))});
  pair.PeerSends({pdu.begin(), pdu.begin() + 12 + 3000});
  bool read = true;
  std::thread reader([&] { read = ReadNextPDU(pair, pdata); });
  ASSERT_TRUE(WaitFor([] { return SharedRequestMemoryInUse() == 3000; }));
  MemoryCharge inNeed;
  EXPECT_EQ(inNeed.Take(2000), ChargeResult::Taken);
  reader.join();
  EXPECT_FALSE(read);
  EXPECT_TRUE(pair.local.dsocket->Woken);
  EXPECT_TRUE(pdata.Charge.AskedToGiveUp());
  EXPECT_EQ(pdata.Charge.Held(), 0u);
  EXPECT_EQ(pdata.VRBuffer.IncomingCount, 0u);
  EXPECT_EQ(SharedRequestMemoryInUse(), 2000u);
  inNeed.ReleaseAll();
  SetRequestMemoryLimits(saved);
}

TEST(PDataTF, WrittenFragmentsReadBackAsTheMessage) {
  LoopbackPair pair;
  PDataTF sender;
  std::vector<unsigned char> message = Message(50000);
  sender.VRBuffer.Write(message.data(), 50000);
  sender.PresentationContextID = 7;
  sender.BlockSize = 8186;
  // The peer sends, the side under test collects.
  ASSERT_TRUE(sender.Write(pair.peer));
  PDataTF receiver;
  int pdus = 0;
  while (!receiver.MessageComplete && pdus < 100) {
    ASSERT_TRUE(ReadNextPDU(pair, receiver));
    ++pdus;
  }
  EXPECT_EQ(pdus, 7);
  EXPECT_EQ(receiver.PresentationContextID, 7);
  std::string got = TakeMessage(receiver);
  EXPECT_EQ(got, std::string(message.begin(), message.end()));
}

// Broken PDVs are protocol errors; a connection that ends inside a PDV is
// not. Each case ends with an orderly close of the peer.
TEST(PDataTF, BrokenPDVsAreRefusedAsProtocolErrors) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    bool protocolError;
    const char* line;
  } cases[] = {
      {"item length 0", PDU({PDV(1, 0x03, "", 0)}), true, "PDV does not fit its PDU, PDVLength=0"},
      {"item length 1", PDU({PDV(1, 0x03, "", 1)}, 6), true,
       "PDV does not fit its PDU, PDVLength=1"},
      {"runs past its PDU", PDU({PDV(1, 0x03, "abcd")}, 8), true, "PDVLength=6, Length=8"},
      {"second runs past", PDU({PDV(1, 0x00, "ab"), PDV(1, 0x02, "abcd", 40)}), true,
       "PDVLength=40"},
      {"PDU shorter than a PDV header", PDU({}, 5), true, "PDV does not fit its PDU"},
      {"claims more than a message may hold",
       PDU({PDV(1, 0x02, "abc", MAX_MESSAGE_SIZE + 3)}, 0xFFFFFFF0u), true,
       "ERROR, PDataTF::ReadDynamic, message larger than 33554432 bytes"},
      {"connection ends inside a PDV", PDU({PDV(1, 0x02, "abc", 100)}, 104), false,
       "ERROR, PDataTF::ReadDynamic, VRBuffer.MoveIn"},
      {"connection ends in the header",
       {0x04, 0, 0, 0},
       false,
       "ERROR, Buffer::Read, failed ReadBlock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    LoopbackPair pair;
    pair.local.dsocket->SetTimeout(30);  // a safety net only
    pair.PeerSends(c.bytes);
    platform::ShutdownBoth(pair.peer.dsocket->Socketfd);
    PDataTF pdata;
    bool ok = true;
    for (int i = 0; i < 3 && ok && !pdata.MessageComplete; ++i) ok = ReadNextPDU(pair, pdata);
    EXPECT_FALSE(ok);
    EXPECT_EQ(pdata.ProtocolError, c.protocolError);
    EXPECT_TRUE(log.Has(c.line)) << log.Text();
    if (c.protocolError) {
      EXPECT_EQ(pdata.Length, 0u);
    }
  }
}

TEST(PDataTF, HugeClaimedLengthsDoNotAllocateAndASilentPeerTimesOut) {
  LogCapture log;
  LoopbackPair pair;
  pair.local.dsocket->SetTimeout(1);
  pair.PeerSends(PDU({PDV(1, 0x02, std::string(5000, 'x'), MAX_MESSAGE_SIZE + 2)}, 0xFFFFFFF0u));
  PDataTF pdata;
  ResetLargestAllocation();
  EXPECT_FALSE(ReadNextPDU(pair, pdata));
  EXPECT_FALSE(pdata.ProtocolError);
  EXPECT_LT(LargestAllocation(), 1u << 20);
  EXPECT_EQ(pdata.VRBuffer.IncomingCount, 0u);
  EXPECT_TRUE(log.Has("ERROR, Socket::ReadBinary, Timed out"));
  EXPECT_TRUE(log.Has("ERROR, PDataTF::ReadDynamic, VRBuffer.MoveIn"));
}

}  // namespace
