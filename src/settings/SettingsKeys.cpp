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

// The port a text of decimal digits only names, 1 to 65535; 0 for anything
// else (a sign, a blank, another character, 0, too large).
unsigned PortOf(const std::string& text) {
  if (text.empty()) return 0;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return 0;
  }
  return value;
}

}  // namespace

std::uint16_t DecimalPort(const std::string& setting, std::uint16_t fallback) {
  const unsigned value = PortOf(setting);
  return value == 0 ? fallback : static_cast<std::uint16_t>(value);
}

bool IsPortNumber(const std::string& setting) { return PortOf(setting) != 0; }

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
