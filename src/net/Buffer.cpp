// The chained send and receive buffer of the association layer: received
// blocks wait in Incoming until read, written bytes wait in Outgoing until
// Flush sends them, one send per block (or, while gathering, all held
// flushes in one system call).

#include "net/Buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/Log.h"
#include "common/Util.h"

namespace {

// One receive takes whatever has arrived up to this size (at most
// SpaceSize); the block kept is only as large as what was received.
constexpr uint32_t ReceiveCapacity = 65536;

// Held bytes above which a gathered Flush sends at once.
constexpr uint32_t GatherLimit = 256 * 1024;

// Largest part of a block the packet dump shows.
constexpr uint32_t DumpShown = 256;

// Unread bytes of an incoming block.
uint32_t Unread(const BufferSpace& block) {
  return static_cast<uint32_t>(block.Size - block.Index);
}

}  // namespace

BufferSpace::BufferSpace(int capacity) : Size(capacity < 0 ? 0 : capacity) {
  // Not zero-filled: every reader stays below Index (outgoing) or Size
  // (incoming, filled on creation).
  if (Size > 0) Bytes = std::make_unique_for_overwrite<unsigned char[]>(static_cast<size_t>(Size));
}

Buffer::Buffer() : dsocket(std::make_unique<Socket>()) {}

Buffer::~Buffer() = default;

bool Buffer::SetIncomingEndian(int order) {
  ReadEndian = order;
  return true;
}

bool Buffer::SetOutgoingEndian(int order) {
  WriteEndian = order;
  return true;
}

bool Buffer::ReadBlock() {
  const uint32_t limit = std::min<uint32_t>(SpaceSize, ReceiveCapacity);
  if (!ReceiveSpace && limit > 0)
    ReceiveSpace = std::make_unique_for_overwrite<unsigned char[]>(limit);
  unsigned char* piece = ReceiveSpace.get();
  int capacity = static_cast<int>(limit);
  int received = 0;
  do {
    received = dsocket->ReadBinary(piece, capacity);
  } while (received == 0 && capacity > 0);
  // IncomingCount must stay exact, so a buffer near 4 GiB takes no more.
  if (received == ReadFailed ||
      IncomingCount > std::numeric_limits<uint32_t>::max() - ReceiveCapacity) {
    // A wait ended on purpose (the socket's Breaker) is no error.
    if (!dsocket->Woken) WriteLog("ERROR, Buffer::ReadBlock, Error from ReadBinary()");
    return false;
  }
  // The kept block holds exactly the bytes that arrived, never a claim.
  BufferSpace block(received);
  if (received > 0) std::memcpy(block.Bytes.get(), piece, static_cast<size_t>(received));
  Incoming.push_back(std::move(block));
  IncomingCount += static_cast<uint32_t>(received);
  return true;
}

bool Buffer::Read(void* destination, uint32_t count) {
  if (count == 0) return true;
  while (IncomingCount < count) {
    if (!ReadBlock()) {
      if (!dsocket->Woken) WriteLog("ERROR, Buffer::Read, failed ReadBlock");
      ++ReadFailures;
      return false;
    }
  }
  unsigned char* out = static_cast<unsigned char*>(destination);
  uint32_t wanted = count;
  while (wanted > 0) {
    BufferSpace& front = Incoming.front();
    uint32_t take = std::min(Unread(front), wanted);
    if (take > 0) std::memcpy(out, front.Bytes.get() + front.Index, take);
    out += take;
    wanted -= take;
    front.Index += static_cast<int>(take);
    if (Unread(front) == 0) Incoming.pop_front();
  }
  IncomingCount -= count;
  return true;
}

bool Buffer::ReadU8(uint8_t& value) {
  value = 0;
  return Read(&value, 1);
}

bool Buffer::ReadU16(uint16_t& value) {
  unsigned char b[2];
  value = 0;
  if (!Read(b, 2)) return false;
  value = ReadEndian == LITTLE_ENDIAN_ORDER ? static_cast<uint16_t>(b[0] | b[1] << 8)
                                            : static_cast<uint16_t>(b[1] | b[0] << 8);
  return true;
}

bool Buffer::ReadU32(uint32_t& value) {
  unsigned char b[4];
  value = 0;
  if (!Read(b, 4)) return false;
  if (ReadEndian == LITTLE_ENDIAN_ORDER)
    value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  else
    value = uint32_t(b[3]) | uint32_t(b[2]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[0]) << 24;
  return true;
}

bool Buffer::Skip(uint32_t count) {
  // Discards as the bytes arrive, so a large count holds at most one block.
  while (count > 0) {
    if (IncomingCount == 0 && !ReadBlock()) {
      if (!dsocket->Woken) WriteLog("ERROR, Buffer::Read, failed ReadBlock");
      ++ReadFailures;
      return false;
    }
    while (count > 0 && !Incoming.empty()) {
      BufferSpace& front = Incoming.front();
      uint32_t take = std::min(Unread(front), count);
      front.Index += static_cast<int>(take);
      count -= take;
      IncomingCount -= take;
      if (Unread(front) == 0) Incoming.pop_front();
    }
  }
  return true;
}

bool Buffer::Write(const void* bytes, uint32_t count) {
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  const int capacity = SpaceSize == 0 ? 1 : static_cast<int>(SpaceSize);
  if (Outgoing.empty()) Outgoing.emplace_back(capacity);
  while (count > 0) {
    BufferSpace& last = Outgoing.back();
    uint32_t room = static_cast<uint32_t>(last.Size - last.Index);
    if (room == 0) {
      Outgoing.emplace_back(capacity);
      continue;
    }
    uint32_t take = std::min(room, count);
    std::memcpy(last.Bytes.get() + last.Index, in, take);
    last.Index += static_cast<int>(take);
    OutgoingCount += take;
    in += take;
    count -= take;
  }
  return true;
}

void Buffer::WriteU8(uint8_t value) { Write(&value, 1); }

void Buffer::WriteU16(uint16_t value) {
  unsigned char b[2];
  if (WriteEndian == LITTLE_ENDIAN_ORDER) {
    b[0] = static_cast<unsigned char>(value);
    b[1] = static_cast<unsigned char>(value >> 8);
  } else {
    b[0] = static_cast<unsigned char>(value >> 8);
    b[1] = static_cast<unsigned char>(value);
  }
  Write(b, 2);
}

void Buffer::WriteU32(uint32_t value) {
  unsigned char b[4];
  for (int i = 0; i < 4; ++i) {
    int shift = WriteEndian == LITTLE_ENDIAN_ORDER ? 8 * i : 8 * (3 - i);
    b[i] = static_cast<unsigned char>(value >> shift);
  }
  Write(b, 4);
}

void Buffer::BeginGather() { Gathering = true; }

bool Buffer::EndGather() {
  Gathering = false;
  bool allSent = SendHeld() && !GatherFailed;
  GatherFailed = false;
  return allSent;
}

bool Buffer::SendHeld() {
  if (SendEnds.empty() || SendEnds.back() < OutgoingCount) SendEnds.push_back(OutgoingCount);
  std::vector<platform::ByteRange> ranges;
  for (const BufferSpace& block : Outgoing)
    if (block.Index > 0) ranges.push_back({block.Bytes.get(), static_cast<size_t>(block.Index)});
  bool sent = ranges.empty() || dsocket->SendGathered(ranges.data(), ranges.size());
  if (!sent && !dsocket->Woken)
    WriteLog("ERROR, Buffer::Flush, failed socket::SendBinary, mem=" +
             std::to_string(GetMemoryUsageMB()));
  if (sent && LogLevel > 2 && !dsocket->DumpSuppressed) {
    // One entry per send the separate flushes would have made: each
    // marked send, in pieces of at most one block.
    const uint32_t piece = SpaceSize == 0 ? 1 : SpaceSize;
    auto block = Outgoing.begin();
    uint32_t blockAt = 0;  // bytes of *block already passed
    uint32_t start = 0;
    for (uint32_t end : SendEnds) {
      while (start < end) {
        const uint32_t count = std::min(piece, end - start);
        unsigned char shown[DumpShown];
        uint32_t copied = 0;
        uint32_t passed = 0;
        while (passed < count) {
          while (blockAt == static_cast<uint32_t>(block->Index)) {
            ++block;
            blockAt = 0;
          }
          uint32_t take = std::min(static_cast<uint32_t>(block->Index) - blockAt, count - passed);
          if (copied < DumpShown) {
            uint32_t copy = std::min(take, DumpShown - copied);
            std::memcpy(shown + copied, block->Bytes.get() + blockAt, copy);
            copied += copy;
          }
          blockAt += take;
          passed += take;
        }
        DumpBinary(shown, static_cast<int>(count), true);
        start += count;
      }
    }
  }
  Outgoing.clear();
  OutgoingCount = 0;
  SendEnds.clear();
  return sent;
}

bool Buffer::Flush() {
  if (Gathering) {
    if (OutgoingCount > (SendEnds.empty() ? 0 : SendEnds.back())) SendEnds.push_back(OutgoingCount);
    if (OutgoingCount >= GatherLimit && !SendHeld()) GatherFailed = true;
    return true;
  }
  bool allSent = true;
  for (BufferSpace& block : Outgoing) {
    if (block.Index > 0 && !dsocket->SendBinary(block.Bytes.get(), block.Index)) {
      if (!dsocket->Woken)
        WriteLog("ERROR, Buffer::Flush, failed socket::SendBinary, mem=" +
                 std::to_string(GetMemoryUsageMB()));
      allSent = false;
    }
  }
  Outgoing.clear();
  OutgoingCount = 0;
  return allSent;
}

bool Buffer::MoveIn(Buffer& source, uint32_t count) {
  if (count > std::numeric_limits<uint32_t>::max() - IncomingCount) {
    WriteLog("ERROR, Buffer::MoveIn, in->Read");
    return false;
  }
  // Whole blocks of the source change owner; only a partly wanted or
  // partly read block is copied, so every block held is all message bytes
  // (what a message holds is what it is charged for). Nothing is allocated
  // before its bytes have arrived.
  std::deque<BufferSpace> moved;
  uint32_t wanted = count;
  while (wanted > 0) {
    if (source.IncomingCount == 0 && !source.ReadBlock()) {
      WriteLog("ERROR, Buffer::Read, failed ReadBlock");
      WriteLog("ERROR, Buffer::MoveIn, in->Read");
      ++source.ReadFailures;
      return false;
    }
    BufferSpace& front = source.Incoming.front();
    uint32_t available = Unread(front);
    if (available <= wanted && front.Index == 0) {
      moved.push_back(std::move(front));
      source.Incoming.pop_front();
    } else {
      const uint32_t take = std::min(available, wanted);
      BufferSpace part(static_cast<int>(take));
      std::memcpy(part.Bytes.get(), front.Bytes.get() + front.Index, take);
      front.Index += static_cast<int>(take);
      if (Unread(front) == 0) source.Incoming.pop_front();
      moved.push_back(std::move(part));
      available = take;
    }
    source.IncomingCount -= available;
    wanted -= available;
  }
  for (BufferSpace& block : moved) Incoming.push_back(std::move(block));
  IncomingCount += count;
  return true;
}

bool Buffer::MoveOut(Buffer& destination, uint32_t count) {
  if (OutgoingCount < count) {
    WriteLog("ERROR, Buffer::MoveOut, Outsize<Byte");
    return false;
  }
  OutgoingCount -= count;
  uint32_t wanted = count;
  while (wanted > 0) {
    BufferSpace& front = Outgoing.front();
    uint32_t filled = static_cast<uint32_t>(front.Index);
    if (filled <= wanted) {
      destination.Write(front.Bytes.get(), filled);
      wanted -= filled;
      Outgoing.pop_front();
    } else {
      destination.Write(front.Bytes.get(), wanted);
      std::memmove(front.Bytes.get(), front.Bytes.get() + wanted, filled - wanted);
      front.Index -= static_cast<int>(wanted);
      wanted = 0;
    }
  }
  return true;
}
