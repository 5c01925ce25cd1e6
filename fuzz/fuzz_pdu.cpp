// Fuzz target: the readers of the association PDUs and their items, as both
// sides of an association meet them: A-ASSOCIATE-RQ, P-DATA-TF and
// A-RELEASE-RQ on the accepting side, A-ASSOCIATE-AC/-RJ and A-RELEASE-RP
// on the requesting side. The input is a run of PDUs as they arrive on the
// connection; each is read by the reader its type byte names, until a read
// fails or the input ends (then the reads fail as on a closed connection).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/Buffer.h"
#include "net/PDU.h"
#include "net/PDataTF.h"

namespace {

// A read association request or accept must give sizes that cover its parts.
template <typename PDU>
void CheckSizes(PDU& pdu) {
  const int size = pdu.Size();
  if (size < 0) __builtin_trap();
}

bool ReadOne(Buffer& link, PDataTF& pdata) {
  // A P-DATA-TF whose message ended inside it is read on without a type byte.
  if (pdata.Length > 0) return pdata.ReadDynamic(link);
  uint8_t type = 0;
  if (!link.ReadU8(type)) return false;
  switch (type) {
    case 0x01: {
      AAssociateRQ rq;
      if (!rq.ReadDynamic(link)) return false;
      CheckSizes(rq);
      return true;
    }
    case 0x02: {
      AAssociateAC ac;
      if (!ac.ReadDynamic(link)) return false;
      CheckSizes(ac);
      return true;
    }
    case 0x03: {
      AAssociateRJ rj;
      return rj.ReadDynamic(link);
    }
    case 0x04:
      if (!pdata.ReadDynamic(link)) return false;
      if (pdata.MessageComplete) {
        // The message is taken whole, as the association service takes it.
        Buffer& message = pdata.VRBuffer;
        if (message.IncomingCount > MAX_MESSAGE_SIZE) __builtin_trap();
        if (!message.Skip(message.IncomingCount)) return false;
        pdata.MessageComplete = 0;
      }
      return true;
    case 0x05: {
      AReleaseRQ rq;
      return rq.ReadDynamic(link);
    }
    case 0x06: {
      AReleaseRP rp;
      return rp.ReadDynamic(link);
    }
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Buffer link;  // no connection: past the input every read fails
  link.SetIncomingEndian(BIG_ENDIAN_ORDER);
  link.SetOutgoingEndian(BIG_ENDIAN_ORDER);
  if (size > 0) {
    BufferSpace block(static_cast<int>(size));
    std::memcpy(block.Bytes.get(), data, size);
    link.Incoming.push_back(std::move(block));
    link.IncomingCount = static_cast<uint32_t>(size);
  }
  PDataTF pdata;
  while (ReadOne(link, pdata)) {
  }
  return 0;
}
