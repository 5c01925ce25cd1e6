// Wire format of the association PDUs (request, accept, reject, release,
// abort) and their items: lengths, writing with the flushes that make each
// part leave at once, reading with the checks that keep a broken peer from
// desynchronising or exhausting the reader.

#include "net/PDU.h"

#include <cstdint>

#include "common/Log.h"
#include "dicom/WellKnownUIDs.h"
#include "net/PDU_Service.h"

namespace {

// Informational lines pass only when LogLevel is above 1; the error and warning lines in this file
// call WriteLog directly and do not go through this check.
void Line(const std::string& text) {
  if (LogLevel > 1) WriteLog(text);
}

// Both Field overloads build the label followed by the value and go through Line, so they are
// silenced at the same levels.
void Field(const char* label, long long value) { Line(std::string(label) + std::to_string(value)); }

void Field(const char* label, const std::string& text) { Line(std::string(label) + text); }

// Text up to its first zero byte, for log lines.
std::string Printable(const std::string& text) { return std::string(text.c_str()); }

// Reads piece by piece, so a claimed length costs memory only as its bytes
// arrive.
bool ReadText(Buffer& link, uint16_t length, std::string& text) {
  // Cleared first, so a zero length yields an empty text and a failed read never leaves the
  // previous contents behind.
  text.clear();
  char piece[1024];
  // The count is kept in 32 bits and pieces are at most 1024 bytes: a length of 2500 is read as
  // 1024, 1024 and 452 bytes. Because length is 16-bit, no text read here exceeds 65535 bytes.
  for (uint32_t left = length; left > 0;) {
    uint32_t n = left < sizeof piece ? left : static_cast<uint32_t>(sizeof piece);
    if (!link.Read(piece, n)) {
      // A partly read text is dropped, so callers see either the whole text or none of it.
      text.clear();
      return false;
    }
    text.append(piece, n);
    left -= n;
  }
  return true;
}

void WriteText(Buffer& link, const std::string& text) {
  // Only the bytes go out, with no terminating zero and no padding; the caller writes the length
  // field before it.
  link.Write(text.data(), static_cast<uint32_t>(text.size()));
}

// A text of exactly `size` bytes: cut or padded with zero bytes.
void WriteFixed(Buffer& link, const std::string& text, size_t size) {
  // A 7-character title becomes those 7 bytes plus 9 zero bytes; a 20-character one loses its last
  // 4.
  std::string fixed = text.substr(0, size);
  fixed.resize(size, '\0');
  WriteText(link, fixed);
}

bool TooLong(uint16_t length, const char* where) {
  // 64 is still accepted and 65 is refused; on true the caller sets its own ProtocolError.
  if (length <= MAX_UID_LENGTH) return false;
  WriteLog(std::string("ERROR, ") + where +
           ", UID longer than 64 characters: " + std::to_string(length));
  return true;
}

// The item length fields are 16 bits, so the size is stored in that width.
uint16_t TextLength(const std::string& text) { return static_cast<uint16_t>(text.size()); }

bool TooManyContexts(size_t alreadyRead, const char* where) {
  // alreadyRead counts the items before this one, because callers pass count++. So 128 items pass
  // and the 129th is refused.
  if (alreadyRead < MAX_PRESENTATION_CONTEXTS) return false;
  WriteLog(std::string("ERROR, ") + where + ", more than " +
           std::to_string(MAX_PRESENTATION_CONTEXTS) + " presentation contexts");
  return true;
}

}  // namespace

// ---------------------------------------------------------------- UIDitem

void UIDitem::Set(uint8_t type, const std::string& uid) {
  // Length always follows the stored text, so a Write right after Set sends a length field that
  // matches its bytes.
  ItemType = type;
  Reserved1 = 0;
  UID = uid;
  Length = TextLength(uid);
}

bool UIDitem::Write(Buffer& link) {
  link.WriteU8(ItemType);
  link.WriteU8(Reserved1);
  link.WriteU16(Length);
  // At most Length bytes are sent, so a UID lengthened after Set cannot push more bytes than the
  // length field announces.
  WriteText(link, UID.substr(0, Length));
  return true;
}

bool UIDitem::Read(Buffer& link) { return link.ReadU8(ItemType) && ReadDynamic(link); }

bool UIDitem::ReadDynamic(Buffer& link) {
  // Reset on each read so an earlier failure does not stick to this one.
  ProtocolError = false;
  if (!link.ReadU8(Reserved1) || !link.ReadU16(Length)) return false;
  // The length is judged before any text is read, so an oversized claim costs no reading at all.
  if (TooLong(Length, "UIDitem::ReadDynamic")) {
    ProtocolError = true;
    return false;
  }
  return ReadText(link, Length, UID);
}

// ---------------------------------------------------- PresentationContext

PresentationContext::PresentationContext() : PresentationContextID(NextPresentationContextID()) {}

void PresentationContext::SetAbstractSyntax(const std::string& uid) { AbsSyntax.Set(0x30, uid); }

void PresentationContext::AddTransferSyntax(const std::string& uid) {
  UIDitem item;
  item.Set(0x40, uid);
  TransferSyntaxes.push_back(std::move(item));
}

// The item length counts the 4 bytes of ID and reserved fields, plus every sub-item with its
// 4-byte header. An abstract syntax of 27 characters and transfer syntaxes of 17 and 19 give 35 +
// 21 + 23 = 79. The result, 83, adds the item's own type, reserved and length bytes.
int PresentationContext::Size() {
  int length = AbsSyntax.Length + 8;
  for (const UIDitem& syntax : TransferSyntaxes) length += syntax.Length + 4;
  Length = static_cast<uint16_t>(length);
  return Length + 4;
}

namespace {

void DumpContextHeader(const char* heading, const PresentationContext& pc) {
  Line(heading);
  Field("ItemType: ", pc.ItemType);
  Field("Reserved1: ", pc.Reserved1);
  Field("Length: ", pc.Length);
  Field("PresentationContextID: ", pc.PresentationContextID);
  Field("Reserved2: ", pc.Reserved2);
  Field("Reserved3: ", pc.Reserved3);
  Field("Reserved4: ", pc.Reserved4);
}

}  // namespace

bool PresentationContext::Write(Buffer& link) {
  // Size runs first because Length is written from its result, and it counts any syntax added
  // since the last call.
  Size();
  link.WriteU8(ItemType);
  link.WriteU8(Reserved1);
  link.WriteU16(Length);
  link.WriteU8(PresentationContextID);
  link.WriteU8(Reserved2);
  link.WriteU8(Reserved3);
  link.WriteU8(Reserved4);
  DumpContextHeader("INFO, PresentationContext::Write", *this);
  // Each later part is flushed even when an earlier flush failed, since Flush is evaluated before
  // the && with the earlier result. The return is false if any flush failed.
  bool sent = link.Flush();
  AbsSyntax.Write(link);
  sent = link.Flush() && sent;
  Field("AbsSyntax: ", AbsSyntax.UID);
  // A context without any transfer syntax is reported as a failed write, with an error line.
  if (TransferSyntaxes.empty()) {
    WriteLog("ERROR, PresentationContext::Write");
    return false;
  }
  for (UIDitem& syntax : TransferSyntaxes) {
    syntax.Write(link);
    sent = link.Flush() && sent;
    Field("TrnSyntax: ", syntax.UID);
  }
  return sent;
}

bool PresentationContext::Read(Buffer& link) {
  ProtocolError = false;
  if (!link.ReadU8(Reserved1) || !link.ReadU16(Length) || !link.ReadU8(PresentationContextID) ||
      !link.ReadU8(Reserved2) || !link.ReadU8(Reserved3) || !link.ReadU8(Reserved4))
    return false;
  DumpContextHeader("INFO, PresentationContext::Read", *this);
  // The first sub-item is the abstract syntax and every further one a
  // transfer syntax, whatever their type bytes say.
  if (!AbsSyntax.Read(link)) {
    ProtocolError = AbsSyntax.ProtocolError;
    return false;
  }
  Field("AbsSyntax: ", AbsSyntax.UID);
  // This is what the length field leaves for transfer syntaxes. With Length 79 and a 27-character
  // abstract syntax, 44 bytes remain, consumed as 21 and then 23.
  int remaining = Length - AbsSyntax.Length - 8;
  // The loop ends because each sub-item takes at least 4 of the at most 65535 counted bytes. A
  // sub-item reaching past the count drives remaining below zero.
  while (remaining > 0) {
    UIDitem syntax;
    if (!syntax.Read(link)) {
      ProtocolError = syntax.ProtocolError;
      return false;
    }
    remaining -= syntax.Length + 4;
    Field("TrnSyntax: ", syntax.UID);
    // Sub-items are appended and the list is never cleared, so a context read twice keeps the
    // syntaxes of both reads.
    TransferSyntaxes.push_back(std::move(syntax));
  }
  // Only an exact fit counts as success; an overshoot is logged with its negative count.
  if (remaining == 0) return true;
  WriteLog("WARNING, PresentationContext::Read Count=" + std::to_string(remaining));
  return false;
}

// ---------------------------------------------- PresentationContextAccept

PresentationContextAccept::PresentationContextAccept() : PresentationContextID(NextUniqueID()) {}

void PresentationContextAccept::SetAbstractSyntax(const std::string& uid) {
  AbsSyntax.Set(0x30, uid);
}

void PresentationContextAccept::SetTransferSyntax(const std::string& uid) {
  TrnSyntax.Set(0x40, uid);
}

// Only the transfer syntax is counted, matching Write, which sends no abstract syntax. A
// 17-character transfer syntax gives Length 25 and a size of 29.
int PresentationContextAccept::Size() {
  Length = static_cast<uint16_t>(TrnSyntax.Length + 8);
  return Length + 4;
}

namespace {

void DumpAccept(const char* heading, const PresentationContextAccept& pc) {
  Line(heading);
  Field("ItemType: ", pc.ItemType);
  Field("Reserved1: ", pc.Reserved1);
  Field("Length: ", pc.Length);
  Field("PresentationContextID: ", pc.PresentationContextID);
  Field("Reserved2: ", pc.Reserved2);
  Field("Result: ", pc.Result);
  Field("Reserved4: ", pc.Reserved4);
  Field("AbsSyntax: ", pc.AbsSyntax.UID);
  Field("TrnSyntax: ", pc.TrnSyntax.UID);
}

}  // namespace

bool PresentationContextAccept::Write(Buffer& link) {
  Size();
  link.WriteU8(ItemType);
  link.WriteU8(Reserved1);
  link.WriteU16(Length);
  link.WriteU8(PresentationContextID);
  link.WriteU8(Reserved2);
  link.WriteU8(Result);
  link.WriteU8(Reserved4);
  // Header and sub-item are flushed separately, and a failure of either makes the result false.
  bool sent = link.Flush();
  TrnSyntax.Write(link);
  sent = link.Flush() && sent;
  DumpAccept("INFO, PresentationContextAccept::Write", *this);
  return sent;
}

bool PresentationContextAccept::Read(Buffer& link) {
  ProtocolError = false;
  // The received context ID replaces the one drawn in the constructor.
  if (!link.ReadU8(Reserved1) || !link.ReadU16(Length) || !link.ReadU8(PresentationContextID) ||
      !link.ReadU8(Reserved2) || !link.ReadU8(Result) || !link.ReadU8(Reserved4))
    return false;
  // Exactly one sub-item is read and kept as the transfer syntax, whatever its type byte;
  // AbsSyntax keeps what it held before.
  if (!TrnSyntax.Read(link)) {
    ProtocolError = TrnSyntax.ProtocolError;
    return false;
  }
  DumpAccept("INFO, PresentationContextAccept::Read", *this);
  return true;
}

// ------------------------------------------------------------- sub-items

bool MaxSubLength::Write(Buffer& link) {
  link.WriteU8(ItemType);
  link.WriteU8(Reserved1);
  // The stored Length (4 unless a read changed it) is sent as it stands. This sub-item flushes
  // itself, unlike the UID items.
  link.WriteU16(Length);
  link.WriteU32(MaximumLength);
  return link.Flush();
}

bool MaxSubLength::ReadDynamic(Buffer& link) {
  // The four bytes of MaximumLength are read whatever the length field says; the caller then
  // subtracts the received Length plus 4.
  return link.ReadU8(Reserved1) && link.ReadU16(Length) && link.ReadU32(MaximumLength);
}

bool AsyncOpWindow::ReadDynamic(Buffer& link) {
  return link.ReadU8(Reserved1) && link.ReadU16(Length) && link.ReadU16(MaxOpsInvoked) &&
         link.ReadU16(MaxOpsPerformed);
}

bool SCPSCURole::ReadDynamic(Buffer& link) {
  ProtocolError = false;
  uint16_t uidLength = 0;
  if (!link.ReadU8(Reserved1) || !link.ReadU16(Length) || !link.ReadU16(uidLength)) return false;
  // The role UID's own length, not the sub-item length, is checked against the 64-character limit,
  // before any text is read.
  if (TooLong(uidLength, "SCPSCURole::ReadDynamic")) {
    ProtocolError = true;
    return false;
  }
  // Order on the wire: the UID, then the SCU role byte, then the SCP role byte.
  return ReadText(link, uidLength, RoleUID) && link.ReadU8(SCURole) && link.ReadU8(SCPRole);
}

bool UserIdentity::Write(Buffer& link) {
  link.WriteU8(ItemType);
  link.WriteU8(Reserved1);
  link.WriteU16(Length);
  link.WriteU8(IdentityType);
  link.WriteU8(PositiveResponseRequested);
  // Both field lengths come from the texts themselves, so an empty passcode still goes out as a
  // zero length. The item Length comes from SetUserIdentity.
  link.WriteU16(TextLength(PrimaryField));
  WriteText(link, PrimaryField);
  link.WriteU16(TextLength(SecondaryField));
  WriteText(link, SecondaryField);
  return link.Flush();
}

bool UserIdentity::ReadDynamic(Buffer& link) {
  uint16_t length = 0;
  // Cleared before anything is read, so a read that fails early leaves no credentials from an
  // earlier read.
  PrimaryField.clear();
  SecondaryField.clear();
  if (!link.ReadU8(Reserved1) || !link.ReadU16(Length) || !link.ReadU8(IdentityType) ||
      !link.ReadU8(PositiveResponseRequested) || !link.ReadU16(length) ||
      !ReadText(link, length, PrimaryField) || !link.ReadU16(length))
    return false;
  return ReadText(link, length, SecondaryField);
}

bool UserIdentityResponse::ReadDynamic(Buffer& link) {
  uint16_t length = 0;
  return link.ReadU8(Reserved1) && link.ReadU16(Length) && link.ReadU16(length) &&
         ReadText(link, length, ServerResponse);
}

// -------------------------------------------------------- UserInformation

void UserInformation::SetImpClassUID(const std::string& uid) { ImpClass.Set(0x52, uid); }

void UserInformation::SetImpVersionName(const std::string& name) { ImpVersion.Set(0x55, name); }

void UserInformation::SetUserIdentity(const std::string& user, const std::string& passcode) {
  UserIdent.IdentityType = 2;
  UserIdent.PositiveResponseRequested = 1;
  UserIdent.PrimaryField = user;
  UserIdent.SecondaryField = passcode;
  // The 6 bytes are the type, the response flag and the two 16-bit field lengths. A 5-character
  // name and an 8-character passcode give Length 19 and a sub-item size of 23.
  UserIdent.Length = static_cast<uint16_t>(user.size() + passcode.size() + 6);
}

int UserInformation::Size() {
  // Length is computed only once, so setters called after the first Size, or after a read that set
  // Length, do not change the length sent. The 8 is the whole maximum length sub-item. A
  // 20-character class UID and a 10-character version name give 8 + 24 + 14 = 46, returned as 50.
  if (Length == 0) {
    int length = 8 + ImpClass.Length + 4 + ImpVersion.Length + 4;
    Line("INFO, MaxSubLength::Size, Length=8, MaxSubLength.MaximumLength=" +
         std::to_string(MaxSubLength.MaximumLength));
    Line("INFO, ImpClass::Size, Length=" + std::to_string(ImpClass.Length + 4) + ", \"" +
         ImpClass.UID + "\"");
    Line("INFO, ImpVersion::Size, Length=" + std::to_string(ImpVersion.Length + 4) + ", \"" +
         ImpVersion.UID + "\"");
    // The user identity is counted under the same condition Write uses to send it, so the two
    // agree.
    if (!UserIdent.PrimaryField.empty()) {
      length += UserIdent.Size();
      Line("INFO, UserIdent::Size, Length=" + std::to_string(UserIdent.Size()));
    }
    // The identity response is only logged, never counted, because Write never sends it.
    if (!UserIdentRes.ServerResponse.empty())
      Line("INFO, UserIdentRes::Size, Length=" + std::to_string(UserIdentRes.Size()));
    Length = static_cast<uint16_t>(length);
  }
  Line("INFO, UserInformation::Size, Length=" + std::to_string(Length));
  return Length + 4;
}

bool UserInformation::Write(Buffer& link) {
  link.WriteU8(ItemType);
  link.WriteU8(Reserved1);
  // Length is written as it stands, so Size must have run first; the association writers do this
  // through their own Size.
  link.WriteU16(Length);
  bool sent = link.Flush();
  sent = MaxSubLength.Write(link) && sent;
  ImpClass.Write(link);
  sent = link.Flush() && sent;
  ImpVersion.Write(link);
  sent = link.Flush() && sent;
  if (!UserIdent.PrimaryField.empty()) sent = UserIdent.Write(link) && sent;
  return sent;
}

bool UserInformation::ReadDynamic(Buffer& link) {
  ProtocolError = false;
  if (!link.ReadU8(Reserved1) || !link.ReadU16(Length)) return false;
  Line("INFO, UserInformation::ReadDynamic, Count=" + std::to_string(Length));
  int remaining = Length;
  // remaining counts the item's unread bytes, including each sub-item's type byte, which is why
  // every case subtracts its Length plus 4.
  while (remaining > 0) {
    uint8_t type = 0;
    if (!link.ReadU8(type)) return false;
    switch (type) {
      case 0x51:
        if (!MaxSubLength.ReadDynamic(link)) return false;
        remaining -= MaxSubLength.Length + 4;
        Line("INFO, MaxSubLength::ReadDynamic, Count=" + std::to_string(remaining) +
             ", MaxSubLength.MaximumLength=" + std::to_string(MaxSubLength.MaximumLength));
        break;
      case 0x52:
      case 0x55: {
        // Class UID and version name share the UIDitem reader, so a version name over 64
        // characters is also a protocol error.
        UIDitem& item = type == 0x52 ? ImpClass : ImpVersion;
        item.ItemType = type;
        if (!item.ReadDynamic(link)) {
          ProtocolError = item.ProtocolError;
          return false;
        }
        remaining -= item.Length + 4;
        Line(std::string(type == 0x52 ? "INFO, ImpClass" : "INFO, ImpVersion") +
             "::ReadDynamic, Count=" + std::to_string(remaining) + ", \"" + item.UID + "\"");
        break;
      }
      case 0x53:
        if (!AsyncOpWindow.ReadDynamic(link)) return false;
        remaining -= AsyncOpWindow.Length + 4;
        Line("INFO, AsyncOpWindow::ReadDynamic, Count=" + std::to_string(remaining));
        break;
      case 0x54:
        if (!SCPSCURole.ReadDynamic(link)) {
          ProtocolError = SCPSCURole.ProtocolError;
          return false;
        }
        remaining -= SCPSCURole.Length + 4;
        Line("INFO, SCPSCURole::ReadDynamic, Count=" + std::to_string(remaining));
        break;
      case 0x58:
        if (!UserIdent.ReadDynamic(link)) return false;
        remaining -= UserIdent.Length + 4;
        Line("INFO, UserIdent::ReadDynamic, Count=" + std::to_string(remaining));
        break;
      case 0x59:
        if (!UserIdentRes.ReadDynamic(link)) return false;
        remaining -= UserIdentRes.Length + 4;
        Line("INFO, UserIdentRes::ReadDynamic, Count=" + std::to_string(remaining) + ", " +
             UserIdentRes.ServerResponse);
        break;
      default:
        WriteLog("WARNING, UserInformation::Read Unknown Packet");
        // The type byte was already one of the remaining bytes, so remaining - 1 skips to the
        // item's end. The read then returns false with ProtocolError clear. When no read failed,
        // Judge in an association read treats this as ignorable and the read goes on.
        if (remaining > 1 && !link.Skip(static_cast<uint32_t>(remaining - 1))) return false;
        remaining = -1;
        break;
    }
  }
  if (remaining == 0) return true;
  // Reached on an overshoot, and after an unknown sub-item, where remaining was set to -1.
  WriteLog("WARNING, UserInformation::Read Count=" + std::to_string(remaining));
  return false;
}

// ---------------------------------------------------- A-ASSOCIATE-RQ / AC

AAssociateBase::AAssociateBase(uint8_t type) : ItemType(type) {
  // Every request and accept starts with the standard application context; SetApplicationContext
  // can replace it.
  SetApplicationContext(DicomApplicationContext);
}

void AAssociateBase::SetApplicationContext(const std::string& uid) { AppContext.Set(0x10, uid); }

// The header takes 74 bytes: type, reserved, a 32-bit length, then 68 counted bytes (version,
// reserved, two 16-byte titles and 32 reserved bytes). That is why the readers start from Length -
// 68.
void AAssociateBase::WriteHeader(Buffer& link) {
  link.WriteU8(ItemType);
  link.WriteU8(Reserved1);
  link.WriteU32(Length);
  link.WriteU16(ProtocolVersion);
  link.WriteU16(Reserved2);
  WriteFixed(link, CalledApTitle, 16);
  WriteFixed(link, CallingApTitle, 16);
  link.Write(Reserved3.data(), static_cast<uint32_t>(Reserved3.size()));
}

// Each title is read as exactly 16 characters, with no trimming.
bool AAssociateBase::ReadHeader(Buffer& link) {
  return link.ReadU8(Reserved1) && link.ReadU32(Length) && link.ReadU16(ProtocolVersion) &&
         link.ReadU16(Reserved2) && ReadText(link, 16, CalledApTitle) &&
         ReadText(link, 16, CallingApTitle) &&
         link.Read(Reserved3.data(), static_cast<uint32_t>(Reserved3.size()));
}

void AAssociateBase::DumpHeader(const char* heading) {
  Line(heading);
  Field("ItemType: ", ItemType);
  Field("Reserved1: ", Reserved1);
  Field("Length: ", Length);
  Field("ProtocolVersion: ", ProtocolVersion);
  Field("Reserved2: ", Reserved2);
  Field("CalledApTitle: ", Printable(CalledApTitle));
  Field("CallingApTitle: ", Printable(CallingApTitle));
  // Printable stops at the first zero byte, so zero padding is not logged.
  std::string reserved(Reserved3.begin(), Reserved3.end());
  Field("Reserved3: ", Printable(reserved));
}

namespace {

// Outcome of one item read inside an association PDU.
enum class ItemRead { Ok, Ignored, Failed };

// A nested item's own failure is ignored (the lengths decide), but not a
// lost connection or a protocol error.
ItemRead Judge(bool ok, bool protocolError, const Buffer& link, uint32_t failuresBefore,
               bool& pduProtocolError) {
  // Checked in this order: a protocol error wins, then any read failure counted on the link since
  // the snapshot, and only then the item's own result.
  if (protocolError) {
    pduProtocolError = true;
    return ItemRead::Failed;
  }
  if (link.ReadFailures != failuresBefore) return ItemRead::Failed;
  return ok ? ItemRead::Ok : ItemRead::Ignored;
}

// The application context (0x10) and user information (0x50) items, read
// alike in a request and an accept. False when the PDU read must stop.
bool ReadSharedItem(AAssociateBase& pdu, uint8_t type, Buffer& link, long long& remaining) {
  if (type == 0x10) {
    // The application context is not judged: any failure reading it ends the PDU read.
    if (!pdu.AppContext.ReadDynamic(link)) {
      pdu.ProtocolError = pdu.AppContext.ProtocolError;
      return false;
    }
    remaining -= pdu.AppContext.Length + 4;
    return true;
  }
  uint32_t failures = link.ReadFailures;
  bool ok = pdu.UserInfo.ReadDynamic(link);
  if (Judge(ok, pdu.UserInfo.ProtocolError, link, failures, pdu.ProtocolError) == ItemRead::Failed)
    return false;
  // After a read with a non-zero Length, Size returns the received Length plus 4. The whole item
  // is therefore counted even when one of its sub-items was skipped.
  remaining -= pdu.UserInfo.Size();
  return true;
}

}  // namespace

AAssociateRQ::AAssociateRQ() : AAssociateBase(0x01) {}

void AAssociateRQ::AddPresentationContext(std::unique_ptr<PresentationContext> context) {
  PresContexts.push_back(std::move(context));
}

int AAssociateRQ::Size() {
  // 72 is the 68 counted header bytes plus the application context's 4-byte item header. With a
  // 21-character context, one 83-byte presentation context and a 50-byte user information item,
  // Length is 226. The result, 232, adds type, reserved and the 32-bit length.
  int length = AppContext.Length + 72;
  for (auto& context : PresContexts) length += context->Size();
  length += UserInfo.Size();
  Length = static_cast<uint32_t>(length);
  return length + 6;
}

bool AAssociateRQ::Write(Buffer& link) {
  Size();
  WriteHeader(link);
  DumpHeader("INFO, AAssociateRQ::Write");
  // A failed header or application context flush ends the write at once. Later parts are all
  // attempted and only combined into the result.
  if (!link.Flush()) {
    WriteLog("ERROR, AAssociateRQ::Write Link.Flush()");
    return false;
  }
  AppContext.Write(link);
  if (!link.Flush()) {
    WriteLog("ERROR, AAssociateRQ::Write AppContext.Write()");
    return false;
  }
  bool ok = true;
  // Every context is written even after one has failed.
  for (auto& context : PresContexts) ok = context->Write(link) && ok;
  return UserInfo.Write(link) && ok;
}

bool AAssociateRQ::Read(Buffer& link) {
  uint8_t type = 0;
  return link.ReadU8(type) && ReadDynamic(link);  // the type is not examined
}

bool AAssociateRQ::ReadDynamic(Buffer& link) {
  ProtocolError = false;
  if (!ReadHeader(link)) return false;
  DumpHeader("INFO, AAssociateRQ::Read");
  // Kept in signed 64 bits, so a sub-item running past the counted length shows as a negative rest
  // instead of wrapping.
  long long remaining = static_cast<long long>(Length) - 68;
  size_t contexts = 0;
  while (remaining > 0) {
    uint8_t type = 0;
    if (!link.ReadU8(type)) return false;
    // The snapshot is taken before the item, so Judge can tell a lost connection from an item that
    // merely did not add up.
    uint32_t failures = link.ReadFailures;
    if (type == 0x10 || type == 0x50) {
      if (!ReadSharedItem(*this, type, link, remaining)) return false;
    } else if (type == 0x20) {
      if (TooManyContexts(contexts++, "AAssociateRQ::Read")) {
        ProtocolError = true;
        return false;
      }
      auto context = std::make_unique<PresentationContext>();
      bool ok = context->Read(link);
      if (Judge(ok, context->ProtocolError, link, failures, ProtocolError) == ItemRead::Failed)
        return false;
      // Size recomputes Length from the sub-items actually read. That equals the bytes this item
      // consumed, type byte included, even when its own length field disagreed.
      remaining -= context->Size();
      // A context whose read was ignored is still kept.
      PresContexts.push_back(std::move(context));
    } else {
      // The unknown item's bytes are left unread, and the read fails with a warning.
      WriteLog("WARNING, AAssociateRQ::Read Unknown Packet");
      remaining = -1;
    }
  }
  if (remaining == 0) return true;
  WriteLog("WARNING, AAssociateRQ::Read Count=" + std::to_string(remaining));
  return false;
}

AAssociateAC::AAssociateAC() : AAssociateBase(0x02) {}

void AAssociateAC::AddPresentationContextAccept(std::unique_ptr<PresentationContextAccept> item) {
  PresContextAccepts.push_back(std::move(item));
}

void AAssociateAC::SetUserInformation(const UserInformation& info) { UserInfo = info; }

int AAssociateAC::Size() {
  int length = AppContext.Length + 72;
  // Same arithmetic as the request, with accept items in place of presentation contexts.
  for (auto& item : PresContextAccepts) length += item->Size();
  length += UserInfo.Size();
  Length = static_cast<uint32_t>(length);
  return length + 6;
}

bool AAssociateAC::Write(Buffer& link) {
  Size();
  WriteHeader(link);
  DumpHeader("INFO, AAssociateAC::Write");
  // Unlike the request, a failed header flush does not stop the write; every part is tried.
  bool sent = link.Flush();
  AppContext.Write(link);
  sent = link.Flush() && sent;
  for (auto& item : PresContextAccepts) sent = item->Write(link) && sent;
  return UserInfo.Write(link) && sent;
}

bool AAssociateAC::Read(Buffer& link) {
  uint8_t type = 0;
  return link.ReadU8(type) && ReadDynamic(link);
}

bool AAssociateAC::ReadDynamic(Buffer& link) {
  ProtocolError = false;
  if (!ReadHeader(link)) return false;
  // The header dump needs LogLevel above 2 here, against above 1 in the request.
  if (LogLevel > 2) DumpHeader("INFO, AAssociateAC::Read");
  long long remaining = static_cast<long long>(Length) - 68;
  size_t accepts = 0;
  while (remaining > 0) {
    uint8_t type = 0;
    if (!link.ReadU8(type)) return false;
    uint32_t failures = link.ReadFailures;
    if (type == 0x10 || type == 0x50) {
      if (!ReadSharedItem(*this, type, link, remaining)) return false;
    } else if (type == 0x21) {
      if (TooManyContexts(accepts++, "AAssociateAC::Read")) {
        ProtocolError = true;
        return false;
      }
      auto item = std::make_unique<PresentationContextAccept>();
      bool ok = item->Read(link);
      if (Judge(ok, item->ProtocolError, link, failures, ProtocolError) == ItemRead::Failed)
        return false;
      // Size gives the received transfer syntax length plus 12, which is exactly the bytes this
      // item consumed, type byte included.
      remaining -= item->Size();
      PresContextAccepts.push_back(std::move(item));
    } else {
      // Unknown item: the rest of the PDU is skipped and the read fails.
      if (remaining > 1 && !link.Skip(static_cast<uint32_t>(remaining - 1))) return false;
      return false;
    }
  }
  return remaining == 0;
}

// ------------------------------------------------ reject, release, abort

bool AAssociateRJ::ReadDynamic(Buffer& link) {
  // Length is read but not compared: the four bytes after it are read in any case.
  return link.ReadU8(Reserved1) && link.ReadU32(Length) && link.ReadU8(Reserved2) &&
         link.ReadU8(Result) && link.ReadU8(Source) && link.ReadU8(Reason);
}

std::string AAssociateRJ::Bytes() const {
  // The length bytes are fixed at 0, 0, 0, 4 (4, big endian); the Length field is not used.
  const char bytes[] = {static_cast<char>(ItemType),
                        static_cast<char>(Reserved1),
                        0,
                        0,
                        0,
                        4,
                        static_cast<char>(Reserved2),
                        static_cast<char>(Result),
                        static_cast<char>(Source),
                        static_cast<char>(Reason)};
  return std::string(bytes, sizeof bytes);
}

int AReleaseRQ::Size() {
  // Release and abort PDUs have a fixed length of 4, for a total of 10 bytes.
  Length = 4;
  return 10;
}

bool AReleaseRQ::Write(Buffer& link) {
  Size();
  link.WriteU8(ItemType);
  link.WriteU8(Reserved1);
  link.WriteU32(Length);
  link.WriteU32(Reserved2);
  return link.Flush();
}

bool AReleaseRQ::ReadDynamic(Buffer& link) {
  return link.ReadU8(Reserved1) && link.ReadU32(Length) && link.ReadU32(Reserved2);
}

int AReleaseRP::Size() {
  Length = 4;
  return 10;
}

bool AReleaseRP::Write(Buffer& link) {
  Size();
  link.WriteU8(ItemType);
  link.WriteU8(Reserved1);
  link.WriteU32(Length);
  link.WriteU32(Reserved2);
  return link.Flush();
}

bool AReleaseRP::Read(Buffer& link) {
  uint8_t type = 0;
  return link.ReadU8(type) && ReadDynamic(link);
}

bool AReleaseRP::ReadDynamic(Buffer& link) {
  return link.ReadU8(Reserved1) && link.ReadU32(Length) && link.ReadU32(Reserved2);
}

int AAbortRQ::Size() {
  Length = 4;
  return 10;
}

std::string AAbortRQ::Bytes() const {
  // Same layout as the reject's bytes: Reserved2 and Reserved3 go out as one byte each, then
  // source and reason.
  const char bytes[] = {static_cast<char>(ItemType),
                        static_cast<char>(Reserved1),
                        0,
                        0,
                        0,
                        4,
                        static_cast<char>(Reserved2),
                        static_cast<char>(Reserved3),
                        static_cast<char>(Source),
                        static_cast<char>(Reason)};
  return std::string(bytes, sizeof bytes);
}

bool AAbortRQ::Write(Buffer& link) {
  Size();
  link.WriteU8(ItemType);
  link.WriteU8(Reserved1);
  link.WriteU32(Length);
  // Reserved2 and Reserved3 are single bytes, so type, reserved, length and these four bytes make
  // up the 10.
  link.WriteU8(Reserved2);
  link.WriteU8(Reserved3);
  link.WriteU8(Source);
  link.WriteU8(Reason);
  return link.Flush();
}
