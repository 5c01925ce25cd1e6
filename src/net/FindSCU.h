#pragma once
// The C-FIND client: asks a remote archive for studies, series or images in
// the Study Root Query/Retrieve Information Model, one association per call,
// and the association set-up it shares with the echo test.
//
// FindSCU blocks the calling thread for the whole exchange, each receive
// waiting at most the time-out. Everything it creates is private to the call
// except the records it leaves in the list; it shares only the ID counter of
// the association service and the log.

#include <string>
#include <variant>
#include <vector>

#include "net/QueryRecords.h"

class PDU_Service;
namespace platform {
class WaitBreaker;
}

// The query list: records of the level's class. On entry the key record is
// its first and only element; after a call that opened the association it
// holds one record per response read other than success, in arrival order;
// after a call that failed to open it, it still holds the key record.
using QueryRecord = std::variant<StudyInfo, SeriesInfo, ImageInfo>;
using QueryList = std::vector<QueryRecord>;

// One query at level "STUDY", "SERIES" or "IMAGE" (exact). AE titles are
// padded or cut to 16 characters; timeout is in seconds; an empty user sends
// no user identity; maxCount 0 means no limit, otherwise the loop stops once
// more than maxCount responses were read. True when a success response was
// read or the count passed a non-zero maxCount. A list whose first record
// does not fit the level, or an unknown level, is refused before anything
// is sent (false, list unchanged). Another thread that raises `breaker` to
// EndAllWaits (net/Socket.h) ends the query at once, whatever it waits for:
// the connection is closed without a release, and the call gives false
// without a line of its own.
[[nodiscard]] bool FindSCU(const std::string& callingAETitle, const std::string& calledAETitle,
                           const std::string& host, const std::string& port,
                           const std::string& level, QueryList& list, int timeoutSeconds,
                           const std::string& user, const std::string& passcode, int maxCount,
                           platform::WaitBreaker* breaker = nullptr);

// Prepares the association's A-ASSOCIATE-RQ (titles, application context,
// one presentation context offering the second, then the first transfer
// syntax, then Implicit VR Little Endian unless already offered), sets the
// socket's time-out and connects. True when the peer accepted.
[[nodiscard]] bool OpenAssociation(PDU_Service* pdu, const std::string& callingAETitle,
                                   const std::string& calledAETitle, const std::string& host,
                                   const std::string& port, const std::string& abstractSyntaxUID,
                                   const std::string& firstTransferSyntaxUID,
                                   const std::string& secondTransferSyntaxUID, int timeoutSeconds);

// OpenAssociation offering Implicit VR Little Endian alone.
[[nodiscard]] bool OpenAssociationDefaultTS(PDU_Service* pdu, const std::string& callingAETitle,
                                            const std::string& calledAETitle,
                                            const std::string& host, const std::string& port,
                                            const std::string& abstractSyntaxUID,
                                            int timeoutSeconds);

// Builds the identifier from the key record (the list's first element),
// removes that record and sends the request.
[[nodiscard]] bool WriteFindRQ(PDU_Service* pdu, QueryList& list, const std::string& sopClassUID,
                               const std::string& level);

// Reads one response; appends a record for every status other than success
// and NoResponse. Returns the status (0 to 0xFFFF) or NoResponse (-1).
[[nodiscard]] int ReadFindRSP(PDU_Service* pdu, QueryList& list, const std::string& level);
