// P-DATA-TF: gathers the fragments of one DIMSE message from the Link into
// the message buffer, and sends a message as fragments, one PDU each.

#include "net/PDataTF.h"

#include <algorithm>
#include <vector>

#include "common/Log.h"
#include "common/LogFlood.h"

PDataTF::PDataTF() = default;

PDataTF::~PDataTF() = default;

namespace {

// Smallest PDV: u32 item length, context ID and control header.
constexpr uint32_t PDVHeaderSize = 6;

}  // namespace

bool PDataTF::RefuseBrokenPDV() {
  WriteLog("ERROR, PDataTF::ReadDynamic, PDV does not fit its PDU, PDVLength=" +
           std::to_string(PDVLength) + ", Length=" + std::to_string(Length));
  ProtocolError = true;
  Length = 0;
  return false;
}

bool PDataTF::RefuseOversizedMessage() {
  WriteLog("ERROR, PDataTF::ReadDynamic, message larger than " + std::to_string(MAX_MESSAGE_SIZE) +
           " bytes, PDVLength=" + std::to_string(PDVLength));
  ProtocolError = true;
  Length = 0;
  DropMessage();
  return false;
}

void PDataTF::DropMessage() {
  VRBuffer.Incoming.clear();
  VRBuffer.IncomingCount = 0;
  Charge.Received();
  Charge.ReleaseAll();
}

void PDataTF::DropRefusedMessage() {
  // Peers that hold the budget cause these at will.
  static LogFlood lines("lines of messages dropped for memory", 1);
  lines.Write("ERROR, PDataTF::ReadDynamic, message dropped after " +
              std::to_string(VRBuffer.IncomingCount) + " bytes: " + ChargeRefusalText(Refused));
  DropMessage();
}

bool PDataTF::ReadPDVData(Buffer& link, uint32_t count) {
  // The message's first bytes: from here on its peer is sending it.
  if (GiveUp && Refused == ChargeResult::Taken && VRBuffer.IncomingCount == 0)
    Charge.Receiving(GiveUp);
  while (count > 0) {
    if (link.IncomingCount == 0 && !link.ReadBlock()) {
      ++link.ReadFailures;
      if (!link.dsocket->Woken) {
        WriteLog("ERROR, Buffer::Read, failed ReadBlock");
        WriteLog("ERROR, PDataTF::ReadDynamic, VRBuffer.MoveIn");
      }
      // The association ends: nothing of the message is kept for it.
      DropMessage();
      return false;
    }
    // What has arrived, never what the PDV claims.
    const uint32_t piece = std::min(count, link.IncomingCount);
    if (Refused == ChargeResult::Taken) {
      Refused = Charge.Take(piece);
      if (Refused != ChargeResult::Taken) DropRefusedMessage();
    }
    if (Refused != ChargeResult::Taken) {
      if (!link.Skip(piece)) return false;  // cannot fail: the bytes are here
    } else {
      if (!VRBuffer.MoveIn(link, piece)) return false;  // as above
      Charge.Progress(piece);
    }
    count -= piece;
  }
  return true;
}

bool PDataTF::ReadDynamic(Buffer& link) {
  ProtocolError = false;
  TooLong = false;
  if (Length == 0) {
    if (!link.ReadU8(Reserved1) || !link.ReadU32(Length)) return false;
    // Held to what this side announced, so a PDU can never claim more.
    if (MaximumLength != 0 && Length > MaximumLength) {
      TooLong = ProtocolError = true;
      DropMessage();
      return false;
    }
  }
  MessageComplete = 0;
  PDVLength = 0;
  while (Length > 0) {
    // A PDV must lie inside its PDU and hold its 2 header bytes; anything
    // else would make the following bytes be read as the wrong thing.
    if (Length < PDVHeaderSize) return RefuseBrokenPDV();
    if (!link.ReadU32(PDVLength)) return false;
    if (PDVLength < 2 || PDVLength > Length - 4) return RefuseBrokenPDV();
    if (PDVLength - 2 > MAX_MESSAGE_SIZE - VRBuffer.IncomingCount) return RefuseOversizedMessage();
    if (!link.ReadU8(PDVContextID) || !link.ReadU8(PDVControlHeader)) return false;
    if (!ReadPDVData(link, PDVLength - 2)) return false;
    Length -= PDVLength + 4;
    if (PDVControlHeader & 0x02) {
      MessageComplete = 1;
      PresentationContextID = PDVContextID;
      Charge.Received();
      return true;
    }
  }
  PresentationContextID = PDVContextID;
  return true;
}

bool PDataTF::Write(Buffer& link) {
  std::vector<uint8_t> message;
  message.reserve(VRBuffer.OutgoingCount);
  for (const BufferSpace& block : VRBuffer.Outgoing)
    message.insert(message.end(), block.Bytes.get(), block.Bytes.get() + block.Index);
  VRBuffer.Outgoing.clear();
  VRBuffer.OutgoingCount = 0;
  return WriteMessage(link, message);
}

bool PDataTF::WriteMessage(Buffer& link, std::span<const uint8_t> message) {
  const uint32_t total = static_cast<uint32_t>(message.size());
  if (BlockSize == 0) BlockSize = DEFAULT_FRAGMENT_SIZE;
  if (BlockSize > MAX_FRAGMENT_SIZE)
    WriteLog("WARNING, PDataTF::Write, BlockSize is too big: " + std::to_string(BlockSize));
  const uint32_t openLength = Length;
  uint32_t sent = 0;
  while (sent < total) {
    if (total - sent < BlockSize) BlockSize = total - sent;
    if (sent + BlockSize == total)
      ControlHeader |= 0x02;
    else
      ControlHeader &= 0x01;
    PDVContextID = PresentationContextID;
    PDVControlHeader = ControlHeader;
    PDVLength = BlockSize + 2;
    Length = BlockSize + 6;
    ItemType = 4;
    Reserved1 = 0;
    link.WriteU8(ItemType);
    link.WriteU8(Reserved1);
    link.WriteU32(Length);
    link.WriteU32(PDVLength);
    link.WriteU8(PDVContextID);
    link.WriteU8(ControlHeader);
    link.Write(message.data() + sent, BlockSize);
    if (!link.Flush()) {
      if (!link.dsocket->Woken) WriteLog("ERROR, PDataTF::Write, failed Link.Flush");
      Length = openLength;
      return false;
    }
    sent += BlockSize;
  }
  Length = openLength;
  return true;
}
