// Fuzz target: the settings file reader. The input is PELOMA.ini as a user or
// an editor may leave it; the service reads its keys from it, then a key is
// written the way the configuration program writes it. A write must change
// what that key reads and nothing that any other key reads.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "platform/IniFile.h"
#include "settings/ServiceSettings.h"
#include "settings/SettingsKeys.h"

namespace {

constexpr const char* kMissing = "\x01missing";

std::vector<std::string> ReadAll(const IniFile& ini) {
  std::vector<std::string> values;
  for (const SettingKey* key : kSettingKeys) {
    values.push_back(ini.ReadString(key->section, key->name, kMissing));
    if (key->kind == SettingKind::Integer) (void)ini.ReadInteger(key->section, key->name, -1);
    if (key->kind == SettingKind::Bool) (void)ini.ReadBool(key->section, key->name, false);
  }
  return values;
}

// Writes one key and checks what every key reads afterwards.
void WriteAndCheck(IniFile& ini, const SettingKey& changed, const std::string& value) {
  const std::vector<std::string> before = ReadAll(ini);
  if (!ini.WriteString(changed.section, changed.name, value)) __builtin_trap();
  const std::vector<std::string> after = ReadAll(ini);
  for (size_t i = 0; i < std::size(kSettingKeys); ++i) {
    const std::string& expected = kSettingKeys[i] == &changed ? value : before[i];
    if (after[i] != expected) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = FuzzServiceFolder(false);
  const std::string path = folder + kSettingsFileName;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) __builtin_trap();
  }
  ServiceSettings::ReadKeys();

  IniFile ini(path);
  (void)ini.SectionExists(kSettingsSection);
  (void)ini.ValueExists(kSettingsSection, setting::WL_AET.name);
  WriteAndCheck(ini, setting::WL_AET, "FUZZ_AET");
  WriteAndCheck(ini, setting::DefaultModality, "3");
  return 0;
}
