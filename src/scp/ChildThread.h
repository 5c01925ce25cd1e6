// ChildThread: one DICOM association on an accepted connection; it
// dispatches the association's messages to C-ECHO, the worklist C-FIND and
// the MPPS handlers.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "common/LogBudget.h"
#include "common/LogFlood.h"
#include "net/PDU_Service.h"
#include "net/Socket.h"
#include "platform/TcpSocket.h"

class ConnectionCloser;

// Break levels of the association's WaitBreaker (see net/Socket.h): the
// stop ends only a wait for the next message (or the request); making room,
// giving up memory and the end of the stop's grace end every wait.
constexpr int AbortForStop = 2;                    // the service stops
constexpr int AbortForRoom = EndAllWaits;          // the association limit is reached
constexpr int AbortForMemory = GiveUpMemoryLevel;  // its message's memory is needed
constexpr int CutForStop = EndAllWaits + 2;        // the stop's grace has passed

// The A-ASSOCIATE-RJ for an association there is no room for: rejected
// (transient), by the presentation service provider, local limit exceeded.
std::string LimitRejection();

// What the lines of associations may add to the log below the debug level:
// 2 KiB a second in the long run, in bursts of up to 256 KiB. A busy
// department (50 modalities, each asking for its worklist and echoing
// every minute, a few MPPS messages an hour) writes some 200 bytes a
// second of them; the burst holds some 2,000 associations begun at once.
constexpr size_t kAssociationLogBytesPerSecond = 2048;
constexpr size_t kAssociationLogBurst = 256 * 1024;

// Lines a peer can cause by connecting (all a failed association request
// made the layers below write, an association aborted to make room or to
// give up its message's memory): at
// most one of each kind a second reaches the log, with the count of those
// left out. Every other line an association causes below the debug level,
// but those of its queries (which have a budget of their own) and those of
// an MPPS message that changed what is stored, goes through `associations`,
// one event at a time: its start, each message with its answer, its end,
// and the close of its connection. One set per listener; Tick writes the
// counts of seconds gone by (each association's end does), Flush what is
// left (the stop does).
struct ConnectionLines {
  LogFlood failedRequests{"failed association requests", 1};
  LogFlood abortedForRoom{"associations aborted to make room", 1};
  LogFlood abortedForMemory{"associations aborted for memory", 1};
  LogBudget associations{"lines of DICOM associations", kAssociationLogBytesPerSecond,
                         kAssociationLogBurst};

  // The budget for an event's lines; none at the debug level, where lines
  // go out as they come.
  LogBudget* Events() { return LogLevel < 2 ? &associations : nullptr; }
  void Tick();
  void Flush();
};

// How long an association's peer has for its request and for each message
// (see PDU_Service).
struct AssociationLimits {
  int requestSeconds = kRequestSeconds;
  int messageSeconds = kMessageSeconds;
};

// One association on an accepted connection, run by a thread of the
// listener's pool. When the association has ended, `ended` is called (the
// thread then only tidies up, without waiting for anything) and the
// connection goes to the closer for the close pause.
class ChildThread {
 public:
  ChildThread(int handle, ConnectionCloser& closer, ConnectionLines& lines,
              platform::WaitBreaker* breaker, std::function<void()> ended = {},
              AssociationLimits limits = {})
      : socketHandle(handle),
        closer_(closer),
        lines_(lines),
        breaker_(breaker),
        ended_(std::move(ended)),
        limits_(limits) {}
  int socketHandle;

  void Execute();

 private:
  void Ended();

  ConnectionCloser& closer_;
  ConnectionLines& lines_;
  platform::WaitBreaker* breaker_;
  std::function<void()> ended_;
  AssociationLimits limits_;
};
