// The Modality Performed Procedure Step handlers: an N-CREATE or N-SET from
// a modality writes the reported status into the matching Worklist row and
// into the record of the instance (table MPPS). Both take MPPSLock and the
// database's write lock around their work and answer success only for a
// committed change or an instance the service accepted.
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
  // Committed (an N-SET without a status to store: the instance is known
  // and still open, so there is nothing to change).
  Success = 0x0000,
  // The Performed Procedure Step Status is not one the message may carry.
  InvalidAttributeValue = 0x0106,
  // Nothing was stored: the database could not be opened or the change did
  // not go through (busy past the waits, read-only, full, corrupt, not a
  // database), the request was refused, or the step is COMPLETED or
  // DISCONTINUED and may not change. Always with an ERROR line.
  ProcessingFailure = 0x0110,
  // N-CREATE of an instance that exists already: nothing changed.
  DuplicateInstance = 0x0111,
  // N-SET of an instance that was never accepted: nothing changed.
  NoSuchInstance = 0x0112,
  // A required attribute is missing, or has no value.
  MissingAttribute = 0x0120,
  MissingAttributeValue = 0x0121,
  // Neither handler is for the message's SOP class (the caller answers).
  ClassNotSupported = 0x0122,
};

// N-CREATE: the status (0040,0252) must be IN PROGRESS. Finds the step by
// the accession number, study instance UID and step ID of the Scheduled Step
// Attributes Sequence (by the first two when the step ID is empty), stores
// the status and `instanceUID` on it, and records the instance. An N-CREATE
// that matches no entry is an unscheduled procedure: it is recorded all the
// same. An empty `instanceUID` is replaced by a generated one.
[[nodiscard]] MPPSStatus CreateMPPS(DcmObj& dataset, std::string& instanceUID);

// N-SET: stores the status (0040,0252) of an accepted instance, on its
// record and on the Worklist row whose SOPInstanceUID is `instanceUID`. An
// instance that is COMPLETED or DISCONTINUED no longer changes. On
// success, `changed` (when given) tells whether what is stored changed:
// the status is another than before, or the instance got its record now.
// So each instance changes at most twice, whatever its modality repeats.
[[nodiscard]] MPPSStatus SetMPPS(DcmObj& dataset, const std::string& instanceUID,
                                 bool* changed = nullptr);

// The Worklist updates the handlers run; every value is an escaped literal.
// An empty step ID leaves the step ID out of the match; an N-SET reaches
// the row its instance is recorded with, while it still holds the UID.
std::string CreateMPPSStatement(const std::string& status, const std::string& instanceUID,
                                const std::string& studyUID, const std::string& accession,
                                const std::string& stepID);
std::string SetMPPSStatement(const std::string& status, const std::string& instanceUID);
