// The association service: negotiation on both sides, whole DIMSE messages
// over P-DATA-TF, release, abort and protocol errors, and the shared ID
// counter of presentation contexts and messages.

#include "net/PDU_Service.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "common/Log.h"
#include "common/LogFlood.h"
#include "dicom/BufData.h"
#include "dicom/DcmObj.h"
#include "dicom/SopClasses.h"
#include "dicom/WellKnownUIDs.h"

namespace {

// Unsigned so that growing past the top wraps instead of overflowing.
uint32_t IDCounter = 1;
std::mutex IDCounterLock;

constexpr uint32_t OwnMaximumLength = 16384;
const char* const OwnImpClassUID = "1.2.826.0.1.3680043.2.7351.999";
const char* const OwnImpVersionName = "Vermantiqua";

const char* const ImplicitLittle = ImplicitLittleEndian;
const char* const ExplicitLittle = ExplicitLittleEndian;
const char* const JPEG2000 = "1.2.840.10008.1.2.4.91";
const char* const JPEGBaseline = "1.2.840.10008.1.2.4.50";

// Image transfer syntaxes in the order of preference, not of the offer.
const char* const ImageSyntaxes[] = {"1.2.840.10008.1.2.4.90",
                                     "1.2.840.10008.1.2.4.70",
                                     "1.2.840.10008.1.2.4.100",
                                     "1.2.840.10008.1.2.4.102",
                                     JPEG2000,
                                     JPEGBaseline,
                                     ExplicitLittle,
                                     ImplicitLittle,
                                     "1.2.840.10008.1.2.5",
                                     "1.2.40.0.13.1.1.2.4.94"};

// Syntaxes the requesting side can send on, in no particular order: the
// first accepted context (in AC order) carrying any of them is chosen.
const char* const UsableSyntaxes[] = {"1.2.840.10008.1.2.4.90",
                                      "1.2.840.10008.1.2.4.70",
                                      "1.2.840.10008.1.2.4.100",
                                      "1.2.840.10008.1.2.4.102",
                                      ExplicitLittle,
                                      ImplicitLittle,
                                      JPEG2000,
                                      JPEGBaseline};

bool Offered(const PresentationContext& pc, const std::string& uid) {
  for (const UIDitem& ts : pc.TransferSyntaxes)
    if (ts.UID == uid) return true;
  return false;
}

std::string ChooseImageSyntax(const PresentationContext& pc, bool preferJPEG2000) {
  std::string chosen;
  if (preferJPEG2000 && Offered(pc, JPEG2000)) chosen = JPEG2000;
  const std::string& abs = pc.AbsSyntax.UID;
  if ((abs == "1.2.840.10008.5.1.4.1.1.3.1" || abs == "1.2.840.10008.5.1.4.1.1.7") &&
      Offered(pc, JPEGBaseline))
    chosen = JPEGBaseline;
  if (chosen.empty())
    for (const char* uid : ImageSyntaxes)
      if (Offered(pc, uid)) return uid;
  return chosen;
}

std::string ChooseOtherSyntax(const PresentationContext& pc) {
  if (Offered(pc, ExplicitLittle)) return ExplicitLittle;
  if (Offered(pc, ImplicitLittle)) return ImplicitLittle;
  return "";
}

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

UserInformation OwnUserInformation() {
  UserInformation info;
  info.MaxSubLength.MaximumLength = OwnMaximumLength;
  info.SetImpClassUID(OwnImpClassUID);
  info.SetImpVersionName(OwnImpVersionName);
  return info;
}

}  // namespace

void ResetIDCounter() {
  std::lock_guard<std::mutex> hold(IDCounterLock);
  IDCounter = 1;
}

uint8_t NextUniqueID() {
  std::lock_guard<std::mutex> hold(IDCounterLock);
  return static_cast<uint8_t>(IDCounter++ & 0xFF);
}

uint8_t NextPresentationContextID() {
  std::lock_guard<std::mutex> hold(IDCounterLock);
  if ((IDCounter & 1) == 0) ++IDCounter;
  return static_cast<uint8_t>(IDCounter++ & 0xFF);
}

uint16_t NextMessageID() {
  std::lock_guard<std::mutex> hold(IDCounterLock);
  if ((IDCounter & 1) == 0) ++IDCounter;
  return static_cast<uint16_t>(IDCounter++ & 0xFFFF);
}

// ---- construction ----

PDU_Service::PDU_Service() {
  Link.SetIncomingEndian(BIG_ENDIAN_ORDER);
  Link.SetOutgoingEndian(BIG_ENDIAN_ORDER);
  pdata.PresentationContextID = 0;
  // Either side announces this maximum and holds its peer to it.
  pdata.MaximumLength = OwnMaximumLength;
}

// Link's socket closes what is left when it goes.
PDU_Service::~PDU_Service() = default;

bool PDU_Service::SendHeld() {
  Holding = false;
  return Link.IsGathering() ? Link.EndGather() : true;
}

void PDU_Service::HoldMessages() { Holding = true; }

bool PDU_Service::SendHeldMessages() {
  if (SendHeld()) return true;
  if (!Link.dsocket->Woken) WriteLog("ERROR, PDataTF::Write, failed Link.Flush");
  return false;
}

void PDU_Service::Abort() {
  // The connection closes whether or not these could still be sent; a
  // failed send has been logged where it failed.
  (void)SendHeld();
  (void)abortRQ.Write(Link);
  Link.dsocket->Close();
}

// ---- accepting side ----

bool PDU_Service::Multiplex(platform::SocketHandle handle) {
  Socket& socket = *Link.dsocket;
  if (socket.Connected || socket.Socketfd != 0) socket.Close();
  socket.Socketfd = handle;
  socket.Connected = true;
  Accepting = true;
  socket.MessageSeconds = MessageSeconds;
  if (platform::WaitBreaker* breaker = socket.Breaker)
    pdata.GiveUp = [breaker] { breaker->Raise(GiveUpMemoryLevel); };

  // The request may carry a passcode: keep it out of the packet dump.
  socket.DumpSuppressed = true;
  // The whole request counts from now, however its bytes come.
  StartLimit(RequestSeconds);
  socket.IdleWait = true;  // nothing of the request has come yet
  bool read = assocRQ.Read(Link);
  socket.IdleWait = false;
  socket.Deadline = {};
  socket.DumpSuppressed = false;
  if (!read) {
    if (socket.Woken) return false;  // ended on purpose (room, stop)
    WriteLog("ERROR, PDU_Service::Multiplex, assocRQ.Read()");
    if (socket.DeadlinePassed) {
      // No association exists yet: the connection just closes.
      socket.Close();
      WriteLog("ERROR, PDU_Service::Multiplex, association request not complete within " +
               std::to_string(RequestSeconds) + " s, connection closed");
      return false;
    }
    if (assocRQ.ProtocolError) {
      Abort();
      WriteLog("ERROR, PDU_Service::Multiplex Protocol Error");
    }
    return false;
  }
  if (!InterogateAAssociateRQ()) {
    WriteLog("ERROR, PDU_Service::Multiplex InterogateAAsociateRQ()");
    EndWithoutContext();
    return false;
  }
  return true;
}

void PDU_Service::StartLimit(int seconds) {
  Socket& socket = *Link.dsocket;
  socket.DeadlinePassed = false;
  socket.Deadline = seconds > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(seconds)
                                : std::chrono::steady_clock::time_point{};
  if (socket.Breaker) socket.Breaker->MarkStart();
}

void PDU_Service::EndWithoutContext() {
  Socket& socket = *Link.dsocket;
  if (!socket.Connected) return;  // the accept could not be sent
  // A requestor that finds nothing accepted releases (or aborts) at once;
  // no message can come on this association.
  StartLimit(RequestSeconds);
  socket.IdleWait = true;
  uint8_t type = 0;
  const bool got = Link.ReadU8(type);
  const bool released = got && type == 0x05 && releaseRQ.ReadDynamic(Link);
  socket.IdleWait = false;
  socket.Deadline = {};
  const std::string line = "PDU_Service::Multiplex, no presentation context accepted, ";
  if (released) {
    (void)releaseRP.Write(Link);  // a failed send has been logged
    WriteLog("INFO, " + line + "released by " + assocRQ.CallingApTitle);
  } else if (got && type == 0x07) {
    WriteLog("WARNING, " + line + "aborted by " + assocRQ.CallingApTitle);
  } else if (!socket.Connected) {
    WriteLog("WARNING, " + line + "connection closed by " + assocRQ.CallingApTitle);
  } else {
    // Anything else, nothing in time, or this side must end it (room,
    // stop): the abort itself must be able to leave.
    platform::WaitBreaker* breaker = socket.Breaker;
    socket.Breaker = nullptr;
    Abort();
    socket.Breaker = breaker;
    WriteLog("WARNING, " + line + "A-ABORT sent to " + assocRQ.CallingApTitle);
  }
  socket.Woken = false;
  socket.Close();
}

bool PDU_Service::InterogateAAssociateRQ() {
  if (LogLevel > 1) {
    WriteLog("INFO, PDU_Service::InterogateAAssociateRQ, Called Ap. Title: " +
             assocRQ.CalledApTitle);
    WriteLog("INFO, PDU_Service::InterogateAAssociateRQ, Calling Ap. Title: " +
             assocRQ.CallingApTitle);
  }
  assocAC.CalledApTitle = assocRQ.CalledApTitle;
  assocAC.CallingApTitle = assocRQ.CallingApTitle;
  assocAC.SetApplicationContext(assocRQ.AppContext.UID);

  if (assocRQ.PresContexts.empty())
    WriteLog(
        "WARNING, PDU_Service::InterogateAAssociateRQ, number of Presentationt "
        "Context is zero");

  for (const auto& pc : assocRQ.PresContexts) {
    auto item = std::make_unique<PresentationContextAccept>();
    item->PresentationContextID = pc->PresentationContextID;
    // Refused: abstract syntax not supported (3), or a known one without
    // a transfer syntax this side reads (4).
    item->Result = 3;
    const std::string id = std::to_string(pc->PresentationContextID);
    const std::string& abs = pc->AbsSyntax.UID;
    if (LogLevel > 1)
      WriteLog(
          "INFO, PDU_Service::InterogateAAssociateRQ, Offered Presentation "
          "Context, ID: " +
          id + ", Abstract Syntax: " + abs);

    std::string chosen;
    if (IsImageStorageClass(abs) || IsVLImageClass(abs)) {
      item->Result = 4;
      item->SetAbstractSyntax(abs);
      chosen = ChooseImageSyntax(*pc, PreferJPEG2000);
      if (!chosen.empty() && LogLevel > 1)
        WriteLog(
            "INFO, PDU_Service::InterogateAAssociateRQ, Valid Presentation "
            "Context, ID: " +
            id + ", Transfer Syntax: " + chosen);
    } else if (IsNonImageClass(abs) || IsSupportedServiceClass(abs)) {
      item->Result = 4;
      item->SetAbstractSyntax(abs);
      chosen = ChooseOtherSyntax(*pc);
      if (!chosen.empty() && LogLevel > 1)
        WriteLog(
            "INFO, PDU_Service::InterogateAAssociateRQ, Valid Presentation "
            "Context ID: " +
            id + ", Transfer Syntax: " + chosen);
    }
    if (!chosen.empty()) {
      item->Result = 0;
      item->SetTransferSyntax(chosen);
      AcceptedContexts.push_back(item.get());
    }
    // Every offered context is answered, in the order offered.
    assocAC.AddPresentationContextAccept(std::move(item));
  }

  assocAC.SetUserInformation(OwnUserInformation());

  // The accept leaves in one system call rather than one per item.
  if (!AcceptedContexts.empty()) {
    Link.BeginGather();
    const bool written = assocAC.Write(Link);
    return Link.EndGather() && written;
  }
  WriteLog("WARNING, PDU_Service::InterogateAAssociateRQ, no Valid Presentation Contexts, " +
           assocRQ.CallingApTitle);
  for (const auto& pc : assocRQ.PresContexts)
    WriteLog("INFO, PDU_Service::InterogateAAssociateRQ, Abstract Syntax: " + pc->AbsSyntax.UID);
  // The refusal ends the association whether or not it could be sent.
  Link.BeginGather();
  (void)assocAC.Write(Link);
  (void)Link.EndGather();
  return false;
}

// ---- requesting side ----

bool PDU_Service::Connect(const std::string& host, const std::string& port) {
  try {
    pdata.Length = 0;
    Accepting = false;
    UserInformation info = OwnUserInformation();
    info.SetUserIdentity(IdentityUser, IdentityPasscode);
    assocRQ.UserInfo = info;

    Socket& socket = *Link.dsocket;
    if (!socket.Connect(host, port)) {
      WriteLog("ERROR, PDU_Service::Connect, Socket Level Error");
      return false;
    }
    if (LogLevel > 1) WriteLog("INFO, Connected to: " + host + ":" + port);

    // The request leaves in one system call rather than one per item.
    socket.DumpSuppressed = true;
    Link.BeginGather();
    bool sent = assocRQ.Write(Link);
    sent = Link.EndGather() && sent;
    socket.DumpSuppressed = false;
    if (!sent) {
      WriteLog("ERROR, Association RQ failed!");
      return false;
    }

    uint8_t type = 0;  // stays 0 (no answer) when the connection fails first
    (void)Link.ReadU8(type);
    if (LogLevel > 1) WriteLog("INFO, PDU_Service::Connect, Item Type: " + std::to_string(type));
    if (type == 0x02) {
      if (LogLevel > 1) WriteLog("INFO, Association Accept::ReadDynamic");
      if (!assocAC.ReadDynamic(Link)) {
        if (assocAC.ProtocolError) {
          Abort();
          WriteLog("ERROR, PDU_Service::Connect Protocol Error");
          return false;
        }
        // Cut off or not adding up: not an accept to rely on, even when its
        // first items arrived.
        WriteLog("ERROR, Corrupt Transmission...");
        socket.Close();
        return false;
      }
      if (InterogateAAssociateAC()) return true;
      socket.Close();
      WriteLog("ERROR, PDU_Service::Connect, InterogateAAssociateAC failed");
      return false;
    }
    if (type == 0x03) {
      WriteLog("ERROR, Association Rejected...");
      (void)assocRJ.ReadDynamic(Link);  // read off the wire; its fields are not reported
      socket.Close();
      return false;
    }
    WriteLog("ERROR, Corrupt Transmission...");
    socket.Close();
    return false;
  } catch (...) {
    WriteLog("ERROR, PDU_Service::Connect, indeterminate error");
    return false;
  }
}

bool PDU_Service::InterogateAAssociateAC() {
  if (assocAC.PresContextAccepts.empty()) WriteLog("WARNING, assocAC.PresContextAccepts Count==0");
  PresentationContextAccept* chosen = nullptr;
  for (const auto& item : assocAC.PresContextAccepts) {
    if (item->Result != 0) continue;
    AcceptedContexts.push_back(item.get());
    const std::string& ts = item->TrnSyntax.UID;
    if (LogLevel > 1)
      WriteLog("Presentation Context Accept ID: " + std::to_string(item->PresentationContextID) +
               ", Transfer Syntax: " + ts);
    if (!chosen && std::find(std::begin(UsableSyntaxes), std::end(UsableSyntaxes), ts) !=
                       std::end(UsableSyntaxes))
      chosen = item.get();
  }
  if (!chosen) {
    WriteLog("ERROR, Transfer Syntax is Empty");
    return false;
  }
  pdata.PresentationContextID = chosen->PresentationContextID;
  return true;
}

// ---- messages ----

bool PDU_Service::Read(DcmObj* dco) {
  // A held message that cannot be sent was logged where its send failed.
  (void)SendHeld();
  Socket& socket = *Link.dsocket;
  if (!socket.Connected) return false;
  pdata.MessageComplete = 0;
  // With no PDU open and nothing received, the next byte begins a new PDU:
  // waiting for it is idle (Socket::IdleWait), and the message's time limit
  // starts with that byte. Otherwise the message has begun already.
  const bool begun = pdata.Length > 0 || Link.IncomingCount > 0;
  socket.IdleWait = !begun;
  if (Accepting) StartLimit(begun ? MessageSeconds : 0);
  bool read = false;
  if (pdata.Length > 0) {
    read = ReadFragments() && (pdata.MessageComplete ? Decode(dco) : ReadPDU(dco));
  } else {
    read = ReadPDU(dco);
  }
  socket.IdleWait = false;
  socket.Deadline = {};
  if (!read) pdata.DropMessage();  // nothing more of it will be read
  if (!read && socket.DeadlinePassed && socket.Connected) {
    Abort();
    WriteLog("ERROR, PDU_Service::Read, message not complete within " +
             std::to_string(MessageSeconds) + " s of its first byte, association aborted");
  }
  return read;
}

bool PDU_Service::ReadFragments() {
  if (pdata.ReadDynamic(Link)) return true;
  if (pdata.TooLong) {
    // The standard's answer to a PDU past the announced maximum: its rest
    // is never read. A peer can cause the line at will, so it is bounded.
    static LogFlood lines("lines of PDUs longer than announced", 1);
    abortRQ.Reason = 6;  // invalid PDU parameter value
    Abort();
    lines.Write("ERROR, PDU_Service::Read, P-DATA-TF PDU of " + std::to_string(pdata.Length) +
                " bytes, longer than the " + std::to_string(pdata.MaximumLength) +
                " announced: association aborted");
    pdata.Length = 0;
    return false;
  }
  if (Link.dsocket->Woken) return false;  // ended on purpose (room, memory, stop)
  WriteLog("ERROR, PDU_Service::Read, pdata.ReadDynamic(Link)");
  if (pdata.ProtocolError) {
    Abort();
    WriteLog("ERROR, PDU_Service::Read Protocol Error");
  }
  return false;
}

bool PDU_Service::ReadPDU(DcmObj* dco) {
  for (;;) {
    uint8_t type = 0;
    if (!Link.ReadU8(type)) return false;
    switch (type) {
      case 0x01:
        (void)assocRQ.ReadDynamic(Link);  // aborted whatever it holds
        Abort();
        WriteLog("ERROR, PDU_Service::Read Associate-RQ");
        return false;
      case 0x02:
        (void)assocAC.ReadDynamic(Link);  // aborted whatever it holds
        Abort();
        WriteLog("ERROR, PDU_Service::Read Associate-AC");
        return false;
      case 0x03:
        Abort();
        WriteLog("ERROR, PDU_Service::Read Associate-RJ");
        return false;
      case 0x04:
        if (!ReadFragments()) return false;
        if (!pdata.MessageComplete) continue;
        return Decode(dco);
      case 0x05:
        // Only a whole request is answered (a failed answer has been
        // logged); the association ends either way.
        if (releaseRQ.ReadDynamic(Link)) (void)releaseRP.Write(Link);
        if (LogLevel > 1) WriteLog("INFO, PDU_Service::Read Release-RQ");
        return false;
      case 0x06:
        Link.dsocket->Close();
        WriteLog("WARNING, PDU_Service::Read Release-RSP");
        return false;
      case 0x07:
        Link.dsocket->Close();
        WriteLog("WARNING, PDU_Service::Read Abort-RQ");
        return false;
      default:
        Abort();
        WriteLog("ERROR, PDU_Service::Read Protocol Error");
        return false;
    }
  }
}

bool PDU_Service::Decode(DcmObj* dco) {
  if (ParseRawVRIntoDCM(pdata.VRBuffer, dco, pdata.PresentationContextID)) return true;
  Abort();
  WriteLog("ERROR, PDU_Service::Read ParseRawVRIntoDCM()");
  return false;
}

bool PDU_Service::ParseRawVRIntoDCM(Buffer& buffer, DcmObj* dco, uint8_t presentationContextID) {
  // The message's bytes and the request memory they hold; whatever
  // happens below, nothing of them is left behind for the next message.
  MemoryCharge charge = std::move(pdata.Charge);
  const size_t raw = charge.Held();
  ChargeResult refused = std::exchange(pdata.Refused, ChargeResult::Taken);
  buffer.SetIncomingEndian(LITTLE_ENDIAN_ORDER);
  std::vector<uint8_t> bytes;
  std::optional<BufferSpace> whole;  // the message when it came in one block
  if (buffer.Incoming.size() == 1 && buffer.Incoming.front().Index == 0 &&
      static_cast<uint32_t>(buffer.Incoming.front().Size) == buffer.IncomingCount) {
    whole.emplace(std::move(buffer.Incoming.front()));
    buffer.Incoming.clear();
    buffer.IncomingCount = 0;
  } else if (refused == ChargeResult::Taken && buffer.IncomingCount > 0) {
    // Joined into one piece for the coder: while the blocks are read out,
    // the message is held twice.
    refused = charge.Take(raw);
    if (refused == ChargeResult::Taken) {
      bytes.resize(buffer.IncomingCount);
      if (!buffer.Read(bytes.data(), static_cast<uint32_t>(bytes.size()))) return false;
      charge.Release(raw);
    } else {
      WriteLog("ERROR, PDU_Service::ParseRawVRIntoDCM, message of " +
               std::to_string(buffer.IncomingCount) +
               " bytes not read: " + ChargeRefusalText(refused));
      buffer.Incoming.clear();
      buffer.IncomingCount = 0;
      charge.ReleaseAll();
    }
  }

  std::string uid;
  if (!GetTransferSyntaxUID(presentationContextID, uid)) {
    WriteLog("ERROR, PDU_Service::ParseRawVRIntoDCM GetTransferSyntaxUID()");
    return false;
  }
  if (!dco) return false;
  dco->TransferSyntax = uid;
  if (LogLevel > 1) WriteLog("INFO, PDU_Service::ParseRawVRIntoDCM, Transfer Syntax: " + uid);
  dco->ExplicitVR = uid != ImplicitLittle;
  if (refused != ChargeResult::Taken) {
    // Not held: an empty set that its handler refuses.
    dco->Clear();
    dco->MemoryRefused = refused;
    return true;
  }

  // The set holds its request's memory from here: the bytes until they are
  // parsed, then what the reader keeps.
  dco->Memory = std::move(charge);
  bool read = false;
  {
    BufData coder(std::move(bytes), false);
    // Read where it lies: the set copies what it keeps.
    if (whole) coder.Stream.View({whole->Bytes.get(), static_cast<size_t>(whole->Size)});
    coder.Charge = &dco->Memory;
    read = coder.ReadOjb(*dco);
    whole.reset();
  }
  dco->Memory.Release(raw);
  if (!read) {
    WriteLog("ERROR, PDU_Service::ParseRawVRIntoDCM buf.ReadOjb()");
    return false;
  }
  if (DumpEnabled) DumpDataSet(dco, " << ");
  return true;
}

bool PDU_Service::Write(DcmObj* dco, const std::string& /*sopClassUID*/, int mode,
                        bool moreFollows) {
  if (pdata.PresentationContextID == 0) {
    WriteLog("ERROR, PDU_Service::Write, pdata.PresentationContextID is 0");
    (void)SendHeld();  // what was held before goes out, as a later Read would send it
    return false;
  }
  if (!dco) {
    WriteLog(mode == CommandMode
                 ? "ERROR, PDU_Service::Write, Parsing DCM Into RAW VR for Command Mode"
                 : "ERROR, PDU_Service::Write, Parsing DCM Into RAW VR for Data Mode");
    (void)SendHeld();  // what was held before goes out, as a later Read would send it
    return false;
  }
  if (DumpEnabled) DumpDataSet(dco, " >> ");
  // Encoded into the association's own buffer, which keeps its capacity
  // from one message to the next.
  BufData coder;
  Encoded.clear();
  coder.Stream.Bytes = std::move(Encoded);
  coder.WriteObj(*dco);
  Encoded = std::move(coder.Stream.Bytes);
  return SendMessage(Encoded, mode, moreFollows);
}

bool PDU_Service::WriteEncoded(std::span<const uint8_t> message, int mode, bool moreFollows) {
  if (pdata.PresentationContextID == 0) {
    WriteLog("ERROR, PDU_Service::Write, pdata.PresentationContextID is 0");
    (void)SendHeld();
    return false;
  }
  return SendMessage(message, mode, moreFollows);
}

bool PDU_Service::SendMessage(std::span<const uint8_t> message, int mode, bool moreFollows) {
  pdata.ControlHeader = static_cast<uint8_t>(mode);
  uint32_t limit = PeerMaximumLength();
  // A limit too small for even one data byte per PDU still sends one.
  pdata.BlockSize = limit > 6 ? limit - 6 : 1;
  // Each fragment is still flushed as its own PDU; the flushes are only
  // collected, and leave in one system call below.
  Link.BeginGather();
  bool written = pdata.WriteMessage(Link, message);
  if (written && (moreFollows || Holding)) return true;
  if (!Link.EndGather()) {
    if (!Link.dsocket->Woken) WriteLog("ERROR, PDataTF::Write, failed Link.Flush");
    written = false;
  }
  return written;
}

uint32_t PDU_Service::PeerMaximumLength() {
  uint32_t& limit = Accepting ? assocRQ.UserInfo.MaxSubLength.MaximumLength
                              : assocAC.UserInfo.MaxSubLength.MaximumLength;
  if (limit == 0 || limit > OwnMaximumLength) {
    limit = OwnMaximumLength;
    if (LogLevel > 1) WriteLog("INFO, PDU_Service::Write, MaximumLength set to 16384");
  }
  return limit;
}

bool PDU_Service::ParseDCMIntoRawVR(DcmObj* dco, Buffer& buffer) {
  if (!dco) return false;
  if (DumpEnabled) DumpDataSet(dco, " >> ");
  BufData coder;
  coder.WriteObj(*dco);
  const std::vector<uint8_t>& bytes = coder.Bytes();
  if (!bytes.empty()) buffer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return true;
}

void PDU_Service::DumpDataSet(DcmObj* dco, const char* direction) {
  // assocAC holds the request's titles on both sides: requestor first.
  WriteLog(Trim(assocAC.CallingApTitle) + direction + Trim(assocAC.CalledApTitle));
  std::vector<std::string> lines;
  dco->Dump(lines, 0);
  for (const std::string& line : lines) WriteLog(line);
  WriteLog("");
}

bool PDU_Service::HasIncoming() {
  return pdata.Length > 0 || Link.IncomingCount > 0 || Link.dsocket->HasIncoming();
}

bool PDU_Service::Close() {
  pdata.Length = 0;
  (void)SendHeld();  // a failed send has been logged where it failed
  Socket& socket = *Link.dsocket;
  if (socket.Connected) {
    // The answer is not examined; it is only waited for when the request
    // went out (otherwise nothing would come but the time-out).
    if (releaseRQ.Write(Link)) (void)releaseRP.Read(Link);
    socket.Close();
  }
  return true;
}

bool PDU_Service::GetTransferSyntaxUID(uint8_t presentationContextID, std::string& uid) {
  for (PresentationContextAccept* item : AcceptedContexts) {
    if (item->PresentationContextID == presentationContextID) {
      uid = item->TrnSyntax.UID.substr(0, 64);
      return true;
    }
  }
  return false;
}

std::string PDU_Service::GetAbstractSyntax() {
  for (PresentationContextAccept* item : AcceptedContexts)
    if (item->PresentationContextID == pdata.PresentationContextID) return item->AbsSyntax.UID;
  return "";
}
