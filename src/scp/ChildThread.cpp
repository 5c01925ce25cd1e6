// ChildThread: one association on an accepted connection. It negotiates
// the association and dispatches every message by its command field until
// the peer releases, aborts or breaks the connection.
#include "scp/ChildThread.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "common/Log.h"
#include "common/Util.h"
#include "dicom/DcmObj.h"
#include "dicom/WellKnownUIDs.h"
#include "net/Dimse.h"
#include "net/PDU_Service.h"
#include "net/Socket.h"
#include "scp/MPPS.h"
#include "scp/WorklistFind.h"

namespace {

// The connection stays open this long after the association ended, so the
// peer closes first.
constexpr auto kClosePause = std::chrono::milliseconds(2000);

std::atomic<int> liveAssociations{0};

// What the message loop does after one message.
enum class Next { Continue, End, EndAtOnce };

}  // namespace

int ChildThread::LiveCount() { return liveAssociations; }

void ChildThread::Start(std::unique_ptr<ChildThread> child) {
  // The handle belongs to the child from here on; a thread that cannot be
  // made must not leave the connection open.
  const int handle = child->socketHandle;
  try {
    ++liveAssociations;
    std::thread([c = std::move(child)] {
      try {
        c->Execute();
      } catch (...) {
        WriteLog("ERROR, Exception in association thread, Socket: " +
                 std::to_string(c->socketHandle));
      }
      --liveAssociations;
    }).detach();
  } catch (...) {
    --liveAssociations;
    platform::CloseSocket(handle);
    throw;
  }
}

namespace {

Next HandleFind(PDU_Service& pdu, DcmObj& command, const std::string& socketText) {
  if (pdu.GetAbstractSyntax() != ModalityWorklistFind) return Next::End;
  if (!ProcessWorklistFind(pdu, command)) {
    WriteLog("ERROR: Find RQ: Failed!, Socket: " + socketText);
    return Next::End;
  }
  return Next::Continue;
}

Next HandleEcho(PDU_Service& pdu, DcmObj& command, const std::string& socketText) {
  if (!CEcho::ReadRQ(&pdu, &command)) {
    WriteLog("ERROR: Echo RQ: Failed!, Socket: " + socketText);
    return Next::Continue;
  }
  if (!CEcho::WriteRSP(&pdu, &command)) {
    WriteLog("ERROR: Echo RSP: Failed!, Socket: " + socketText);
    return Next::End;
  }
  if (LogLevel > 0) WriteLog("Echo RSP: Ok!, Socket: " + socketText);
  return Next::Continue;
}

// The data set of an N-SET or N-CREATE did not arrive or could not be read:
// the peer released, aborted or broke the association, or the association
// service aborted it. Nothing is written and nothing can be answered.
Next DataSetLost(const char* message, const std::string& socketText) {
  WriteLog(std::string("ERROR: ") + message +
           " RQ: data set not read, nothing stored, Socket: " + socketText);
  return Next::End;
}

Next HandleSet(PDU_Service& pdu, DcmObj& command, const std::string& socketText) {
  DcmObj dataset;
  MPPSStatus status = MPPSStatus::Success;
  if (LogLevel > 0) WriteLog("N-SET");
  std::string classUID = command.GetString(0x0000, 0x0003);
  std::string instanceUID = command.GetString(0x0000, 0x1001);
  NSet nset;
  bool read = false;
  try {
    read = nset.ReadRQ(&pdu, &command, &dataset);
  } catch (...) {
    WriteLog("ERROR: Exception Read Set RQ");
    pdu.Close();
    return Next::EndAtOnce;
  }
  if (!read) return DataSetLost("N-SET", socketText);
  if (classUID == ModalityPerformedProcedureStep) status = SetMPPS(dataset, instanceUID);
  dataset.Clear();
  if (!nset.WriteRSP(&pdu, &command, &dataset, instanceUID, classUID,
                     static_cast<uint16_t>(status))) {
    WriteLog("Failed RSP Write");
    return Next::End;
  }
  if (LogLevel > 0) WriteLog("Succesful RSP Write");
  return Next::Continue;
}

Next HandleCreate(PDU_Service& pdu, DcmObj& command, const std::string& socketText) {
  DcmObj dataset;
  MPPSStatus status = MPPSStatus::Success;
  if (LogLevel > 0) WriteLog("N-CREATE");
  std::string classUID = command.GetString(0x0000, 0x0002);
  std::string instanceUID = command.GetString(0x0000, 0x1000);
  NCreate ncreate;
  bool read = false;
  try {
    read = ncreate.ReadRQ(&pdu, &command, &dataset);
  } catch (...) {
    WriteLog("ERROR: Exception Read Create RQ");
    pdu.Close();
    return Next::EndAtOnce;
  }
  if (!read) return DataSetLost("N-CREATE", socketText);
  if (classUID == ModalityPerformedProcedureStep) status = CreateMPPS(dataset, instanceUID);
  // A refused data set was cut short: it is not echoed back.
  if (dataset.TooManyElements) dataset.Clear();
  if (!ncreate.WriteRSP(&pdu, &command, &dataset, instanceUID, classUID,
                        static_cast<uint16_t>(status))) {
    WriteLog("Failed RSP Write");
    return Next::End;
  }
  if (LogLevel > 0) WriteLog("Succesful RSP Write");
  return Next::Continue;
}

Next Dispatch(PDU_Service& pdu, DcmObj& command, const std::string& socketText) {
  if (command.TooManyElements) {
    // A command set is a dozen elements; this one is no request to answer.
    WriteLog("ERROR: Command set refused, too many elements, Socket: " + socketText);
    return Next::End;
  }
  switch (command.GetUS(0x0000, 0x0100)) {
    case C_FIND_RQ:
      return HandleFind(pdu, command, socketText);
    case C_ECHO_RQ:
      return HandleEcho(pdu, command, socketText);
    case N_SET_RQ:
      return HandleSet(pdu, command, socketText);
    case N_CREATE_RQ:
      return HandleCreate(pdu, command, socketText);
    default:
      WriteLog("ERROR: Service not implemented, Socket: " + socketText);
      return Next::End;
  }
}

}  // namespace

void ChildThread::Execute() {
  const std::string socketText = std::to_string(socketHandle);
  // Responses leave as many small sends (a command, then its data set);
  // without this each would wait for the peer's delayed acknowledgement.
  platform::SetNoDelay(socketHandle);
  auto pdu = std::make_unique<PDU_Service>();
  if (LogLevel > 1) pdu->DumpEnabled = true;
  pdu->PreferJPEG2000 = true;
  if (!pdu->Multiplex(socketHandle)) {
    WriteLog("ERROR: Association Failed! Socket: " + socketText);
    return;
  }
  if (LogLevel > 0)
    WriteLog("Associated with " + Trim(pdu->assocAC.CallingApTitle) + ", Socket: " + socketText);
  DcmObj command;
  Next next = Next::Continue;
  while (next == Next::Continue && pdu->Read(&command)) {
    try {
      next = Dispatch(*pdu, command, socketText);
    } catch (const std::exception& e) {
      WriteLog(std::string("ERROR, Exception in association, ") + e.what() +
               ", Socket: " + socketText);
      next = Next::End;
    } catch (...) {
      WriteLog("ERROR, Exception in association, Socket: " + socketText);
      next = Next::End;
    }
    command.Clear();
  }
  if (next == Next::EndAtOnce) return;
  std::this_thread::sleep_for(kClosePause);
  pdu.reset();
  if (LogLevel > 0) WriteLog("Close Connection: " + socketText);
}
