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
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
bool StartSocketLibrary();
void StopSocketLibrary();

// True when text is exactly a dotted IPv4 address a.b.c.d (each part a
// decimal number 0-255); the address is stored in network byte order.
bool ParseDottedIPv4(const std::string& text, uint32_t& address);

// Name look-up (getaddrinfo, IPv4 only). False when the name is unknown.
bool LookupHost(const std::string& name, HostInfo& host);

// Service look-up in the services database (getservbyname_r); protocol may
// be null for any protocol. False when the name is unknown.
bool LookupService(const std::string& name, const char* protocol, ServiceInfo& service);

uint16_t HostToNetwork16(uint16_t value);
uint16_t NetworkToHost16(uint16_t value);

// A new TCP stream socket, or NoSocket.
SocketHandle OpenTcpSocket();

// SO_LINGER on with 0 seconds: closing drops pending data and resets.
bool SetAbortiveClose(SocketHandle handle);
// TCP_NODELAY on.
bool SetNoDelay(SocketHandle handle);
// SO_REUSEADDR on, so a restarted listener can bind while old connections
// of its port are still in TIME_WAIT (another live listener still blocks it).
bool SetReuseAddress(SocketHandle handle);

// Binds to every local address and the given port (network order).
bool BindAny(SocketHandle handle, uint16_t port, SocketAddress& bound);
bool StartListening(SocketHandle handle, int backlog);

// Blocks until a connection arrives; transient failures that concern only
// one incoming connection (it was reset before it was taken, a signal came)
// are retried, and so is a shortage of descriptors or memory, after a short
// pause each time: the connection waits in the backlog until one is free.
// Returns the new handle or NoSocket.
SocketHandle AcceptConnection(SocketHandle listener, SocketAddress& peer);

// Blocking connect; the system's own connection time-out applies.
bool ConnectTo(SocketHandle handle, const SocketAddress& address);

// Sends all n bytes. Waits at most timeoutSeconds (<= 0: no limit) for the
// peer to take more data each time the send queue is full; false on an
// error or when that time passes.
bool SendAll(SocketHandle handle, const void* bytes, size_t n, int timeoutSeconds);

// One piece of a gathered send.
struct ByteRange {
  const void* Bytes = nullptr;
  size_t Count = 0;
};

// As SendAll for the pieces one after another, handed to the kernel
// together (sendmsg), so that several small pieces cost one system call
// rather than one each. The bytes on the wire are the same.
bool SendAllGathered(SocketHandle handle, const ByteRange* ranges, size_t count,
                     int timeoutSeconds);

// Waits until data (or the peer's close) can be read: 1 readable, 0 the time
// passed, -1 error. timeoutSeconds <= 0 looks once without waiting.
int WaitReadable(SocketHandle handle, int timeoutSeconds);

// One receive of at most capacity bytes: the count (> 0), 0 when the peer
// closed the connection, -1 on an error.
long Receive(SocketHandle handle, void* buffer, size_t capacity);
// As Receive, without waiting: NothingYet when no data has arrived yet.
constexpr long NothingYet = -2;
long ReceiveNow(SocketHandle handle, void* buffer, size_t capacity);

void ShutdownBoth(SocketHandle handle);
void CloseSocket(SocketHandle handle);

int LastSocketError();

}  // namespace platform
