// The Modality Worklist C-FIND handler: turns the keys of a request
// identifier into one SELECT on table Worklist and answers with one pending
// response per scheduled entry, then the final response.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/SQLdb.h"
#include "scp/WorklistResponse.h"

class DcmObj;
class PDU_Service;

// The C-FIND-RSP statuses the handler sends.
enum class FindStatus : uint16_t {
  Success = 0x0000,               // the final response after every match
  Pending = 0xFF00,               // one per match
  Cancel = 0xFE00,                // the final response after the requester cancelled
  OutOfResources = 0xA700,        // refused: the request would cost more than allowed
  SOPClassNotSupported = 0x0122,  // refused: not asked on the worklist model
  UnableToProcess = 0xC000,       // failed: the worklist could not be read
  UnreadableText = 0xC001,        // failed: a key's text is not in a set that is read
};

// Answers one C-FIND-RQ that arrived on the Modality Worklist model: reads
// the identifier, converts its text from the character set it declares,
// applies the caller's wlfilter.txt line, queries and sends the responses.
// A request that would cost more than allowed (too many elements, more
// memory than the request bounds allow, or responses that would copy too
// much of it) is answered with OutOfResources alone, one whose text cannot
// be read with UnreadableText, and one the database cannot answer with
// UnableToProcess. The entries are read as the responses go out (see
// WorklistRows); an answer that cannot go on ends with UnableToProcess or
// OutOfResources after the responses sent. What the answer holds is
// charged to the request's memory; while its peer takes it, the charge may
// be asked to give it up (the association's Breaker is raised), and the
// answer then ends at once. A C-CANCEL-RQ that comes while the responses
// go out stops them, and the final response is Cancel. False when the
// identifier could not be read, a response could not be sent (the work
// stops at the first failed send), the answer gave up its memory, or the
// requester ended the association during the answer; the caller then ends
// the association. The lines a request causes reach the log through a
// budget of their own (see FlushWorklistLog). Safe to run on many
// association threads at once.
[[nodiscard]] bool ProcessWorklistFind(PDU_Service& association, DcmObj& command);

// Writes the count of worklist query lines the log left out, if any (the
// lines a request causes reach the log at a bounded rate): for the stop.
void FlushWorklistLog();

// Answers a C-FIND-RQ that arrived on a context of another model (read
// with its identifier) with SOPClassNotSupported and a log line. False
// when the identifier could not be read or the answer not sent.
[[nodiscard]] bool RefuseFindOnOtherModel(PDU_Service& association, DcmObj& command);

// The first line of BaseDir + "wlfilter.txt" whose first "|"-field equals
// `callingAET` exactly, or "" (no such line, no file). The file is read
// again only when it changed; one that is not a regular file or larger
// than 1 MiB is not read (a warning line) and restricts nobody.
std::string GetWLFilter(const std::string& callingAET);
