// Tests of the association PDUs: exact sizes and layouts of what is
// written, what is kept from what is read, and how malformed or truncated
// PDUs from a peer fail.

#include <gtest/gtest.h>
#include <thread>

#include "net/PDU.h"
#include "net/PDU_Service.h"
#include "net/PDataTF.h"
#include "net/SocketTestPair.h"

namespace {

// Lengths used in the sizes below: application context 21 characters, Verification and implicit 17
// each, class UID 30 and version name 11.
const std::string kAppContext = "1.2.840.10008.3.1.1.1";
const std::string kVerification = "1.2.840.10008.1.1";
const std::string kImplicit = "1.2.840.10008.1.2";
const std::string kImpClass = "1.2.826.0.1.3680043.2.7351.999";
const std::string kVersion = "Vermantiqua";

// A user information item of 4 + 8 + 34 + 15 = 61 bytes: its header, the maximum length sub-item,
// and the class UID and version name sub-items, each with a 4-byte header.
void OwnUserInformation(UserInformation& info) {
  info.MaxSubLength.MaximumLength = 16384;
  info.SetImpClassUID(kImpClass);
  info.SetImpVersionName(kVersion);
}

// Both titles are already 16 characters, the full width of the title fields.
void Titles(AAssociateBase& pdu) {
  pdu.CalledApTitle = "WORKLIST        ";
  pdu.CallingApTitle = "MODALITY        ";
}

std::string TextAt(const std::vector<unsigned char>& bytes, size_t at, size_t n) {
  return std::string(bytes.begin() + static_cast<long>(at),
                     bytes.begin() + static_cast<long>(at + n));
}

// Sub-item or item: type, reserved, u16 length, content.
std::vector<unsigned char> Item(uint8_t type, const std::vector<unsigned char>& content) {
  std::vector<unsigned char> out{type, 0};
  PutU16(out, static_cast<uint32_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
std::vector<unsigned char> Item(uint8_t type, const std::string& text) {
  return Item(type, std::vector<unsigned char>(text.begin(), text.end()));
}
std::vector<unsigned char> Join(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// An A-ASSOCIATE-RQ of the items; length 68 + their size unless given.
std::vector<unsigned char> RawRQ(const std::vector<unsigned char>& items, long long length = -1) {
  std::vector<unsigned char> out{0x01, 0};
  PutU32(out,
         length < 0 ? static_cast<uint32_t>(68 + items.size()) : static_cast<uint32_t>(length));
  PutU16(out, 1);
  PutU16(out, 0);
  // Called then calling title, 16 characters each.
  PutText(out, "WORKLIST        MOD             ");
  out.insert(out.end(), 32, 0);
  out.insert(out.end(), items.begin(), items.end());
  return out;
}

std::vector<unsigned char> Context(uint8_t id,
                                   std::initializer_list<std::vector<unsigned char>> subItems) {
  // Item 0x20 holds the ID, three reserved bytes, then the sub-items: with one abstract and one
  // transfer syntax of 17 characters each, that is 4 + 4 + 21 + 21 = 50 bytes.
  return Item(0x20, Join({{id, 0, 0, 0}, Join(subItems)}));
}

std::vector<unsigned char> UserInfoItem(
    std::initializer_list<std::vector<unsigned char>> subItems) {
  return Item(0x50, Join(subItems));
}

std::vector<unsigned char> MaxLength(uint32_t value) {
  std::vector<unsigned char> content;
  PutU32(content, value);
  return Item(0x51, content);
}

std::vector<unsigned char> RoleItem(const std::string& uid) {
  // Role sub-item: a 2-byte UID length, the UID, then SCU role 1 and SCP role 0.
  std::vector<unsigned char> content;
  PutU16(content, static_cast<uint32_t>(uid.size()));
  PutText(content, uid);
  content.push_back(1);
  content.push_back(0);
  return Item(0x54, content);
}

// n presentation contexts (type 0x20) or accept items (0x21).
std::vector<unsigned char> ManyContexts(size_t n, uint8_t type = 0x20) {
  // IDs are odd (1, 3, 5 and on), and accept items (0x21) carry only a transfer syntax.
  std::vector<unsigned char> out;
  for (size_t i = 0; i < n; ++i) {
    auto item =
        type == 0x20
            ? Context(static_cast<uint8_t>(2 * i + 1),
                      {Item(0x30, kVerification), Item(0x40, kImplicit)})
            : Item(0x21, Join({{static_cast<uint8_t>(2 * i + 1), 0, 0, 0}, Item(0x40, kImplicit)}));
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}

std::vector<unsigned char> ValidRQ() {
  // The same request the writer test builds, except that the calling title is "MOD": items of 25 +
  // 50 + 61 = 136 bytes, so a length field of 204 and a PDU of 210 bytes.
  return RawRQ(
      Join({Item(0x10, kAppContext), Context(1, {Item(0x30, kVerification), Item(0x40, kImplicit)}),
            UserInfoItem({MaxLength(16384), Item(0x52, kImpClass), Item(0x55, kVersion)})}));
}

TEST(PDU, AssociateRequestHas210BytesInTheStandardLayout) {
  ResetIDCounter();
  AAssociateRQ rq;
  Titles(rq);
  auto context = std::make_unique<PresentationContext>();
  context->SetAbstractSyntax(kVerification);
  context->AddTransferSyntax(kImplicit);
  EXPECT_EQ(context->Size(), 50);
  rq.AddPresentationContext(std::move(context));
  OwnUserInformation(rq.UserInfo);
  // Size counts the 6-byte PDU header that Length leaves out: 210 = 204 + 6.
  EXPECT_EQ(rq.Size(), 210);
  EXPECT_EQ(rq.Length, 204u);
  EXPECT_EQ(rq.UserInfo.Size(), 61);

  LoopbackPair pair;
  ASSERT_TRUE(rq.Write(pair.local));
  std::vector<unsigned char> b = pair.PeerReceives(210);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(GetU32(b, 2), 204u);
  EXPECT_EQ(GetU16(b, 6), 1u);
  EXPECT_EQ(TextAt(b, 10, 16), "WORKLIST        ");
  EXPECT_EQ(TextAt(b, 26, 16), "MODALITY        ");
  EXPECT_EQ(std::vector<unsigned char>(b.begin() + 42, b.begin() + 74),
            std::vector<unsigned char>(32, 0));
  // Offsets follow from the sizes: the application context at 74, the context at 74 + 25 = 99 with
  // length 0x2E = 46, and user information at 99 + 50 = 149 with length 0x39 = 57.
  EXPECT_EQ(TextAt(b, 74, 4), std::string("\x10\x00\x00\x15", 4));
  EXPECT_EQ(TextAt(b, 78, 21), kAppContext);
  EXPECT_EQ(TextAt(b, 99, 8), std::string("\x20\x00\x00\x2E\x01\x00\x00\x00", 8));
  EXPECT_EQ(TextAt(b, 107, 4), std::string("\x30\x00\x00\x11", 4));
  EXPECT_EQ(TextAt(b, 111, 17), kVerification);
  EXPECT_EQ(TextAt(b, 128, 4), std::string("\x40\x00\x00\x11", 4));
  EXPECT_EQ(TextAt(b, 132, 17), kImplicit);
  // The maximum length 16384 appears as 00 00 40 00.
  EXPECT_EQ(TextAt(b, 149, 12),
            std::string("\x50\x00\x00\x39\x51\x00\x00\x04\x00\x00\x40\x00", 12));
  EXPECT_EQ(TextAt(b, 161, 4), std::string("\x52\x00\x00\x1E", 4));
  EXPECT_EQ(TextAt(b, 165, 30), kImpClass);
  EXPECT_EQ(TextAt(b, 195, 4), std::string("\x55\x00\x00\x0B", 4));
  EXPECT_EQ(TextAt(b, 199, 11), kVersion);
  // Built by hand the same PDU gives the same bytes, except for the title.
  std::vector<unsigned char> raw = ValidRQ();
  // The calling titles differ (MODALITY vs MOD), so bytes 26..41 are removed from both before
  // comparing.
  raw.erase(raw.begin() + 26, raw.begin() + 42);
  b.erase(b.begin() + 26, b.begin() + 42);
  EXPECT_EQ(raw, b);

  // What was written reads back the same.
  pair.PeerSends(ValidRQ());
  AAssociateRQ in;
  ASSERT_TRUE(in.Read(pair.local));
  EXPECT_EQ(in.Length, 204u);
  EXPECT_EQ(in.CalledApTitle, "WORKLIST        ");
  EXPECT_EQ(in.CallingApTitle, "MOD             ");  // held with its blanks
  EXPECT_EQ(in.AppContext.UID, kAppContext);
  ASSERT_EQ(in.PresContexts.size(), 1u);
  EXPECT_EQ(in.PresContexts[0]->PresentationContextID, 1);
  EXPECT_EQ(in.PresContexts[0]->AbsSyntax.UID, kVerification);
  ASSERT_EQ(in.PresContexts[0]->TransferSyntaxes.size(), 1u);
  EXPECT_EQ(in.PresContexts[0]->TransferSyntaxes[0].UID, kImplicit);
  EXPECT_EQ(in.UserInfo.MaxSubLength.MaximumLength, 16384u);
  EXPECT_EQ(in.UserInfo.ImpClass.UID, kImpClass);
  EXPECT_EQ(in.UserInfo.ImpVersion.UID, kVersion);
  EXPECT_EQ(in.Size(), 210);
}

TEST(PDU, AssociateAcceptHas189BytesAndReadsBack) {
  AAssociateAC ac;
  Titles(ac);
  auto accept = std::make_unique<PresentationContextAccept>();
  accept->PresentationContextID = 1;
  accept->Result = 0;
  accept->SetAbstractSyntax(kVerification);  // kept, never sent
  accept->SetTransferSyntax(kImplicit);
  // 29 = 4-byte header + ID and 3 reserved bytes + 21 for the transfer syntax; the abstract syntax
  // is not counted.
  EXPECT_EQ(accept->Size(), 29);
  ac.AddPresentationContextAccept(std::move(accept));
  UserInformation info;
  OwnUserInformation(info);
  ac.SetUserInformation(info);
  // 68 + 25 + 29 + 61 = 183, plus the 6-byte header = 189.
  EXPECT_EQ(ac.Size(), 189);
  EXPECT_EQ(ac.Length, 183u);

  LoopbackPair pair;
  ASSERT_TRUE(ac.Write(pair.local));
  std::vector<unsigned char> b = pair.PeerReceives(189);
  EXPECT_EQ(b[0], 0x02);
  EXPECT_EQ(GetU32(b, 2), 183u);
  // The accept item follows the application context at 99 with length 0x19 = 25, so user
  // information starts at 99 + 29 = 128.
  EXPECT_EQ(TextAt(b, 99, 12), std::string("\x21\x00\x00\x19\x01\x00\x00\x00\x40\x00\x00\x11", 12));
  EXPECT_EQ(TextAt(b, 111, 17), kImplicit);
  EXPECT_EQ(b[128], 0x50);

  pair.PeerSends(b);
  AAssociateAC in;
  ASSERT_TRUE(in.Read(pair.local));
  ASSERT_EQ(in.PresContextAccepts.size(), 1u);
  EXPECT_EQ(in.PresContextAccepts[0]->Result, 0);
  EXPECT_EQ(in.PresContextAccepts[0]->PresentationContextID, 1);
  EXPECT_EQ(in.PresContextAccepts[0]->TrnSyntax.UID, kImplicit);
  EXPECT_EQ(in.UserInfo.MaxSubLength.MaximumLength, 16384u);
}

TEST(PDU, RefusedContextIsAnsweredWithA12ByteItem) {
  PresentationContextAccept refused;
  refused.PresentationContextID = 3;
  refused.Result = 4;
  // Item header, ID 3, reserved, result 4, reserved, and a transfer syntax sub-item of length 0.
  EXPECT_EQ(refused.Size(), 12);
  LoopbackPair pair;
  ASSERT_TRUE(refused.Write(pair.local));
  EXPECT_EQ(pair.PeerReceives(12),
            (std::vector<unsigned char>{0x21, 0, 0, 8, 3, 0, 4, 0, 0x40, 0, 0, 0}));
}

TEST(PDU, UserIdentityIsWrittenOnlyWithAUserNameAndNeverLogged) {
  LogCapture log(2);
  UserInformation plain;
  OwnUserInformation(plain);
  UserInformation withUser;
  OwnUserInformation(withUser);
  // The identity sub-item is 13 bytes: a 4-byte header, bytes 2 and 1, a 2-byte name length,
  // "abc", and a 2-byte length of 0 for the empty second field. User information grows from 57 to
  // 70.
  withUser.SetUserIdentity("abc", "");
  EXPECT_EQ(withUser.Size(), plain.Size() + 13);
  EXPECT_EQ(withUser.Length, 70);

  LoopbackPair pair;
  ASSERT_TRUE(withUser.Write(pair.local));
  // 70 plus the 4 header bytes.
  std::vector<unsigned char> b = pair.PeerReceives(74);
  EXPECT_EQ(std::vector<unsigned char>(b.end() - 13, b.end()),
            (std::vector<unsigned char>{0x58, 0, 0, 9, 2, 1, 0, 3, 'a', 'b', 'c', 0, 0}));

  withUser.SetUserIdentity("nurse", "s3cr3t");
  // Length is zeroed and Size() called before writing again, so the length is worked out anew for
  // the longer name and passcode and the peer read below takes the whole item.
  withUser.Length = 0;
  withUser.Size();
  ASSERT_TRUE(withUser.Write(pair.local));
  pair.PeerReceives(withUser.Length + 4u);
  // Neither the passcode nor the name may appear in the log at this level.
  EXPECT_FALSE(log.Has("s3cr3t"));
  EXPECT_FALSE(log.Has("nurse"));
}

TEST(PDU, ReleaseAndAbortAreTenFixedBytes) {
  LoopbackPair pair;
  AReleaseRQ rq;
  AReleaseRP rp;
  AAbortRQ abort;
  EXPECT_EQ(rq.Size(), 10);
  ASSERT_TRUE(rq.Write(pair.local));
  ASSERT_TRUE(rp.Write(pair.local));
  ASSERT_TRUE(abort.Write(pair.local));
  EXPECT_EQ(pair.PeerReceives(30), (std::vector<unsigned char>{5, 0, 0, 0, 0, 4, 0, 0, 0, 0,  //
                                                               6, 0, 0, 0, 0, 4, 0, 0, 0, 0,  //
                                                               7, 0, 0, 0, 0, 4, 0, 0, 2, 1}));

  // A release answer, then an A-ASSOCIATE-RJ (type 3) whose last three bytes are result, source
  // and reason.
  pair.PeerSends({6, 0, 0, 0, 0, 4, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 1, 2, 3});
  AReleaseRP answer;
  EXPECT_TRUE(answer.Read(pair.local));
  uint8_t type = 0;
  // Read takes the type byte itself while ReadDynamic starts after it, so the reject's type byte
  // is read here first.
  ASSERT_TRUE(pair.local.ReadU8(type));
  AAssociateRJ reject;
  ASSERT_TRUE(reject.ReadDynamic(pair.local));
  EXPECT_EQ(reject.Result, 1);
  EXPECT_EQ(reject.Source, 2);
  EXPECT_EQ(reject.Reason, 3);
}

TEST(PDU, ReadingKeepsWhatTheSystemKnowsAndSkipsTheRest) {
  LogCapture log;
  LoopbackPair pair;
  // Any sub-item after the abstract syntax is a transfer syntax; sub-item
  // 0x56 of the user information is unknown and ends its reading.
  pair.PeerSends(RawRQ(Join({Item(0x10, kAppContext),
                             Context(5, {Item(0x30, kVerification), Item(0x40, kImplicit),
                                         Item(0x40, "1.2.840.10008.1.2.1"), Item(0x50, "1.2")}),
                             UserInfoItem({MaxLength(32768), Item(0x52, kImpClass),
                                           Item(0x56, "xxxx"), Item(0x55, kVersion)})})));
  AAssociateRQ rq;
  ASSERT_TRUE(rq.Read(pair.local));
  ASSERT_EQ(rq.PresContexts.size(), 1u);
  EXPECT_EQ(rq.PresContexts[0]->PresentationContextID, 5);
  ASSERT_EQ(rq.PresContexts[0]->TransferSyntaxes.size(), 3u);
  EXPECT_EQ(rq.PresContexts[0]->TransferSyntaxes[2].UID, "1.2");
  EXPECT_EQ(rq.UserInfo.MaxSubLength.MaximumLength, 32768u);
  EXPECT_EQ(rq.UserInfo.ImpClass.UID, kImpClass);
  // The class UID before 0x56 is kept, but the version name after it is never reached.
  EXPECT_EQ(rq.UserInfo.ImpVersion.UID, "");
  EXPECT_TRUE(log.Has("WARNING, UserInformation::Read Unknown Packet"));

  // Optional sub-items are read too.
  std::vector<unsigned char> identity{2, 1};
  // Identity content: bytes 2 and 1, then "abc" and "pw", each after a 2-byte length.
  PutU16(identity, 3);
  PutText(identity, "abc");
  PutU16(identity, 2);
  PutText(identity, "pw");
  std::vector<unsigned char> async;
  // Asynchronous operations window: 3 invoked, 1 performed.
  PutU16(async, 3);
  PutU16(async, 1);
  pair.PeerSends(RawRQ(Join({Item(0x10, kAppContext),
                             UserInfoItem({MaxLength(0), Item(0x53, async), RoleItem(kVerification),
                                           Item(0x58, identity), Item(0x52, kImpClass)})})));
  AAssociateRQ second;
  ASSERT_TRUE(second.Read(pair.local));
  EXPECT_EQ(second.UserInfo.AsyncOpWindow.MaxOpsInvoked, 3);
  EXPECT_EQ(second.UserInfo.SCPSCURole.RoleUID, kVerification);
  EXPECT_EQ(second.UserInfo.SCPSCURole.SCURole, 1);
  EXPECT_EQ(second.UserInfo.UserIdent.PrimaryField, "abc");
  EXPECT_EQ(second.UserInfo.UserIdent.SecondaryField, "pw");
  EXPECT_EQ(second.UserInfo.ImpClass.UID, kImpClass);
}

// Malformed requests from a peer. Each is followed by an orderly close, so a
// reader that waits for more bytes fails at once instead of at a time-out.
TEST(PDU, MalformedRequestsFailAndSayWhetherToAbort) {
  const std::string longUID(65, '1');
  const std::string uid64(64, '1');
  std::vector<unsigned char> valid = ValidRQ();
  // protocolError is the flag the reader must set; line is a log text it must write. Count is item
  // bytes claimed minus bytes read: length 10 leaves 10 − 68 = −58, and 68 + 20 against a 25-byte
  // item gives −5. Cuts at 40, 120 and end − 5 fall in the 74-byte header, in the context
  // (99..148) and in the version name.
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    bool protocolError;
    const char* line;
  } cases[] = {
      {"long application context", RawRQ(Item(0x10, longUID)), true, "UID longer than 64"},
      {"long abstract syntax", RawRQ(Context(1, {Item(0x30, longUID), Item(0x40, kImplicit)})),
       true, "UID longer than 64"},
      {"long transfer syntax", RawRQ(Context(1, {Item(0x30, kVerification), Item(0x40, longUID)})),
       true, "UID longer than 64"},
      {"long class UID", RawRQ(UserInfoItem({MaxLength(0), Item(0x52, longUID)})), true,
       "UID longer than 64"},
      {"long version name", RawRQ(UserInfoItem({Item(0x55, longUID)})), true, "UID longer than 64"},
      {"long role UID", RawRQ(UserInfoItem({RoleItem(longUID)})), true, "UID longer than 64"},
      {"129 presentation contexts", RawRQ(ManyContexts(129)), true,
       "ERROR, AAssociateRQ::Read, more than 128 presentation contexts"},
      {"unknown item", RawRQ(Join({Item(0x10, kAppContext), Item(0x99, "zz")})), false,
       "WARNING, AAssociateRQ::Read Count=-1"},
      {"lengths do not add up", RawRQ(Item(0x10, kAppContext), 68 + 20), false,
       "WARNING, AAssociateRQ::Read Count=-5"},
      {"length below the header", RawRQ({}, 10), false, "WARNING, AAssociateRQ::Read Count=-58"},
      {"truncated in the header", std::vector<unsigned char>(valid.begin(), valid.begin() + 40),
       false, "ERROR, Buffer::Read, failed ReadBlock"},
      {"truncated in a context", std::vector<unsigned char>(valid.begin(), valid.begin() + 120),
       false, "ERROR, Buffer::Read, failed ReadBlock"},
      {"truncated in the last item", std::vector<unsigned char>(valid.begin(), valid.end() - 5),
       false, "ERROR, Buffer::Read, failed ReadBlock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    LoopbackPair pair;
    pair.local.dsocket->SetTimeout(30);  // a safety net only
    pair.PeerSends(c.bytes);
    // Closing the peer's side makes a read that wants more bytes fail at once.
    platform::ShutdownBoth(pair.peer.dsocket->Socketfd);
    AAssociateRQ rq;
    EXPECT_FALSE(rq.Read(pair.local));
    EXPECT_EQ(rq.ProtocolError, c.protocolError);
    EXPECT_TRUE(log.Has(c.line)) << log.Text();
  }
  // 64 characters and 128 contexts are still fine.
  LoopbackPair pair;
  // 64-character UIDs and exactly 128 contexts pass.
  pair.PeerSends(
      RawRQ(Join({Item(0x10, uid64), ManyContexts(128), UserInfoItem({Item(0x55, uid64)})})));
  AAssociateRQ rq;
  EXPECT_TRUE(rq.Read(pair.local));
  EXPECT_EQ(rq.UserInfo.ImpVersion.UID, uid64);
  EXPECT_EQ(rq.PresContexts.size(), 128u);
}

TEST(PDU, AcceptWithAnUnknownItemOrALongUIDFails) {
  LoopbackPair pair;
  // Built with RawRQ and retyped to 0x02, so it has the layout of an accept.
  std::vector<unsigned char> ac = RawRQ(Join({Item(0x10, kAppContext), Item(0x77, "abcdef")}));
  ac[0] = 0x02;
  pair.PeerSends(ac);
  // A release answer follows, so the test can see where the reader stopped.
  pair.PeerSends({6, 0, 0, 0, 0, 4, 0, 0, 0, 0});
  AAssociateAC in;
  EXPECT_FALSE(in.Read(pair.local));
  EXPECT_FALSE(in.ProtocolError);
  AReleaseRP next;  // the unknown item was skipped to the end of its PDU
  uint8_t type = 0;
  ASSERT_TRUE(pair.local.ReadU8(type));
  EXPECT_EQ(type, 6);
  ASSERT_TRUE(next.ReadDynamic(pair.local));

  std::vector<unsigned char> badAccept =
      RawRQ(Item(0x21, Join({{1, 0, 0, 0}, Item(0x40, std::string(65, '2'))})));
  badAccept[0] = 0x02;
  pair.PeerSends(badAccept);
  AAssociateAC second;
  EXPECT_FALSE(second.Read(pair.local));
  EXPECT_TRUE(second.ProtocolError);

  LogCapture log;
  std::vector<unsigned char> manyAccepts = RawRQ(ManyContexts(129, 0x21));
  manyAccepts[0] = 0x02;
  LoopbackPair third;
  third.PeerSends(manyAccepts);
  AAssociateAC crowded;
  EXPECT_FALSE(crowded.Read(third.local));
  EXPECT_TRUE(crowded.ProtocolError);
  // The reader keeps the first 128 accept items before failing on the 129th.
  EXPECT_EQ(crowded.PresContextAccepts.size(), 128u);
  EXPECT_TRUE(log.Has("ERROR, AAssociateAC::Read, more than 128 presentation contexts"));
}

// A request that claims nearly 4 GiB and then stops: the read ends at the
// time-out and holds only what arrived.
TEST(PDU, HugeClaimedLengthDoesNotAllocateAndTimesOut) {
  LogCapture log;
  LoopbackPair pair;
  // A short time-out ends the wait for bytes that never come.
  pair.local.dsocket->SetTimeout(1);
  std::vector<unsigned char> valid = ValidRQ();
  // The items of ValidRQ (from byte 74) under a length field of 0xFFFFFFF0, and then nothing.
  std::vector<unsigned char> claim =
      RawRQ(std::vector<unsigned char>(valid.begin() + 74, valid.end()), 0xFFFFFFF0);
  pair.PeerSends(claim);
  ResetLargestAllocation();
  AAssociateRQ rq;
  EXPECT_FALSE(rq.Read(pair.local));
  EXPECT_FALSE(rq.ProtocolError);
  // The largest allocation stays under 1 MiB, so the reader's buffer grows with what arrives, not
  // with the claimed length.
  EXPECT_LT(LargestAllocation(), 1u << 20);
  EXPECT_TRUE(log.Has("ERROR, Socket::ReadBinary, Timed out"));
}

}  // namespace

namespace {

// The value of an element of an implicit little-endian command set.
uint16_t CommandValue(const std::string& command, uint16_t element) {
  // Walks elements as group, element, a 32-bit length (two 16-bit halves, low first) and the
  // value. It returns the value of the group 0 element when that value is 2 bytes long, and 0 when
  // the element is absent; for 0x0100 in a C-ECHO-RQ it gives 0x0030.
  for (size_t at = 0; at + 8 <= command.size();) {
    auto u16 = [&](size_t i) {
      return uint16_t(uint8_t(command[i]) | uint8_t(command[i + 1]) << 8);
    };
    uint32_t length = u16(at + 4) | uint32_t(u16(at + 6)) << 16;
    if (u16(at) == 0 && u16(at + 2) == element && length == 2) return u16(at + 8);
    at += 8 + length;
  }
  return 0;
}

void PutElement(Buffer& out, uint16_t element, const std::string& value) {
  // An element of group 0: tag, 32-bit length and the raw value; the numbers take the buffer's
  // byte order.
  out.WriteU16(0);
  out.WriteU16(element);
  out.WriteU32(static_cast<uint32_t>(value.size()));
  out.Write(value.data(), static_cast<uint32_t>(value.size()));
}

// Two bytes, low first, the form of a US value in implicit little endian.
std::string U16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

// DCMTK's echoscu as the requestor; this side accepts with nothing but the
// PDU classes and answers the C-ECHO by hand.
TEST(PDU, RealRequestorEchoscuIsUnderstoodAndAnswered) {
  REQUIRE_PEERS({"echoscu"});
  Socket listener;
  std::string port;
  // A free port may be taken before Listen, so up to 20 are tried.
  for (int i = 0; i < 20 && port.empty(); ++i) {
    std::string candidate = std::to_string(testsupport::FreePort());
    if (listener.Listen(candidate)) port = candidate;
  }
  ASSERT_FALSE(port.empty());
  testsupport::RunResult echo;
  // echoscu runs on its own thread while this one accepts; the extra connection afterwards ends an
  // Accept still waiting if echoscu never connected.
  std::thread requestor([&] {
    echo = testsupport::Run({"echoscu", "-aet", "MODALITY", "-aec", "WORKLIST", "127.0.0.1", port},
                            std::chrono::seconds(60));
    Socket wake;  // ends a wait in Accept should echoscu never have come
    (void)wake.Connect("127.0.0.1", port);
  });
  // Joins the thread on any exit, including an ASSERT that returns early; destroying a joinable
  // std::thread would terminate the process.
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } joinOnExit{requestor};
  ASSERT_TRUE(listener.Accept());
  Buffer link;
  // PDU header fields are big-endian.
  link.SetIncomingEndian(BIG_ENDIAN_ORDER);
  link.SetOutgoingEndian(BIG_ENDIAN_ORDER);
  // The accepted connection moves to link, and the listener's fields are cleared so it no longer
  // refers to that descriptor.
  link.dsocket->Socketfd = listener.Socketfd;
  link.dsocket->Connected = true;
  link.dsocket->SetTimeout(30);
  listener.Socketfd = 0;
  listener.Connected = false;

  AAssociateRQ rq;
  ASSERT_TRUE(rq.Read(link));
  EXPECT_EQ(rq.CalledApTitle, "WORKLIST        ");
  EXPECT_EQ(rq.CallingApTitle, "MODALITY        ");
  EXPECT_EQ(rq.AppContext.UID, kAppContext);
  ASSERT_FALSE(rq.PresContexts.empty());
  EXPECT_EQ(rq.PresContexts[0]->AbsSyntax.UID, kVerification);
  EXPECT_GT(rq.UserInfo.MaxSubLength.MaximumLength, 0u);
  EXPECT_FALSE(rq.UserInfo.ImpClass.UID.empty());

  AAssociateAC ac;
  ac.CalledApTitle = rq.CalledApTitle;
  ac.CallingApTitle = rq.CallingApTitle;
  // The first context is accepted with implicit VR little endian; every other offered context is
  // answered with result 4 and no transfer syntax, as in the refused-context test.
  for (auto& offered : rq.PresContexts) {
    auto accept = std::make_unique<PresentationContextAccept>();
    accept->PresentationContextID = offered->PresentationContextID;
    accept->Result = offered.get() == rq.PresContexts[0].get() ? 0 : 4;
    if (accept->Result == 0) accept->SetTransferSyntax(kImplicit);
    ac.AddPresentationContextAccept(std::move(accept));
  }
  UserInformation info;
  OwnUserInformation(info);
  ac.SetUserInformation(info);
  ASSERT_TRUE(ac.Write(link));

  uint8_t type = 0;
  // A P-DATA-TF (0x04) must come next; fragments are read until one completes the message, each
  // after its own type byte.
  ASSERT_TRUE(link.ReadU8(type));
  ASSERT_EQ(type, 0x04);
  PDataTF pdata;
  while (true) {
    ASSERT_TRUE(pdata.ReadDynamic(link));
    if (pdata.MessageComplete) break;
    ASSERT_TRUE(link.ReadU8(type));
  }
  EXPECT_EQ(pdata.PresentationContextID, rq.PresContexts[0]->PresentationContextID);
  std::string command(pdata.VRBuffer.IncomingCount, '\0');
  ASSERT_TRUE(pdata.VRBuffer.Read(command.data(), static_cast<uint32_t>(command.size())));
  // The command field of the C-ECHO-RQ, read straight from the bytes.
  EXPECT_EQ(CommandValue(command, 0x0100), 0x0030);  // C-ECHO-RQ

  // 17 characters plus a zero byte makes 18.
  std::string sopClass = kVerification + '\0';
  // Group length 66 as 4 little-endian bytes: 8 + 18 for the UID and four 10-byte US elements.
  PutElement(pdata.VRBuffer, 0x0000, std::string{66, 0, 0, 0});
  PutElement(pdata.VRBuffer, 0x0002, sopClass);
  PutElement(pdata.VRBuffer, 0x0100, U16(0x8030));
  // The responded-to message ID copies echoscu's (0000,0110).
  PutElement(pdata.VRBuffer, 0x0120, U16(CommandValue(command, 0x0110)));
  PutElement(pdata.VRBuffer, 0x0800, U16(0x0101));
  PutElement(pdata.VRBuffer, 0x0900, U16(0));
  pdata.ControlHeader = 1;
  pdata.BlockSize = MAX_FRAGMENT_SIZE;
  ASSERT_TRUE(pdata.Write(link));

  // After the echo response echoscu asks for release; it is answered before the thread is joined,
  // and exit code 0 shows echoscu took the response.
  ASSERT_TRUE(link.ReadU8(type));
  EXPECT_EQ(type, 0x05);
  AReleaseRQ release;
  ASSERT_TRUE(release.ReadDynamic(link));
  AReleaseRP answer;
  ASSERT_TRUE(answer.Write(link));
  requestor.join();
  EXPECT_EQ(echo.exitCode, 0) << echo.output;
}

// DCMTK's storescp as the acceptor of a request written by this side,
// user identity included.
TEST(PDU, RealAcceptorStorescpAcceptsTheRequest) {
  REQUIRE_PEERS({"storescp"});
  testsupport::TempDir dir;
  int port = testsupport::FreePort();
  // storescp on a free port, logging to a file that is shown if the request is not accepted.
  testsupport::Process scp({"storescp", "-aet", "STORE", "-od", dir.path(), std::to_string(port)},
                           dir.file("storescp.log"), dir.path());
  ASSERT_TRUE(testsupport::WaitForPort(port));
  Buffer link;
  link.SetIncomingEndian(BIG_ENDIAN_ORDER);
  link.SetOutgoingEndian(BIG_ENDIAN_ORDER);
  link.dsocket->SetTimeout(30);
  ASSERT_TRUE(link.dsocket->Connect("127.0.0.1", std::to_string(port)));

  // With the counter reset the context gets ID 1, which the accept must echo.
  ResetIDCounter();
  AAssociateRQ rq;
  rq.CalledApTitle = "STORE           ";
  rq.CallingApTitle = "MODALITY        ";
  auto context = std::make_unique<PresentationContext>();
  context->SetAbstractSyntax(kVerification);
  context->AddTransferSyntax(kImplicit);
  rq.AddPresentationContext(std::move(context));
  OwnUserInformation(rq.UserInfo);
  // The request carries a user identity sub-item with both a name and a passcode.
  rq.UserInfo.SetUserIdentity("abc", "pw");
  ASSERT_TRUE(rq.Write(link));

  uint8_t type = 0;
  ASSERT_TRUE(link.ReadU8(type));
  // Type 2 is an A-ASSOCIATE-AC; anything else shows storescp's log.
  ASSERT_EQ(type, 0x02) << testsupport::ReadFile(dir.file("storescp.log"));
  AAssociateAC ac;
  ASSERT_TRUE(ac.ReadDynamic(link));
  ASSERT_EQ(ac.PresContextAccepts.size(), 1u);
  EXPECT_EQ(ac.PresContextAccepts[0]->PresentationContextID, 1);
  EXPECT_EQ(ac.PresContextAccepts[0]->Result, 0);
  EXPECT_EQ(ac.PresContextAccepts[0]->TrnSyntax.UID, kImplicit);
  EXPECT_GT(ac.UserInfo.MaxSubLength.MaximumLength, 0u);

  AReleaseRQ release;
  // An orderly release, answered with type 6.
  ASSERT_TRUE(release.Write(link));
  ASSERT_TRUE(link.ReadU8(type));
  EXPECT_EQ(type, 0x06);
  AReleaseRP answer;
  EXPECT_TRUE(answer.ReadDynamic(link));
}

}  // namespace
