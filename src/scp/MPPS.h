// The Modality Performed Procedure Step handlers: an N-CREATE or N-SET from
// a modality writes the reported status into the matching Worklist row.
// Both take MPPSLock around their database update.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class DcmObj;

// Serialises the MPPS updates of the worklist. It lives as long as the
// process, so no association can ever hold a lock that was destroyed.
inline std::mutex MPPSLock;

// N-CREATE: finds the row by the accession number, study instance UID and
// step ID of the Scheduled Step Attributes Sequence and stores the status
// (0040,0252) and `instanceUID`. An empty `instanceUID` is replaced by a
// generated one. 0x0100 when a key is missing (nothing written) or the
// database did not open; 0x0101 when the update failed; 0 otherwise.
uint16_t CreateMPPS(DcmObj& dataset, std::string& instanceUID);

// N-SET: stores the status (0040,0252) in the row whose SOPInstanceUID is
// `instanceUID`. Status words as CreateMPPS.
uint16_t SetMPPS(DcmObj& dataset, const std::string& instanceUID);

// The statements the handlers run; every value is an escaped literal.
std::string CreateMPPSStatement(const std::string& status, const std::string& instanceUID,
                                const std::string& studyUID, const std::string& accession,
                                const std::string& stepID);
std::string SetMPPSStatement(const std::string& status, const std::string& instanceUID);
