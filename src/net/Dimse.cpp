// DIMSE command sets: the writers and readers of C-ECHO, C-FIND, N-CREATE
// and N-SET messages on top of the association's Read and Write.

#include "net/Dimse.h"

#include <initializer_list>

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
  for (const DcmTag& tag : elements) length += 8 + tag.Length;
  command.Append(DcmTag(0x0000, 0x0000, length, "UL"));
  for (const DcmTag& tag : elements) command.Append(DcmTag(tag));
}

bool HasElements(DcmObj* dco) { return dco && !dco->Items.empty(); }

}  // namespace

// ---- C-ECHO ----

bool CEcho::ReadRQ(PDU_Service* /*pdu*/, DcmObj* dco) {
  return dco && dco->GetUS(0x0000, 0x0100) == C_ECHO_RQ;
}

bool CEcho::WriteRSP(PDU_Service* pdu, DcmObj* dco) {
  if (!pdu || !dco) return false;
  std::string uid = dco->GetString(0x0000, 0x0002);
  if (uid.empty()) return false;
  DcmObj command;
  BuildCommand(command,
               {UI(0x0002, uid), US(0x0100, C_ECHO_RSP), US(0x0120, dco->GetUS(0x0000, 0x0110)),
                US(0x0800, dco->GetUS(0x0000, 0x0800)), US(0x0900, 0)});
  return pdu->Write(&command, uid, CommandMode);
}

bool CEcho::WriteRQ(PDU_Service* pdu, const std::string& sopClassUID) {
  if (!pdu) return false;
  DcmObj command;
  BuildCommand(command, {UI(0x0002, sopClassUID), US(0x0100, C_ECHO_RQ),
                         US(0x0110, NextMessageID()), US(0x0800, NoDataSet)});
  return pdu->Write(&command, sopClassUID, CommandMode);
}

bool CEcho::ReadRSP(PDU_Service* pdu) {
  if (!pdu) return false;
  DcmObj command;
  if (!pdu->Read(&command)) return false;
  return command.GetUS(0x0000, 0x0100) == C_ECHO_RSP && command.GetUS(0x0000, 0x0900) == 0;
}

// ---- C-FIND ----

bool CFind::ReadRQ(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo) {
  if (!HasElements(dco)) {
    WriteLog("ERROR, CFind::ReadRQ, DCO->Count() is zero");
    return false;
  }
  if (dco->GetUS(0x0000, 0x0100) != C_FIND_RQ) {
    WriteLog("ERROR, CFind::ReadRQ, DCO is not C-Find");
    return false;
  }
  if (dco->GetUS(0x0000, 0x0800) == NoDataSet) {
    WriteLog("ERROR, CFind::ReadRQ, DCO with no data section");
    return false;
  }
  if (pdu && ddo) return pdu->Read(ddo);
  return true;
}

bool CFind::WriteRQ(PDU_Service* pdu, DcmObj* ddo, const std::string& sopClassUID) {
  if (!pdu) {
    WriteLog("ERROR, CFind::WriteRQ, PDU is NULL");
    return false;
  }
  DcmObj command;
  BuildCommand(command, {UI(0x0002, sopClassUID), US(0x0100, C_FIND_RQ),
                         US(0x0110, NextMessageID()), US(0x0700, 0), US(0x0800, DataSetPresent)});
  if (!pdu->Write(&command, sopClassUID, CommandMode, HasElements(ddo))) {
    WriteLog("ERROR, CFind::WriteRQ, PDU->Write failed!");
    return false;
  }
  if (!HasElements(ddo)) return true;
  return pdu->Write(ddo, sopClassUID, DataSetMode);
}

int CFind::ReadRSP(PDU_Service* pdu, DcmObj* ddo) {
  DcmObj command;
  if (!pdu || !pdu->Read(&command)) {
    WriteLog("ERROR, CFind::ReadRSP, PDU->Read Failed!");
    return NoResponse;
  }
  if (command.GetUS(0x0000, 0x0100) != C_FIND_RSP) {
    WriteLog("ERROR, CFind::ReadRSP, DCO not C-Find");
    return NoResponse;
  }
  if (command.GetUS(0x0000, 0x0800) != NoDataSet) {
    // The identifier is read even when the caller has no use for it,
    // so that it does not stand in for the next response.
    DcmObj scratch;
    if (!pdu->Read(ddo ? ddo : &scratch)) return NoResponse;
  }
  return command.GetUS(0x0000, 0x0900);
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
  DcmObj command;
  BuildCommand(command,
               {UI(0x0002, uid), US(0x0100, C_FIND_RSP), US(0x0120, dco->GetUS(0x0000, 0x0110)),
                US(0x0800, withIdentifier ? DataSetPresent : NoDataSet), US(0x0900, status)});
  if (!pdu->Write(&command, uid, CommandMode, withIdentifier)) {
    WriteLog("ERROR, CFind::WriteRSP, Failed PDU->Write DCOR");
    return false;
  }
  if (!withIdentifier) return true;
  return pdu->Write(ddo, uid, DataSetMode);
}

// ---- N-CREATE and N-SET ----

bool NMessage::ReadRQ(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo) {
  if (!HasElements(dco)) return false;
  if (dco->GetUS(0x0000, 0x0100) != CommandField) return false;
  if (dco->GetUS(0x0000, 0x0800) != DataSetType && pdu && ddo) return pdu->Read(ddo);
  return true;
}

bool NMessage::WriteRSP(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo,
                        const std::string& sopInstanceUID, const std::string& sopClassUID,
                        uint16_t status) {
  if (!pdu || !HasElements(dco)) return false;
  MessageIDBeingRespondedTo = dco->GetUS(0x0000, 0x0110);
  DataSetType = HasElements(ddo) ? DataSetPresent : NoDataSet;

  DcmObj command;
  if (sopInstanceUID.empty())
    BuildCommand(command, {UI(0x0002, sopClassUID), US(0x0100, CommandField),
                           US(0x0120, MessageIDBeingRespondedTo), US(0x0800, DataSetType),
                           US(0x0900, status)});
  else
    BuildCommand(command, {UI(0x0002, sopClassUID), US(0x0100, CommandField),
                           US(0x0120, MessageIDBeingRespondedTo), US(0x0800, DataSetType),
                           US(0x0900, status), UI(0x1000, sopInstanceUID)});
  if (!pdu->Write(&command, sopClassUID, CommandMode, DataSetType == DataSetPresent)) return false;
  if (DataSetType == DataSetPresent) return pdu->Write(ddo, sopClassUID, DataSetMode);
  return true;
}

bool NCreate::ReadRQ(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo) {
  CommandField = N_CREATE_RQ;
  DataSetType = NoDataSet;
  return NMessage::ReadRQ(pdu, dco, ddo);
}

bool NCreate::WriteRSP(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo,
                       const std::string& sopInstanceUID, const std::string& sopClassUID,
                       uint16_t status) {
  CommandField = N_CREATE_RSP;
  return NMessage::WriteRSP(pdu, dco, ddo, sopInstanceUID, sopClassUID, status);
}

bool NSet::ReadRQ(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo) {
  CommandField = N_SET_RQ;
  DataSetType = NoDataSet;
  return NMessage::ReadRQ(pdu, dco, ddo);
}

bool NSet::WriteRSP(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo, const std::string& sopInstanceUID,
                    const std::string& sopClassUID, uint16_t status) {
  CommandField = N_SET_RSP;
  return NMessage::WriteRSP(pdu, dco, ddo, sopInstanceUID, sopClassUID, status);
}
