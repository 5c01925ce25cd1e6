// Fuzz target: the accepting side of an association as the service runs it.
// The input is what a requestor sends on the connection; PDU_Service reads
// the A-ASSOCIATE-RQ, negotiates and answers it, then reads messages (the
// P-DATA fragments joined and decoded into data sets) until the requestor
// releases, aborts, breaks the protocol or the input ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dicom/DcmObj.h"
#include "net/PDU_Service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A connected pair: the association owns one end; the other end is the
  // requestor, which has sent everything and closed its sending side, so
  // the association's answers still have somewhere to go.
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) __builtin_trap();
  if (shutdown(ends[1], SHUT_WR) != 0) __builtin_trap();
  {
    PDU_Service association;
    // The input waits in the association's own buffer, as if it had arrived.
    if (size > 0) {
      BufferSpace block(static_cast<int>(size));
      std::memcpy(block.Bytes.get(), data, size);
      association.Link.Incoming.push_back(std::move(block));
      association.Link.IncomingCount = static_cast<uint32_t>(size);
    }
    if (association.Multiplex(ends[0])) {
      DcmObj message;
      while (association.Read(&message)) {
        std::vector<std::string> lines;
        message.Dump(lines, 0);
        message.Clear();
      }
    }
  }
  close(ends[1]);
  return 0;
}
