// EchoSCU: the DICOM echo test of the remote PACS (C-ECHO on the
// Verification SOP class).
#pragma once

#include <string>

class PDU_Service;

inline constexpr const char* kVerificationSOPClass = "1.2.840.10008.1.1";
inline constexpr int kEchoTimeoutSeconds = 10;

// Opens an association from `callingAETitle` to `calledAETitle` at
// host:port offering Verification with Implicit VR Little Endian, sends a
// C-ECHO and reads the answer, each wait at most timeoutSeconds; releases
// the association in every case. True when the answer had status 0.
[[nodiscard]] bool EchoSCU(const std::string& callingAETitle, const std::string& calledAETitle,
                           const std::string& host, const std::string& port, int timeoutSeconds);

[[nodiscard]] bool WriteEchoRQ(PDU_Service* pdu, const std::string& sopClassUID);
[[nodiscard]] bool ReadEchoRSP(PDU_Service* pdu);
