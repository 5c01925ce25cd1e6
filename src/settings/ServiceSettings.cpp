// ServiceSettings: fills the service's folders from its own location and
// its keys from PELOMA.ini, each key with the default the service uses when
// the key is absent.
#include "settings/ServiceSettings.h"

#include "common/Log.h"
#include "platform/IniFile.h"
#include "platform/ProgramFolder.h"
#include "settings/SettingsKeys.h"

void ServiceSettings::SetFolders() { SetFolders(ProgramFolder()); }

void ServiceSettings::SetFolders(const std::string& baseDir) {
  BaseDir = baseDir;
  if (!BaseDir.empty() && BaseDir.back() != '/') BaseDir += '/';
  LogsDir = BaseDir + "logs/";
  HL7InDir = BaseDir + "HL7in/";
  HL7OutDir = BaseDir + "HL7out/";
}

namespace {

// A port key that is not a plain decimal number from 1 to 65535 takes its
// default: the socket layer would otherwise listen on what a number parser
// makes of it ("-1" as 65535, "70000x" as 4464), or on a port of the
// system's choosing for 0.
std::string CheckedPort(const IniFile& ini, const SettingKey& key) {
  std::string value = ReadSettingText(ini, key);
  if (IsPortNumber(value)) return value;
  WriteLog(std::string("WARNING, ServiceSettings, ") + key.name + "=" + value +
           " is no port from 1 to 65535, using " + key.serviceDefault);
  return key.serviceDefault;
}

// Two of the service's listeners on one port: the one that starts later
// cannot open it. Said once, naming both keys; each listener still tries.
void LogSharedPorts() {
  for (const SharedPort& shared : SharedServicePorts(
           {ServiceSettings::WL_Port, ServiceSettings::HL7Port, ServiceSettings::WEBPort}))
    WriteLog(std::string("WARNING, ServiceSettings, ") + kServicePortKeys[shared.earlier]->name +
             " and " + kServicePortKeys[shared.later]->name + " are both " +
             std::to_string(shared.port) + ": only one of their listeners can open it");
}

}  // namespace

void ServiceSettings::ReadKeys() {
  const IniFile ini(SettingsFile(BaseDir));
  // A FIFO or a huge file at the path reads as empty (never waited on, never
  // parsed); say why the defaults are in use. A missing file stays silent.
  switch (ini.State()) {
    case IniFileState::NotRegular:
      WriteLog(std::string("WARNING, ServiceSettings, ") + kSettingsFileName +
               " is not a regular file, every key takes its default");
      break;
    case IniFileState::TooLarge:
      WriteLog(std::string("WARNING, ServiceSettings, ") + kSettingsFileName + " is larger than " +
               std::to_string(IniFile::kMaxBytes) + " bytes, every key takes its default");
      break;
    case IniFileState::Ok:
    case IniFileState::Missing:
    case IniFileState::Unreadable:
      break;
  }
  WL_AET = ReadSettingText(ini, setting::WL_AET);
  WL_Port = CheckedPort(ini, setting::WL_Port);
  DebugLog = ReadSettingBool(ini, setting::DebugLog);
  LogLevel = DebugLog ? 2 : 1;
  HL7Port = CheckedPort(ini, setting::HL7Port);
  WEBPort = CheckedPort(ini, setting::WEBPort);
  DeleteOld = ReadSettingBool(ini, setting::DeleteOld);
  DeletePACS = ReadSettingBool(ini, setting::DeletePACS);
  PACS_AET = ReadSettingText(ini, setting::PACS_AET);
  PACS_IP = ReadSettingText(ini, setting::PACS_IP);
  PACS_Port = CheckedPort(ini, setting::PACS_Port);
  Authentication_Enabled = ReadSettingBool(ini, setting::Authentication_Enabled);
  DefaultModality =
      static_cast<std::uint8_t>(ReadSettingInteger(ini, setting::DefaultModality) & 0xFF);
  LogSharedPorts();
}

std::string ServiceSettings::DayLogFile(ClockTime when) {
  return LogsDir + FormatClockTime("%Y%m%d", when) + "_ostrapel.log";
}
