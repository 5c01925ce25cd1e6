// SettingsKeys: reads and writes of the settings table's keys through the
// INI file class.
#include "settings/SettingsKeys.h"

#include <cstdlib>

#include "platform/IniFile.h"
#include "platform/TcpSocket.h"

namespace {

// The dialog's own default applies only when a read asks for it and the key has one; otherwise the
// service default is used. WEBPort gives "8080" for the dialog and "80" for the service, while
// DefaultModality gives "0" either way because its dialog default is nullptr.
const char* DefaultOf(const SettingKey& key, SettingDefault use) {
  if (use == SettingDefault::Dialog && key.dialogDefault != nullptr) return key.dialogDefault;
  return key.serviceDefault;
}

// The default texts are decimal, so atoi turns a bool default "1" into 1 (true) and "0" into 0.
int DefaultNumber(const SettingKey& key, SettingDefault use) {
  return std::atoi(DefaultOf(key, use));
}

// The port a text of decimal digits only names, 1 to 65535; 0 for anything
// else (a sign, a blank, another character, 0, too large).
unsigned PortOf(const std::string& text) {
  // 0 doubles as "no port", so an empty text, "0" and every rejected text all give the same
  // answer.
  if (text.empty()) return 0;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The check follows every digit, so the value stays below 655360 however long the text is.
    // "70000" is rejected at its last digit, and "0104" reads as 104.
    if (value > 65535) return 0;
  }
  return value;
}

}  // namespace

// PortOf's 0 means "no port", so a fallback of 0 lets callers such as SharedServicePorts tell
// invalid values apart.
std::uint16_t DecimalPort(const std::string& setting, std::uint16_t fallback) {
  const unsigned value = PortOf(setting);
  return value == 0 ? fallback : static_cast<std::uint16_t>(value);
}

// Only the first earlier match is recorded for each later index. With {"104","0104","104"} the
// result is (0,1,104) and (0,2,104). A later value that is no port gives port 0 and skips the
// inner loop; an earlier one that is no port compares as 0 and never matches.
std::vector<SharedPort> SharedServicePorts(
    const std::array<std::string, std::size(kServicePortKeys)>& values) {
  std::vector<SharedPort> shared;
  for (size_t later = 1; later < values.size(); ++later) {
    const std::uint16_t port = DecimalPort(values[later], 0);
    for (size_t earlier = 0; port != 0 && earlier < later; ++earlier) {
      if (DecimalPort(values[earlier], 0) != port) continue;
      shared.push_back({earlier, later, port});
      break;
    }
  }
  return shared;
}

bool IsPortNumber(const std::string& setting) { return PortOf(setting) != 0; }

// Accepts printable ASCII from ' ' to '~', except the backslash.
bool IsAETitle(const std::string& setting) {
  if (setting.empty() || setting.size() > 16) return false;
  for (char c : setting)
    if (c < ' ' || c > '~' || c == '\\') return false;
  return true;
}

bool IsHostAddress(const std::string& setting) {
  std::uint32_t address = 0;
  if (platform::ParseDottedIPv4(setting, address)) return true;
  std::string name = setting;
  // One trailing dot is dropped before the length check. A second trailing dot ("a..") leaves an
  // empty last label, which is rejected.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  bool lastAllDigits = false;
  // The bound is `<=` so that the last label, which ends at name.size(), is still checked. After
  // it, start passes the size and the loop ends. Empty labels from a leading dot or ".." fail the
  // first test inside the loop.
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    const std::string label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    lastAllDigits = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-' && c != '_') return false;
      lastAllDigits = lastAllDigits && digit;
    }
    start = end + 1;
  }
  // A last label of digits is no host name: resolvers take such a text as a
  // number ("10.1" is 10.0.0.1), and the dotted addresses that exist were
  // taken above.
  return !lastAllDigits;
}

// Plain concatenation, so baseDir must already end with '/'.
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
