// multi_scp: the DICOM listener and the association threads. The listener
// accepts connections on WL_Port and gives each to a thread of its own,
// which negotiates the association and dispatches every message by its
// command field until the peer releases, aborts or breaks the connection.
#include "server/multi_scp.h"

#include <chrono>
#include <exception>
#include <thread>

#include "common/Log.h"
#include "dicom/DcmObj.h"
#include "net/Dimse.h"
#include "net/PDU_Service.h"
#include "net/Socket.h"
#include "server/Mpps.h"
#include "server/Worklistscp.h"

namespace {

constexpr const char* kWorklistFind = "1.2.840.10008.5.1.4.31";
constexpr const char* kMpps = "1.2.840.10008.3.1.2.3.3";
// The connection stays open this long after the association ended, so the
// peer closes first.
constexpr auto kClosePause = std::chrono::milliseconds(2000);

std::atomic<int> liveAssociations{0};

// What the message loop does after one message.
enum class Next { Continue, End, EndAtOnce };

std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

}  // namespace

void ServerThread::Start() {
  running_ = true;
  std::thread([self = shared_from_this()] { self->Execute(); }).detach();
}

void ServerThread::Execute() {
  struct EndMark {
    ServerThread* t;
    ~EndMark() {
      t->listening_ = false;
      t->running_ = false;
    }
  } endMark{this};

  Socket listener;
  if (!listener.Listen(port)) {
    WriteLog("ERROR: Couldn't initialize port: " + port);
    return;
  }
  if (LogLevel > 0) WriteLog("Initialize DICOM port: " + port);
  // MPPSLock needs no set-up: it exists for the whole process.
  listening_ = true;
  while (!terminated_ && listener.Accept()) {
    if (terminated_) break;  // the stop handler's wake-up connection
    try {
      ChildThread::Start(std::make_unique<ChildThread>(listener.Socketfd));
      listener.Socketfd = 0;
      listener.Connected = false;
    } catch (...) {
      WriteLog("ERROR, Exception in Server Thread Loop");
      listener.Socketfd = 0;
      listener.Connected = false;
    }
  }
}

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
  if (pdu.GetAbstractSyntax() != kWorklistFind) return Next::End;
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

Next HandleSet(PDU_Service& pdu, DcmObj& command) {
  DcmObj dataset;
  uint16_t status = 0;
  if (LogLevel > 0) WriteLog("N-SET");
  std::string classUID = command.GetString(0x0000, 0x0003);
  std::string instanceUID = command.GetString(0x0000, 0x1001);
  NSet nset;
  try {
    nset.ReadRQ(&pdu, &command, &dataset);
  } catch (...) {
    WriteLog("ERROR: Exception Read Set RQ");
    pdu.Close();
    return Next::EndAtOnce;
  }
  if (classUID == kMpps) status = SetMPPS(dataset, instanceUID);
  dataset.Clear();
  if (!nset.WriteRSP(&pdu, &command, &dataset, instanceUID, classUID, status)) {
    WriteLog("Failed RSP Write");
    return Next::End;
  }
  if (LogLevel > 0) WriteLog("Succesful RSP Write");
  return Next::Continue;
}

Next HandleCreate(PDU_Service& pdu, DcmObj& command) {
  DcmObj dataset;
  uint16_t status = 0;
  if (LogLevel > 0) WriteLog("N-CREATE");
  std::string classUID = command.GetString(0x0000, 0x0002);
  std::string instanceUID = command.GetString(0x0000, 0x1000);
  NCreate ncreate;
  try {
    ncreate.ReadRQ(&pdu, &command, &dataset);
  } catch (...) {
    WriteLog("ERROR: Exception Read Create RQ");
    pdu.Close();
    return Next::EndAtOnce;
  }
  if (classUID == kMpps) status = CreateMPPS(dataset, instanceUID);
  if (!ncreate.WriteRSP(&pdu, &command, &dataset, instanceUID, classUID, status)) {
    WriteLog("Failed RSP Write");
    return Next::End;
  }
  if (LogLevel > 0) WriteLog("Succesful RSP Write");
  return Next::Continue;
}

Next Dispatch(PDU_Service& pdu, DcmObj& command, const std::string& socketText) {
  switch (command.GetUS(0x0000, 0x0100)) {
    case C_FIND_RQ: return HandleFind(pdu, command, socketText);
    case C_ECHO_RQ: return HandleEcho(pdu, command, socketText);
    case N_SET_RQ: return HandleSet(pdu, command);
    case N_CREATE_RQ: return HandleCreate(pdu, command);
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
    WriteLog("Associated with " + Trimmed(pdu->assocAC.CallingApTitle) +
             ", Socket: " + socketText);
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
