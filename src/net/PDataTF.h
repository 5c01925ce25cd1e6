// P-DATA-TF PDUs: collects the fragments (PDVs) of one DIMSE message from
// the Link into VRBuffer, and cuts a message queued in VRBuffer into
// fragments of BlockSize bytes, one PDU with one PDV each.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/RequestMemory.h"
#include "net/Buffer.h"

// Largest fragment the association sends: a 16384-byte PDU minus headers.
constexpr uint32_t MAX_FRAGMENT_SIZE = 16378;
// Fragment size used when BlockSize is 0.
constexpr uint32_t DEFAULT_FRAGMENT_SIZE = 4096;
// Largest message accepted from a peer. The worklist and MPPS messages are a
// few kilobytes; without a limit a peer that sends fragments without the
// last-fragment bit would grow the message buffer for as long as it liked.
constexpr uint32_t MAX_MESSAGE_SIZE = 32u << 20;

class PDataTF {
 public:
  PDataTF();
  virtual ~PDataTF();
  PDataTF(const PDataTF&) = delete;
  PDataTF& operator=(const PDataTF&) = delete;

  // Called after the PDU type byte 0x04 was read, or without a type byte
  // while a PDU is still open (Length > 0). Appends the data of the PDVs to
  // VRBuffer's incoming side until one carries the last-fragment bit
  // (MessageComplete = 1, the rest of the PDU stays open) or the PDU is used
  // up (MessageComplete = 0: the caller reads the next PDU and calls again).
  // False when the connection fails (ProtocolError clear; what the message
  // held is dropped), or with ProtocolError set when the PDU is longer than
  // MaximumLength (TooLong set too), a PDV's item length is below 2 or runs
  // past the end of its PDU, or the message would grow past
  // MAX_MESSAGE_SIZE (its bytes are then dropped): the peer broke the
  // protocol, the caller must send an A-ABORT and close. Memory grows, and
  // is charged to Charge, only with the bytes received, whatever length a
  // PDU or PDV claims. When the charge is refused, what the message held is
  // dropped, Refused tells why, and the rest of its data is read past until
  // its last fragment, which completes it as usual (the association then
  // refuses the request and goes on). While a message is being received
  // its charge may be asked to make room for another request through
  // GiveUp (see MemoryCharge::Receiving).
  [[nodiscard]] bool ReadDynamic(Buffer& link);
  // Sends everything queued on VRBuffer's outgoing side in fragments of
  // BlockSize bytes (0: 4096) on PresentationContextID with ControlHeader
  // bit 0; the last fragment carries bit 1. Length is restored afterwards.
  // False when a fragment cannot be sent.
  [[nodiscard]] bool Write(Buffer& link);
  // The same for a message given as bytes (VRBuffer is not touched).
  [[nodiscard]] bool WriteMessage(Buffer& link, std::span<const uint8_t> message);
  // Drops what the message being assembled holds and returns its memory;
  // for a read that failed, after which no more of it will come.
  void DropMessage();

  uint8_t ItemType = 4;
  uint8_t Reserved1 = 0;
  uint32_t Length = 0;  // reading: bytes of the open PDU not yet consumed
  uint32_t BlockSize = 0;
  Buffer VRBuffer;
  uint32_t MessageComplete = 0;
  uint32_t PDVLength = 0;
  uint8_t PDVContextID = 0;
  uint8_t PDVControlHeader = 0;
  uint8_t PresentationContextID = 0;
  uint8_t ControlHeader = 0;  // bit 0 command, bit 1 last fragment
  bool ProtocolError = false;
  bool TooLong = false;  // the last PDU header read claimed more than MaximumLength
  // The longest PDU the peer may send: the maximum length this side
  // announced; 0 for none.
  uint32_t MaximumLength = 0;
  // Wakes the reader when its message must give up its memory; empty: it
  // is never asked.
  std::function<void()> GiveUp;
  // The bytes of the message being assembled, as its request's memory.
  MemoryCharge Charge;
  // Why the message being assembled is not held (Taken: it is).
  ChargeResult Refused = ChargeResult::Taken;

 private:
  // Moves the PDV's `count` data bytes into VRBuffer as they arrive,
  // charging each piece, or reads past them once the message is refused.
  [[nodiscard]] bool ReadPDVData(Buffer& link, uint32_t count);
  // Drops what the refused message held (logged).
  void DropRefusedMessage();
  bool RefuseBrokenPDV();
  bool RefuseOversizedMessage();
};
