// Worklist housekeeping, run by the timer thread every ten minutes.
#pragma once

#include <string>

// Ages the scheduled entries: before yesterday -> DISCONTINUED; yesterday and
// more than two hours past its start time of day -> DISCONTINUED (deleteOld);
// otherwise, when the PACS holds the accession number -> COMPLETED
// (deletePACS). Times come from the clock (platform/Clock.h).
void WorklistHousekeeping(const std::string& pacsAET, const std::string& pacsIP,
                          const std::string& pacsPort, const std::string& callingAET,
                          bool deletePACS, bool deleteOld);

// True when a study-level C-FIND on the accession number was answered
// successfully with at least one study. No query without PACS title or
// address, or for an accession number holding matching characters.
[[nodiscard]] bool IsStudyInPACS(const std::string& pacsAET, const std::string& pacsIP,
                                 const std::string& pacsPort, const std::string& callingAET,
                                 const std::string& accessionNumber);
