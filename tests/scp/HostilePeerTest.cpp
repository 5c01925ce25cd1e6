// Requests that would cost the running service more than one request may,
// peers that hold memory without finishing their messages, and peers that
// go away or send what cannot be read: each gets a clear refusal or ends
// its own association, nothing is stored for it, and the service goes on
// serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/RequestMemory.h"
#include "db/SQLdb.h"
#include "dicom/BufData.h"
#include "dicom/DcmObj.h"
#include "dicom/DcmTag.h"
#include "net/AssociationPeer.h"
#include "support/HL7TestSupport.h"
#include "support/RawDicomPeer.h"
#include "support/ServiceKit.h"
#include "support/TestSupport.h"

namespace {

using peer::Bytes;
using servicekit::Entry;
using namespace std::chrono_literals;

constexpr char kWorklist[] = "1.2.840.10008.5.1.4.31";
constexpr char kMpps[] = "1.2.840.10008.3.1.2.3.3";
constexpr char kImplicit[] = "1.2.840.10008.1.2";
constexpr char kVerification[] = "1.2.840.10008.1.1";
constexpr uint8_t kFindContext = 1;
constexpr uint8_t kMppsContext = 3;
constexpr uint8_t kEchoContext = 5;

// One whole message as it arrived.
struct Message {
  bool command = false;
  Bytes bytes;
};

// The status (0000,0900) of an encoded command set.
int StatusOf(const Bytes& bytes) {
  DcmObj command;
  BufData coder(bytes);
  EXPECT_TRUE(coder.ReadOjb(command));
  return command.GetUS(0x0000, 0x0900);
}

// An association spoken PDU by PDU, so the test decides what goes out when.
class RawAssociation {
 public:
  explicit RawAssociation(int port) : client_(port) {
    if (!client_.connected()) return;
    client_.Send(peer::AssociateRQ({{kFindContext, kWorklist, {kImplicit}},
                                    {kMppsContext, kMpps, {kImplicit}},
                                    {kEchoContext, kVerification, {kImplicit}}},
                                   16384, "OSTRAPEL        ", "HOSTILE         "));
    auto ac = client_.ReadPDU();
    accepted_ = ac && ac->type == 0x02;
  }
  bool accepted() const { return accepted_; }

  // The bytes as one message, in fragments the service accepts.
  bool Send(uint8_t context, const Bytes& bytes, bool command) {
    size_t at = 0;
    do {
      const size_t n = std::min<size_t>(16000, bytes.size() - at);
      const uint8_t control = (command ? 1 : 0) | (at + n == bytes.size() ? 2 : 0);
      Bytes piece(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
      if (!client_.Send(peer::PDataBytes({{context, control, piece}}))) return false;
      at += n;
    } while (at < bytes.size());
    return true;
  }

  // The next whole message; nothing when the association ended instead.
  std::optional<Message> Read() {
    Message message;
    for (;;) {
      auto pdu = client_.ReadPDU(60000);
      if (!pdu || pdu->type != 0x04) return std::nullopt;
      for (size_t at = 0; at + 6 <= pdu->body.size();) {
        const uint32_t length = peer::Get32(pdu->body, at);
        const uint8_t control = pdu->body[at + 5];
        message.command = (control & 1) != 0;
        message.bytes.insert(message.bytes.end(), pdu->body.begin() + static_cast<long>(at + 6),
                             pdu->body.begin() + static_cast<long>(at + 4 + length));
        at += 4 + length;
        if (control & 2) return message;
      }
    }
  }

  // The statuses of the responses up to and including the first that is
  // not pending; their data sets are read past. Empty when the association
  // ended first.
  std::vector<int> Statuses() {
    std::vector<int> statuses;
    while (auto m = Read()) {
      if (!m->command) continue;
      const int status = StatusOf(m->bytes);
      statuses.push_back(status);
      if (status != 0xFF00) return statuses;
    }
    return {};
  }

  void Release() {
    client_.Send({0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0});
    client_.ReadPDU();
  }
  // Closes the connection without a word.
  void Drop() { client_.Close(); }
  bool WaitClosed() { return client_.WaitClosed(30000); }

 private:
  peer::RawClient client_;
  bool accepted_ = false;
};

// A request command set; `instanceUID` goes into (0000,1000) for N-CREATE
// and (0000,1001) for N-SET.
Bytes Command(uint16_t field, bool dataSetFollows, const std::string& instanceUID = "") {
  DcmObj c;
  const bool set = field == 0x0120;
  const std::string classUID = field == 0x0020 ? kWorklist : kMpps;
  c.Append(DcmTag(0x0000, set ? 0x0003 : 0x0002, classUID, "UI"));
  c.Append(DcmTag(0x0000, 0x0100, field, "US"));
  c.Append(DcmTag(0x0000, 0x0110, uint16_t{7}, "US"));
  if (field == 0x0020) c.Append(DcmTag(0x0000, 0x0700, uint16_t{0}, "US"));
  c.Append(DcmTag(0x0000, 0x0800, uint16_t(dataSetFollows ? 0x0102 : 0x0101), "US"));
  if (!instanceUID.empty()) c.Append(DcmTag(0x0000, set ? 0x1001 : 0x1000, instanceUID, "UI"));
  return peer::Encode(c);
}

constexpr uint16_t kFind = 0x0020, kSet = 0x0120, kCreate = 0x0140;

// A worklist identifier asking for the accession number and patient name,
// with `padding` bytes of a private element that every response copies.
Bytes Identifier(size_t padding = 0) {
  DcmObj id;
  id.Append(DcmTag(0x0008, 0x0050, std::string(), "SH"));
  if (padding > 0) {
    std::vector<uint8_t> bytes(padding, 'p');
    id.Append(DcmTag(0x0009, 0x1010, static_cast<uint32_t>(padding), bytes.data(), "UN"));
  }
  id.Append(DcmTag(0x0010, 0x0010, std::string(), "PN"));
  return peer::Encode(id);
}

// `count` empty elements of an unknown private tag, 8 bytes each.
Bytes EmptyElements(size_t count) {
  const Bytes one = {0x09, 0x00, 0x10, 0x10, 0, 0, 0, 0};
  Bytes out;
  out.reserve(count * one.size());
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

Bytes StatusDataSet(const std::string& status) {
  DcmObj ds;
  ds.AppendTag(0x0040, 0x0252, status);
  return peer::Encode(ds);
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HostilePeer : public ::testing::Test {
 protected:
  void Start(int entries) {
    std::vector<WorklistDB> list;
    for (int i = 0; i < entries; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "PAT%03d^X", i);
      list.push_back(Entry("A" + std::to_string(i), name, "CT", "20240105"));
    }
    inst_.Add(list);
    ASSERT_TRUE(inst_.Start());
  }
  // Waits (generously) until the service log holds `what` `times` times.
  bool WaitForLog(const std::string& what, int times = 1) {
    for (int i = 0; i < 600; ++i) {
      if (Count(inst_.Log(), what) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Row(const std::string& accession) {
    auto rows = servicekit::Select(
        inst_.dir(),
        "SELECT SPSStatus, SOPInstanceUID FROM Worklist WHERE AccessionNumber='" + accession + "'");
    return rows.empty() ? "missing" : rows[0];
  }
  servicekit::Installation inst_;
};

// ~32 MB of empty elements once grew the service by more than a gigabyte.
// It is refused with Out of Resources, and the association goes on.
TEST_F(HostilePeer, OversizedIdentifierIsRefusedWithoutCostingMemory) {
  Start(1);
  RawAssociation a(inst_.port());
  ASSERT_TRUE(a.accepted());
  ASSERT_TRUE(a.Send(kFindContext, Command(kFind, true), true));
  ASSERT_TRUE(a.Send(kFindContext, Identifier(), false));
  EXPECT_EQ(a.Statuses(), (std::vector<int>{0xFF00, 0}));

  const long before = testsupport::PeakResident(inst_.pid());
  ASSERT_GT(before, 0);
  ASSERT_TRUE(a.Send(kFindContext, Command(kFind, true), true));
  ASSERT_TRUE(a.Send(kFindContext, EmptyElements(4'000'000), false));
  EXPECT_EQ(a.Statuses(), std::vector<int>{0xA700});
  const long after = testsupport::PeakResident(inst_.pid());
  EXPECT_LT(after - before, 256L << 20) << "peak grew from " << before << " to " << after;

  ASSERT_TRUE(a.Send(kFindContext, Command(kFind, true), true));
  ASSERT_TRUE(a.Send(kFindContext, Identifier(), false));
  EXPECT_EQ(a.Statuses(), (std::vector<int>{0xFF00, 0}));
  a.Release();
  EXPECT_EQ(Count(inst_.Log(), "ERROR, Worklist request refused, more than 65536 elements"), 1);
}

// Every response carries the request's elements back: a large identifier
// that matches many entries is refused before anything is built.
TEST_F(HostilePeer, ResponsesThatWouldCopyTooMuchOfTheRequestAreRefused) {
  Start(20);
  RawAssociation a(inst_.port());
  ASSERT_TRUE(a.accepted());
  ASSERT_TRUE(a.Send(kFindContext, Command(kFind, true), true));
  ASSERT_TRUE(a.Send(kFindContext, Identifier(8u << 20), false));  // 20 x 8 MiB
  EXPECT_EQ(a.Statuses(), std::vector<int>{0xA700});
  ASSERT_TRUE(a.Send(kFindContext, Command(kFind, true), true));
  ASSERT_TRUE(a.Send(kFindContext, Identifier(64 << 10), false));  // 20 x 64 KiB
  EXPECT_EQ(a.Statuses().size(), 21u);
  a.Release();
  const std::string log = inst_.Log();
  EXPECT_EQ(Count(log, "ERROR, Worklist request refused, 20 entries would copy"), 1) << log;
  EXPECT_EQ(Count(log, "INFO, CreateWLResponse, Patient="), 20);
}

// A requester that is gone before its answer stops the work at the first
// failed send, and the failure is logged once.
TEST_F(HostilePeer, PeerThatLeavesAtOnceStopsTheAnswer) {
  Start(40);
  {
    RawAssociation a(inst_.port());
    ASSERT_TRUE(a.accepted());
    ASSERT_TRUE(a.Send(kFindContext, Command(kFind, true), true));
    ASSERT_TRUE(a.Send(kFindContext, Identifier(80 << 10), false));
    a.Drop();
  }
  ASSERT_TRUE(WaitForLog("ERROR: Find RQ: Failed!, Socket: "));
  const std::string log = inst_.Log();
  EXPECT_EQ(Count(log, "ERROR, Worklist RSP: Failed!"), 1) << log;
  EXPECT_EQ(Count(log, "ERROR: Find RQ: Failed!, Socket: "), 1) << log;
  EXPECT_LT(Count(log, "INFO, CreateWLResponse, Patient="), 10) << log;

  // The service serves the next requester as ever.
  RawAssociation b(inst_.port());
  ASSERT_TRUE(b.accepted());
  ASSERT_TRUE(b.Send(kFindContext, Command(kFind, true), true));
  ASSERT_TRUE(b.Send(kFindContext, Identifier(), false));
  EXPECT_EQ(b.Statuses().size(), 41u);
}

// Only a C-CANCEL-RQ may come while an answer goes out: a second request
// sent before the first was answered aborts the association, with a line.
// The answer (40 x 80 KiB) cannot go out whole before the requester reads.
TEST_F(HostilePeer, AnotherRequestDuringTheAnswerAbortsTheAssociation) {
  Start(40);
  RawAssociation a(inst_.port());
  ASSERT_TRUE(a.accepted());
  ASSERT_TRUE(a.Send(kFindContext, Command(kFind, true), true));
  ASSERT_TRUE(a.Send(kFindContext, Identifier(80 << 10), false));
  ASSERT_TRUE(a.Send(kFindContext, Command(kFind, true), true));
  ASSERT_TRUE(a.Send(kFindContext, Identifier(), false));
  EXPECT_TRUE(a.Statuses().empty());  // ended before a final response
  EXPECT_TRUE(a.WaitClosed());
  ASSERT_TRUE(WaitForLog("ERROR: Find RQ: Failed!, Socket: "));
  EXPECT_EQ(Count(inst_.Log(),
                  "ERROR, Worklist RSP: Failed!, command 0x0020 came during the "
                  "answer, where only C-CANCEL-RQ may; association aborted"),
            1)
      << inst_.Log();
}

// An N-SET or N-CREATE whose data set never arrives, or arrives unreadable,
// ends its association and writes nothing.
TEST_F(HostilePeer, MppsWithoutAReadableDataSetStoresNothing) {
  Start(1);
  ASSERT_EQ(
      servicekit::Select(inst_.dir(), "SELECT COUNT(*) FROM Worklist WHERE AccessionNumber='A0'"),
      std::vector<std::string>{"1;"});
  {
    SQLdb db("quillon", kOpenReadWrite, inst_.dir());
    ASSERT_EQ(db.Exec("UPDATE Worklist SET SPSStatus='IN PROGRESS', SOPInstanceUID='1.2.9'"), 0);
  }
  // A sequence whose value is too short to hold even one element header.
  DcmObj broken;
  const uint8_t garbage[4] = {1, 2, 3, 4};
  broken.Append(DcmTag(0x0040, 0x0270, uint32_t{4}, garbage, "SQ"));
  const Bytes unreadable = peer::Encode(broken);
  struct Case {
    const char* name;
    uint16_t field;
    bool releaseInstead;  // release where the data set should come
  };
  const std::vector<Case> cases = {
      {"N-SET, released", kSet, true},
      {"N-SET, unreadable", kSet, false},
      {"N-CREATE, released", kCreate, true},
      {"N-CREATE, unreadable", kCreate, false},
  };
  for (const Case& c : cases) {
    RawAssociation a(inst_.port());
    ASSERT_TRUE(a.accepted()) << c.name;
    ASSERT_TRUE(a.Send(kMppsContext, Command(c.field, true, "1.2.9"), true));
    if (c.releaseInstead) {
      a.Release();
    } else {
      ASSERT_TRUE(a.Send(kMppsContext, unreadable, false));
      EXPECT_EQ(a.Read(), std::nullopt) << c.name;  // aborted, no response
    }
    EXPECT_TRUE(a.WaitClosed()) << c.name;
  }
  // The service may close before it writes its line.
  EXPECT_TRUE(WaitForLog("ERROR: N-CREATE RQ: data set not read, nothing stored", 2));
  const std::string log = inst_.Log();
  EXPECT_EQ(Count(log, "ERROR: N-SET RQ: data set not read, nothing stored"), 2) << log;
  EXPECT_EQ(Count(log, "ERROR: N-CREATE RQ: data set not read, nothing stored"), 2) << log;
  EXPECT_EQ(Row("A0"), "IN PROGRESS;1.2.9;");
}

// An MPPS request with no data set, or one past the element bound, is
// answered Processing Failure and changes nothing; the association goes on.
TEST_F(HostilePeer, MppsThatCannotBeStoredIsAnsweredProcessingFailure) {
  Start(1);
  {
    SQLdb db("quillon", kOpenReadWrite, inst_.dir());
    ASSERT_EQ(db.Exec("UPDATE Worklist SET SPSStatus='IN PROGRESS', SOPInstanceUID='1.2.9'"), 0);
  }
  RawAssociation a(inst_.port());
  ASSERT_TRUE(a.accepted());
  ASSERT_TRUE(a.Send(kMppsContext, Command(kSet, false, "1.2.9"), true));
  EXPECT_EQ(a.Statuses(), std::vector<int>{0x0110});

  Bytes flood = StatusDataSet("COMPLETED");
  Bytes more = EmptyElements(70'000);
  flood.insert(flood.end(), more.begin(), more.end());
  for (uint16_t field : {kSet, kCreate}) {
    ASSERT_TRUE(a.Send(kMppsContext, Command(field, true, "1.2.9"), true));
    ASSERT_TRUE(a.Send(kMppsContext, flood, false));
    EXPECT_EQ(a.Statuses(), std::vector<int>{0x0110}) << field;
  }
  EXPECT_EQ(Row("A0"), "IN PROGRESS;1.2.9;");

  ASSERT_TRUE(a.Send(kMppsContext, Command(kSet, true, "1.2.9"), true));
  ASSERT_TRUE(a.Send(kMppsContext, StatusDataSet("COMPLETED"), false));
  EXPECT_EQ(a.Statuses(), std::vector<int>{0});
  EXPECT_EQ(Row("A0"), "COMPLETED;1.2.9;");
  a.Release();
  const std::string log = inst_.Log();
  EXPECT_EQ(Count(log, "ERROR, SetMPPS, no data set"), 1) << log;
  EXPECT_EQ(Count(log, "ERROR, SetMPPS, request refused: more than 65536 elements"), 1) << log;
  EXPECT_EQ(Count(log, "ERROR, CreateMPPS, request refused: more than 65536 elements"), 1) << log;
}

// A C-FIND on the Verification context is answered with a failure status
// and a log line; the association goes on.
TEST_F(HostilePeer, FindOnAnotherContextIsRefusedWithAStatus) {
  Start(1);
  RawAssociation a(inst_.port());
  ASSERT_TRUE(a.accepted());
  ASSERT_TRUE(a.Send(kEchoContext, Command(kFind, true), true));
  ASSERT_TRUE(a.Send(kEchoContext, Identifier(), false));
  EXPECT_EQ(a.Statuses(), std::vector<int>{0x0122});
  ASSERT_TRUE(a.Send(kFindContext, Command(kFind, true), true));
  ASSERT_TRUE(a.Send(kFindContext, Identifier(), false));
  EXPECT_EQ(a.Statuses(), (std::vector<int>{0xFF00, 0}));
  a.Release();
  EXPECT_EQ(Count(inst_.Log(),
                  "ERROR, C-FIND refused, the context's abstract syntax "
                  "1.2.840.10008.1.1 is not the Modality Worklist information model"),
            1);
}

// A C-FIND the database cannot answer gets Unable to Process, not a closed
// connection; the association serves the next request.
TEST_F(HostilePeer, DatabaseFailureIsAnsweredAndTheAssociationGoesOn) {
  Start(3);
  auto rename = [&](const std::string& from, const std::string& to) {
    SQLdb db("quillon", kOpenReadWrite, inst_.dir());
    ASSERT_EQ(db.Exec("ALTER TABLE " + from + " RENAME TO " + to), 0) << db.errorText;
  };
  RawAssociation a(inst_.port());
  ASSERT_TRUE(a.accepted());
  for (int status : {0, 0xC000, 0}) {
    if (status == 0xC000) rename("Worklist", "WorklistAway");
    ASSERT_TRUE(a.Send(kFindContext, Command(kFind, true), true));
    ASSERT_TRUE(a.Send(kFindContext, Identifier(), false));
    const std::vector<int> statuses = a.Statuses();
    ASSERT_FALSE(statuses.empty()) << "association ended";
    EXPECT_EQ(statuses.back(), status);
    if (status == 0xC000) rename("WorklistAway", "Worklist");
  }
  a.Release();
  const std::string log = inst_.Log();
  EXPECT_EQ(Count(log,
                  "ERROR, Worklist request refused, the worklist could not be read (status "
                  "0xC000)"),
            1)
      << log;
  EXPECT_EQ(Count(log, "ERROR: Find RQ: Failed!"), 0) << log;
}

// Eight requesters send at once an identifier of 64,461 elements of 480
// bytes each (under the element bound), which once cost the service 139 MB
// apiece. Each is refused with Out of Resources; the service's peak grows
// by no more than the memory requests in flight may hold together; every
// association then serves an ordinary request.
TEST_F(HostilePeer, LargeIdentifiersAtOnceStayWithinTheMemoryBudget) {
  Start(1);
  Bytes large;
  large.reserve(64461u * 488);
  for (int i = 0; i < 64461; ++i) {
    const Bytes header = {0x09, 0x00, 0x10, 0x10, 0xE0, 0x01, 0x00, 0x00};  // 480 bytes follow
    large.insert(large.end(), header.begin(), header.end());
    large.insert(large.end(), 480, 'p');
  }
  {
    RawAssociation warm(inst_.port());
    ASSERT_TRUE(warm.accepted());
    ASSERT_TRUE(warm.Send(kFindContext, Command(kFind, true), true));
    ASSERT_TRUE(warm.Send(kFindContext, Identifier(), false));
    EXPECT_EQ(warm.Statuses(), (std::vector<int>{0xFF00, 0}));
    warm.Release();
  }
  const long before = testsupport::PeakResident(inst_.pid());
  ASSERT_GT(before, 0);
  constexpr int kPeers = 8;
  std::vector<std::vector<int>> refused(kPeers), after(kPeers);
  std::vector<std::thread> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.emplace_back([&, p] {
      RawAssociation a(inst_.port());
      if (!a.accepted()) return;
      if (!a.Send(kFindContext, Command(kFind, true), true) || !a.Send(kFindContext, large, false))
        return;
      refused[p] = a.Statuses();
      if (!a.Send(kFindContext, Command(kFind, true), true) ||
          !a.Send(kFindContext, Identifier(), false))
        return;
      after[p] = a.Statuses();
      a.Release();
    });
  }
  for (std::thread& t : peers) t.join();
  for (int p = 0; p < kPeers; ++p) {
    EXPECT_EQ(refused[p], std::vector<int>{0xA700}) << "peer " << p;
    EXPECT_EQ(after[p], (std::vector<int>{0xFF00, 0})) << "peer " << p;
  }
#ifndef __SANITIZE_ADDRESS__  // its quarantine holds freed memory on purpose
  const long grown = testsupport::PeakResident(inst_.pid()) - before;
  // The shared budget, what each association may hold of its own, and the
  // receive blocks and allocator slack around them.
  const long budget = static_cast<long>(RequestMemoryLimits{}.shared) + (64L << 20);
  EXPECT_LT(grown, budget) << "peak grew by " << grown << " bytes from " << before;
#endif
  EXPECT_EQ(Count(inst_.Log(), "ERROR, Worklist request refused, "), kPeers) << inst_.Log();
}


// The start of a P-DATA-TF PDU: its header, and the header of one PDV on
// context 1 that is not a message's last fragment.
std::string PDataHeader(uint32_t pduLength) {
  std::string out{0x04, 0};
  for (uint32_t value : {pduLength, pduLength - 4})
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
  out += '\x01';
  out += '\x00';
  return out;
}

// An MPPS client job (tests/support/mpps_client.js): N-CREATE IN PROGRESS
// for entry A1, or N-SET COMPLETED of that instance listing `images`
// images of one series.
std::string MppsJob(const std::string& uid, int images) {
  if (images == 0)
    return R"({"steps":[{"op":"create","uid":")" + uid +
           R"(","dataset":{"PerformedProcedureStepStatus":"IN PROGRESS",)"
           R"("ScheduledStepAttributesSequence":[{"AccessionNumber":"A1",)"
           R"("StudyInstanceUID":"1.2.3.A1","ScheduledProcedureStepID":"SPSA1"}]}}]})";
  std::string list;
  for (int i = 1; i <= images; ++i)
    list += std::string(i > 1 ? "," : "") +
            R"({"ReferencedSOPClassUID":"1.2.840.10008.5.1.4.1.1.2","ReferencedSOPInstanceUID":")" +
            "1.2.826.0.1.3680043.2.7351.5.1." + std::to_string(i) + "\"}";
  return R"({"steps":[{"op":"set","uid":")" + uid +
         R"(","dataset":{"PerformedProcedureStepStatus":"COMPLETED","PerformedSeriesSequence":[)"
         R"({"SeriesInstanceUID":"1.2.826.0.1.3680043.2.7351.5","ReferencedImageSequence":[)" +
         list + "]}]}}]}";
}

// Associations that announce 32 MiB messages and hold them, five and fifty,
// with the header alone (a PDU longer than announced: aborted at once) or
// with the bytes really sent in PDUs of the largest length (the budget
// fills, each newcomer takes the room of the holder longest stalled). A
// modality's N-SET COMPLETED of a 2,000-image study (dcmjs-dimse) is
// answered Success and stored meanwhile, a 200 KB order sent by a real MLLP
// client is answered AA, and the service does not grow by what was
// announced.
TEST_F(HostilePeer, AttackersHoldingMemoryLockNoModalityOrSenderOut) {
  REQUIRE_PEERS({"node", "mllp_send", "python3"}, {"dcmjs-dimse"});
  const struct {
    const char* name;
    int attackers;
    bool bytesSent;
  } cases[] = {{"five headers announcing 32 MiB", 5, false},
               {"fifty headers announcing 32 MiB", 50, false},
               {"five sending 32 MiB", 5, true},
               {"fifty sending 32 MiB", 50, true}};
  constexpr uint32_t kMessage = 32u << 20;
  constexpr uint32_t kFragment = 16378;  // a 16384-byte PDU's data
  const std::string fragment = PDataHeader(kFragment + 6) + std::string(kFragment, 'x');
  const std::string uid = "1.2.826.0.1.3680043.2.7351.5";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    servicekit::Installation inst;
    inst.Add({Entry("A1", "ONE^P", "CT", "20240105")});
    ASSERT_TRUE(inst.Start());
    auto created = servicekit::RunMppsClient(inst.port(), MppsJob(uid, 0));
    ASSERT_NE(created.output.find(R"("status":0)"), std::string::npos) << created.output;
    [[maybe_unused]] const long before = testsupport::PeakResident(inst.pid());

    std::vector<std::unique_ptr<rawpeer::Connection>> attackers;
    for (int i = 0; i < c.attackers; ++i) {
      auto a = std::make_unique<rawpeer::Connection>(inst.port());
      ASSERT_TRUE(a->ok());
      ASSERT_TRUE(a->Send(rawpeer::AssociateRQ()));
      ASSERT_EQ(a->ReadPDU(), rawpeer::kAssociateAC);
      if (c.bytesSent) {
        // One after the other, as each fills what it can and then stalls.
        for (uint32_t sent = 0; sent + kFragment <= kMessage && a->Send(fragment);)
          sent += kFragment;
      } else {
        ASSERT_TRUE(a->Send(PDataHeader(kMessage + 6)));
        EXPECT_EQ(a->ReadPDU(), rawpeer::kAbort);
      }
      attackers.push_back(std::move(a));
    }

    auto set = servicekit::RunMppsClient(inst.port(), MppsJob(uid, 2000));
    EXPECT_NE(set.output.find(R"({"step":0,"status":0,)"), std::string::npos) << set.output;
    EXPECT_EQ(servicekit::Select(inst.dir(), "SELECT SPSStatus FROM Worklist WHERE "
                                             "AccessionNumber='A1'"),
              std::vector<std::string>{"COMPLETED;"});
    EXPECT_EQ(servicekit::Select(inst.dir(), "SELECT PPSStatus FROM MPPS WHERE SOPInstanceUID='" +
                                                 uid + "'"),
              std::vector<std::string>{"COMPLETED;"});

    const std::string order =
        hl7test::NewOrder("BIG-1", "BIG1") +
        hl7test::Join({hl7test::Seg("NTE", {{3, std::string(200u << 10, 'n')}})});
    testsupport::WriteFile(inst.dir() + "order.hl7", order);
    auto sent = testsupport::Run({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f",
                                  inst.dir() + "order.hl7", "-p", std::to_string(inst.hl7Port()),
                                  "127.0.0.1"});
    EXPECT_NE(sent.output.find("MSA|AA|BIG-1"), std::string::npos) << sent.output;
    EXPECT_EQ(servicekit::Select(inst.dir(), "SELECT AccessionNumber FROM Worklist WHERE "
                                             "AccessionNumber='BIG1'"),
              std::vector<std::string>{"BIG1;"});

#ifndef __SANITIZE_ADDRESS__  // its quarantine holds freed memory on purpose
    // Headers cost nothing they announce; bytes cost no more than the
    // shared budget, with the receive blocks and allocator slack around it.
    const long grown = testsupport::PeakResident(inst.pid()) - before;
    const long bound = (c.bytesSent ? static_cast<long>(RequestMemoryLimits{}.shared) : 0) +
                       (64L << 20);
    EXPECT_LT(grown, bound) << "peak grew by " << grown << " bytes from " << before;
#endif
    attackers.clear();
    const std::string log = inst.Log();
    if (c.bytesSent) {
      EXPECT_GE(Count(log, "WARNING, Association aborted, its message held memory without "
                           "progress while another request needed it"),
                1)
          << log.substr(0, 20000);
    } else {
      EXPECT_GE(Count(log, "ERROR, PDU_Service::Read, P-DATA-TF PDU of 33554438 bytes, longer "
                           "than the 16384 announced: association aborted"),
                1);
    }
  }
}

}  // namespace
