// Thin layer over the POSIX socket interface: IPv4 TCP streams only.
//
// Contract for callers:
//  - A SocketHandle is a plain descriptor. Every handle this layer returns
//    is above 0, so 0 (NoSocket) can mean "none" in the callers' records.
//  - Handles are created close-on-exec. Nothing here closes a handle behind
//    the caller's back; the caller closes each handle once with CloseSocket.
//  - Addresses and ports in records are in network byte order.
//  - Functions that fail leave the reason in LastSocketError() (errno) of the
//    calling thread; it is valid until the next socket call on that thread.
//  - No function raises SIGPIPE: a send to a peer that went away fails.
//  - Every function may be called from any thread; lookups are reentrant.
//    A single handle must not be used by two threads at once.
//  - A wait (for data, for room to send, for a connection, or a pause) may
//    watch a WaitBreaker: another thread can then end it early. A broken
//    wait reports Broken (sends: false with LastSocketError() ECANCELED) and
//    leaves the connection as it was.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/PeerProgress.h"

namespace platform {

using SocketHandle = int;
constexpr SocketHandle NoSocket = 0;

// IPv4 socket address; Port and Address in network byte order.
struct SocketAddress {
  uint16_t Family = 0;
  uint16_t Port = 0;
  uint32_t Address = 0;
};

// A resolved host: its canonical name and its IPv4 addresses.
struct HostInfo {
  std::string Name;
  std::vector<std::string> Aliases;
  std::vector<uint32_t> AddressList;  // network byte order
};

// A resolved service (port).
struct ServiceInfo {
  std::string Name;
  std::string Protocol;
  uint16_t Port = 0;  // network byte order
};

// Process-wide set-up of the socket library. Nothing is needed on Linux;
// kept so that the callers' start-up and clean-up bookkeeping stays.
[[nodiscard]] bool StartSocketLibrary();
void StopSocketLibrary();

// True when text is exactly a dotted IPv4 address a.b.c.d (each part a
// decimal number 0-255); the address is stored in network byte order.
[[nodiscard]] bool ParseDottedIPv4(const std::string& text, uint32_t& address);

// Name look-up (getaddrinfo, IPv4 only). False when the name is unknown.
[[nodiscard]] bool LookupHost(const std::string& name, HostInfo& host);

// Service look-up in the services database (getservbyname_r); protocol may
// be null for any protocol. False when the name is unknown.
[[nodiscard]] bool LookupService(const std::string& name, const char* protocol,
                                 ServiceInfo& service);

// An IPv4 address (network byte order) as dotted text, "a.b.c.d".
std::string AddressText(uint32_t address);

uint16_t HostToNetwork16(uint16_t value);
uint16_t NetworkToHost16(uint16_t value);

// Result of a wait; the values are those the callers have always tested.
enum class WaitResult : int {
  Failed = -1,   // the wait itself failed (LastSocketError() tells why)
  TimedOut = 0,  // the time passed
  Ready = 1,     // what was waited for happened
  Broken = 2,    // a WaitBreaker ended the wait
};

// Lets one thread end the waits of another. Raise(level) records the level
// (the highest raised since the last Reset) and wakes a wait that watches
// the breaker; a wait gives up once the recorded level reaches the level it
// names, and otherwise goes on waiting. Any thread may Raise and read; one
// thread at a time waits on a breaker and only that thread calls Reset,
// between its waits. While a wait watches the breaker, WaitingLevel() is
// the level that wait gives up at and WaitingSince() when it began; both
// are 0 otherwise. The waiting thread also tells how its peer gets on
// (Progress(), see PeerProgress.h): Reset() opens it for a new connection,
// MarkStart() begins what its waits are now for (a request, a message);
// its receives and sends (Socket, SendAll) count the bytes the peer moves.
// Holds one descriptor (an eventfd) from construction to destruction;
// Valid() is false when none could be had, and waits then cannot be
// broken.
class WaitBreaker {
 public:
  WaitBreaker();
  ~WaitBreaker();
  WaitBreaker(const WaitBreaker&) = delete;
  WaitBreaker& operator=(const WaitBreaker&) = delete;

  bool Valid() const { return handle_ != NoSocket; }
  void Raise(int level);
  void Reset();
  int Level() const { return level_.load(); }
  int WaitingLevel() const { return waitingLevel_.load(); }
  int64_t WaitingSince() const { return waitingSince_.load(); }  // steady-clock ms
  void MarkStart();
  PeerProgress& Progress() { return progress_; }
  const PeerProgress& Progress() const { return progress_; }

  // Used by the waits of this layer.
  SocketHandle Handle() const { return handle_; }
  void Drain();
  void BeginWait(int level);
  void EndWait();

 private:
  SocketHandle handle_ = NoSocket;
  std::atomic<int> level_{0};
  std::atomic<int> waitingLevel_{0};
  std::atomic<int64_t> waitingSince_{0};
  PeerProgress progress_;
};

// Milliseconds of the steady clock, as WaitingSince() counts them.
int64_t SteadyMilliseconds();

// A new TCP stream socket, or NoSocket.
[[nodiscard]] SocketHandle OpenTcpSocket();

// SO_LINGER on with 0 seconds: closing drops pending data and resets.
[[nodiscard]] bool SetAbortiveClose(SocketHandle handle);
// TCP_NODELAY on.
[[nodiscard]] bool SetNoDelay(SocketHandle handle);
// SO_REUSEADDR on, so a restarted listener can bind while old connections
// of its port are still in TIME_WAIT (another live listener still blocks it).
[[nodiscard]] bool SetReuseAddress(SocketHandle handle);

// Binds to every local address and the given port (network order).
[[nodiscard]] bool BindAny(SocketHandle handle, uint16_t port, SocketAddress& bound);
[[nodiscard]] bool StartListening(SocketHandle handle, int backlog);

// Blocks until a connection arrives; transient failures that concern only
// one incoming connection (it was reset before it was taken, a signal came)
// are retried. Returns the new handle, or NoSocket with the reason in
// LastSocketError(); IsResourceShortage() tells a shortage of descriptors or
// memory (the connection then waits in the backlog; try again later) from a
// failure of the listening socket.
[[nodiscard]] SocketHandle AcceptConnection(SocketHandle listener, SocketAddress& peer);
bool IsResourceShortage(int error);

// The process's limit of open descriptors (the soft one); 0 when unknown.
long DescriptorLimit();

// Waits the given milliseconds; Broken when the breaker reached `level`
// first, else Ready.
WaitResult Pause(int milliseconds, WaitBreaker* breaker = nullptr, int level = 0);

// Connects the blocking socket. Waits at most timeoutSeconds (<= 0: the
// system's own connection time-out, about two minutes) for a peer that
// does not answer, such as an address whose packets are dropped; false on
// an error, when that time passes, or when the breaker (if given, with a
// time-out above 0) reaches `level`. The socket stays blocking.
[[nodiscard]] bool ConnectTo(SocketHandle handle, const SocketAddress& address,
                             int timeoutSeconds = 0, WaitBreaker* breaker = nullptr, int level = 0);

// Sends all n bytes. Waits at most timeoutSeconds (<= 0: no limit) for the
// peer to take more data each time the send queue is full; false on an
// error, when that time passes, or when the breaker (if given) reaches
// `level` (looked at before each piece goes out, waiting or not). With a
// breaker, the bytes sent and what the peer takes of them count as its
// progress (PeerProgress::Handed, Queued): looked at when a wait for room
// begins, every second and when it ends.
[[nodiscard]] bool SendAll(SocketHandle handle, const void* bytes, size_t n, int timeoutSeconds,
                           WaitBreaker* breaker = nullptr, int level = 0);

// One piece of a gathered send.
struct ByteRange {
  const void* Bytes = nullptr;
  size_t Count = 0;
};

// As SendAll for the pieces one after another, handed to the kernel
// together (sendmsg), so that several small pieces cost one system call
// rather than one each. The bytes on the wire are the same.
[[nodiscard]] bool SendAllGathered(SocketHandle handle, const ByteRange* ranges, size_t count,
                                   int timeoutSeconds, WaitBreaker* breaker = nullptr,
                                   int level = 0);

// As much of the bytes as the send queue takes now, without waiting: the
// count sent (0 when the queue is full), or -1 on an error.
[[nodiscard]] long SendNow(SocketHandle handle, const void* bytes, size_t n);

// Waits until data (or the peer's close) can be read. timeoutSeconds <= 0
// looks once without waiting. With a breaker, Broken once it reaches
// `level`; and while bytes sent before are not all taken by the peer, what
// it takes is looked at as during a send.
[[nodiscard]] WaitResult WaitReadable(SocketHandle handle, int timeoutSeconds,
                                      WaitBreaker* breaker = nullptr, int level = 0);
// The same with the time in milliseconds.
[[nodiscard]] WaitResult WaitReadableMs(SocketHandle handle, int64_t milliseconds,
                                        WaitBreaker* breaker = nullptr, int level = 0);

// One receive of at most capacity bytes: the count (> 0), 0 when the peer
// closed the connection, -1 on an error.
[[nodiscard]] long Receive(SocketHandle handle, void* buffer, size_t capacity);
// As Receive, without waiting: NothingYet when no data has arrived yet.
constexpr long NothingYet = -2;
[[nodiscard]] long ReceiveNow(SocketHandle handle, void* buffer, size_t capacity);

void ShutdownBoth(SocketHandle handle);
void CloseSocket(SocketHandle handle);

int LastSocketError();

}  // namespace platform
