// The Modality Performed Procedure Step handlers: an N-CREATE or N-SET from
// a modality writes the reported status into the matching Worklist row.
// Both take MPPSLock around their database update and answer success only
// for an update that was committed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class DcmObj;

// Serialises the MPPS updates of the worklist. It lives as long as the
// process, so no association can ever hold a lock that was destroyed.
inline std::mutex MPPSLock;

// The DIMSE status words the handlers answer with.
enum class MPPSStatus : uint16_t {
  // The update ran and was committed (also when it matched no row).
  Success = 0x0000,
  // A required key, or the N-SET's instance UID, is missing: nothing written.
  MissingKey = 0x0100,
  // Nothing was stored: the database could not be opened or the update did
  // not go through (busy past the waits, read-only, full, corrupt, not a
  // database), or the request was refused. Always with an ERROR line.
  ProcessingFailure = 0x0110,
};

// N-CREATE: finds the row by the accession number, study instance UID and
// step ID of the Scheduled Step Attributes Sequence and stores the status
// (0040,0252) and `instanceUID`. An empty `instanceUID` is replaced by a
// generated one.
[[nodiscard]] MPPSStatus CreateMPPS(DcmObj& dataset, std::string& instanceUID);

// N-SET: stores the status (0040,0252) in the row whose SOPInstanceUID is
// `instanceUID`. A request without any data set changes nothing.
[[nodiscard]] MPPSStatus SetMPPS(DcmObj& dataset, const std::string& instanceUID);

// The statements the handlers run; every value is an escaped literal.
std::string CreateMPPSStatement(const std::string& status, const std::string& instanceUID,
                                const std::string& studyUID, const std::string& accession,
                                const std::string& stepID);
std::string SetMPPSStatement(const std::string& status, const std::string& instanceUID);
