// DIMSE command sets: the writers and readers of C-ECHO, C-FIND, N-CREATE
// and N-SET messages on top of the association's Read and Write.

#include "net/Dimse.h"

#include <initializer_list>
#include <string_view>
#include <vector>

#include "common/Log.h"
#include "dicom/DcmObj.h"
#include "net/PDU_Service.h"

namespace {

DcmTag UI(uint16_t element, const std::string& uid) { return DcmTag(0x0000, element, uid, "UI"); }
DcmTag US(uint16_t element, uint16_t value) { return DcmTag(0x0000, element, value, "US"); }

// A command set: the group length (0000,0000) first, then the elements as
// given. Each following element counts 8 bytes of tag and length plus its
// (padded) value in Implicit VR Little Endian.
void BuildCommand(DcmObj& command, std::initializer_list<DcmTag> elements) {
  uint32_t length = 0;
  // The group length counts every following element as 8 bytes of tag and length plus its Length;
  // a US element whose Length is 2 adds 10.
  for (const DcmTag& tag : elements) length += 8 + tag.Length;
  // Appended first and not counted in its own sum, since the group length covers only the bytes
  // after it.
  command.Append(DcmTag(0x0000, 0x0000, length, "UL"));
  // Each element is copied: the elements of an initializer list are const and cannot be moved
  // from.
  for (const DcmTag& tag : elements) command.Append(DcmTag(tag));
}

// A null object and an object without elements both count as "no data set"; the writers use this
// to decide whether a data set is announced and sent.
bool HasElements(DcmObj* dco) { return dco && !dco->Items.empty(); }

// One element of a command set for EncodeCommand: a UID or a US value.
struct CommandField {
  uint16_t element;
  // A view: the string it looks at must outlive the EncodeCommand call; the callers pass strings
  // that live across that call.
  std::string_view uid;  // used when isUID
  uint16_t value = 0;
  bool isUID = false;
};

CommandField UIField(uint16_t element, std::string_view uid) { return {element, uid, 0, true}; }
CommandField USField(uint16_t element, uint16_t value) { return {element, {}, value, false}; }

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  // Little endian, low byte first: 0x8020 goes out as 0x20, 0x80.
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  // Low byte first: 4 goes out as 04 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The bytes BuildCommand's set encodes to, written straight: Implicit VR
// Little Endian, the group length first, a UID padded with a zero byte to
// even length.
void EncodeCommand(std::vector<uint8_t>& out, std::initializer_list<CommandField> fields) {
  auto length = [](const CommandField& f) -> uint32_t {
    // A UID's length is rounded up to even: 17 characters give 18, 18 stay 18. A US value is
    // always 2 bytes.
    return f.isUID ? static_cast<uint32_t>((f.uid.size() + 1) & ~size_t{1}) : 2;
  };
  uint32_t total = 0;
  // As in BuildCommand, the group length element itself is left out of the total.
  for (const CommandField& f : fields) total += 8 + length(f);
  // Cleared so that a reused vector starts empty.
  out.clear();
  // 12 bytes for the group length element (4 of tag, 4 of length, 4 of value) plus total. For a
  // 27-character UID and four US fields: 36 + 40 = 76, so 88 bytes in all.
  out.reserve(12 + total);
  PutU16(out, 0x0000);
  PutU16(out, 0x0000);
  PutU32(out, 4);
  PutU32(out, total);
  for (const CommandField& f : fields) {
    PutU16(out, 0x0000);
    PutU16(out, f.element);
    PutU32(out, length(f));
    if (f.isUID) {
      out.insert(out.end(), f.uid.begin(), f.uid.end());
      // The padding byte makes the bytes match the even length written above.
      if (f.uid.size() % 2 != 0) out.push_back(0);
    } else {
      PutU16(out, f.value);
    }
  }
}

}  // namespace

// ---- C-ECHO ----

bool CEcho::ReadRQ(PDU_Service* /*pdu*/, DcmObj* dco) {
  // Only the command field is checked; pdu is not used.
  return dco && dco->GetUS(0x0000, 0x0100) == C_ECHO_RQ;
}

bool CEcho::WriteRSP(PDU_Service* pdu, DcmObj* dco) {
  if (!pdu || !dco) return false;
  std::string uid = dco->GetString(0x0000, 0x0002);
  // Without an Affected SOP Class UID nothing is sent.
  if (uid.empty()) return false;
  DcmObj command;
  // The request's message ID is echoed into (0000,0120), and its data set type (0000,0800) is
  // copied as received.
  BuildCommand(command,
               {UI(0x0002, uid), US(0x0100, C_ECHO_RSP), US(0x0120, dco->GetUS(0x0000, 0x0110)),
                US(0x0800, dco->GetUS(0x0000, 0x0800)), US(0x0900, 0)});
  return pdu->Write(&command, uid, CommandMode);
}

bool CEcho::WriteRQ(PDU_Service* pdu, const std::string& sopClassUID) {
  if (!pdu) return false;
  DcmObj command;
  // Each call takes a new message ID from the shared counter.
  BuildCommand(command, {UI(0x0002, sopClassUID), US(0x0100, C_ECHO_RQ),
                         US(0x0110, NextMessageID()), US(0x0800, NoDataSet)});
  return pdu->Write(&command, sopClassUID, CommandMode);
}

bool CEcho::ReadRSP(PDU_Service* pdu) {
  if (!pdu) return false;
  DcmObj command;
  if (!pdu->Read(&command)) return false;
  // Any other command or any nonzero status gives false.
  return command.GetUS(0x0000, 0x0100) == C_ECHO_RSP && command.GetUS(0x0000, 0x0900) == 0;
}

// ---- C-FIND ----

bool CFind::ReadRQ(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo) {
  // The checks run in this order and each failure writes one log line.
  if (!HasElements(dco)) {
    WriteLog("ERROR, CFind::ReadRQ, DCO->Count() is zero");
    return false;
  }
  if (dco->GetUS(0x0000, 0x0100) != C_FIND_RQ) {
    WriteLog("ERROR, CFind::ReadRQ, DCO is not C-Find");
    return false;
  }
  // Only 0x0101 is read as "no identifier"; any other value counts as announcing one.
  if (dco->GetUS(0x0000, 0x0800) == NoDataSet) {
    WriteLog("ERROR, CFind::ReadRQ, DCO with no data section");
    return false;
  }
  // Without both pdu and ddo the check alone decides, and the identifier is left unread on the
  // association.
  if (pdu && ddo) return pdu->Read(ddo);
  return true;
}

bool CFind::WriteRQ(PDU_Service* pdu, DcmObj* ddo, const std::string& sopClassUID) {
  if (!pdu) {
    WriteLog("ERROR, CFind::WriteRQ, PDU is NULL");
    return false;
  }
  // Taken once, so both branches send the same ID; each call advances the counter.
  const uint16_t messageID = NextMessageID();
  bool sent = false;
  // With the dump on, the set is built as an object the dump can show; otherwise the same bytes
  // are written directly by EncodeCommand.
  if (pdu->DumpEnabled) {
    DcmObj command;
    BuildCommand(command, {UI(0x0002, sopClassUID), US(0x0100, C_FIND_RQ), US(0x0110, messageID),
                           US(0x0700, 0), US(0x0800, DataSetPresent)});
    sent = pdu->Write(&command, sopClassUID, CommandMode, HasElements(ddo));
  } else {
    std::vector<uint8_t> command;
    EncodeCommand(
        command, {UIField(0x0002, sopClassUID), USField(0x0100, C_FIND_RQ),
                  USField(0x0110, messageID), USField(0x0700, 0), USField(0x0800, DataSetPresent)});
    sent = pdu->WriteEncoded(command, CommandMode, HasElements(ddo));
  }
  if (!sent) {
    WriteLog("ERROR, CFind::WriteRQ, PDU->Write failed!");
    return false;
  }
  // With no elements in ddo only the command set goes out.
  if (!HasElements(ddo)) return true;
  return pdu->Write(ddo, sopClassUID, DataSetMode);
}

int CFind::ReadRSP(PDU_Service* pdu, DcmObj* ddo) {
  DcmObj command;
  // A null pdu is treated like a failed read.
  if (!pdu || !pdu->Read(&command)) {
    WriteLog("ERROR, CFind::ReadRSP, PDU->Read Failed!");
    return NoResponse;
  }
  if (command.GetUS(0x0000, 0x0100) != C_FIND_RSP) {
    WriteLog("ERROR, CFind::ReadRSP, DCO not C-Find");
    return NoResponse;
  }
  // Any value other than 0x0101 means an identifier follows.
  if (command.GetUS(0x0000, 0x0800) != NoDataSet) {
    // The identifier is read even when the caller has no use for it,
    // so that it does not stand in for the next response.
    DcmObj scratch;
    // Without a ddo the identifier is read into a local object and dropped.
    if (!pdu->Read(ddo ? ddo : &scratch)) return NoResponse;
  }
  // The status is unsigned 16-bit widened to int, so 0xFF00 becomes 65280 and no status can equal
  // NoResponse (-1).
  return command.GetUS(0x0000, 0x0900);
}

bool CFind::EncodeRSP(DcmObj* dco, bool withIdentifier, uint16_t status,
                      std::vector<uint8_t>& command) {
  if (!dco) return false;
  // The local string outlives EncodeCommand, which holds a view of it.
  const std::string uid = dco->GetString(0x0000, 0x0002);
  if (uid.empty()) return false;
  EncodeCommand(command, {UIField(0x0002, uid), USField(0x0100, C_FIND_RSP),
                          USField(0x0120, dco->GetUS(0x0000, 0x0110)),
                          USField(0x0800, withIdentifier ? DataSetPresent : NoDataSet),
                          USField(0x0900, status)});
  return true;
}

bool CFind::WriteEncodedRSP(PDU_Service* pdu, std::span<const uint8_t> command,
                            std::span<const uint8_t> identifier) {
  // pdu must not be null: it is used without a check. The third argument tells whether an
  // identifier follows.
  if (!pdu->WriteEncoded(command, CommandMode, !identifier.empty())) {
    // A failure while the socket's Woken flag is set is not logged.
    if (!pdu->Link.dsocket->Woken) WriteLog("ERROR, CFind::WriteRSP, Failed PDU->Write DCOR");
    return false;
  }
  if (identifier.empty()) return true;
  // The identifier bytes go out as given, with no re-encoding.
  return pdu->WriteEncoded(identifier, DataSetMode);
}

bool CFind::WriteRSP(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo, uint16_t status) {
  if (!pdu) {
    WriteLog("ERROR, CFind::WriteRSP, PDU==NULL");
    return false;
  }
  if (!dco) {
    WriteLog("ERROR, CFind::WriteRSP, DCO==NULL");
    return false;
  }
  std::string uid = dco->GetString(0x0000, 0x0002);
  if (uid.empty()) {
    WriteLog("ERROR, CFind::WriteRSP, SOPClassUID.Length==0");
    return false;
  }
  // An identifier without elements would be announced and never sent,
  // leaving the peer waiting: it counts as none.
  const bool withIdentifier = HasElements(ddo);
  if (!pdu->DumpEnabled) {
    // The command set goes out as bytes; the dump needs the set itself.
    std::vector<uint8_t> command;
    (void)EncodeRSP(dco, withIdentifier, status, command);
    if (!pdu->WriteEncoded(command, CommandMode, withIdentifier)) {
      if (!pdu->Link.dsocket->Woken) WriteLog("ERROR, CFind::WriteRSP, Failed PDU->Write DCOR");
      return false;
    }
    if (!withIdentifier) return true;
    // The identifier still goes out as an object on this branch; only the command set was
    // pre-encoded.
    return pdu->Write(ddo, uid, DataSetMode);
  }
  // Dump branch: the same command set, built as an object.
  DcmObj command;
  BuildCommand(command,
               {UI(0x0002, uid), US(0x0100, C_FIND_RSP), US(0x0120, dco->GetUS(0x0000, 0x0110)),
                US(0x0800, withIdentifier ? DataSetPresent : NoDataSet), US(0x0900, status)});
  if (!pdu->Write(&command, uid, CommandMode, withIdentifier)) {
    if (!pdu->Link.dsocket->Woken) WriteLog("ERROR, CFind::WriteRSP, Failed PDU->Write DCOR");
    return false;
  }
  if (!withIdentifier) return true;
  return pdu->Write(ddo, uid, DataSetMode);
}

// ---- N-CREATE and N-SET ----

bool NMessage::ReadRQ(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo) {
  if (!HasElements(dco)) return false;
  // CommandField is set by the subclass's ReadRQ before this call.
  if (dco->GetUS(0x0000, 0x0100) != CommandField) return false;
  // The subclasses set DataSetType to 0x0101, so any other value in the request means a data set
  // follows. Without pdu or ddo the data set is left unread and true is returned.
  if (dco->GetUS(0x0000, 0x0800) != DataSetType && pdu && ddo) return pdu->Read(ddo);
  return true;
}

bool NMessage::WriteRSP(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo,
                        const std::string& sopInstanceUID, const std::string& sopClassUID,
                        uint16_t status) {
  if (!pdu || !HasElements(dco)) return false;
  // These fields now hold the response's values and overwrite what ReadRQ stored.
  MessageIDBeingRespondedTo = dco->GetUS(0x0000, 0x0110);
  DataSetType = HasElements(ddo) ? DataSetPresent : NoDataSet;

  DcmObj command;
  // With an empty instance UID, (0000,1000) is left out; otherwise it goes last, which keeps the
  // tags ascending since 0x1000 > 0x0900.
  if (sopInstanceUID.empty())
    BuildCommand(command, {UI(0x0002, sopClassUID), US(0x0100, CommandField),
                           US(0x0120, MessageIDBeingRespondedTo), US(0x0800, DataSetType),
                           US(0x0900, status)});
  else
    BuildCommand(command, {UI(0x0002, sopClassUID), US(0x0100, CommandField),
                           US(0x0120, MessageIDBeingRespondedTo), US(0x0800, DataSetType),
                           US(0x0900, status), UI(0x1000, sopInstanceUID)});
  if (!pdu->Write(&command, sopClassUID, CommandMode, DataSetType == DataSetPresent)) return false;
  // The data set is sent only when it was announced, so an empty ddo sends the command alone.
  if (DataSetType == DataSetPresent) return pdu->Write(ddo, sopClassUID, DataSetMode);
  return true;
}

bool NCreate::ReadRQ(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo) {
  // Both fields are reset before each check, so a reused object does not keep a previous
  // response's values.
  CommandField = N_CREATE_RQ;
  DataSetType = NoDataSet;
  return NMessage::ReadRQ(pdu, dco, ddo);
}

bool NCreate::WriteRSP(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo,
                       const std::string& sopInstanceUID, const std::string& sopClassUID,
                       uint16_t status) {
  // The message ID and data set type are filled in by the base.
  CommandField = N_CREATE_RSP;
  return NMessage::WriteRSP(pdu, dco, ddo, sopInstanceUID, sopClassUID, status);
}

bool NSet::ReadRQ(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo) {
  // The same reset as in NCreate, with the N-SET command field.
  CommandField = N_SET_RQ;
  DataSetType = NoDataSet;
  return NMessage::ReadRQ(pdu, dco, ddo);
}

bool NSet::WriteRSP(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo, const std::string& sopInstanceUID,
                    const std::string& sopClassUID, uint16_t status) {
  // Only the command field differs from NCreate's response.
  CommandField = N_SET_RSP;
  return NMessage::WriteRSP(pdu, dco, ddo, sopInstanceUID, sopClassUID, status);
}
