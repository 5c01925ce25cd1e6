// Which locale the user reads dates in. The only question asked of it is
// the territory ("US" means month-first dates).
//
// Contract:
// - LocaleTerritory(name) takes a POSIX locale name such as "en_US.UTF-8"
//   or "de_CH@euro" and returns the part after '_' up to '.' or '@'
//   ("US", "CH"); "" when the name has no territory ("C", "POSIX", "").
// - TimeLocaleName() is the name set by SetTimeLocaleName when one is set;
//   otherwise the first non-empty of the environment variables LC_ALL,
//   LC_TIME and LANG (the user's default for date formats); otherwise "C".
// - SetTimeLocaleName(name) overrides the environment for this process
//   (tests, or a setting); an empty name removes the override.
// - TimeLocaleTerritory() is LocaleTerritory(TimeLocaleName()).
// - All are safe to call from any thread.
#pragma once

#include <string>

[[nodiscard]] std::string LocaleTerritory(const std::string& localeName);
[[nodiscard]] std::string TimeLocaleName();
void SetTimeLocaleName(const std::string& localeName);
[[nodiscard]] std::string TimeLocaleTerritory();
