// ServiceSettings: fills the service's folders from its own location and
// its keys from PELOMA.ini, each key with the default the service uses when
// the key is absent.
#include "server/ServiceSettings.h"

#include "common/Log.h"
#include "platform/IniFile.h"
#include "platform/ProgramFolder.h"

void ServiceSettings::SetFolders() { SetFolders(ProgramFolder()); }

void ServiceSettings::SetFolders(const std::string& baseDir) {
  BaseDir = baseDir;
  if (!BaseDir.empty() && BaseDir.back() != '/') BaseDir += '/';
  LogsDir = BaseDir + "logs/";
  HL7InDir = BaseDir + "HL7in/";
  HL7OutDir = BaseDir + "HL7out/";
}

void ServiceSettings::ReadKeys() {
  const IniFile ini(BaseDir + kSettingsFileName);
  const char* s = kSettingsSection;
  WL_AET = ini.ReadString(s, "WL_AET", "OSTRAPEL");
  WL_Port = ini.ReadString(s, "WL_Port", "104");
  DebugLog = ini.ReadBool(s, "DebugLog", false);
  LogLevel = DebugLog ? 2 : 1;
  HL7Port = ini.ReadString(s, "HL7Port", "2100");
  WEBPort = ini.ReadString(s, "WEBPort", "80");
  DeleteOld = ini.ReadBool(s, "DeleteOld", false);
  DeletePACS = ini.ReadBool(s, "DeletePACS", false);
  PACS_AET = ini.ReadString(s, "PACS_AET", "PACS");
  PACS_IP = ini.ReadString(s, "PACS_IP", "127.0.0.1");
  PACS_Port = ini.ReadString(s, "PACS_Port", "11112");
  Authentication_Enabled = ini.ReadBool(s, "Authentication_Enabled", true);
  DefaultModality =
      static_cast<std::uint8_t>(ini.ReadInteger(kWebSettingsSection, "DefaultModality", 0) & 0xFF);
}
