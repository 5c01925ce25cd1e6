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

// The value of a text of 1 to 5 decimal digits; nothing for anything else.
bool Decimal(const std::string& text, unsigned& value) {
  if (text.empty() || text.size() > 5) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

std::uint16_t DecimalPort(const std::string& setting, std::uint16_t fallback) {
  unsigned value = 0;
  if (!Decimal(setting, value) || value == 0 || value > 65535) return fallback;
  return static_cast<std::uint16_t>(value);
}

bool IsOutOfRangePort(const std::string& setting) {
  if (!setting.empty() && setting.find_first_not_of("0123456789") == std::string::npos) {
    unsigned value = 0;
    return !Decimal(setting, value) || value == 0 || value > 65535;
  }
  return false;
}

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
