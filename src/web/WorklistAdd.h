// The add and status pages: the empty entry form, the insertion of a posted
// entry (from the form or from another system) and the status change of
// one entry by its accession number.
#pragma once

#include <cstdint>
#include <string>

#include "web/WebText.h"

std::string AddToWorklistPage(int rights);
// Checks the fields, completes the missing identifiers and inserts.
std::string WorklistProcess(const WebParams& params, int rights);
// The standard CRC-32 of the text's bytes; 0 for "".
std::uint32_t StringCRC32(const std::string& text);
std::string WLSetStatus(const WebParams& params, int rights);
