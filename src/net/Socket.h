// The system's one TCP endpoint: listening, accepting, connecting, sending
// and receiving blocks with a receive time-out, plus the packet dump.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/TcpSocket.h"

// Live Socket objects that started the socket library, and the lock held
// while it is tested or changed together with the start-up or clean-up.
extern uint16_t SocketCount;
extern std::mutex SocketCountLock;

// Levels of a Socket's Breaker (platform::WaitBreaker): from EndIdleWaits on
// a raised level ends a wait made while IdleWait is set; from EndAllWaits on
// it ends every wait, sends included.
constexpr int EndIdleWaits = 1;
constexpr int EndAllWaits = 100;

// What ReadBinary answers when nothing could be received.
constexpr int ReadFailed = -1;

// A Socket is used by the one thread that owns it. Handles are 0 when none.
// A connected handle may change owner: the listener takes Socketfd after a
// successful Accept and sets Socketfd = 0, Connected = false; the adopting
// side closes what it held (Close), then sets Socketfd and Connected = true.
class Socket {
 public:
  Socket();
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Opens a listening socket on every local IPv4 address and the port
  // (a number, or a service name).
  [[nodiscard]] bool Listen(const std::string& port);
  // Blocks until a connection arrives; the handle is then in Socketfd.
  // While the process is out of descriptors the connection waits in the
  // backlog: a warning is logged at most once a second, and the wait ends
  // (false, Woken set, still listening) when the Breaker is raised.
  [[nodiscard]] bool Accept();
  // A dotted IPv4 address or a host name, and a port (number or name).
  // Waits at most TimeoutSeconds for the peer; the Breaker at EndAllWaits
  // ends that wait (false).
  [[nodiscard]] bool Connect(const std::string& host, const std::string& port);
  // Closes both handles without a shutdown; always true.
  bool Close();

  // Sends the whole block; false (no log line) when not connected. A peer
  // that takes no data for TimeoutSeconds makes the send fail. A failed
  // send sets SendCut; one ended by the Breaker also sets Woken and writes
  // no log line. What went out of the block before a failure stays sent.
  [[nodiscard]] bool SendBinary(const void* bytes, int count);
  // Sends the pieces in order in as few system calls as it can; otherwise
  // as SendBinary, but writes no dump (the caller knows the block
  // boundaries the dump should show).
  [[nodiscard]] bool SendGathered(const platform::ByteRange* ranges, size_t count);
  // Waits up to TimeoutSeconds for data and receives at most capacity bytes.
  // Returns the count, or ReadFailed: not connected, an error, the peer
  // closed the connection or the time passed (the last two close the
  // socket). Never 0. A wait ended by the Breaker returns ReadFailed with
  // Woken set, no log line, and the connection left open. A wait never goes
  // past Deadline: once it has passed, ReadFailed with DeadlinePassed set,
  // no log line, and the connection left open for the caller to end. Any
  // byte received clears IdleWait; the first bytes after an idle wait begin
  // a message, and with MessageSeconds set start a Deadline (when none is).
  [[nodiscard]] int ReadBinary(void* buffer, int capacity);
  // Whether data (or the peer's close) waits to be read: one look, never a
  // wait. False when not connected.
  [[nodiscard]] bool HasIncoming();
  // Receive time-out; 0 or less: data must already be there.
  bool SetTimeout(int seconds);
  int GetLastError();

  // Text that is a valid dotted IPv4 address is used as that number without
  // a look-up; every other text is looked up by name. None: nullptr.
  [[nodiscard]] const platform::HostInfo* ResolveHost(const std::string& host);
  // The decimal number at the start of the text modulo 65536; when that is
  // 0, the text is looked up as a service name. None: nullptr.
  [[nodiscard]] const platform::ServiceInfo* ResolvePort(const std::string& port,
                                                         const char* protocol);

  uint32_t NumericAddress = 0;  // network byte order
  platform::SocketHandle Socketfd = 0;
  platform::SocketHandle ListenSocketfd = 0;
  bool Connected = false;
  bool Listened = false;
  platform::HostInfo HostEntry;
  platform::ServiceInfo ServiceEntry;
  int TimeoutSeconds = 300;
  bool DumpSuppressed = false;  // set while a block must not reach the dump
  bool Counted = false;
  platform::SocketAddress SockAddr;

  // Lets another thread end this socket's waits, and counts the bytes the
  // peer moves as its progress; not owned, may be null.
  platform::WaitBreaker* Breaker = nullptr;
  // Set by the owner while the next bytes would begin something new (a
  // request, the next message): such a wait is idle and ends at any raised
  // level of the Breaker.
  bool IdleWait = false;
  // A wait was ended by the Breaker: a read or a send failed for it, with
  // no log line (the Breaker's owner tells why), and so do the layers
  // above for the same failure.
  bool Woken = false;
  // A send failed, perhaps part-way: what the peer has is not whole.
  bool SendCut = false;
  // A time limit for what is being read (a request, a message), counted
  // from its start rather than from its last byte; none while zero.
  std::chrono::steady_clock::time_point Deadline{};
  // Seconds a message has from its first byte; 0: no limit of its own.
  int MessageSeconds = 0;
  // A read failed because Deadline had passed.
  bool DeadlinePassed = false;
  // Something was sent since the last bytes came: the next read waits
  // before it looks (the answer cannot be there yet).
  bool SentSinceReceive = false;

 private:
  // After a failed send: SendCut, Woken or the log line.
  void SendFailed();

  std::chrono::steady_clock::time_point lastShortageLine_{};
};

// Appends a hexadecimal and text picture of the block to the log file
// (at most 256 bytes shown); sent tells the direction.
void DumpBinary(const void* bytes, int count, bool sent);

// The text DumpBinary writes, for the same arguments.
std::string FormatDump(const void* bytes, int count, bool sent);
