// The HL7 order listener: ORM^O01 messages in over TCP, one ACK^O01 out per
// message on the same connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/TcpServer.h"

// The HL7Port setting as a port number: its decimal value, or 2100 when it
// is no number from 1 to 65535.
uint16_t HL7PortNumber(const std::string& setting);

class THL7Server {
 public:
  // Largest MLLP frame accepted; a longer one is answered with an error
  // and its bytes are dropped. A frame's bytes beyond its own allowance
  // also come out of the budget of all requests in flight (RequestMemory):
  // a frame past that is answered and dropped the same way.
  static constexpr size_t kMaxFrame = 4 << 20;
  // Bytes of a received message that the log shows below the debug level.
  static constexpr size_t kLoggedHead = 512;
  // What one connection holds at most besides the budget shared by all
  // requests in flight: its frame's own allowance (128 KiB), one receive
  // (TcpConnection::kMaxInputBuffer) and its thread's stack and buffers.
  // So the connections' frames hold at most that budget plus this for each
  // of TcpServer::kMaxConnections; large frames given back return their
  // memory to the system.
  static constexpr size_t kConnectionAllowance = 256 << 10;

  // Listens on `port` at once. Throws std::runtime_error when the port
  // cannot be bound. Reads AckApplications from the settings file of
  // `baseDir` when that is not empty.
  THL7Server(uint16_t port, const std::string& baseDir, const std::string& text);
  // Stops listening, ends the open connections and waits for their threads.
  ~THL7Server();
  THL7Server(const THL7Server&) = delete;
  THL7Server& operator=(const THL7Server&) = delete;

  // Called on the connection's own thread whenever bytes have arrived.
  // A connection whose first byte is the start block 0x0B speaks MLLP:
  // each frame up to 0x1C 0x0D is one message, bytes outside frames are
  // dropped, and so is a frame still open when the connection ends. On any
  // other connection, the bytes that have arrived at the moment are one
  // message. A frame not finished TcpServer::kMessageTimeLimitMs after its
  // first byte closes its connection, with a warning line; so do bytes
  // outside frames not followed by a frame within that time from the first
  // of them. Bytes outside frames are no progress of the sender. When
  // TcpServer::kMaxConnections are open, a new connection takes the place
  // of one of the client address holding the most (see TcpServer and
  // platform/AddressShares.h), with a warning line; when none may go, the
  // new one is refused. Each kind of warning a peer can cause by
  // connecting (closed to make room, refused, frame past its time or
  // unfinished at the end, bytes outside frames) reaches the log at most
  // once a second, with the count of those left out. Below the debug level
  // the lines of a message that stored nothing (its head, why it was
  // refused) and of an answer that could not be sent go through a byte
  // budget of the listener, 1 KiB a second in bursts of up to 128 KiB, with
  // a line counting those left out; the lines of an order stored (AA) are
  // its record and always reach the log.
  void OnExecute(TcpConnection& context);

  // How long one MLLP frame may take from its first byte to its end.
  void SetFrameTimeLimit(std::chrono::milliseconds limit);
  // Connections served now.
  size_t Connections() const { return server_->ConnectionCount(); }

 private:
  struct ConnectionLines;
  std::unique_ptr<ConnectionLines> lines_;  // outlives server_
  std::unique_ptr<TcpServer> server_;
  std::string baseDir_;
  std::string text_;
};
