// The association service: negotiation, fragment sizes, the PDUs that can
// arrive during an association, hostile input, concurrency, and real DCMTK
// requestors against an acceptor built from the service.

#include <gtest/gtest.h>

#include <linux/tcp.h>
#include <optional>
#include <set>
#include <thread>

#include "AssociationPeer.h"
#include "net/FindSCU.h"

namespace {

using namespace peer;

// Transfer syntax and SOP class UIDs as DICOM numbers them. First come Implicit and Explicit VR
// Little Endian, JPEG 2000 and JPEG baseline. Then come Verification, the modality worklist find
// model, CT image storage and secondary capture.
const std::string Implicit = "1.2.840.10008.1.2";
const std::string Explicit = "1.2.840.10008.1.2.1";
const std::string J2K = "1.2.840.10008.1.2.4.91";
const std::string JPEG = "1.2.840.10008.1.2.4.50";
const std::string Verification = "1.2.840.10008.1.1";
const std::string Worklist = "1.2.840.10008.5.1.4.31";
const std::string CTImage = "1.2.840.10008.5.1.4.1.1.2";
const std::string SCImage = "1.2.840.10008.5.1.4.1.1.7";

// An accepted connection whose request has been sent by the raw client.
struct Session {
  AcceptedPair pair;
  PDU_Service pdu;
  bool multiplexed = false;

  // The request is sent before Multiplex runs, so it is already waiting in the socket and no
  // second thread is needed. The AC that Multiplex writes back stays buffered for client() to
  // read. If accepting or sending failed, multiplexed stays false.
  explicit Session(const Bytes& request, bool preferJPEG2000 = false, int timeout = 20) {
    pair = Accept();
    pdu.PreferJPEG2000 = preferJPEG2000;
    pdu.Link.dsocket->SetTimeout(timeout);
    if (!pair.client || !pair.client->Send(request)) return;
    multiplexed = pdu.Multiplex(pair.handle);
  }
  RawClient& client() { return *pair.client; }
};

// Accepted with Verification on context 1 and the AC read off the wire.
struct Established : Session {
  // Offers Verification on context 1 and the worklist model on 3, both Implicit VR only. accepted
  // also requires the reply to be an A-ASSOCIATE-AC, PDU type 2.
  explicit Established(uint32_t maxLength = 16384, int timeout = 20)
      : Session(AssociateRQ({{1, Verification, {Implicit}}, {3, Worklist, {Implicit}}}, maxLength),
                false, timeout) {
    auto ac = client().ReadPDU();
    accepted = multiplexed && ac && ac->type == 2;
  }
  bool accepted = false;
};

struct NegotiationCase {
  const char* name;
  std::vector<Context> offered;
  bool preferJPEG2000;
  std::vector<AcceptItem> expected;
};

// Each case lists the offered contexts, the PreferJPEG2000 flag and the expected accept items as
// (ID, result, transfer syntax). Explicit is taken over Implicit. The acceptor's own order of
// transfer syntaxes wins over the offer's, so CT offered JPEG then J2K gets J2K. Secondary capture
// takes JPEG baseline even with the flag set.
TEST(Association, NegotiationChoosesTransferSyntaxByRule) {
  const std::vector<NegotiationCase> cases = {
      {"worklist, both little endian",
       {{1, Worklist, {Implicit, Explicit}}},
       false,
       {{1, 0, Explicit}}},
      {"worklist, implicit only", {{1, Worklist, {Implicit}}}, false, {{1, 0, Implicit}}},
      {"secondary capture prefers JPEG baseline over JPEG 2000",
       {{1, SCImage, {J2K, JPEG}}},
       true,
       {{1, 0, JPEG}}},
      {"CT with the flag takes JPEG 2000", {{1, CTImage, {J2K, JPEG}}}, true, {{1, 0, J2K}}},
      {"CT without the flag: list order, not offer order",
       {{1, CTImage, {JPEG, J2K}}},
       false,
       {{1, 0, J2K}}},
      {"image, both little endian",
       {{1, CTImage, {Implicit, Explicit}}},
       false,
       {{1, 0, Explicit}}},
      {"refused context answered in offer order; an unknown class as not supported",
       {{1, Verification, {Implicit}}, {3, "1.2.3.4.5", {Implicit}}, {5, Worklist, {Explicit}}},
       false,
       {{1, 0, Implicit}, {3, 3, ""}, {5, 0, Explicit}}},
      {"verification with deflate only is refused",
       {{1, Verification, {"1.2.840.10008.1.2.5"}}, {3, Worklist, {Implicit}}},
       false,
       {{1, 4, ""}, {3, 0, Implicit}}},
  };
  for (const NegotiationCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(AssociateRQ(c.offered), c.preferJPEG2000);
    EXPECT_TRUE(s.multiplexed);
    auto pdu = s.client().ReadPDU();
    ASSERT_TRUE(pdu);
    ASSERT_EQ(pdu->type, 2);
    ParsedAC ac = ParseAC(pdu->body);
    // Besides the items, the AC must echo both titles unchanged with their padding and announce
    // 16384 as this side's maximum length.
    EXPECT_EQ(ac.called, "ANYSCP          ");
    EXPECT_EQ(ac.calling, "RAWPEER         ");
    EXPECT_EQ(ac.maxLength, 16384u);
    EXPECT_EQ(ac.impClass, "1.2.826.0.1.3680043.2.7351.999");
    EXPECT_EQ(ac.impVersion, "Vermantiqua");
    ASSERT_EQ(ac.items.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(ac.items[i].id, c.expected[i].id);
      EXPECT_EQ(ac.items[i].result, c.expected[i].result);
      EXPECT_EQ(ac.items[i].transferSyntax, c.expected[i].transferSyntax);
      std::string uid;
      // A transfer syntax is kept only for accepted contexts: the lookup succeeds exactly where
      // the result is 0.
      EXPECT_EQ(s.pdu.GetTransferSyntaxUID(c.expected[i].id, uid), c.expected[i].result == 0);
    }
  }
}

// An accept with every context refused carries nothing; the requestor's
// release is answered, anything else is aborted, and each end is logged.
TEST(Association, AllRefusedIsAnsweredWithAnAcceptAndEndsAsThePeerAsks) {
  // requestSeconds becomes the service's RequestSeconds; the case that sends nothing uses 1, so
  // the wait for the peer's next PDU runs out quickly.
  struct Case {
    const char* name;
    std::optional<Bytes> sent;  // after the accept; nothing: the peer closes
    int requestSeconds;
    int answer;  // the PDU type that comes back, 0 for none
    const char* line;
  };
  const std::vector<Case> cases = {
      {"release", Bytes{0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0}, 30, 0x06,
       "INFO, PDU_Service::Multiplex, no presentation context accepted, released by RAWPEER"},
      {"abort", Bytes{0x07, 0, 0, 0, 0, 4, 0, 0, 0, 0}, 30, 0,
       "WARNING, PDU_Service::Multiplex, no presentation context accepted, aborted by RAWPEER"},
      {"close", std::nullopt, 30, 0,
       "WARNING, PDU_Service::Multiplex, no presentation context accepted, connection closed by "
       "RAWPEER"},
      {"a message", PDataBytes({{1, 3, EchoCommand()}}), 30, 0x07,
       "WARNING, PDU_Service::Multiplex, no presentation context accepted, A-ABORT sent to "
       "RAWPEER"},
      {"nothing in time", Bytes{}, 1, 0x07,
       "WARNING, PDU_Service::Multiplex, no presentation context accepted, A-ABORT sent to "
       "RAWPEER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    AcceptedPair pair = Accept();
    ASSERT_TRUE(pair.client);
    PDU_Service pdu;
    pdu.RequestSeconds = c.requestSeconds;
    pdu.Link.dsocket->SetTimeout(20);
    // Both contexts fail: the first names an abstract syntax unknown here (result 3), the second
    // offers Verification with only the transfer syntax 1.2.3 (result 4).
    ASSERT_TRUE(pair.client->Send(
        AssociateRQ({{1, "1.2.3.4.5", {Implicit}}, {3, Verification, {"1.2.3"}}})));
    bool multiplexed = true;
    // Multiplex runs on its own thread because after sending the AC it waits for the peer's next
    // step, which this thread then takes.
    std::thread acceptor([&] { multiplexed = pdu.Multiplex(pair.handle); });
    auto pdu1 = pair.client->ReadPDU();
    ASSERT_TRUE(pdu1);
    ASSERT_EQ(pdu1->type, 2);  // never an A-ASSOCIATE-RJ
    ParsedAC ac = ParseAC(pdu1->body);
    ASSERT_EQ(ac.items.size(), 2u);
    EXPECT_EQ(ac.items[0].result, 3);  // abstract syntax not supported
    EXPECT_EQ(ac.items[1].result, 4);  // transfer syntaxes not supported
    EXPECT_EQ(ac.impVersion, "Vermantiqua");
    // No bytes means the client closes; empty bytes means nothing is sent and the one-second limit
    // expires; otherwise the PDU is sent.
    if (!c.sent) {
      pair.client->Close();
    } else if (!c.sent->empty()) {
      ASSERT_TRUE(pair.client->Send(*c.sent));
    }
    // A release is answered with A-RELEASE-RP (6); a message or an expired limit gets an A-ABORT
    // (7); an abort or a close gets nothing back.
    if (c.answer != 0) {
      auto answer = pair.client->ReadPDU();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->type, c.answer);
    }
    // Unless the client closed the connection itself, the acceptor must close it after its answer.
    if (c.sent) {
      EXPECT_TRUE(pair.client->WaitClosed());
    }
    acceptor.join();
    EXPECT_FALSE(multiplexed);
    EXPECT_FALSE(pdu.Link.dsocket->Connected);
    // Whatever the ending, the refusal itself is logged, naming the calling title and the unknown
    // abstract syntax.
    EXPECT_TRUE(log.Has(
        "WARNING, PDU_Service::InterogateAAssociateRQ, no Valid Presentation Contexts, RAWPEER"));
    EXPECT_TRUE(log.Has("INFO, PDU_Service::InterogateAAssociateRQ, Abstract Syntax: 1.2.3.4.5"));
    EXPECT_TRUE(log.Has("ERROR, PDU_Service::Multiplex InterogateAAsociateRQ()"));
    EXPECT_TRUE(log.Has(c.line)) << log.Text();
  }
}

// The fragment is the smaller of the peer's announced maximum and 16384, less 6 bytes of PDV
// header (4 for the length, then the context ID and control). 8192 gives 8186; 0, which DICOM
// reads as no limit, and 65536 both give 16384 - 6 = 16378.
TEST(Association, FragmentSizeFollowsThePeersMaximum) {
  const struct {
    uint32_t announced;
    uint32_t fragment;
  } cases[] = {{8192, 8186}, {0, 16378}, {65536, 16378}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    Established s(c.announced);
    ASSERT_TRUE(s.accepted);
    // A message is read first so that a presentation context is in use for the Write;
    // WriteBeforeAnyContextIsRefused shows Write refused while the context ID is 0.
    ASSERT_TRUE(s.client().Send(PDataBytes({{1, 0x03, EchoCommand()}})));
    DcmObj command;
    ASSERT_TRUE(s.pdu.Read(&command));

    DcmObj big;
    // A 40000-byte value makes the data set span several fragments at every size tried.
    big.Append(DcmTag(0x0009, 0x0010, std::string(40000, 'x'), "LO"));
    const size_t total = Encode(big).size();
    ASSERT_TRUE(s.pdu.Write(&big, Verification, DataSetMode));
    size_t received = 0;
    while (received < total) {
      auto pdu = s.client().ReadPDU();
      ASSERT_TRUE(pdu);
      ASSERT_EQ(pdu->type, 4);
      // The PDV length counts the context ID and control bytes, hence the 2 subtracted.
      uint32_t data = Get32(pdu->body, 0) - 2;
      received += data;
      EXPECT_EQ(pdu->body[4], 1);  // context
      // Every fragment but the last is full, with control 0x00 (data set, more to come); the last
      // carries 0x02 and may be shorter.
      if (received < total) {
        EXPECT_EQ(data, c.fragment);
        EXPECT_EQ(pdu->body[5], 0x00);
      } else {
        EXPECT_LE(data, c.fragment);
        EXPECT_EQ(pdu->body[5], 0x02);
      }
    }
    EXPECT_EQ(received, total);
  }
}

// The command and its identifier arrive as two PDVs in one PDU on context 3: control 0x03 marks
// the last fragment of a command, 0x02 the last fragment of a data set.
TEST(Association, CommandAndDataSetInOnePDU) {
  Established s;
  ASSERT_TRUE(s.accepted);
  DcmObj find;
  find.Append(DcmTag(0x0000, 0x0000, uint32_t(66), "UL"));
  find.Append(DcmTag(0x0000, 0x0002, Worklist, "UI"));
  find.Append(DcmTag(0x0000, 0x0100, uint16_t(0x0020), "US"));
  find.Append(DcmTag(0x0000, 0x0110, uint16_t(9), "US"));
  find.Append(DcmTag(0x0000, 0x0700, uint16_t(0), "US"));
  find.Append(DcmTag(0x0000, 0x0800, uint16_t(0x0102), "US"));
  DcmObj keys;
  keys.Append(DcmTag(0x0010, 0x0010, std::string("DOE^JANE"), "PN"));
  ASSERT_TRUE(s.client().Send(PDataBytes({{3, 0x03, Encode(find)}, {3, 0x02, Encode(keys)}})));

  DcmObj command, identifier;
  ASSERT_TRUE(s.pdu.Read(&command));
  EXPECT_EQ(command.GetUS(0x0000, 0x0100), 0x0020);
  // The abstract syntax reported follows the context the message came on, 3 being the worklist
  // model.
  EXPECT_EQ(s.pdu.GetAbstractSyntax(), Worklist);
  // Nothing more is sent: the data set comes from the PDU left open.
  ASSERT_TRUE(s.pdu.Read(&identifier));
  EXPECT_EQ(identifier.GetString(0x0010, 0x0010), "DOE^JANE");
  // The identifier takes the transfer syntax accepted for context 3.
  EXPECT_EQ(identifier.TransferSyntax, Implicit);
}

TEST(Association, MessageSplitOverSeveralPDUs) {
  Established s;
  ASSERT_TRUE(s.accepted);
  Bytes echo = EchoCommand(21);
  // The encoded echo is cut into 10 bytes, 20 bytes and the rest. The first two PDUs carry control
  // 0x01 (command, not last) and only the third carries 0x03, so Read must join all three.
  Bytes a(echo.begin(), echo.begin() + 10), b(echo.begin() + 10, echo.begin() + 30),
      c(echo.begin() + 30, echo.end());
  ASSERT_TRUE(s.client().Send(PDataBytes({{1, 0x01, a}})));
  ASSERT_TRUE(s.client().Send(PDataBytes({{1, 0x01, b}})));
  ASSERT_TRUE(s.client().Send(PDataBytes({{1, 0x03, c}})));
  DcmObj command;
  ASSERT_TRUE(s.pdu.Read(&command));
  EXPECT_EQ(command.GetUS(0x0000, 0x0110), 21);
  EXPECT_TRUE(CEcho::ReadRQ(&s.pdu, &command));
}

TEST(Association, ReleaseFromThePeerIsAnsweredAndLeavesTheConnection) {
  Established s;
  ASSERT_TRUE(s.accepted);
  // A-RELEASE-RQ: type 5, length 4, then four reserved bytes.
  ASSERT_TRUE(s.client().Send({0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
  DcmObj command;
  // Read reports no message; the service answers with A-RELEASE-RP and, unlike the cases in
  // PDUsThatEndTheAssociation, leaves the socket connected for the caller to close.
  EXPECT_FALSE(s.pdu.Read(&command));
  auto rp = s.client().ReadPDU();
  ASSERT_TRUE(rp);
  EXPECT_EQ(rp->type, 6);
  EXPECT_EQ(rp->body, (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(s.pdu.Link.dsocket->Connected);
}

TEST(Association, PDUsThatEndTheAssociation) {
  const Bytes abort = {0x07, 0, 0, 0, 0, 4, 0, 0, 2, 1};
  // Each case sends one PDU on a fresh association and expects Read to fail and the socket to
  // close. abortBack cases must first deliver the service's A-ABORT, while an abort or an unasked
  // release answer from the peer is closed on without one. In the PDV cases, a 5-byte PDU holds a
  // PDV claiming 1 byte, fewer than its own 2 header bytes. Another 8-byte PDU holds a PDV
  // claiming 9 with only 4 bytes behind its length.
  const struct {
    const char* name;
    Bytes sent;
    bool abortBack;
    const char* line;
  } cases[] = {
      {"abort", {0x07, 0, 0, 0, 0, 4, 0, 0, 0, 0}, false, "WARNING, PDU_Service::Read Abort-RQ"},
      {"unasked release answer",
       {0x06, 0, 0, 0, 0, 4, 0, 0, 0, 0},
       false,
       "WARNING, PDU_Service::Read Release-RSP"},
      {"unknown type", {0x09, 0, 0, 0, 0, 0}, true, "ERROR, PDU_Service::Read Protocol Error"},
      {"reject", {0x03, 0, 0, 0, 0, 4, 0, 1, 1, 1}, true, "ERROR, PDU_Service::Read Associate-RJ"},
      {"second request", AssociateRQ({{1, Verification, {Implicit}}}), true,
       "ERROR, PDU_Service::Read Associate-RQ"},
      {"PDV shorter than its header",
       {0x04, 0, 0, 0, 0, 5, 0, 0, 0, 1, 1},
       true,
       "ERROR, PDU_Service::Read Protocol Error"},
      {"PDV past the end of its PDU",
       {0x04, 0, 0, 0, 0, 8, 0, 0, 0, 9, 1, 3, 0, 0},
       true,
       "ERROR, PDU_Service::Read Protocol Error"},
      {"message on a context never accepted", PDataBytes({{9, 0x03, EchoCommand()}}), true,
       "ERROR, PDU_Service::ParseRawVRIntoDCM GetTransferSyntaxUID()"},
      {"undecodable message", PDataBytes({{1, 0x03, {0x00, 0x00, 0x00}}}), true,
       "ERROR, PDU_Service::Read ParseRawVRIntoDCM()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Established s;
    ASSERT_TRUE(s.accepted);
    ASSERT_TRUE(s.client().Send(c.sent));
    DcmObj command;
    EXPECT_FALSE(s.pdu.Read(&command));
    EXPECT_FALSE(s.pdu.Link.dsocket->Connected);
    if (c.abortBack) {
      auto back = s.client().Recv(10);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, abort);
    }
    EXPECT_TRUE(s.client().WaitClosed());
    EXPECT_TRUE(log.Has(c.line)) << log.Text();
  }
}

TEST(Association, HugeClaimedLengthsAllocateOnlyWhatArrives) {
  LogCapture log;
  Established s;
  ASSERT_TRUE(s.accepted);
  // A PDU of the largest length announced whose PDV claims all of it; a
  // few bytes come, then a close.
  Bytes pdu = {0x04, 0, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x3F, 0xFC, 1, 0x02};
  // The PDU claims 0x4000 = 16384 bytes, exactly the announced maximum, so the length check lets
  // it through; of the PDV's claimed 0x3FFC = 16380 bytes only 102 arrive.
  pdu.insert(pdu.end(), 100, 0);
  ASSERT_TRUE(s.client().Send(pdu));
  s.client().Close();
  DcmObj command;
  EXPECT_FALSE(s.pdu.Read(&command));
  EXPECT_FALSE(s.pdu.Link.dsocket->Connected);
  EXPECT_EQ(s.pdu.pdata.Charge.Held(), 0u);  // what came is returned with the failed read
  EXPECT_TRUE(log.Has("ERROR, PDU_Service::Read, pdata.ReadDynamic(Link)"));

  // The same claim in an association request.
  LogCapture log2;
  Bytes rq = AssociateRQ({{1, Verification, {Implicit}}});
  // Bytes 2 to 5 are the request's length, now 0xFFFFFFF0, close to 4 GiB, while only the real
  // request of under 200 bytes follows.
  rq[2] = rq[3] = rq[4] = 0xFF;
  rq[5] = 0xF0;
  auto pair = Accept();
  ASSERT_TRUE(pair.client->Send(rq));
  pair.client->Close();
  PDU_Service acceptor;
  // No thread is needed: the request and the close are already in the socket when Multiplex reads.
  EXPECT_FALSE(acceptor.Multiplex(pair.handle));
  EXPECT_TRUE(log2.Has("ERROR, PDU_Service::Multiplex, assocRQ.Read()"));
}

// The peer is held to the maximum length this side announced (16384): a
// P-DATA-TF PDU that claims more is answered with an A-ABORT (invalid PDU
// parameter value) at its header, whatever follows; one of exactly that
// length is read.
TEST(Association, PDUsLongerThanAnnouncedAreAborted) {
  const struct {
    const char* name;
    uint32_t length;
  } cases[] = {{"one byte over", 16385}, {"32 MiB", (32u << 20) + 6}, {"almost 4 GiB", 0xFFFFFFF0u}};
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Established s;
    ASSERT_TRUE(s.accepted);
    Bytes header{0x04, 0};
    Put32(header, c.length);
    // The PDV claims the PDU length less its own 4 length bytes, so it would fill the PDU exactly;
    // only its 2 header bytes are ever sent.
    Put32(header, c.length - 4);
    header.push_back(1);
    header.push_back(0x00);
    ASSERT_TRUE(s.client().Send(header));
    DcmObj command;
    EXPECT_FALSE(s.pdu.Read(&command));
    EXPECT_FALSE(s.pdu.Link.dsocket->Connected);
    auto abort = s.client().ReadPDU();
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->type, 0x07);
    // Body of an A-ABORT: two reserved bytes, then source 2 and reason 6.
    EXPECT_EQ(abort->body, (Bytes{0, 0, 2, 6}));
    // A peer can cause the line at will: the first of a second is written.
    if (first) {
      EXPECT_TRUE(log.Has("ERROR, PDU_Service::Read, P-DATA-TF PDU of " +
                          std::to_string(c.length) +
                          " bytes, longer than the 16384 announced: association aborted"))
          << log.Text();
    }
    first = false;
  }

  // Exactly the maximum: a whole command and the start of a data set.
  Established s;
  ASSERT_TRUE(s.accepted);
  const Bytes echo = EchoCommand();
  // 16384 is 4+2 plus the echo for the command PDV, plus 4+2 plus the filler for the data set PDV,
  // so the filler is 16384 - echo - 12 bytes. Control 0x00 leaves that data set unfinished, yet
  // the complete command is returned.
  Bytes pdu = PDataBytes({{1, 0x03, echo}, {1, 0x00, Bytes(16384 - echo.size() - 12, 0x20)}});
  ASSERT_EQ(pdu.size(), 16384u + 6);
  ASSERT_TRUE(s.client().Send(pdu));
  DcmObj command;
  ASSERT_TRUE(s.pdu.Read(&command));
  EXPECT_EQ(command.GetUS(0x0000, 0x0100), 0x0030);
}

// A message may grow to MAX_MESSAGE_SIZE; a peer that sends more in
// fragments that never end is aborted.
TEST(Association, OversizedMessageIsAborted) {
  LogCapture log;
  Established s;
  ASSERT_TRUE(s.accepted);
  // The peer sends from a thread of its own while the service reads.
  std::thread sender([&s] {
    // Each PDU holds one full data set fragment with control 0x00, never the last, so the message
    // only grows. The sender stops once more than MAX_MESSAGE_SIZE has gone out, or when a send
    // fails after the service closes.
    const Bytes fragment = PDataBytes({{1, 0x00, Bytes(16378, 0x20)}});
    for (uint32_t sent = 0; sent <= MAX_MESSAGE_SIZE; sent += 16378)
      if (!s.client().Send(fragment)) return;
  });
  DcmObj command;
  EXPECT_FALSE(s.pdu.Read(&command));
  EXPECT_FALSE(s.pdu.Link.dsocket->Connected);
  // After the abort the buffered message is discarded and every byte charged for it is returned.
  EXPECT_EQ(s.pdu.pdata.VRBuffer.IncomingCount, 0u);
  EXPECT_EQ(s.pdu.pdata.Charge.Held(), 0u);
  sender.join();
  EXPECT_TRUE(log.Has("ERROR, PDataTF::ReadDynamic, message larger than 33554432 bytes"))
      << log.Text();
  EXPECT_TRUE(log.Has("ERROR, PDU_Service::Read Protocol Error"));
}

TEST(Association, OverlongUIDInRequestIsAborted) {
  LogCapture log;
  // The abstract syntax UID is 17 + 1 + 60 = 78 characters, more than the 64 DICOM allows for a
  // UID.
  Session s(AssociateRQ({{1, Verification + "." + std::string(60, '1'), {Implicit}}}));
  EXPECT_FALSE(s.multiplexed);
  auto back = s.client().Recv(10);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Bytes{0x07, 0, 0, 0, 0, 4, 0, 0, 2, 1}));
  EXPECT_TRUE(s.client().WaitClosed());
  EXPECT_TRUE(log.Has("ERROR, PDU_Service::Multiplex, assocRQ.Read()"));
  EXPECT_TRUE(log.Has("ERROR, PDU_Service::Multiplex Protocol Error"));
}

TEST(Association, SilentPeerTimesOut) {
  {
    LogCapture log;
    auto pair = Accept();
    PDU_Service acceptor;
    acceptor.Link.dsocket->SetTimeout(1);
    EXPECT_FALSE(acceptor.Multiplex(pair.handle));  // nothing was ever sent
    EXPECT_TRUE(log.Has("ERROR, Socket::ReadBinary, Timed out"));
    EXPECT_TRUE(log.Has("ERROR, PDU_Service::Multiplex, assocRQ.Read()"));
  }
  {
    LogCapture log;
    // Accepted with a one-second timeout; the client then sends nothing, so the first Read times
    // out and the service closes the socket.
    Established s(16384, 1);
    ASSERT_TRUE(s.accepted);
    DcmObj command;
    EXPECT_FALSE(s.pdu.Read(&command));
    EXPECT_FALSE(s.pdu.Link.dsocket->Connected);
    EXPECT_TRUE(log.Has("ERROR, Socket::ReadBinary, Timed out"));
  }
}

TEST(Association, WriteBeforeAnyContextIsRefused) {
  LogCapture log;
  PDU_Service pdu;
  DcmObj dco;
  EXPECT_FALSE(pdu.Write(&dco, Verification, CommandMode));
  EXPECT_TRUE(log.Has("ERROR, PDU_Service::Write, pdata.PresentationContextID is 0"));
  EXPECT_TRUE(pdu.Close());  // not connected: sends nothing
}

TEST(Association, RequestorEchoAndRelease) {
  TestSCP scp;
  ASSERT_TRUE(scp.listening());
  PDU_Service pdu;
  // The context ID kept for writing is the one of the first context the requestor proposed.
  ASSERT_TRUE(
      OpenAssociationDefaultTS(&pdu, "ME", "ARCH5", "127.0.0.1", scp.portText(), Verification, 20));
  EXPECT_EQ(pdu.pdata.PresentationContextID, pdu.assocRQ.PresContexts[0]->PresentationContextID);
  EXPECT_TRUE(CEcho::WriteRQ(&pdu, Verification));
  EXPECT_TRUE(CEcho::ReadRSP(&pdu));
  EXPECT_TRUE(pdu.Close());
  EXPECT_FALSE(pdu.Link.dsocket->Connected);
  EXPECT_EQ(scp.echoes(), 1);
  // The titles reach the acceptor padded with spaces to 16 characters.
  EXPECT_EQ(scp.lastCalled(), "ARCH5           ");
  EXPECT_EQ(scp.lastCalling(), "ME              ");
}

// A listening socket on 127.0.0.1 that plays the accepting side byte by
// byte, for what the requestor must make of it.
class RawAcceptor {
 public:
  // Binding port 0 lets the system pick a free port, which getsockname reads back; if any step
  // fails port_ stays empty, which each test checks first.
  RawAcceptor() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        listen(listener_, 1) == 0)
      port_ = std::to_string(ntohs(address.sin_port));
  }
  ~RawAcceptor() {
    if (accepted_ >= 0) close(accepted_);
    close(listener_);
  }
  const std::string& port() const { return port_; }
  bool Accept() { return (accepted_ = accept(listener_, nullptr, nullptr)) >= 0; }
  // One whole PDU, header included; empty when the connection ended.
  Bytes ReadPDU() {
    Bytes pdu(6);
    // MSG_WAITALL blocks until every requested byte has come or the connection has ended, so a
    // short count means an incomplete PDU.
    if (recv(accepted_, pdu.data(), 6, MSG_WAITALL) != 6) return {};
    pdu.resize(6 + Get32(pdu, 2));
    const ssize_t body = static_cast<ssize_t>(pdu.size() - 6);
    if (body > 0 && recv(accepted_, pdu.data() + 6, pdu.size() - 6, MSG_WAITALL) != body) return {};
    return pdu;
  }
  bool Send(const Bytes& bytes) {
    return send(accepted_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  int handle() const { return accepted_; }
  void CloseConnection() {
    close(accepted_);
    accepted_ = -1;
  }

 private:
  int listener_ = -1;
  int accepted_ = -1;
  std::string port_;
};

// The request leaves in one send: on loopback the acceptor then receives it
// in one segment, where one send per item gave nine.
TEST(Association, RequestorSendsItsRequestInOneSegment) {
  RawAcceptor acceptor;
  ASSERT_FALSE(acceptor.port().empty());
  PDU_Service pdu;
  bool connected = true;
  std::thread requestor([&] {
    connected = OpenAssociationDefaultTS(&pdu, "ME", "ARCH5", "127.0.0.1", acceptor.port(),
                                         Verification, 20);
  });
  ASSERT_TRUE(acceptor.Accept());
  ASSERT_FALSE(acceptor.ReadPDU().empty());
  // tcpi_data_segs_in is Linux's count of data segments the accepted socket received; the whole
  // request is in, since ReadPDU waited for all of it.
  tcp_info info{};
  socklen_t infoSize = sizeof info;
  ASSERT_EQ(getsockopt(acceptor.handle(), IPPROTO_TCP, TCP_INFO, &info, &infoSize), 0);
  EXPECT_EQ(info.tcpi_data_segs_in, 1u);
  // Rejecting lets the requestor thread return, reporting no association.
  EXPECT_TRUE(acceptor.Send({3, 0, 0, 0, 0, 4, 0, 1, 1, 1}));  // A-ASSOCIATE-RJ
  requestor.join();
  EXPECT_FALSE(connected);
}

// An accept cut off after its accept item (the connection then closes) is
// no association, though the item it brought would have been usable.
TEST(Association, RequestorRefusesAnAcceptCutOffInTheMiddle) {
  LogCapture log;
  RawAcceptor acceptor;
  ASSERT_FALSE(acceptor.port().empty());
  PDU_Service pdu;
  bool connected = true;
  std::thread requestor([&] {
    connected = OpenAssociationDefaultTS(&pdu, "ME", "ARCH5", "127.0.0.1", acceptor.port(),
                                         Verification, 20);
  });
  ASSERT_TRUE(acceptor.Accept());
  const Bytes request = acceptor.ReadPDU();
  // The request must reach past the 6-byte PDU header, the 68-byte fixed part and the 25-byte
  // application context item.
  ASSERT_GT(request.size(), 74u + 25u);
  // The presentation context follows the 68-byte header (after the PDU's
  // own 6) and the application context item.
  const size_t context = 74 + 4 + Get16(request, 76);
  ASSERT_EQ(request[context], 0x20);
  const uint8_t id = request[context + 4];
  Bytes accept = {2, 0};
  // Claims 68 fixed bytes, the 25-byte application context item, an accept item of 8 + 21 bytes
  // and 100 more bytes that are never sent.
  Put32(accept, 68 + 25 + 8 + 21 + 100);  // claims a user information item too
  Put16(accept, 1);
  Put16(accept, 0);
  PutText(accept, "ARCH5           ME              ");
  accept.resize(accept.size() + 32, 0);
  PutUID(accept, 0x10, "1.2.840.10008.3.1.1.1");
  // Accept item 0x21 of length 25: the requestor's context ID, a reserved byte, result 0
  // (accepted), a reserved byte, then a 21-byte transfer syntax sub-item for the 17-character
  // Implicit VR UID.
  accept.insert(accept.end(), {0x21, 0, 0, 4 + 21, id, 0, 0, 0});
  PutUID(accept, 0x40, "1.2.840.10008.1.2");
  ASSERT_TRUE(acceptor.Send(accept));
  // Closing here leaves the requestor 100 bytes short of the length it was told.
  acceptor.CloseConnection();
  requestor.join();
  EXPECT_FALSE(connected);
  EXPECT_TRUE(log.Has("ERROR, Corrupt Transmission...")) << log.Text();
}

TEST(Association, RequestorRefusedOrUnreachable) {
  LogCapture log;
  TestSCP scp;
  PDU_Service refused;
  // TestSCP knows no 1.2.3.4.5, so no context is accepted and the requestor fails while checking
  // the AC.
  EXPECT_FALSE(OpenAssociationDefaultTS(&refused, "ME", "SCP", "127.0.0.1", scp.portText(),
                                        "1.2.3.4.5", 20));
  EXPECT_TRUE(log.Has("ERROR, Transfer Syntax is Empty"));
  EXPECT_TRUE(log.Has("ERROR, PDU_Service::Connect, InterogateAAssociateAC failed"));

  PDU_Service nobody;
  // A free port with nobody listening gives a connect failure rather than any PDU.
  EXPECT_FALSE(OpenAssociationDefaultTS(&nobody, "ME", "SCP", "127.0.0.1",
                                        std::to_string(testsupport::FreePort()), Verification, 20));
  EXPECT_TRUE(log.Has("ERROR, PDU_Service::Connect, Socket Level Error"));
}

TEST(Association, ConcurrentAssociationsShareCounterAndSocketCount) {
  // The counter alone: many threads never get the same message ID.
  ResetIDCounter();
  constexpr int threads = 16, draws = 2000;
  std::vector<std::vector<uint16_t>> got(threads);
  {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&got, t] {
        for (int i = 0; i < draws; ++i) got[t].push_back(NextMessageID());
      });
    for (auto& th : pool) th.join();
  }
  std::set<uint16_t> seen;
  for (auto& list : got)
    for (uint16_t id : list) {
      // IDs are odd, so the 16 × 2000 = 32000 draws fit among the 32768 odd 16-bit values without
      // wrapping. The set must reach that size, which means no two draws gave the same ID.
      EXPECT_EQ(id % 2, 1);
      seen.insert(id);
    }
  EXPECT_EQ(seen.size(), size_t(threads * draws));

  // Whole associations from many threads against one acceptor.
  const uint16_t before = [] {
    // SocketCount is read under SocketCountLock and must be back at this value once every
    // association and the acceptor are gone.
    std::lock_guard<std::mutex> hold(SocketCountLock);
    return SocketCount;
  }();
  {
    TestSCP scp;
    ASSERT_TRUE(scp.listening());
    std::atomic<int> ok{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (int i = 0; i < 8; ++i) {
          PDU_Service pdu;
          if (OpenAssociationDefaultTS(&pdu, "ME", "SCP", "127.0.0.1", scp.portText(), Verification,
                                       20) &&
              CEcho::WriteRQ(&pdu, Verification) && CEcho::ReadRSP(&pdu))
            ++ok;
          // Closed whether or not the association worked, so a failed attempt leaves no socket
          // counted.
          pdu.Close();
        }
      });
    for (auto& th : pool) th.join();
    EXPECT_EQ(ok, threads * 8);
    // Stopping joins all workers, so the echo count is final before it is checked.
    scp.Stop();
    EXPECT_EQ(scp.echoes(), threads * 8);
  }
  std::lock_guard<std::mutex> hold(SocketCountLock);
  EXPECT_EQ(SocketCount, before);
}

// DCMTK's requestors against the acceptor built from the service.
TEST(Association, RealRequestorsEchoscuAndFindscu) {
  REQUIRE_PEERS({"echoscu", "findscu"});
  TestSCP scp({"DOE^JOHN", "ROE^RICHARD"});
  ASSERT_TRUE(scp.listening());
  auto echo =
      testsupport::Run({"echoscu", "-aet", "ECHOER", "-aec", "WL", "127.0.0.1", scp.portText()});
  EXPECT_EQ(echo.exitCode, 0) << echo.output;
  EXPECT_EQ(scp.echoes(), 1);

  // -W asks for a modality worklist find with the keys given by -k; TestSCP answers with both
  // names as pending matches before its final response.
  auto find =
      testsupport::Run({"findscu", "-v", "-W", "-aet", "FINDER", "-aec", "WL", "-k",
                        "PatientName=*", "-k", "AccessionNumber", "127.0.0.1", scp.portText()});
  EXPECT_EQ(find.exitCode, 0) << find.output;
  EXPECT_NE(find.output.find("DOE^JOHN"), std::string::npos) << find.output;
  EXPECT_NE(find.output.find("ROE^RICHARD"), std::string::npos) << find.output;
  EXPECT_EQ(scp.finds(), 1);
}

}  // namespace
