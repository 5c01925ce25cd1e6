// Fuzz target: the data set coder. The first byte chooses the encoding
// (bit 0 explicit VR, bit 1 big-endian), the rest is a data set as it
// arrives in a message. A set that reads must dump, and must encode into
// exactly as many bytes as its Length() says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dicom/BufData.h"
#include "dicom/DcmObj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool explicitVR = data[0] & 1;
  const bool bigEndian = data[0] & 2;
  DcmObj set;
  set.ExplicitVR = explicitVR;
  set.BigEndian = bigEndian;
  set.TransferSyntax = bigEndian    ? "1.2.840.10008.1.2.2"
                       : explicitVR ? "1.2.840.10008.1.2.1"
                                    : "1.2.840.10008.1.2";
  BufData reader(std::vector<uint8_t>(data + 1, data + size), bigEndian);
  if (!reader.ReadOjb(set)) return 0;

  std::vector<std::string> lines;
  set.Dump(lines, 0);
  (void)set.GetString(0x0008, 0x0050);
  (void)set.GetUS(0x0000, 0x0100);

  BufData writer(bigEndian);
  writer.WriteObj(set);
  if (writer.Bytes().size() != set.Length()) __builtin_trap();
  return 0;
}
