// ChildThread: one DICOM association on an accepted connection; it
// dispatches the association's messages to C-ECHO, the worklist C-FIND and
// the MPPS handlers.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "net/Socket.h"
#include "platform/TcpSocket.h"

class ConnectionCloser;

// Break levels of the association's WaitBreaker (see net/Socket.h): the
// first two end only a wait for the next message (or the request), the
// last ends every wait.
constexpr int AbortForRoom = 1;          // the association limit is reached
constexpr int AbortForStop = 2;          // the service stops
constexpr int CutForStop = EndAllWaits;  // the stop's grace has passed

// The A-ASSOCIATE-RJ for an association there is no room for: rejected
// (transient), by the presentation service provider, local limit exceeded.
std::string LimitRejection();

// One association on an accepted connection, run by a thread of the
// listener's pool. When the association has ended, `ended` is called (the
// thread then only tidies up, without waiting for anything) and the
// connection goes to the closer for the close pause.
class ChildThread {
 public:
  ChildThread(int handle, ConnectionCloser& closer, platform::WaitBreaker* breaker,
              std::function<void()> ended = {})
      : socketHandle(handle), closer_(closer), breaker_(breaker), ended_(std::move(ended)) {}
  int socketHandle;

  void Execute();

 private:
  void Ended();

  ConnectionCloser& closer_;
  platform::WaitBreaker* breaker_;
  std::function<void()> ended_;
};
