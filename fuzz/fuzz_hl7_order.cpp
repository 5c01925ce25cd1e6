// Fuzz target: the HL7 order parser on the road an order takes from the
// listener: the message is parsed and run against a real worklist database,
// and its acknowledgement is built.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzScratch.h"
#include "common/Util.h"
#include "hl7/HL7Message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzServiceFolder(true);
  const std::string text(reinterpret_cast<const char*>(data), size);
  const HL7Outcome outcome = ProcessHL7Message(text);
  const std::string ack =
      HL7Acknowledgement(outcome, GetField(10, "|", text), "20240105093000", NextAckControlID());
  // An acknowledgement is one MLLP frame, whatever the order held.
  if (ack.empty() || ack.front() != 0x0B || ack.compare(ack.size() - 2, 2, "\x1C\x0D") != 0)
    __builtin_trap();
  return 0;
}
