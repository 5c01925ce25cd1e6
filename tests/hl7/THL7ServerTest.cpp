// Tests of the HL7 listener over real TCP: the acknowledgement format, MLLP
// framing in every cut, plain (unframed) connections, concurrent senders,
// the control-ID counter, hostile input, and a real MLLP client.
#include "hl7/THL7Server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "common/RequestMemory.h"
#include "common/TextEncoding.h"
#include "hl7/HL7Message.h"
#include "platform/PeerProgress.h"
#include "support/HL7TestSupport.h"

using namespace hl7test;
using namespace std::string_literals;

namespace {

class HL7ServerTest : public ServiceFolder {
 protected:
  void SetUp() override {
    ServiceFolder::SetUp();
    port = testsupport::FreePort();
    server = std::make_unique<THL7Server>(static_cast<uint16_t>(port), "", "");
  }
  void TearDown() override {
    server.reset();
    AckApplications = kDefaultAckApplications;
    ServiceFolder::TearDown();
  }

  // Sends one framed message on a fresh connection and returns its answer.
  std::string Exchange(const std::string& message) {
    RawClient c(port);
    EXPECT_TRUE(c.ok());
    c.Send(Frame(message));
    auto acks = c.ReadAcks(1);
    return acks.empty() ? "" : acks[0];
  }

  int port = 0;
  std::unique_ptr<THL7Server> server;
};

// Counter part of an acknowledgement's control ID (after "yymmddhhnn").
int Counter(const std::string& ack) { return std::stoi(AckField(ack, "MSH", 10).substr(10)); }

}  // namespace

TEST_F(HL7ServerTest, NewOrderIsAcceptedAndStored) {
  std::string ack = Exchange(NewOrder("CTRL0001", "ACC100"));
  const std::string head =
      "\x0BMSH|^~\\&|QUILLON_HL7_CLIENT|HOSPITAL_XYZ|QUILLON_HL7_SERVER|RADIOLOGY_XYZ|";
  const std::string tail = "|P|2.3.1\rMSA|AA|CTRL0001\r\x1C\r";
  ASSERT_EQ(ack.substr(0, head.size()), head) << ack;
  ASSERT_GT(ack.size(), head.size() + tail.size());
  EXPECT_EQ(ack.substr(ack.size() - tail.size()), tail) << ack;
  std::string receiveTime = AckField(ack, "MSH", 7), controlID = AckField(ack, "MSH", 10);
  auto digits = [](const std::string& t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
  };
  EXPECT_TRUE(digits(receiveTime) && receiveTime.size() == 14) << receiveTime;
  EXPECT_EQ(AckField(ack, "MSH", 8), "");
  EXPECT_EQ(AckField(ack, "MSH", 9), "ACK^O01");
  EXPECT_TRUE(digits(controlID) && controlID.size() >= 11 && controlID.size() <= 13) << controlID;
  auto row = Entry("ACC100");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[PatientName], "DOE^JANE");
  EXPECT_EQ((*row)[SPSStatus], "SCHEDULED");
}

TEST_F(HL7ServerTest, WarningsAndErrorsGetTheirTexts) {
  ASSERT_EQ(AckField(Exchange(NewOrder("C1", "DUP1")), "MSA", 2), "AA");
  struct Case {
    std::string message, code, text;
  } cases[] = {
      {NewOrder("C2", "DUP1"), "AE", "WARNING - NW - Duplicate Accession Number"},
      {NewOrder("C3", "GONE", "P1", "CA"), "AE", "WARNING - CA - Accession Number does not exist"},
      {NewOrder("C4", "GONE", "P1", "XO"), "AE", "WARNING - XO - Accession Number does not exist"},
      {Join({Msh("C5", "ADT^A08"), Seg("PID", {{3, "P1"}})}), "AR", "Unsupported message type"},
      {Join({Msh("C6", "ADT^A01^ADT_A01"), Seg("PID", {{3, "P1"}})}), "AR",
       "Unsupported message type"},
      {NewOrder("C7", "SC1", "P1", "SC"), "AE", "ERROR"},
      {Join({Msh("C8"), Seg("PID", {{3, "P1"}, {5, "DOE^JANE"}}), Seg("ORC", {{1, "NW"}}),
             Seg("OBR", {{18, "TOOLONG-ACCESSION"}, {24, "CT"}})}),
       "AE", "ERROR - OBR-18 (Accession Number) is longer than 16 characters"},
      {Join({Msh("C9") + "||||||UNICODE UTF-8", Seg("PID", {{3, "P1"}, {5, "M\xDCLLER^JAN"}}),
             Seg("ORC", {{1, "NW"}}), Seg("OBR", {{18, "PL1"}, {24, "CT"}})}),
       "AE",
       "ERROR - PID-5 (Patient Name) holds bytes that are not valid UTF-8, the declared character "
       "set"},
  };
  for (const auto& c : cases) {
    std::string ack = Exchange(c.message);
    std::string msh10 = AckField(c.message, "MSH", 10);
    EXPECT_EQ(AckField(ack, "MSA", 2), c.code) << msh10;
    EXPECT_EQ(AckField(ack, "MSA", 3), msh10);
    EXPECT_EQ(AckField(ack, "MSA", 4), c.text) << msh10;
  }
  EXPECT_EQ(EntryCount(), 1);
}

TEST_F(HL7ServerTest, FrameInThreePiecesGivesOneAnswer) {
  RawClient c(port);
  std::string framed = Frame(NewOrder("PIECES", "PC1"));
  size_t a = framed.size() / 3, b = framed.size() - 1;  // the last piece is the bare 0x0D
  c.Send(framed.substr(0, a));
  EXPECT_TRUE(c.Quiet(300));
  c.Send(framed.substr(a, b - a));
  EXPECT_TRUE(c.Quiet(300));
  c.Send(framed.substr(b));
  auto acks = c.ReadAcks(1);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(AckField(acks[0], "MSA", 2), "AA");
  EXPECT_TRUE(c.Quiet(300));
  EXPECT_EQ(EntryCount(), 1);
}

TEST_F(HL7ServerTest, FramesSentByteByByteGiveOneAnswerEach) {
  RawClient c(port);
  std::string bytes = Frame(NewOrder("BYTE1", "BY1")) + Frame(NewOrder("BYTE2", "BY2"));
  for (char b : bytes) ASSERT_TRUE(c.Send(std::string(1, b)));
  auto acks = c.ReadAcks(2);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(AckField(acks[0], "MSA", 3), "BYTE1");
  EXPECT_EQ(AckField(acks[1], "MSA", 3), "BYTE2");
  EXPECT_TRUE(c.Quiet(300));
  EXPECT_TRUE(Entry("BY1") && Entry("BY2"));
  EXPECT_EQ(EntryCount(), 2);
  EXPECT_FALSE(LogHas("outside an MLLP frame"));
}

TEST_F(HL7ServerTest, TwoFramesInOneWriteGiveTwoAnswersInOrder) {
  RawClient c(port);
  c.Send(Frame(NewOrder("FIRST", "TW1")) + Frame(NewOrder("SECOND", "TW2")) + "\x0B" +
         NewOrder("THIRD", "TW3").substr(0, 20));
  auto acks = c.ReadAcks(2);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(AckField(acks[0], "MSA", 3), "FIRST");
  EXPECT_EQ(AckField(acks[1], "MSA", 3), "SECOND");
  c.Send(NewOrder("THIRD", "TW3").substr(20) + "\x1C\x0D");
  acks = c.ReadAcks(1);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(AckField(acks[0], "MSA", 3), "THIRD");
  EXPECT_EQ(EntryCount(), 3);
}

TEST_F(HL7ServerTest, BytesOutsideFramesAreDroppedWithAWarning) {
  RawClient c(port);
  c.Send(Frame(NewOrder("F1", "OUT1")) + "\r\nstray bytes" + Frame(NewOrder("F2", "OUT2")));
  auto acks = c.ReadAcks(2);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(AckField(acks[1], "MSA", 3), "F2");
  c.Send("no frame at all");
  EXPECT_TRUE(c.Quiet(500));
  // The CR LF before the stray bytes are passed over.
  EXPECT_TRUE(LogHas("WARNING, THL7Server::OnExecute, 11 bytes outside an MLLP frame dropped"));
  // At most one such line a second: within the same second the next one is
  // counted, and the count is written at the latest when the listener stops.
  server.reset();
  EXPECT_TRUE(LogHas("WARNING, THL7Server::OnExecute, 15 bytes outside an MLLP frame dropped") ||
              LogHas("WARNING, 1 more lines of bytes outside MLLP frames not logged"));
  EXPECT_EQ(EntryCount(), 2);
}

TEST_F(HL7ServerTest, UnframedConnectionTakesWhatArrivedAsOneMessage) {
  RawClient c(port);
  c.Send(NewOrder("PLAIN1", "PL1"));
  auto acks = c.ReadAcks(1);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].front(), '\x0B');
  EXPECT_EQ(AckField(acks[0], "MSA", 2), "AA");
  EXPECT_EQ(AckField(acks[0], "MSA", 3), "PLAIN1");
  EXPECT_TRUE(Entry("PL1"));
}

TEST_F(HL7ServerTest, EightSendersAtOnce) {
  constexpr int kSenders = 8, kOrders = 15;
  std::mutex lock;
  std::vector<std::string> acks;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      RawClient c(port);
      for (int i = 0; i < kOrders; ++i) {
        std::string id = "S" + std::to_string(s) + "N" + std::to_string(i);
        c.Send(Frame(NewOrder(id, "ACC" + id, "PAT" + std::to_string(s))));
        auto got = c.ReadAcks(1);
        std::lock_guard<std::mutex> g(lock);
        acks.insert(acks.end(), got.begin(), got.end());
        if (!got.empty()) {
          EXPECT_EQ(AckField(got[0], "MSA", 3), id);
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_EQ(acks.size(), size_t{kSenders * kOrders});
  std::set<std::string> controlIDs;
  int accepted = 0;
  for (const auto& ack : acks) {
    controlIDs.insert(AckField(ack, "MSH", 10));
    if (AckField(ack, "MSA", 2) != "AA") continue;
    ++accepted;
    EXPECT_TRUE(Entry("ACC" + AckField(ack, "MSA", 3))) << ack;
  }
  EXPECT_EQ(controlIDs.size(), acks.size());
  EXPECT_EQ(accepted, EntryCount());
}

TEST_F(HL7ServerTest, ControlIDCounterWrapsAfter999) {
  RawClient c(port);
  std::string batch;
  const std::string adt = Frame(Join({Msh("W", "ADT^A01")}));
  for (int i = 0; i < 1001; ++i) batch += adt;
  c.Send(batch);
  auto acks = c.ReadAcks(1001);
  ASSERT_EQ(acks.size(), 1001u);
  int first = Counter(acks[0]);
  for (int i = 1; i < 1001; ++i) ASSERT_EQ(Counter(acks[i]), (first + i) % 1000) << i;
  EXPECT_EQ(Counter(acks[1000]), first);
  EXPECT_EQ(AckField(acks[1000], "MSH", 10), AckControlID());
}

TEST_F(HL7ServerTest, HostileInputGetsAnErrorAnswerAndTheServerGoesOn) {
  std::string garbage;
  for (int i = 0; i < 4096; ++i)
    garbage += static_cast<char>((i * 37 + 11) % 256 == 0x0B ? 1 : (i * 37 + 11) % 256);
  std::string nulFields = "MSH|^~\\&|A\0|B'|C\"|D|2026||ORM^O01|ID\0X|P|2.3.1\r"s;
  nulFields += "PID|||P\0'1||N\"A\0ME\rORC|NW\rOBR|||||||||||||||||A\0'C\"||||||CT\r"s;
  std::string huge = "OBR|" + std::string(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"no MSH", Join({Seg("PID", {{3, "P1"}}), Seg("ORC", {{1, "NW"}}), "ORM^O01"})},
      {"1 MB in one segment", huge + "\rORM^O01"},
      {"binary garbage", garbage},
      {"quotes and NUL bytes in every field", nulFields},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ack = Exchange(c.message);
    EXPECT_EQ(AckField(ack, "MSA", 2), "AE");
    EXPECT_EQ(AckField(ack, "MSA", 4).substr(0, 5), "ERROR");
    EXPECT_EQ(std::count(ack.begin(), ack.end(), '\x1C'), 1);  // echoes never break the frame
  }
  EXPECT_EQ(EntryCount(), 0);

  // A frame past the limit is answered and dropped; the connection goes on.
  RawClient c(port);
  std::string oversized = Msh("BIG") + "\r" + std::string(THL7Server::kMaxFrame + 10, 'y');
  c.Send(Frame(oversized) + Frame(NewOrder("AFTER", "AFT1")));
  auto acks = c.ReadAcks(2);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(AckField(acks[0], "MSA", 3), "BIG");
  EXPECT_EQ(AckField(acks[0], "MSA", 2), "AE");
  EXPECT_EQ(AckField(acks[1], "MSA", 2), "AA");
  EXPECT_TRUE(
      LogHas("WARNING, THL7Server::OnExecute, MLLP frame longer than 4194304 bytes dropped"));

  // Garbage on an unframed connection is answered too.
  RawClient raw(port);
  raw.Send(garbage.substr(1));
  EXPECT_FALSE(raw.ReadAcks(1).empty());
  EXPECT_EQ(EntryCount(), 1);
}

TEST_F(HL7ServerTest, AckApplicationsFromTheSettingsFile) {
  testsupport::WriteFile(dir.file("PELOMA.ini"),
                         "[VANTIK]\r\nHL7Port=2100\r\nAckApplications=RIS|CLINIC|PACSWL|XRAY\r\n");
  server.reset();
  server = std::make_unique<THL7Server>(static_cast<uint16_t>(port), dir.path(), "");
  std::string ack = Exchange(Join({Msh("K1", "ADT^A01")}));
  EXPECT_EQ(AckField(ack, "MSH", 3), "RIS");
  EXPECT_EQ(AckField(ack, "MSH", 6), "XRAY");
  EXPECT_EQ(AckField(ack, "MSH", 7).size(), 14u);

  testsupport::WriteFile(dir.file("PELOMA.ini"), "[VANTIK]\r\nHL7Port=2100\r\n");
  ReadAckApplications(dir.path());
  EXPECT_EQ(AckApplications, kDefaultAckApplications);
}

TEST(HL7PortNumber, DecimalOr2100) {
  EXPECT_EQ(HL7PortNumber("2575"), 2575);
  EXPECT_EQ(HL7PortNumber("65535"), 65535);
  for (const char* bad : {"", "abc", "21 00", "-1", "0", "65536", "0x10", "999999"})
    EXPECT_EQ(HL7PortNumber(bad), 2100) << bad;
}

TEST_F(HL7ServerTest, BusyPortThrows) {
  EXPECT_THROW(THL7Server(static_cast<uint16_t>(port), "", ""), std::runtime_error);
}

TEST_F(HL7ServerTest, RealMllpClient) {
  REQUIRE_PEERS({"mllp_send", "python3"});
  // Two orders in one file with LF line ends, as an interface engine might drop them.
  std::string file = dir.file("orders.hl7");
  testsupport::WriteFile(file, Join({Msh("REAL1")}, "\n") +
                                   NewOrder("X", "RL1").substr(Msh("X").size() + 1) +
                                   Join({Msh("REAL2", "ADT^A08")}, "\n"));
  auto r = testsupport::Run({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f", file, "-p",
                             std::to_string(port), "127.0.0.1"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("MSA|AA|REAL1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("MSA|AR|REAL2|Unsupported message type"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\x0BMSH|^~\\&|"), std::string::npos);
  EXPECT_TRUE(Entry("RL1"));
}

TEST_F(HL7ServerTest, FrameLeftOpenAtCloseIsDroppedWithAWarning) {
  auto waitForLog = [this](const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!LogHas(text) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return LogHas(text);
  };
  std::string cut = NewOrder("OPEN2", "OPEN2");
  cut.resize(cut.size() - 10);
  {
    RawClient c(port);
    c.Send(Frame(NewOrder("OPEN1", "OPEN1")) + "\x0B" + cut + "\x1C");
    ASSERT_EQ(c.ReadAcks(1).size(), 1u);
  }
  EXPECT_TRUE(waitForLog("WARNING, THL7Server::OnDisconnect, unfinished MLLP frame of " +
                         std::to_string(cut.size() + 1) + " bytes dropped, from 127.0.0.1:"));
  EXPECT_TRUE(Entry("OPEN1"));
  EXPECT_FALSE(Entry("OPEN2"));
  EXPECT_EQ(EntryCount(), 1);
}

// Hospital interfaces keep connections open for days: idle ones at the cap
// must not lock a sender out. 256 idle sockets are open (one of them sent an
// order a moment ago); a real MLLP sender still gets its AA, the connection
// idle the longest makes room with a warning, the recently used one stays.
TEST_F(HL7ServerTest, IdleConnectionsAtTheCapDoNotLockOutARealSender) {
  REQUIRE_PEERS({"mllp_send", "python3"});
  std::vector<std::unique_ptr<RawClient>> open;
  for (size_t i = 0; i < TcpServer::kMaxConnections; ++i) {
    open.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(open.back()->ok()) << i;
  }
  RawClient& interface = *open.front();  // the oldest connection, but in use
  interface.Send(Frame(NewOrder("KEPT1", "KEPT1")));
  ASSERT_EQ(interface.ReadAcks(1).size(), 1u);

  std::string file = dir.file("order.hl7");
  testsupport::WriteFile(file, NewOrder("REAL1", "REAL1"));
  auto r = testsupport::Run({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f", file, "-p",
                             std::to_string(port), "127.0.0.1"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("MSA|AA|REAL1"), std::string::npos) << r.output;
  EXPECT_TRUE(Entry("REAL1"));
  EXPECT_TRUE(LogHas("WARNING, THL7Server, connection from 127.0.0.1:"));
  EXPECT_TRUE(LogHas(" s idle to make room: at most 256 connections at once"));
  // The one idle the longest (accepted first after the interface) is gone.
  open[1]->Send(Frame(NewOrder("GONE1", "GONE1")));
  EXPECT_TRUE(open[1]->ReadAcks(1).empty());
  EXPECT_FALSE(Entry("GONE1"));

  interface.Send(Frame(NewOrder("KEPT2", "KEPT2")));
  auto acks = interface.ReadAcks(1);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(AckField(acks[0], "MSA", 2), "AA");
}

// 256 senders inside a frame, each trickling a byte now and then, hold
// every place: a real sender still gets its AA at once, because the
// connection that has gone longest without finishing a message makes room,
// whatever it has sent. The rest stay served.
TEST_F(HL7ServerTest, TricklingSendersAtTheCapDoNotLockOutARealSender) {
  REQUIRE_PEERS({"mllp_send", "python3"});
  std::vector<std::unique_ptr<RawClient>> tricklers;
  for (size_t i = 0; i < TcpServer::kMaxConnections; ++i) {
    tricklers.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(tricklers.back()->ok()) << i;
    ASSERT_TRUE(tricklers.back()->Send("\x0BMSH|^~\\&|SLOW|"));
  }
  // One more byte each, as a sender trickling a byte every 30 s does; then
  // they pause, longer than a peer's system holds back the rest of a
  // message.
  for (auto& t : tricklers) ASSERT_TRUE(t->Send("X"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * platform::PeerProgress::kHeldBackMs));
  std::string file = dir.file("order.hl7");
  testsupport::WriteFile(file, NewOrder("REAL1", "REAL1"));
  const auto start = std::chrono::steady_clock::now();
  auto r = testsupport::Run({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f", file, "-p",
                             std::to_string(port), "127.0.0.1"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("MSA|AA|REAL1"), std::string::npos) << r.output;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(Entry("REAL1"));
  EXPECT_TRUE(LogHas(" s without finishing its MLLP frame to make room: at most 256 connections"));
  EXPECT_FALSE(LogHas("refused"));
  // The one that has waited longest went; the newest finishes its order.
  EXPECT_TRUE(tricklers.front()->Quiet(100));
  tricklers.front()->Send("|X\x1C\x0D");
  EXPECT_TRUE(tricklers.front()->ReadAcks(1).empty());
  RawClient& newest = *tricklers.back();
  newest.Send("\x1C\x0D" + Frame(NewOrder("LAST1", "LAST1")));
  auto acks = newest.ReadAcks(2);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(AckField(acks[0], "MSA", 2), "AR");  // its cut MSH names no type
  EXPECT_EQ(AckField(acks[1], "MSA", 2), "AA");
}

// A frame's time counts from its first byte: a sender that keeps trickling
// bytes into one frame is closed when the limit has passed, and its frame
// is dropped; a sender that finishes its frames in time is served.
// Frames held open count against the budget of all requests in flight. A
// frame that finds it used up waits for room: while no frame may give it
// up, it is answered AE with its control ID and dropped, and an ordinary
// order (within its own allowance) goes through; once the frame held open
// counts as stalled, it gives up its memory (its connection closes, with a
// line) and the large order is stored.
TEST_F(HL7ServerTest, FramesInFlightShareOneMemoryBudget) {
  const RequestMemoryLimits saved = GetRequestMemoryLimits();
  // 16 KiB shared, 1 MiB per request, 2 KiB of its own; nothing stalls
  // yet, and room is waited for briefly.
  RequestMemoryLimits limits{16u << 10, 1u << 20, 2u << 10, std::chrono::hours(1),
                             std::chrono::milliseconds(200)};
  SetRequestMemoryLimits(limits);
  RawClient holder(port);
  RawClient sender(port);
  ASSERT_TRUE(holder.ok() && sender.ok());
  // A frame of 10 KiB left open: more than half the shared budget.
  const std::string head = Msh("HOLD") + "\r";
  holder.Send("\x0B" + head + std::string((10u << 10) - head.size(), 'h'));
  for (int i = 0; i < 3000 && SharedRequestMemoryInUse() < (8u << 10); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(SharedRequestMemoryInUse(), 8u << 10);

  const std::string large =
      NewOrder("LARGE", "LARGE1") + Join({Seg("NTE", {{3, std::string(10u << 10, 'n')}})});
  sender.Send(Frame(large) + Frame(NewOrder("SMALL", "SMALL1")));
  auto acks = sender.ReadAcks(2);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(AckField(acks[0], "MSA", 2), "AE");
  EXPECT_EQ(AckField(acks[0], "MSA", 3), "LARGE");
  EXPECT_EQ(AckField(acks[1], "MSA", 2), "AA");
  EXPECT_TRUE(LogHas("WARNING, THL7Server::OnExecute, MLLP frame dropped, from 127.0.0.1:"));
  EXPECT_TRUE(LogHas("the memory shared by all requests in flight is used up"));
  EXPECT_FALSE(Entry("LARGE1"));

  limits.stallGrace = std::chrono::milliseconds(0);
  limits.roomWait = std::chrono::seconds(60);
  SetRequestMemoryLimits(limits);
  sender.Send(Frame(large));
  acks = sender.ReadAcks(1);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(AckField(acks[0], "MSA", 2), "AA");
  EXPECT_TRUE(Entry("LARGE1"));
  EXPECT_TRUE(LogHas("WARNING, THL7Server, unfinished MLLP frame of 10240 bytes from 127.0.0.1:"));
  EXPECT_TRUE(
      LogHas(" held memory without progress while another request needed it: "
             "connection closed"));
  // Given back once the answer is out.
  for (int i = 0; i < 3000 && SharedRequestMemoryInUse() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(SharedRequestMemoryInUse(), 0u);
  SetRequestMemoryLimits(saved);
}

TEST_F(HL7ServerTest, AFrameThatTakesTooLongFromItsFirstByteIsDropped) {
  server->SetFrameTimeLimit(std::chrono::milliseconds(1500));
  RawClient slow(port), quick(port);
  ASSERT_TRUE(slow.ok() && quick.ok());
  const std::string order = Frame(NewOrder("SLOW1", "SLOW1"));
  size_t sent = 0;
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int n = 0;
  while (!closed && sent + 2 < order.size() && std::chrono::steady_clock::now() < deadline) {
    closed = !slow.Send(order.substr(sent++, 1)) || !slow.Quiet(200);
    const std::string id = "Q" + std::to_string(n++);
    quick.Send(Frame(NewOrder(id, id)));
    auto acks = quick.ReadAcks(1);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(AckField(acks[0], "MSA", 2), "AA");
  }
  EXPECT_TRUE(closed) << sent << " bytes sent without a close";
  EXPECT_LT(sent + 2, order.size());
  auto logDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!LogHas("unfinished MLLP frame") && std::chrono::steady_clock::now() < logDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(LogHas("WARNING, THL7Server, MLLP frame from 127.0.0.1:"));
  EXPECT_TRUE(LogHas(" s after its first byte: connection closed"));
  EXPECT_TRUE(LogHas("WARNING, THL7Server::OnDisconnect, unfinished MLLP frame of "));
  EXPECT_FALSE(Entry("SLOW1"));
}

// A received message reaches the log whole only at the debug level; at the
// default level its head, with its size.
TEST_F(HL7ServerTest, ReceivedMessageIsLoggedWholeOnlyAtTheDebugLevel) {
  const std::string note = "NTE|1||" + std::string(5000, 'N');
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    LogLevel = level;
    const std::string id = "LOG" + std::to_string(level);
    const std::string message = NewOrder(id, id) + note + "\r";
    ASSERT_EQ(AckField(Exchange(message), "MSA", 2), "AA");
    const std::string log = LogText();
    const bool whole = log.find(note) != std::string::npos;
    EXPECT_EQ(whole, level == 2);
    if (level == 1) {
      EXPECT_NE(log.find("... (" + std::to_string(message.size()) + " bytes)"), std::string::npos);
    }
  }
}

// The log is UTF-8: a message, and a refused value of it, is shown read in
// the character set its MSH-18 names, and a head cut from a long message
// ends at a whole character.
TEST_F(HL7ServerTest, MessagesAreLoggedInUtf8WhateverTheirSet) {
  auto order = [](const std::string& id, const std::string& set, const std::string& name,
                  const std::string& extra = "") {
    std::string message = NewOrder(id, id);
    message.replace(0, message.find('\r'), Msh(id) + "||||||" + set);
    message.replace(message.find("DOE^JANE"), 8, name);
    return message + extra;
  };
  const std::string polish = "ŁUKASIEWICZ^JAN", refused = "ŻÓŁW=X^JAN";
  ASSERT_EQ(AckField(Exchange(order("L1", "8859/2", testsupport::Encoded(polish, "ISO-8859-2"))),
                     "MSA", 2),
            "AA");
  ASSERT_EQ(AckField(Exchange(order("L2", "8859/2", testsupport::Encoded(refused, "ISO-8859-2"))),
                     "MSA", 2),
            "AE");
  std::string note = "NTE|1||";
  while (note.size() < THL7Server::kLoggedHead + 8) note += "Ł";
  ASSERT_EQ(AckField(Exchange(order("L3", "UNICODE UTF-8", "NOWAK^JAN", note + "\r")), "MSA", 2),
            "AA");
  const std::string log = LogText();
  EXPECT_TRUE(IsValidUtf8(log));
  EXPECT_NE(log.find("MSH|^~\\&|HIS|HOSP|VANTIK|RAD|20260101120000||ORM^O01|L1|"),
            std::string::npos);
  EXPECT_NE(log.find("PID|||P1||" + polish + "|"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR, ParseORM, PID-5 (Patient Name) holds an equals sign, which separates "
                     "the forms of a DICOM person name: " +
                     refused + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\\x"), std::string::npos) << log;
}

namespace {

// Senders that make just enough progress to count as getting on, as many as
// the listener serves, from one client address or from 32 (127.0.0.2 and
// up): each adds 5 KiB every `every` to an MLLP frame it keeps open, or
// sends that much text outside any frame after a first frame. One that the
// listener closes connects again from its address, as a flood does.
class SenderFlood {
 public:
  SenderFlood(int port, int addresses, bool outsideFrames, std::chrono::milliseconds every)
      : port_(port), addresses_(addresses), outside_(outsideFrames), every_(every) {
    for (size_t i = 0; i < TcpServer::kMaxConnections; ++i) fds_.push_back(Open(i));
    thread_ = std::thread([this] { Run(); });
  }
  ~SenderFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  SenderFlood(const SenderFlood&) = delete;
  SenderFlood& operator=(const SenderFlood&) = delete;
  bool AllOpen() const {
    return std::all_of(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; });
  }
  int Reconnected() const { return reconnected_; }

 private:
  std::string From(size_t i) const { return "127.0.0." + std::to_string(2 + i % addresses_); }

  int Open(size_t i) {
    RawClient c(port_, From(i));
    if (!c.ok()) return -1;
    const int fd = dup(c.Handle());
    const std::string id = "FLOOD" + std::to_string(i);
    const std::string opening = outside_ ? Frame(Msh(id, "ADT^A01")) : "\x0B" + Msh(id) + "\r";
    (void)send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
    return fd;
  }

  void Run() {
    const std::string more(5 << 10, outside_ ? 'o' : 'f');
    auto next = std::chrono::steady_clock::now() + every_;
    std::vector<pollfd> polled;
    char scratch[4096];
    while (!stop_) {
      polled.clear();
      for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
      (void)poll(polled.data(), polled.size(), 50);
      const bool due = std::chrono::steady_clock::now() >= next;
      if (due) next += every_;
      for (size_t i = 0; i < fds_.size(); ++i) {
        bool gone = fds_[i] < 0;
        // What the listener answers is read and dropped; its close ends the
        // connection.
        if (!gone && polled[i].revents != 0) {
          const ssize_t n = recv(fds_[i], scratch, sizeof scratch, MSG_DONTWAIT);
          gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (!gone && due)
          gone = send(fds_[i], more.data(), more.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                 errno != EAGAIN && errno != EWOULDBLOCK;
        if (!gone) continue;
        if (fds_[i] >= 0) {
          close(fds_[i]);
          ++reconnected_;
        }
        fds_[i] = stop_ ? -1 : Open(i);
      }
    }
  }

  const int port_;
  const int addresses_;
  const bool outside_;
  const std::chrono::milliseconds every_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnected_{0};
  std::thread thread_;
};

}  // namespace

// As many senders as the listener serves, from one address or from 32,
// each adding 5 KiB every second to a frame it keeps open or sending it
// outside any frame: enough to count as getting on, so that they once
// kept every place. A RIS from another address gets its orders on new
// connections answered AA, and a RIS keeping one connection is never
// pushed out: the flood's addresses give up their own places.
TEST_F(HL7ServerTest, SendersThatJustGetOnLockNoRisOut) {
  // Both ends of the flood's connections are in this process.
  ASSERT_TRUE(testsupport::RaiseDescriptorLimit(4096)) << "the test needs 4096 descriptors";
  const struct {
    const char* name;
    int addresses;
    bool outside;
  } cases[] = {{"one address, open frames", 1, false},
               {"32 addresses, open frames", 32, false},
               {"one address, text outside frames", 1, true},
               {"32 addresses, text outside frames", 32, true}};
  int round = 0;
  std::vector<std::string> keptPeers;  // as the listener's lines name them
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    RawClient kept(port);
    ASSERT_TRUE(kept.ok());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(getsockname(kept.Handle(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    keptPeers.push_back("127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + " ");
    auto order = [&](RawClient& to, const std::string& id) {
      if (!to.Send(Frame(NewOrder(id, id)))) return std::string("not sent");
      auto acks = to.ReadAcks(1);
      return acks.empty() ? std::string("no answer") : AckField(acks[0], "MSA", 2);
    };
    ASSERT_EQ(order(kept, "K" + std::to_string(round) + "-0"), "AA");
    SenderFlood flood(port, c.addresses, c.outside, std::chrono::seconds(1));
    ASSERT_TRUE(flood.AllOpen());
    // Every place is taken: the flood's last ones made room among its own.
    for (int i = 0; i < 3000 && server->Connections() < TcpServer::kMaxConnections; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server->Connections(), TcpServer::kMaxConnections);

    int accepted = 0;
    for (int i = 1; i <= 20; ++i) {
      const std::string id = std::to_string(round) + "-" + std::to_string(i);
      RawClient fresh(port);
      accepted += fresh.ok() && order(fresh, "N" + id) == "AA";
      EXPECT_EQ(order(kept, "K" + id), "AA") << "the kept connection, order " << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_GE(accepted, 18);
    EXPECT_GT(flood.Reconnected(), 0);
  }
  const std::string log = LogText();
  EXPECT_NE(log.find(" to make room: at most 256 connections at once, 8 of them from its address"),
            std::string::npos);
  EXPECT_NE(
      log.find(" to make room: at most 256 connections at once, 255 of them from its address"),
      std::string::npos);
  // Only the flood's addresses gave up places: the RIS's kept connection
  // never did (its new ones are counted above).
  for (const std::string& peer : keptPeers) {
    const size_t found = log.find("WARNING, THL7Server, connection from " + peer);
    EXPECT_EQ(found, std::string::npos) << log.substr(found == std::string::npos ? 0 : found, 300);
  }
}

// Senders that end each frame with FS CR LF, or put CR LF between frames,
// send nothing outside a frame: their connection keeps no frame's time
// running, so it stays open across a pause longer than a frame may take,
// both orders are answered AA and no line tells of bytes outside a frame.
TEST_F(HL7ServerTest, LineBreaksBetweenFramesAreNoBytesOutsideAFrame) {
  server->SetFrameTimeLimit(std::chrono::milliseconds(1500));
  const struct {
    const char* name;
    std::string between, after;  // before each frame but the first, after each
    bool apart;                  // the line feed in a write of its own
  } senders[] = {{"FS CR LF", "", "\n", false},
                 {"FS CR, then LF on its own", "", "\n", true},
                 {"CR LF between frames", "\r\n", "", false}};
  int n = 0;
  for (const auto& sender : senders) {
    SCOPED_TRACE(sender.name);
    RawClient ris(port);
    ASSERT_TRUE(ris.ok());
    for (int i = 0; i < 2; ++i) {
      const std::string id = "LF" + std::to_string(++n);
      const std::string frame = (i > 0 ? sender.between : "") + Frame(NewOrder(id, id));
      if (sender.apart) {
        ASSERT_TRUE(ris.Send(frame));
        auto acks = ris.ReadAcks(1);
        ASSERT_EQ(acks.size(), 1u) << "order " << i;
        EXPECT_EQ(AckField(acks[0], "MSA", 2), "AA");
        ASSERT_TRUE(ris.Send(sender.after));
      } else {
        ASSERT_TRUE(ris.Send(frame + sender.after));
        auto acks = ris.ReadAcks(1);
        ASSERT_EQ(acks.size(), 1u) << "order " << i;
        EXPECT_EQ(AckField(acks[0], "MSA", 2), "AA");
      }
      EXPECT_TRUE(Entry(id));
      // Twice the frame's time: a clock started by the line feed would
      // close the connection meanwhile.
      if (i == 0) {
        EXPECT_TRUE(ris.Quiet(3000));
      }
    }
  }
  EXPECT_FALSE(LogHas("outside an MLLP frame"));
  EXPECT_FALSE(LogHas("connection closed"));
}

// Bytes outside any frame are no message: from the first of them a
// frame's time runs, and past it the connection is closed, however steadily
// they come.
TEST_F(HL7ServerTest, BytesOutsideFramesHaveAFramesTime) {
  server->SetFrameTimeLimit(std::chrono::milliseconds(1500));
  RawClient junk(port);
  ASSERT_TRUE(junk.ok());
  junk.Send(Frame(NewOrder("J1", "J1")));
  ASSERT_EQ(junk.ReadAcks(1).size(), 1u);
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!closed && std::chrono::steady_clock::now() < deadline)
    closed = !junk.Send(std::string(512, 'j')) || !junk.Quiet(200);
  EXPECT_TRUE(closed);
  for (int i = 0; i < 1000 && !LogHas("without a frame: connection closed"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(LogHas("WARNING, THL7Server, bytes outside an MLLP frame from 127.0.0.1:"));
  EXPECT_TRUE(LogHas("without a frame: connection closed"));
  EXPECT_TRUE(Entry("J1"));
}
