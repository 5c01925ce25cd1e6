// ServiceSettings: the settings of the worklist service, filled once by the
// start handler before any other thread starts and only read afterwards
// (so without a lock).
#pragma once

#include <cstdint>
#include <string>

#include "platform/Clock.h"

class ServiceSettings {
 public:
  // Folders, each with a trailing '/'.
  static inline std::string BaseDir;    // folder of the program file
  static inline std::string LogsDir;    // BaseDir + "logs/"
  static inline std::string HL7InDir;   // BaseDir + "HL7in/"
  static inline std::string HL7OutDir;  // BaseDir + "HL7out/"

  // Keys of PELOMA.ini (settings/SettingsKeys.h).
  static inline std::string WL_AET;
  static inline std::string WL_Port;
  static inline std::string HL7Port;
  static inline std::string WEBPort;
  static inline std::string PACS_AET;
  static inline std::string PACS_IP;
  static inline std::string PACS_Port;
  static inline bool DebugLog = false;
  static inline bool DeleteOld = false;
  static inline bool DeletePACS = false;
  static inline bool Authentication_Enabled = true;
  static inline std::uint8_t DefaultModality = 0;  // section VANTK, low 8 bits

  // The service's log file of the day of `when`: LogsDir + yyyymmdd +
  // "_ostrapel.log".
  static std::string DayLogFile(ClockTime when);

  // Fills the four folders from the running program's folder.
  static void SetFolders();
  // Same, from a given folder (a missing trailing '/' is added).
  static void SetFolders(const std::string& baseDir);

  // Reads BaseDir + "PELOMA.ini" into the key fields, each with its default
  // when missing; sets LogLevel to 2 when DebugLog is on, else 1. A missing
  // file is no error and logs nothing; a path that is no regular file (a
  // FIFO) or a file over IniFile::kMaxBytes is not read, with a warning.
  // A port key that is no plain decimal number from 1 to 65535 takes its
  // default, with a warning.
  static void ReadKeys();
};
