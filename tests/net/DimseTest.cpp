// DIMSE command sets: the bytes each writer puts on the wire (group lengths
// and element layout) and the checks of each reader.

#include <gtest/gtest.h>

#include "AssociationPeer.h"

namespace {

using namespace peer;

// Lengths here matter: an odd UID goes out with one zero byte of padding, so in a command set
// Verification takes 18 bytes, Worklist 22 and Study Root FIND 28. The group lengths below are
// built from these.
const std::string Verification = "1.2.840.10008.1.1";             // 17 characters
const std::string Worklist = "1.2.840.10008.5.1.4.31";            // 22
const std::string StudyRootFind = "1.2.840.10008.5.1.4.1.2.2.1";  // 27
const std::string MPPS = "1.2.840.10008.3.1.2.3.3";
const std::string Implicit = "1.2.840.10008.1.2";

// An established association (acceptor under test, raw client opposite)
// with one implicit context per class: 1 Verification, 3 Worklist, 5 Study
// Root FIND, 7 MPPS. Messages are sent on context 1 unless said otherwise.
struct Wire {
  // The accepted side of the connection and the raw client that talks to it; client() dereferences
  // pair.client, so it is usable only when ready is true.
  AcceptedPair pair;
  // The association under test: every writer and reader in these tests is given &pdu.
  PDU_Service pdu;
  // Stays false unless the client got its request out, Multiplex succeeded and the client got back
  // a PDU of type 2 (an A-ASSOCIATE-AC); each test asserts it before using the wire.
  bool ready = false;

  Wire() {
    pair = Accept();
    pdu.Link.dsocket->SetTimeout(20);
    Bytes rq = AssociateRQ({{1, Verification, {Implicit}},
                            {3, Worklist, {Implicit}},
                            {5, StudyRootFind, {Implicit}},
                            {7, MPPS, {Implicit}}});
    if (!pair.client || !pair.client->Send(rq) || !pdu.Multiplex(pair.handle)) return;
    auto ac = pair.client->ReadPDU();
    ready = ac && ac->type == 2;
    // Writers send on pdu.pdata's context, so messages default to context 1 (Verification); a test
    // that needs another class sets it itself, as NResponses does with 7.
    pdu.pdata.PresentationContextID = 1;
  }
  RawClient& client() { return *pair.client; }

  // Releases the association, the client answering at once; true when the
  // first thing the client then sees is the A-RELEASE-RQ (nothing else was
  // sent before it).
  bool ReleaseIsNext() {
    // The A-RELEASE-RP (type 6, length 4) goes out before the close, so the answer to the release
    // is already waiting when pdu.Close() starts; anything the acceptor queued ahead of its
    // A-RELEASE-RQ would be read first and make the result false.
    client().Send({0x06, 0, 0, 0, 0, 4, 0, 0, 0, 0});
    pdu.Close();
    auto next = client().ReadPDU();
    return next && next->type == 5;
  }

  // One message as the client receives it: its bytes and whether the
  // fragments were marked as a command.
  struct Message {
    Bytes bytes;
    bool command = false;
    uint8_t context = 0;
  };
  // Reassembles one message from P-DATA-TF PDUs, taking only the first PDV of each PDU; bit 0 of
  // the control header marks a command and bit 1 the last fragment, which ends the loop.
  std::optional<Message> Receive() {
    Message m;
    for (;;) {
      auto pdu = client().ReadPDU();
      // Any other PDU or a failed read gives no message, so a release arriving where a message was
      // expected makes the caller's ASSERT fail.
      if (!pdu || pdu->type != 4) return std::nullopt;
      uint32_t length = Get32(pdu->body, 0);
      m.context = pdu->body[4];
      m.command = pdu->body[5] & 1;
      // The PDV length counts the context ID and control header, so the data runs from byte 6 up
      // to 4 + length: a length of 60 gives the 58 bytes 6..63.
      m.bytes.insert(m.bytes.end(), pdu->body.begin() + 6, pdu->body.begin() + 4 + length);
      if (pdu->body[5] & 2) return m;
    }
  }
  // Sends a message from the client to the association under test.
  bool Send(DcmObj& dco, bool command, uint8_t context = 1) {
    // The whole message goes as one fragment: control header 0x03 marks a command that is also the
    // last fragment, and 0x02 marks a data set that is.
    return client().Send(PDataBytes({{context, uint8_t(command ? 0x03 : 0x02), Encode(dco)}}));
  }
};

DcmObj& Decode(const Bytes& bytes, DcmObj& into) {
  BufData coder(bytes);
  EXPECT_TRUE(coder.ReadOjb(into));
  return into;
}

// In implicit little endian the first element (0000,0000) has a 4-byte tag and a 4-byte length, so
// its value sits in bytes 8..11, low byte first: 56,0,0,0 reads as 56.
uint32_t GroupLength(const Bytes& bytes) {
  return uint32_t(bytes[8]) | uint32_t(bytes[9]) << 8 | uint32_t(bytes[10]) << 16 |
         uint32_t(bytes[11]) << 24;
}

// A request command set as a peer sends it.
void Request(DcmObj& c, const std::string& uid, uint16_t field, uint16_t id, int dataSetType) {
  // The class UID, command field and message ID are always added; the data set type only when
  // dataSetType is not negative, so -1 builds a request without (0000,0800).
  c.Append(DcmTag(0x0000, 0x0002, uid, "UI"));
  c.Append(DcmTag(0x0000, 0x0100, field, "US"));
  c.Append(DcmTag(0x0000, 0x0110, id, "US"));
  if (dataSetType >= 0) c.Append(DcmTag(0x0000, 0x0800, uint16_t(dataSetType), "US"));
}

TEST(Dimse, EchoRequestBytes) {
  Wire w;
  ASSERT_TRUE(w.ready);
  // Resetting the counter makes this request's message ID 1, which the expected bytes hold.
  ResetIDCounter();
  ASSERT_TRUE(CEcho::WriteRQ(&w.pdu, Verification));
  auto m = w.Receive();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->command);
  EXPECT_EQ(m->context, 1);
  // Implicit VR Little Endian: tag, 32-bit length, value.
  Bytes want = {0, 0, 0, 0, 4,  0, 0, 0, 56, 0, 0, 0,  // group length 56
                0, 0, 2, 0, 18, 0, 0, 0};
  PutText(want, Verification);
  want.push_back(0);  // odd UID padded with a zero byte
  // Command field 0x0030, message ID 1 and data set type 0x0101, each as tag, length 2 and a
  // low-byte-first value.
  for (Bytes e : {Bytes{0, 0, 0, 1, 2, 0, 0, 0, 0x30, 0x00}, Bytes{0, 0, 0x10, 1, 2, 0, 0, 0, 1, 0},
                  Bytes{0, 0, 0, 8, 2, 0, 0, 0, 0x01, 0x01}})
    want.insert(want.end(), e.begin(), e.end());
  EXPECT_EQ(m->bytes, want);
}

TEST(Dimse, GroupLengthsCountPaddedUIDs) {
  // Each element costs 8 header bytes plus its value. A response holds the class UID, command
  // field, responded-to message ID, data set type and status, so with Verification it is 26 + 4 ×
  // 10 = 66 and with Study Root 36 + 40 = 76. The C-FIND-RQ has the same count, with priority in
  // place of the responded-to ID.
  const struct {
    const char* name;
    std::function<bool(PDU_Service*, DcmObj*)> write;
    uint32_t groupLength;
  } cases[] = {
      {"C-ECHO-RQ study root",
       [](PDU_Service* p, DcmObj*) { return CEcho::WriteRQ(p, StudyRootFind); }, 66},
      {"C-ECHO-RSP verification", [](PDU_Service* p, DcmObj* rq) { return CEcho::WriteRSP(p, rq); },
       66},
      {"C-FIND-RQ study root",
       [](PDU_Service* p, DcmObj*) {
         DcmObj empty;
         return CFind::WriteRQ(p, &empty, StudyRootFind);
       },
       76},
      {"C-FIND-RSP worklist",
       [](PDU_Service* p, DcmObj*) {
         DcmObj rq;
         Request(rq, Worklist, 0x0020, 5, 0x0102);
         return CFind::WriteRSP(p, &rq, nullptr, 0);
       },
       70},
      {"C-FIND-RSP study root",
       [](PDU_Service* p, DcmObj*) {
         DcmObj rq;
         Request(rq, StudyRootFind, 0x0020, 5, 0x0102);
         return CFind::WriteRSP(p, &rq, nullptr, 0);
       },
       76},
      {"C-ECHO-RSP study root",
       [](PDU_Service* p, DcmObj*) {
         DcmObj rq;
         Request(rq, StudyRootFind, 0x0030, 5, 0x0101);
         return CEcho::WriteRSP(p, &rq);
       },
       76},
      {"C-ECHO-RQ verification",
       [](PDU_Service* p, DcmObj*) { return CEcho::WriteRQ(p, Verification); }, 56},
  };
  // Each case gets its own association; echoRQ is used only by the C-ECHO-RSP verification case,
  // while the other responses copy the class UID of the request they build.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    ASSERT_TRUE(w.ready);
    DcmObj echoRQ;
    Request(echoRQ, Verification, 0x0030, 3, 0x0101);
    ASSERT_TRUE(c.write(&w.pdu, &echoRQ));
    auto m = w.Receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(GroupLength(m->bytes), c.groupLength);
    // The 12 extra bytes are the group length element itself, so nothing follows the group.
    EXPECT_EQ(m->bytes.size(), c.groupLength + 12);  // the rest is exactly the group
  }
}

TEST(Dimse, EchoResponseCopiesTheRequest) {
  Wire w;
  ASSERT_TRUE(w.ready);
  // The response takes its class UID and message ID from the request and sets the 0x8000 bit of
  // the command field: 0x0030 becomes 0x8030, and ID 41 comes back in (0000,0120).
  DcmObj rq;
  Request(rq, Verification, 0x0030, 41, -1);  // no (0000,0800)
  ASSERT_TRUE(CEcho::WriteRSP(&w.pdu, &rq));
  auto m = w.Receive();
  ASSERT_TRUE(m);
  DcmObj rsp;
  Decode(m->bytes, rsp);
  EXPECT_EQ(rsp.GetString(0x0000, 0x0002), Verification);
  EXPECT_EQ(rsp.GetUS(0x0000, 0x0100), 0x8030);
  EXPECT_EQ(rsp.GetUS(0x0000, 0x0120), 41);
  EXPECT_EQ(rsp.GetUS(0x0000, 0x0800), 0);
  EXPECT_EQ(rsp.GetUS(0x0000, 0x0900), 0);
  ASSERT_EQ(rsp.Items.size(), 6u);
  EXPECT_EQ(rsp.Items[5].Key, "(0000,0900)");

  // With no class UID to copy, the writer returns false.
  DcmObj noUID;
  noUID.Append(DcmTag(0x0000, 0x0100, uint16_t(0x0030), "US"));
  EXPECT_FALSE(CEcho::WriteRSP(&w.pdu, &noUID));
}

TEST(Dimse, FindRequestAndResponsesWithIdentifiers) {
  Wire w;
  ASSERT_TRUE(w.ready);
  // Reset so that the request below gets message ID 1.
  ResetIDCounter();
  DcmObj keys;
  keys.Append(DcmTag(0x0008, 0x0050, std::string("ACC1"), "SH"));
  // The writer sends two messages: a command announcing a data set with 0x0102, then the keys as
  // the identifier.
  ASSERT_TRUE(CFind::WriteRQ(&w.pdu, &keys, StudyRootFind));
  auto command = w.Receive();
  auto identifier = w.Receive();
  ASSERT_TRUE(command && identifier);
  EXPECT_TRUE(command->command);
  EXPECT_FALSE(identifier->command);
  DcmObj rq, id;
  Decode(command->bytes, rq);
  EXPECT_EQ(rq.GetUS(0x0000, 0x0100), 0x0020);
  EXPECT_EQ(rq.GetUS(0x0000, 0x0110), 1);
  EXPECT_EQ(rq.GetUS(0x0000, 0x0700), 0);
  EXPECT_EQ(rq.GetUS(0x0000, 0x0800), 0x0102);
  EXPECT_EQ(Decode(identifier->bytes, id).GetString(0x0008, 0x0050), "ACC1");

  // A response with an identifier announces it and sends it; the final one
  // announces none.
  DcmObj request;
  Request(request, Worklist, 0x0020, 77, 0x0102);
  DcmObj match;
  match.Append(DcmTag(0x0010, 0x0010, std::string("DOE^JOHN"), "PN"));
  // A pending status with a match gives two messages, the command and then the identifier; the
  // final call with no identifier gives one. Three messages arrive in this order.
  ASSERT_TRUE(CFind::WriteRSP(&w.pdu, &request, &match, 0xFF00));
  ASSERT_TRUE(CFind::WriteRSP(&w.pdu, &request, nullptr, 0));
  auto pending = w.Receive(), data = w.Receive(), final = w.Receive();
  ASSERT_TRUE(pending && data && final);
  DcmObj p, d, f;
  Decode(pending->bytes, p);
  Decode(final->bytes, f);
  EXPECT_EQ(p.GetUS(0x0000, 0x0120), 77);
  EXPECT_EQ(p.GetUS(0x0000, 0x0800), 0x0102);
  EXPECT_EQ(p.GetUS(0x0000, 0x0900), 0xFF00);
  EXPECT_EQ(Decode(data->bytes, d).GetString(0x0010, 0x0010), "DOE^JOHN");
  EXPECT_TRUE(final->command);
  EXPECT_EQ(f.GetUS(0x0000, 0x0800), 0x0101);
  EXPECT_EQ(f.GetUS(0x0000, 0x0900), 0);

  // An empty identifier is not announced: the peer must not wait for it.
  DcmObj empty;
  // Pending status with an empty identifier: only the command goes out, carrying 0x0101, and
  // ReleaseIsNext shows that no data message followed.
  ASSERT_TRUE(CFind::WriteRSP(&w.pdu, &request, &empty, 0xFF00));
  auto lone = w.Receive();
  ASSERT_TRUE(lone);
  DcmObj l;
  EXPECT_EQ(Decode(lone->bytes, l).GetUS(0x0000, 0x0800), 0x0101);
  EXPECT_TRUE(w.ReleaseIsNext());
}

// Held responses leave with SendHeldMessages, or before the next read,
// and arrive exactly as responses sent one by one.
TEST(Dimse, HeldResponsesArriveUnchanged) {
  DcmObj request;
  Request(request, Worklist, 0x0020, 5, 0x0102);
  // Two pending responses with matches and a final one: five messages in all, two
  // command/identifier pairs and the final command.
  auto respond = [&](PDU_Service& pdu) {
    for (const char* name : {"A^A", "B^B"}) {
      DcmObj match;
      match.Append(DcmTag(0x0010, 0x0010, std::string(name), "PN"));
      if (!CFind::WriteRSP(&pdu, &request, &match, 0xFF00)) return false;
    }
    return CFind::WriteRSP(&pdu, &request, nullptr, 0);
  };
  auto receiveAll = [](Wire& w) {
    std::vector<Bytes> messages;
    // Stopping at five avoids a sixth Receive, which would wait for a PDU that does not come.
    for (int i = 0; i < 5; ++i) {
      auto m = w.Receive();
      if (!m) break;
      messages.push_back(m->bytes);
    }
    return messages;
  };
  Wire plain;
  ASSERT_TRUE(plain.ready);
  ASSERT_TRUE(respond(plain.pdu));
  std::vector<Bytes> expected = receiveAll(plain);
  ASSERT_EQ(expected.size(), 5u);

  Wire held;
  ASSERT_TRUE(held.ready);
  // From here on, writes are held instead of sent.
  held.pdu.HoldMessages();
  ASSERT_TRUE(respond(held.pdu));
  // The client finds no bytes waiting yet.
  EXPECT_FALSE(held.client().Recv(1, 0));  // nothing has left yet
  EXPECT_TRUE(held.pdu.SendHeldMessages());
  EXPECT_EQ(receiveAll(held), expected);

  // Still held when the next read starts: the read sends them first, so a
  // peer waiting for them is never left waiting.
  Wire beforeRead;
  ASSERT_TRUE(beforeRead.ready);
  beforeRead.pdu.HoldMessages();
  ASSERT_TRUE(respond(beforeRead.pdu));
  // The client asks for release (type 5) while the responses are still held; Read fails because a
  // release is not a message, but the five messages still reach the client ahead of the
  // A-RELEASE-RP (type 6).
  ASSERT_TRUE(beforeRead.client().Send({0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0}));  // release
  DcmObj none;
  EXPECT_FALSE(beforeRead.pdu.Read(&none));
  EXPECT_EQ(receiveAll(beforeRead), expected);
  auto rp = beforeRead.client().ReadPDU();
  ASSERT_TRUE(rp);
  EXPECT_EQ(rp->type, 6);
}

TEST(Dimse, FindWritersRefuseMissingInput) {
  LogCapture log;
  Wire w;
  ASSERT_TRUE(w.ready);
  DcmObj rq;
  // A request with a command field but no class UID; each refusal below logs its own line.
  rq.Append(DcmTag(0x0000, 0x0100, uint16_t(0x0020), "US"));
  EXPECT_FALSE(CFind::WriteRSP(&w.pdu, &rq, nullptr, 0));
  EXPECT_FALSE(CFind::WriteRSP(nullptr, &rq, nullptr, 0));
  EXPECT_FALSE(CFind::WriteRSP(&w.pdu, nullptr, nullptr, 0));
  DcmObj keys;
  EXPECT_FALSE(CFind::WriteRQ(nullptr, &keys, StudyRootFind));
  EXPECT_TRUE(log.Has("ERROR, CFind::WriteRSP, SOPClassUID.Length==0"));
  EXPECT_TRUE(log.Has("ERROR, CFind::WriteRSP, PDU==NULL"));
  EXPECT_TRUE(log.Has("ERROR, CFind::WriteRSP, DCO==NULL"));
  EXPECT_TRUE(log.Has("ERROR, CFind::WriteRQ, PDU is NULL"));
  EXPECT_TRUE(w.ReleaseIsNext());  // nothing went out
}

TEST(Dimse, NResponses) {
  const std::string instance64(64, '7');
  // groupLength is the padded class UID (24) plus 48 for its header and four 10-byte US elements.
  // An affected instance UID adds 8 plus its padded value: 72 for 64 characters, 14 for "1.2.3".
  // An empty instance adds nothing.
  const struct {
    const char* name;
    bool create;
    std::string instance;
    bool withData;
    uint32_t groupLength;  // MPPS class: 23 characters, padded to 24
  } cases[] = {
      {"N-SET without instance", false, "", false, 24 + 48},
      {"N-SET with 64-character instance", false, instance64, false, 24 + 120},
      {"N-CREATE with empty data set", true, "1.2.3", false, 24 + 48 + 8 + 6},
      {"N-CREATE returning the data set", true, "1.2.3", true, 24 + 48 + 8 + 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    ASSERT_TRUE(w.ready);
    // Context 7 is the MPPS one.
    w.pdu.pdata.PresentationContextID = 7;
    DcmObj rq;
    Request(rq, MPPS, c.create ? 0x0140 : 0x0120, 13, 0x0102);
    DcmObj data;
    if (c.withData) data.Append(DcmTag(0x0040, 0x0252, std::string("IN PROGRESS"), "CS"));
    NCreate create;
    NSet set;
    // N-SET gets status 0x0110 and N-CREATE gets 0; the status element takes 10 bytes either way,
    // so the group length does not change.
    bool sent = c.create ? create.WriteRSP(&w.pdu, &rq, &data, c.instance, MPPS, 0)
                         : set.WriteRSP(&w.pdu, &rq, &data, c.instance, MPPS, 0x0110);
    ASSERT_TRUE(sent);
    auto m = w.Receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(GroupLength(m->bytes), c.groupLength);
    DcmObj rsp;
    Decode(m->bytes, rsp);
    EXPECT_EQ(rsp.GetUS(0x0000, 0x0100), c.create ? 0x8140 : 0x8120);
    EXPECT_EQ(rsp.GetUS(0x0000, 0x0120), 13);
    // Only a non-empty data set is announced with 0x0102 and sent; an empty one leaves 0x0101 and
    // no data message.
    EXPECT_EQ(rsp.GetUS(0x0000, 0x0800), c.withData ? 0x0102 : 0x0101);
    EXPECT_EQ(rsp.GetString(0x0000, 0x1000), c.instance);
    if (c.withData) {
      auto d = w.Receive();
      ASSERT_TRUE(d);
      DcmObj back;
      EXPECT_EQ(Decode(d->bytes, back).GetString(0x0040, 0x0252), "IN PROGRESS");
    } else {
      EXPECT_TRUE(w.ReleaseIsNext());  // no data set in between
    }
  }
  DcmObj emptyRQ;
  NSet set;
  Wire w;
  // An N-SET response to a request without a class UID fails; w.ready is not asserted, since
  // nothing should be sent.
  EXPECT_FALSE(set.WriteRSP(&w.pdu, &emptyRQ, nullptr, "", MPPS, 0));
}

TEST(Dimse, RequestReaders) {
  LogCapture log;
  Wire w;
  ASSERT_TRUE(w.ready);

  DcmObj echo;
  Request(echo, Verification, 0x0030, 1, 0x0101);
  // Readers here get command sets built locally, as if already read; only the last case needs
  // bytes from the client.
  EXPECT_TRUE(CEcho::ReadRQ(&w.pdu, &echo));

  DcmObj findNoData;
  Request(findNoData, Worklist, 0x0020, 3, 0x0101);
  DcmObj id;
  // A C-FIND-RQ must announce an identifier, so a data set type of 0x0101 fails.
  EXPECT_FALSE(CFind::ReadRQ(&w.pdu, &findNoData, &id));
  EXPECT_TRUE(log.Has("ERROR, CFind::ReadRQ, DCO with no data section"));
  EXPECT_FALSE(CFind::ReadRQ(&w.pdu, &echo, &id));
  EXPECT_TRUE(log.Has("ERROR, CFind::ReadRQ, DCO is not C-Find"));
  DcmObj empty;
  EXPECT_FALSE(CFind::ReadRQ(&w.pdu, &empty, &id));
  EXPECT_TRUE(log.Has("ERROR, CFind::ReadRQ, DCO->Count() is zero"));

  // N-CREATE and N-SET without a data set pass and read nothing.
  DcmObj create, set;
  Request(create, MPPS, 0x0140, 5, 0x0101);
  Request(set, MPPS, 0x0120, 7, 0x0101);
  NCreate nc;
  NSet ns;
  DcmObj none;
  EXPECT_TRUE(nc.ReadRQ(&w.pdu, &create, &none));
  EXPECT_TRUE(ns.ReadRQ(&w.pdu, &set, &none));
  // The N-CREATE reader rejects an N-SET command (0x0120).
  EXPECT_FALSE(nc.ReadRQ(&w.pdu, &set, &none));
  EXPECT_TRUE(none.Items.empty());

  // With a data set announced, the reader takes the next message.
  DcmObj findRQ;
  Request(findRQ, Worklist, 0x0020, 9, 0x0102);
  DcmObj keys;
  keys.Append(DcmTag(0x0010, 0x0020, std::string("PID7"), "LO"));
  // The identifier is sent on context 3 (Worklist) before ReadRQ, so the reader finds it waiting
  // as the next message.
  ASSERT_TRUE(w.Send(keys, false, 3));
  EXPECT_TRUE(CFind::ReadRQ(&w.pdu, &findRQ, &id));
  EXPECT_EQ(id.GetString(0x0010, 0x0020), "PID7");
}

TEST(Dimse, ResponseReaders) {
  LogCapture log;
  Wire w;
  ASSERT_TRUE(w.ready);
  // Builds a Study Root response command set answering message ID 1, for the client to send.
  auto response = [](uint16_t field, uint16_t status, uint16_t dataSetType) {
    auto c = std::make_unique<DcmObj>();
    c->Append(DcmTag(0x0000, 0x0002, StudyRootFind, "UI"));
    c->Append(DcmTag(0x0000, 0x0100, field, "US"));
    c->Append(DcmTag(0x0000, 0x0120, uint16_t(1), "US"));
    c->Append(DcmTag(0x0000, 0x0800, dataSetType, "US"));
    c->Append(DcmTag(0x0000, 0x0900, status, "US"));
    return c;
  };
  auto pending = response(0x8020, 0xFF01, 0x0102);
  DcmObj match;
  match.Append(DcmTag(0x0008, 0x0050, std::string("ACC9"), "SH"));
  ASSERT_TRUE(w.Send(*pending, true));
  ASSERT_TRUE(w.Send(match, false));
  DcmObj id;
  // The reader returns the status, 0xFF01 = 65281, and reads the announced identifier into id.
  EXPECT_EQ(CFind::ReadRSP(&w.pdu, &id), 65281);
  EXPECT_EQ(id.GetString(0x0008, 0x0050), "ACC9");

  auto echo = response(0x8030, 0, 0x0101);
  ASSERT_TRUE(w.Send(*echo, true));
  // A C-ECHO response (0x8030) is not taken as a C-FIND response: the reader returns -1 and logs
  // an error.
  EXPECT_EQ(CFind::ReadRSP(&w.pdu, &id), -1);
  EXPECT_TRUE(log.Has("ERROR, CFind::ReadRSP, DCO not C-Find"));

  auto failedEcho = response(0x8030, 0x0110, 0x0101);
  ASSERT_TRUE(w.Send(*failedEcho, true));
  // A non-zero status makes the echo reader return false; the same response with status 0 makes it
  // return true.
  EXPECT_FALSE(CEcho::ReadRSP(&w.pdu));
  ASSERT_TRUE(w.Send(*echo, true));
  EXPECT_TRUE(CEcho::ReadRSP(&w.pdu));

  // With the client gone the read fails, and ReadRSP reports this as -1, as it does a wrong
  // command.
  w.client().Close();
  EXPECT_EQ(CFind::ReadRSP(&w.pdu, &id), -1);
  EXPECT_TRUE(log.Has("ERROR, CFind::ReadRSP, PDU->Read Failed!"));
}

}  // namespace
