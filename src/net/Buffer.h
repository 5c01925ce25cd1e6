// The byte pipe of the association layer: chains of received and of queued
// blocks over one owned Socket, with typed reads and writes in either order.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "net/Socket.h"

// One block. Outgoing: Size is the capacity, Index the bytes filled.
// Incoming: Size is the bytes held, Index the bytes already read.
struct BufferSpace {
  explicit BufferSpace(int capacity);
  int Size = 0;
  int Index = 0;
  std::unique_ptr<unsigned char[]> Bytes;
};

// Byte-order values of SetIncomingEndian / SetOutgoingEndian.
constexpr int LITTLE_ENDIAN_ORDER = 1;
constexpr int BIG_ENDIAN_ORDER = 2;  // any value other than 1 means big endian

// A Buffer belongs to the one thread that uses it.
class Buffer {
 public:
  Buffer();
  virtual ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  bool SetIncomingEndian(int order);
  bool SetOutgoingEndian(int order);

  // Takes exactly count bytes from the front of Incoming, receiving from the
  // socket as needed. False when the socket fails or times out first; then
  // nothing has been taken. Memory grows only with the bytes received.
  [[nodiscard]] bool Read(void* destination, uint32_t count);
  // One value in ReadEndian order; on failure false and the value is 0.
  [[nodiscard]] bool ReadU8(uint8_t& value);
  [[nodiscard]] bool ReadU16(uint16_t& value);
  [[nodiscard]] bool ReadU32(uint32_t& value);
  // Reads and discards count bytes, without holding them all at once.
  [[nodiscard]] bool Skip(uint32_t count);

  // Appends to Outgoing; nothing is sent before Flush. Always true.
  bool Write(const void* bytes, uint32_t count);
  void WriteU8(uint8_t value);
  void WriteU16(uint16_t value);
  void WriteU32(uint32_t value);

  // Sends every outgoing block in order (one send each) and empties
  // Outgoing, also when a send fails; false when any send failed.
  [[nodiscard]] bool Flush();
  // Between BeginGather and EndGather, Flush sends nothing: it marks where
  // its send would have ended, and EndGather hands everything queued to the
  // socket at once. The bytes on the wire, and the packet dump (one entry
  // per marked send), are those the separate flushes would have given;
  // only the number of system calls drops. When more than GatherLimit
  // bytes are held, a Flush sends them at once, so memory stays bounded.
  void BeginGather();
  // Ends gathering and sends what is queued. False when a send since
  // BeginGather failed (everything held is then dropped, as Flush drops).
  [[nodiscard]] bool EndGather();
  bool IsGathering() const { return Gathering; }
  // Receives what has arrived, up to one block, into Incoming.
  [[nodiscard]] bool ReadBlock();
  // Reads count bytes from source and appends them to Incoming. Grows with
  // the bytes that actually arrive, never allocates count up front; on
  // failure nothing is appended.
  [[nodiscard]] bool MoveIn(Buffer& source, uint32_t count);
  // Takes count bytes from the front of Outgoing and writes them to the
  // destination's Outgoing; false and nothing moved when fewer are queued.
  [[nodiscard]] bool MoveOut(Buffer& destination, uint32_t count);

  uint32_t SpaceSize = 32600;
  int ReadEndian = LITTLE_ENDIAN_ORDER;
  int WriteEndian = LITTLE_ENDIAN_ORDER;
  std::deque<BufferSpace> Incoming;
  std::deque<BufferSpace> Outgoing;
  std::unique_ptr<Socket> dsocket;
  uint32_t IncomingCount = 0;
  uint32_t OutgoingCount = 0;
  // Grows by one each time Read, Skip or MoveIn fails for want of bytes (the
  // connection failed or timed out). Readers of nested items compare it to
  // tell a lost connection from an item that merely does not add up.
  uint32_t ReadFailures = 0;

 private:
  // Sends everything queued with one gathered send; the dump shows the
  // marked sends. Empties Outgoing and the marks.
  [[nodiscard]] bool SendHeld();

  bool Gathering = false;
  bool GatherFailed = false;
  std::vector<uint32_t> SendEnds;  // OutgoingCount at each held Flush
  std::unique_ptr<unsigned char[]> ReceiveSpace;
};
