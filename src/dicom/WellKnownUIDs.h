// The UIDs of the standard that the code names in more than one place:
// transfer syntaxes, the application context and the service classes that
// the system speaks.
#pragma once

inline constexpr const char* ImplicitLittleEndian = "1.2.840.10008.1.2";
inline constexpr const char* ExplicitLittleEndian = "1.2.840.10008.1.2.1";
inline constexpr const char* ExplicitBigEndian = "1.2.840.10008.1.2.2";

inline constexpr const char* DicomApplicationContext = "1.2.840.10008.3.1.1.1";

inline constexpr const char* ModalityWorklistFind = "1.2.840.10008.5.1.4.31";
inline constexpr const char* ModalityPerformedProcedureStep = "1.2.840.10008.3.1.2.3.3";
inline constexpr const char* StudyRootQueryFind = "1.2.840.10008.5.1.4.1.2.2.1";
