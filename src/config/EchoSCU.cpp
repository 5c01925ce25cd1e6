// EchoSCU: one association, one C-ECHO, one answer.
#include "config/EchoSCU.h"

#include "common/Log.h"
#include "net/Dimse.h"
#include "net/FindSCU.h"
#include "net/PDU_Service.h"

bool WriteEchoRQ(PDU_Service* pdu, const std::string& sopClassUID) {
  return CEcho::WriteRQ(pdu, sopClassUID);
}

bool ReadEchoRSP(PDU_Service* pdu) { return CEcho::ReadRSP(pdu); }

bool EchoSCU(const std::string& callingAETitle, const std::string& calledAETitle,
             const std::string& host, const std::string& port, int timeoutSeconds) {
  PDU_Service pdu;
  // Above log level 1 the PDU service's dump is switched on for this exchange.
  if (LogLevel > 1) pdu.DumpEnabled = true;
  bool result = false;
  // Each step runs only after the one before succeeded; a failure logs its line and leaves the
  // result false.
  if (!OpenAssociationDefaultTS(&pdu, callingAETitle, calledAETitle, host, port,
                                kVerificationSOPClass, timeoutSeconds))
    WriteLog("ERROR, EchoSCU, OpenAssoc failed");
  else if (!WriteEchoRQ(&pdu, kVerificationSOPClass))
    WriteLog("ERROR, EchoSCU, WriteEchoRQ failed");
  else
    result = ReadEchoRSP(&pdu);
  // Releases the association when one was set up; always true.
  (void)pdu.Close();
  // True only when the answer was read and accepted by ReadEchoRSP.
  return result;
}
