// Fuzz target: the worklist query that a C-FIND identifier becomes. The
// first byte chooses the encoding of the identifier (bit 0 explicit VR,
// bit 1 big-endian) and whether a filter line applies (bit 2); the rest is
// the identifier as it arrives. Every value of it reaches the SQL text as an
// escaped literal, so whatever the identifier holds, the statement must run
// on a real worklist database without an SQL error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "dicom/BufData.h"
#include "dicom/DcmObj.h"
#include "scp/WorklistQuery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzServiceFolder(true);
  const bool explicitVR = data[0] & 1;
  const bool bigEndian = data[0] & 2;
  const std::string filter = (data[0] & 4) ? "STATION1|CT" : "";
  DcmObj identifier;
  identifier.ExplicitVR = explicitVR;
  identifier.BigEndian = bigEndian;
  BufData reader(std::vector<uint8_t>(data + 1, data + size), bigEndian);
  if (!reader.ReadOjb(identifier)) return 0;

  std::vector<SQLRow> rows;
  std::string columns;
  int count = 0;
  if (!WLQuery(identifier, rows, columns, count, filter)) __builtin_trap();
  return 0;
}
