// The C-FIND client: one association per query to a remote archive, the
// request built from a key record, one result record per response.

#include "net/FindSCU.h"

#include <cstdio>
#include <memory>

#include "common/Log.h"
#include "dicom/DcmObj.h"
#include "dicom/WellKnownUIDs.h"
#include "net/Dimse.h"
#include "net/PDU_Service.h"
#include "net/Socket.h"
#include "platform/TcpSocket.h"

namespace {

const char* const StudyRootFind = StudyRootQueryFind;
const char* const ApplicationContext = DicomApplicationContext;
const char* const ImplicitLittle = ImplicitLittleEndian;

std::string Title16(const std::string& title) {
  // Pads with spaces, then cuts to 16 characters: a 7-character title gains 9 spaces, and a
  // 20-character title keeps its first 16.
  return (title + std::string(16, ' ')).substr(0, 16);
}

// Index of the level's record class in QueryRecord, or -1.
int LevelIndex(const std::string& level) {
  // The indices are compared with the variant index of the list's records, so they must follow the
  // order of the alternatives in QueryRecord.
  if (level == "STUDY") return 0;
  if (level == "SERIES") return 1;
  if (level == "IMAGE") return 2;
  return -1;
}

std::string Hex8(int status) {
  char text[16];
  // Eight hex digits of the value as unsigned: NoResponse (-1) prints FFFFFFFF and 0xFF00 prints
  // 0000FF00.
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(status));
  return text;
}

}  // namespace

bool OpenAssociation(PDU_Service* pdu, const std::string& callingAETitle,
                     const std::string& calledAETitle, const std::string& host,
                     const std::string& port, const std::string& abstractSyntaxUID,
                     const std::string& firstTransferSyntaxUID,
                     const std::string& secondTransferSyntaxUID, int timeoutSeconds) {
  if (!pdu) return false;
  const std::string calling = Title16(callingAETitle);
  const std::string called = Title16(calledAETitle);
  pdu->assocRQ.CallingApTitle = calling;
  pdu->assocRQ.CalledApTitle = called;
  pdu->assocRQ.SetApplicationContext(ApplicationContext);
  // Set before Connect is called.
  pdu->Link.dsocket->SetTimeout(timeoutSeconds);
  if (LogLevel > 1) {
    WriteLog("INFO, OpenAssociation, Calling Ap. Title: " + calling);
    WriteLog("INFO, OpenAssociation, Called Ap. Title: " + called);
  }

  // Message IDs restart for each association.
  ResetIDCounter();
  auto context = std::make_unique<PresentationContext>();
  context->SetAbstractSyntax(abstractSyntaxUID);
  std::vector<std::string> offered;
  // The offered order is the second syntax, then the first (unless empty or equal to the second),
  // then Implicit Little Endian unless one of them is that already. With both empty only Implicit
  // Little Endian is offered; with both X it is [X, Implicit].
  if (!secondTransferSyntaxUID.empty()) offered.push_back(secondTransferSyntaxUID);
  if (!firstTransferSyntaxUID.empty() && firstTransferSyntaxUID != secondTransferSyntaxUID)
    offered.push_back(firstTransferSyntaxUID);
  if (firstTransferSyntaxUID != ImplicitLittle && secondTransferSyntaxUID != ImplicitLittle)
    offered.push_back(ImplicitLittle);
  for (const std::string& uid : offered) context->AddTransferSyntax(uid);
  // The association request takes ownership of the context.
  pdu->assocRQ.AddPresentationContext(std::move(context));

  return pdu->Connect(host, port);
}

bool OpenAssociationDefaultTS(PDU_Service* pdu, const std::string& callingAETitle,
                              const std::string& calledAETitle, const std::string& host,
                              const std::string& port, const std::string& abstractSyntaxUID,
                              int timeoutSeconds) {
  // Both syntaxes empty: only Implicit VR Little Endian is offered.
  return OpenAssociation(pdu, callingAETitle, calledAETitle, host, port, abstractSyntaxUID, "", "",
                         timeoutSeconds);
}

bool WriteFindRQ(PDU_Service* pdu, QueryList& list, const std::string& sopClassUID,
                 const std::string& level) {
  DcmObj identifier;
  // The front record is consumed only when it matches the level. Otherwise the identifier stays
  // empty, and only the command set is sent.
  if (!list.empty() && static_cast<int>(list.front().index()) == LevelIndex(level)) {
    std::visit([&identifier](const auto& key) { key.ToDcmObj(&identifier); }, list.front());
    list.erase(list.begin());
  }
  return CFind::WriteRQ(pdu, &identifier, sopClassUID);
}

int ReadFindRSP(PDU_Service* pdu, QueryList& list, const std::string& level) {
  DcmObj identifier;
  int status = CFind::ReadRSP(pdu, &identifier);
  // Any status other than success or NoResponse adds one record, built from whatever identifier
  // was read.
  if (status != NoResponse && status != StatusSuccess) {
    switch (LevelIndex(level)) {
      case 0: {
        StudyInfo record;
        record.FromDcmObj(&identifier);
        list.emplace_back(std::move(record));
        break;
      }
      case 1: {
        SeriesInfo record;
        record.FromDcmObj(&identifier);
        list.emplace_back(std::move(record));
        break;
      }
      case 2: {
        ImageInfo record;
        record.FromDcmObj(&identifier);
        list.emplace_back(std::move(record));
        break;
      }
      // An unknown level adds nothing but still returns the status.
      default:
        break;
    }
  }
  return status;
}

bool FindSCU(const std::string& callingAETitle, const std::string& calledAETitle,
             const std::string& host, const std::string& port, const std::string& level,
             QueryList& list, int timeoutSeconds, const std::string& user,
             const std::string& passcode, int maxCount, platform::WaitBreaker* breaker) {
  // Refused up front: a request without keys would match nothing useful.
  if (LevelIndex(level) < 0 || list.empty() ||
      static_cast<int>(list.front().index()) != LevelIndex(level)) {
    WriteLog("ERROR, FindSCU, no key record for level " + level);
    return false;
  }

  auto pdu = std::make_unique<PDU_Service>();
  // The dump also selects the object-building path in CFind::WriteRQ.
  if (LogLevel > 1) pdu->DumpEnabled = true;
  pdu->IdentityUser = user;
  pdu->IdentityPasscode = passcode;
  Socket& socket = *pdu->Link.dsocket;
  socket.Breaker = breaker;
  // With no breaker this is never true.
  auto broken = [breaker] { return breaker && breaker->Level() >= EndAllWaits; };

  bool found = false;
  if (!OpenAssociationDefaultTS(pdu.get(), callingAETitle, calledAETitle, host, port, StudyRootFind,
                                timeoutSeconds)) {
    // On this path the list keeps the caller's key records.
    if (!broken()) WriteLog("ERROR, FindSCU, OpenAssoc failed");
  } else if (!WriteFindRQ(pdu.get(), list, StudyRootFind, level)) {
    WriteLog("ERROR, FindSCU, WriteFindRQ failed");
    list.clear();
  } else {
    // The keys were already consumed by WriteFindRQ; from here the list holds only results.
    list.clear();
    // Starting as pending makes the loop read at least one response.
    int status = StatusPending;
    int count = 0;
    while (status == StatusPending || status == StatusPendingWarning) {
      status = ReadFindRSP(pdu.get(), list, level);
      if (status == NoResponse) break;
      // Success also ends the loop, because it is not a pending status.
      if (status == StatusSuccess) found = true;
      ++count;
      // A maxCount of 0 means no limit. With maxCount 2, the third response makes count 3 > 2, so
      // the loop stops and this counts as found.
      if (maxCount != 0 && count > maxCount) {
        found = true;
        break;
      }
    }
    // This logs every nonzero end: NoResponse as FFFFFFFF, and a stop by maxCount while pending as
    // 0000FF00.
    if (status != 0 && !broken()) WriteLog("WARNING, FindSCU, status=" + Hex8(status));
  }
  // Checked after every path, so a request to end gives false even when results were found.
  if (broken()) {
    // Asked to end: a release would wait for the peer's answer.
    socket.Close();
    return false;
  }
  // The ordinary ending, which the comment above contrasts with the bare socket close.
  pdu->Close();
  return found;
}
