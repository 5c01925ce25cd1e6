// ChildThread: one association on an accepted connection. It negotiates
// the association and dispatches every message by its command field until
// the peer releases, aborts or breaks the connection.
#include "scp/ChildThread.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/LogBudget.h"
#include "common/LogFlood.h"
#include "common/Util.h"
#include "db/SQLdb.h"
#include "dicom/DcmObj.h"
#include "dicom/WellKnownUIDs.h"
#include "net/Dimse.h"
#include "net/PDU.h"
#include "net/PDU_Service.h"
#include "net/Socket.h"
#include "scp/ConnectionCloser.h"
#include "scp/MPPS.h"
#include "scp/WorklistFind.h"

namespace {

// What the message loop does after one message.
enum class Next { Continue, End, EndAtOnce };

Next HandleFind(PDU_Service& pdu, DcmObj& command, const std::string& socketText) {
  const bool worklist = pdu.GetAbstractSyntax() == ModalityWorklistFind;
  if (!(worklist ? ProcessWorklistFind(pdu, command) : RefuseFindOnOtherModel(pdu, command))) {
    // An answer ended on purpose (room, memory, the stop) gets the line of
    // its abort instead.
    const Socket& socket = *pdu.Link.dsocket;
    const bool ended =
        socket.Woken || (socket.Breaker && socket.Breaker->Level() >= AbortForMemory);
    if (!ended) WriteLog("ERROR: Find RQ: Failed!, Socket: " + socketText);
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
    if (!pdu.Link.dsocket->Woken) WriteLog("ERROR: Echo RSP: Failed!, Socket: " + socketText);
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

// An N-SET or N-CREATE of a class no handler is for: nothing is done, and
// the answer says so.
MPPSStatus NotSupported(const char* message, const std::string& classUID) {
  WriteLog(std::string("ERROR: ") + message +
           " RQ: SOP class not supported, nothing stored: " + LogSafe(classUID));
  return MPPSStatus::ClassNotSupported;
}

// An MPPS message whose change was stored keeps its lines (`event`): they
// record the change, and each instance changes at most twice.
Next HandleSet(PDU_Service& pdu, DcmObj& command, const std::string& socketText, LogEvent& event) {
  DcmObj dataset;
  MPPSStatus status = MPPSStatus::ProcessingFailure;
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
  bool changed = false;
  status = classUID == ModalityPerformedProcedureStep ? SetMPPS(dataset, instanceUID, &changed)
                                                      : NotSupported("N-SET", classUID);
  if (changed) event.Keep();
  dataset.Clear();
  if (!nset.WriteRSP(&pdu, &command, &dataset, instanceUID, classUID,
                     static_cast<uint16_t>(status))) {
    if (!pdu.Link.dsocket->Woken) WriteLog("Failed RSP Write");
    return Next::End;
  }
  if (LogLevel > 0) WriteLog("Succesful RSP Write");
  return Next::Continue;
}

Next HandleCreate(PDU_Service& pdu, DcmObj& command, const std::string& socketText,
                  LogEvent& event) {
  DcmObj dataset;
  MPPSStatus status = MPPSStatus::ProcessingFailure;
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
  status = classUID == ModalityPerformedProcedureStep ? CreateMPPS(dataset, instanceUID)
                                                      : NotSupported("N-CREATE", classUID);
  // An instance created is a record stored.
  if (classUID == ModalityPerformedProcedureStep && status == MPPSStatus::Success) event.Keep();
  // Only what was created is echoed back.
  if (status != MPPSStatus::Success) dataset.Clear();
  if (!ncreate.WriteRSP(&pdu, &command, &dataset, instanceUID, classUID,
                        static_cast<uint16_t>(status))) {
    if (!pdu.Link.dsocket->Woken) WriteLog("Failed RSP Write");
    return Next::End;
  }
  if (LogLevel > 0) WriteLog("Succesful RSP Write");
  return Next::Continue;
}

Next Dispatch(PDU_Service& pdu, DcmObj& command, const std::string& socketText, LogEvent& event) {
  if (command.TooManyElements || command.MemoryRefused != ChargeResult::Taken) {
    // A command set is a dozen elements; this one is no request to answer.
    WriteLog(
        std::string("ERROR: Command set refused, ") +
        (command.TooManyElements ? "too many elements" : ChargeRefusalText(command.MemoryRefused)) +
        ", Socket: " + socketText);
    return Next::End;
  }
  switch (command.GetUS(0x0000, 0x0100)) {
    case C_FIND_RQ:
      return HandleFind(pdu, command, socketText);
    case C_ECHO_RQ:
      return HandleEcho(pdu, command, socketText);
    case N_SET_RQ:
      return HandleSet(pdu, command, socketText, event);
    case N_CREATE_RQ:
      return HandleCreate(pdu, command, socketText, event);
    case C_CANCEL_RQ:
      // Its request has been answered in full: nothing is left to cancel.
      if (LogLevel > 1)
        WriteLog("INFO, C-CANCEL-RQ after the answer, ignored, Socket: " + socketText);
      return Next::Continue;
    default:
      WriteLog("ERROR: Service not implemented, Socket: " + socketText);
      return Next::End;
  }
}

}  // namespace

void ConnectionLines::Tick() {
  failedRequests.Tick();
  abortedForRoom.Tick();
  abortedForMemory.Tick();
}

void ConnectionLines::Flush() {
  failedRequests.Flush();
  abortedForRoom.Flush();
  abortedForMemory.Flush();
  associations.Flush();
}

std::string LimitRejection() {
  AAssociateRJ reject;
  reject.Result = 2;
  reject.Source = 3;
  reject.Reason = 2;
  return reject.Bytes();
}

void ChildThread::Ended() {
  if (ended_) ended_();
  ended_ = nullptr;
}

void ChildThread::Execute() {
  const std::string socketText = std::to_string(socketHandle);
  // TCP_NODELAY comes with the connection from the listening socket.
  auto pdu = std::make_unique<PDU_Service>();
  if (LogLevel > 1) pdu->DumpEnabled = true;
  pdu->PreferJPEG2000 = true;
  pdu->RequestSeconds = limits_.requestSeconds;
  pdu->MessageSeconds = limits_.messageSeconds;
  Socket& socket = *pdu->Link.dsocket;
  socket.Breaker = breaker_;
  // What the request made the layers below log is known to be worth its
  // lines only once the request is taken: the lines of one that fails go
  // out as one, no more often than a flood of connections allows.
  std::vector<std::string> requestLines;
  bool associated = false;
  {
    LogHold hold;
    associated = pdu->Multiplex(socketHandle);
    requestLines = hold.Take();
  }
  if (!associated) {
    Ended();
    if (!socket.Woken) requestLines.push_back("ERROR: Association Failed! Socket: " + socketText);
    lines_.failedRequests.WriteLines(requestLines);
    lines_.Tick();
    if (socket.Woken && breaker_ && breaker_->Level() == AbortForRoom && socket.Connected) {
      // Made room before its request was whole: the request is refused as
      // a connection beyond the bound would be.
      platform::SocketHandle handle = socket.Socketfd;
      socket.Socketfd = 0;
      socket.Connected = false;
      closer_.Refuse(handle, LimitRejection());
    }
    return;
  }
  if (breaker_) breaker_->Progress().Finished();
  {
    LogEvent start(lines_.Events());
    WriteLogLines(requestLines);
    // The title as it came, blanks included: what the peer really sent.
    if (LogLevel > 0)
      WriteLog("Associated with " + pdu->assocAC.CallingApTitle + ", Socket: " + socketText);
  }
  DcmObj command;
  Next next = Next::Continue;
  bool endedInHandler = false;  // else by the peer, or in a wait for its message
  // Each message's lines, from its read to its answer, are one event; the
  // read that finds the association ended begins the end's.
  std::optional<LogEvent> event;
  for (;;) {
    event.emplace(lines_.Events());
    if (next != Next::Continue || !pdu->Read(&command)) break;
    try {
      next = Dispatch(*pdu, command, socketText, *event);
    } catch (const std::exception& e) {
      WriteLog(std::string("ERROR, Exception in association, ") + e.what() +
               ", Socket: " + socketText);
      next = Next::End;
    } catch (...) {
      WriteLog("ERROR, Exception in association, Socket: " + socketText);
      next = Next::End;
    }
    command.Clear();
    endedInHandler = next != Next::Continue;
  }
  Ended();
  if (next == Next::EndAtOnce) return;
  const int level = breaker_ ? breaker_->Level() : 0;
  // An answer that gave up its memory may have been asked between two
  // sends, without a wait to end.
  const bool answerGivenUp = endedInHandler && level == AbortForMemory;
  if ((socket.Woken || answerGivenUp) && socket.Connected) {
    // Ended by this side between messages (or cut): the peer is told.
    if (answerGivenUp)
      lines_.abortedForMemory.Write(
          "WARNING, Association aborted, its answer held memory that its peer took too slowly "
          "while another request needed it, Socket: " +
          socketText);
    else if (level == AbortForMemory)
      lines_.abortedForMemory.Write(
          "WARNING, Association aborted, its message held memory without progress while another "
          "request needed it, Socket: " +
          socketText);
    else if (level >= AbortForRoom && level < CutForStop)
      lines_.abortedForRoom.Write(
          "WARNING, Association aborted, room was needed for a new association, Socket: " +
          socketText);
    else
      WriteLog(std::string("WARNING, Association aborted, ") +
               (level >= CutForStop ? "still busy when the service stopped"
                                    : "the service is stopping") +
               ", Socket: " + socketText);
    if (socket.SendCut || answerGivenUp) {
      // The peer is in the middle of our message, or behind with it: an
      // A-ABORT would wait behind what it has not taken. The connection is
      // reset instead, and what it has not taken is dropped.
      (void)platform::SetAbortiveClose(socket.Socketfd);
    } else {
      // Only when it fits the send queue now: the peer may be one that
      // reads slowly, and this thread ends at once.
      const std::string abort = pdu->abortRQ.Bytes();
      (void)platform::SendNow(socket.Socketfd, abort.data(), abort.size());
    }
  }
  event.reset();
  // The connection closes after the pause, without this thread: the
  // closer takes the handle and logs "Close Connection: " then.
  platform::SocketHandle handle = socket.Socketfd;
  socket.Socketfd = 0;
  socket.Connected = false;
  pdu.reset();
  closer_.Close(handle, socketHandle);
  lines_.Tick();
}
