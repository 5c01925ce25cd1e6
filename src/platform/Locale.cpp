// The territory of the user's time locale, with an override for tests.
#include "platform/Locale.h"

#include <cstdlib>
#include <mutex>

namespace {

// Guards overrideName, which SetTimeLocaleName may write while another thread reads it.
std::mutex overrideLock;
std::string overrideName;

}  // namespace

std::string LocaleTerritory(const std::string& localeName) {
  size_t underscore = localeName.find('_');
  if (underscore == std::string::npos) return "";
  // For "de_CH@euro" the underscore is at 2 and '@' at 5, giving substr(3, 2) == "CH"; with no '.'
  // or '@' the territory runs to the end.
  size_t end = localeName.find_first_of(".@", underscore + 1);
  if (end == std::string::npos) end = localeName.size();
  return localeName.substr(underscore + 1, end - underscore - 1);
}

std::string TimeLocaleName() {
  {
    std::lock_guard<std::mutex> lock(overrideLock);
    if (!overrideName.empty()) return overrideName;
  }
  // Set but empty variables are skipped, so the next one decides.
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) return value;
  }
  return "C";
}

void SetTimeLocaleName(const std::string& localeName) {
  std::lock_guard<std::mutex> lock(overrideLock);
  overrideName = localeName;
}

std::string TimeLocaleTerritory() { return LocaleTerritory(TimeLocaleName()); }
