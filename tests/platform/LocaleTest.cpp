// The territory of the time locale, from names, the environment and the
// override.
#include "platform/Locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// As the cases show, the territory is the part after '_' up to any '.' or '@'. A name without '_',
// such as "C", "POSIX", "C.UTF-8" or "", yields "".
TEST(Locale, TerritoryOfLocaleNames) {
  struct Case {
    std::string name, territory;
  } cases[] = {
      {"en_US.UTF-8", "US"},
      {"en_US", "US"},
      {"de_CH@euro", "CH"},
      {"sr_RS@latin", "RS"},
      {"en_GB.ISO-8859-1", "GB"},
      {"C", ""},
      {"POSIX", ""},
      {"", ""},
      {"C.UTF-8", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LocaleTerritory(c.name), c.territory) << c.name;
}

// Saves and restores the three variables around a test.
class LocaleEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      const char* v = std::getenv(kVars[i]);
      // An unset variable is stored as nullopt, so TearDown can tell unset from empty, which the
      // empty LC_ALL case needs.
      saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  void TearDown() override {
    // The override is cleared first so it cannot leak into the next test.
    SetTimeLocaleName("");
    for (int i = 0; i < 3; ++i) {
      if (saved_[i])
        setenv(kVars[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kVars[i]);
    }
  }
  static constexpr const char* kVars[3] = {"LC_ALL", "LC_TIME", "LANG"};
  std::optional<std::string> saved_[3];
};

TEST_F(LocaleEnvironment, LcAllThenLcTimeThenLangThenC) {
  // An empty LC_ALL counts as unset, so LC_TIME decides. With all three variables unset, the name
  // falls back to "C", which has no territory.
  setenv("LC_ALL", "", 1);
  setenv("LC_TIME", "en_US.UTF-8", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(TimeLocaleTerritory(), "US");
  setenv("LC_ALL", "fr_FR", 1);
  EXPECT_EQ(TimeLocaleTerritory(), "FR");
  unsetenv("LC_ALL");
  unsetenv("LC_TIME");
  EXPECT_EQ(TimeLocaleTerritory(), "DE");
  unsetenv("LANG");
  EXPECT_EQ(TimeLocaleName(), "C");
  EXPECT_EQ(TimeLocaleTerritory(), "");
}

TEST_F(LocaleEnvironment, OverrideWinsUntilRemoved) {
  setenv("LC_ALL", "de_DE", 1);
  // The override beats even LC_ALL, and setting it to "" removes it.
  SetTimeLocaleName("en_US");
  EXPECT_EQ(TimeLocaleTerritory(), "US");
  SetTimeLocaleName("");
  EXPECT_EQ(TimeLocaleTerritory(), "DE");
}

}  // namespace
