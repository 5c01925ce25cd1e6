// SettingsKeys: reads and writes of the settings table's keys through the
// INI file class.
#include "settings/SettingsKeys.h"

#include <cstdlib>

#include "platform/IniFile.h"

namespace {

const char* DefaultOf(const SettingKey& key, SettingDefault use) {
  if (use == SettingDefault::Dialog && key.dialogDefault != nullptr) return key.dialogDefault;
  return key.serviceDefault;
}

int DefaultNumber(const SettingKey& key, SettingDefault use) {
  return std::atoi(DefaultOf(key, use));
}

}  // namespace

std::string SettingsFile(const std::string& baseDir) { return baseDir + kSettingsFileName; }

std::string ReadSettingText(const IniFile& ini, const SettingKey& key, SettingDefault use) {
  return ini.ReadString(key.section, key.name, DefaultOf(key, use));
}

bool ReadSettingBool(const IniFile& ini, const SettingKey& key, SettingDefault use) {
  return ini.ReadBool(key.section, key.name, DefaultNumber(key, use) != 0);
}

int ReadSettingInteger(const IniFile& ini, const SettingKey& key, SettingDefault use) {
  return ini.ReadInteger(key.section, key.name, DefaultNumber(key, use));
}

bool WriteSettingText(IniFile& ini, const SettingKey& key, const std::string& value) {
  return ini.WriteString(key.section, key.name, value);
}

bool WriteSettingBool(IniFile& ini, const SettingKey& key, bool value) {
  return ini.WriteBool(key.section, key.name, value);
}
