// ServerThread: the DICOM listener. It accepts connections on WL_Port and
// gives each to a ChildThread of its own.
#include "scp/ServerThread.h"

#include <memory>
#include <thread>

#include "common/Log.h"
#include "net/Socket.h"
#include "scp/ChildThread.h"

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
