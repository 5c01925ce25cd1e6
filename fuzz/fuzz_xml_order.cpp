// Fuzz target: the reader of XML order files from the drop folder, which
// stores the order it finds as a new entry of a real worklist database.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzScratch.h"
#include "hl7/HL7FileImport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzServiceFolder(true);
  const std::string result = ProcessXMLText(std::string(reinterpret_cast<const char*>(data), size));
  if (result != "Message Processed" && result != "ERROR processing XML document") __builtin_trap();
  return 0;
}
