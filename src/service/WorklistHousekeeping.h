// Worklist housekeeping, run by the timer thread every ten minutes.
#pragma once

#include <string>
#include <vector>

#include "db/SQLdb.h"

namespace platform {
class WaitBreaker;
}

// Ages the scheduled entries: before yesterday -> DISCONTINUED; yesterday and
// more than two hours past its start time of day -> DISCONTINUED (deleteOld);
// otherwise, when the PACS holds the accession number -> COMPLETED
// (deletePACS). Times come from the clock (platform/Clock.h). ReadScheduled-
// Entries, then AgeScheduledEntries. An entry is changed only while it still
// holds the SPS date, SPS time and status the pass read; one changed
// meanwhile is left as it is (logged).
void WorklistHousekeeping(const std::string& pacsAET, const std::string& pacsIP,
                          const std::string& pacsPort, const std::string& callingAET,
                          bool deletePACS, bool deleteOld);

// The scheduled entries as one pass sees them, a row each (patient ID,
// accession number, SPS date, SPS time). False when the database did not
// open or the query failed (logged): no pass then.
[[nodiscard]] bool ReadScheduledEntries(std::vector<SQLRow>& rows);

// The pass over the rows read, one entry after another, on a connection of
// its own. Once `stop` (may be null) is raised to EndAllWaits (net/Socket.h)
// the pass ends before its next entry, a PACS query in flight ends at once,
// and the entries left wait for the next pass. Answers the number of entries
// done before the stop.
size_t AgeScheduledEntries(const std::vector<SQLRow>& rows, const std::string& pacsAET,
                           const std::string& pacsIP, const std::string& pacsPort,
                           const std::string& callingAET, bool deletePACS, bool deleteOld,
                           platform::WaitBreaker* stop = nullptr);

// True when a study-level C-FIND on the accession number was answered
// successfully with at least one study. No query without PACS title or
// address, or for an accession number holding matching characters. A raised
// `stop` ends the query: false, without a line.
[[nodiscard]] bool IsStudyInPACS(const std::string& pacsAET, const std::string& pacsIP,
                                 const std::string& pacsPort, const std::string& callingAET,
                                 const std::string& accessionNumber,
                                 platform::WaitBreaker* stop = nullptr);
