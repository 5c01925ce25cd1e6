// ServiceSettings: folders from the program location, keys and defaults
// from PELOMA.ini, and the log level that DebugLog selects.
#include "settings/ServiceSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "common/Log.h"
#include "platform/ProgramFolder.h"
#include "settings/SettingsKeys.h"
#include "support/TestSupport.h"

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Each test gets its own temporary folder as the base folder, so PELOMA.ini and test.log are read
// and written there; the settings themselves are static and shared by all tests.
class SettingsTest : public ::testing::Test {
 protected:
  // LogLevel is zeroed here so that a test only sees 1 or 2 if ReadKeys itself set it, and not a
  // value left behind by an earlier test.
  void SetUp() override {
    ServiceSettings::SetFolders(dir.path());
    LogLevel = 0;
  }
  // Writes the file first and then reads it, so every call replaces the previous file and the test
  // expects keys it leaves out to return to their defaults.
  void Read(const std::string& ini) {
    WriteFile(dir.file("PELOMA.ini"), ini);
    ServiceSettings::ReadKeys();
  }
  TempDir dir;
};

// A given folder gets a trailing slash, and the logs, HL7in and HL7out folders are built under it.
// Without an argument the base folder is the program's own folder, which also ends in '/'.
TEST_F(SettingsTest, FoldersFollowTheBaseFolder) {
  ServiceSettings::SetFolders("/opt/wl");
  EXPECT_EQ(ServiceSettings::BaseDir, "/opt/wl/");
  EXPECT_EQ(ServiceSettings::LogsDir, "/opt/wl/logs/");
  EXPECT_EQ(ServiceSettings::HL7InDir, "/opt/wl/HL7in/");
  EXPECT_EQ(ServiceSettings::HL7OutDir, "/opt/wl/HL7out/");
  ServiceSettings::SetFolders();
  EXPECT_EQ(ServiceSettings::BaseDir, ProgramFolder());
  EXPECT_EQ(ServiceSettings::BaseDir.back(), '/');
}

// No PELOMA.ini exists in the fresh folder. Reading must not create one, and LogLevel becomes 1
// without DebugLog.
TEST_F(SettingsTest, WithoutFileEveryKeyTakesItsDefault) {
  ServiceSettings::ReadKeys();
  EXPECT_EQ(ServiceSettings::WL_AET, "OSTRAPEL");
  EXPECT_EQ(ServiceSettings::WL_Port, "104");
  EXPECT_EQ(ServiceSettings::HL7Port, "2100");
  EXPECT_EQ(ServiceSettings::WEBPort, "80");
  EXPECT_EQ(ServiceSettings::PACS_AET, "PACS");
  EXPECT_EQ(ServiceSettings::PACS_IP, "127.0.0.1");
  EXPECT_EQ(ServiceSettings::PACS_Port, "11112");
  EXPECT_TRUE(ServiceSettings::Authentication_Enabled);
  EXPECT_FALSE(ServiceSettings::DebugLog);
  EXPECT_FALSE(ServiceSettings::DeleteOld);
  EXPECT_FALSE(ServiceSettings::DeletePACS);
  EXPECT_EQ(ServiceSettings::DefaultModality, 0);
  EXPECT_EQ(LogLevel, 1);
  EXPECT_FALSE(testsupport::FileExists(dir.file("PELOMA.ini")));
}

// The section and the first key are in lower case and the lines end in CRLF. DeletePACS=7 shows
// that any non-zero number counts as true, and DefaultModality is taken from the second section,
// VANTK.
TEST_F(SettingsTest, ReadsEveryKeyWithoutRegardToCase) {
  Read(
      "[vantik]\r\n"
      "wl_aet=MYWL\r\nWL_Port=1104\r\nDebugLog=1\r\nHL7Port=2575\r\nWEBPort=8080\r\n"
      "DeleteOld=1\r\nDeletePACS=7\r\nPACS_AET=ARCH\r\nPACS_IP=10.1.2.3\r\nPACS_Port=4242\r\n"
      "Authentication_Enabled=0\r\nInitialAdminPassword=x\r\n"
      "[VANTK]\r\nDefaultModality=3\r\n");
  EXPECT_EQ(ServiceSettings::WL_AET, "MYWL");
  EXPECT_EQ(ServiceSettings::WL_Port, "1104");
  EXPECT_EQ(ServiceSettings::HL7Port, "2575");
  EXPECT_EQ(ServiceSettings::WEBPort, "8080");
  EXPECT_EQ(ServiceSettings::PACS_AET, "ARCH");
  EXPECT_EQ(ServiceSettings::PACS_IP, "10.1.2.3");
  EXPECT_EQ(ServiceSettings::PACS_Port, "4242");
  EXPECT_TRUE(ServiceSettings::DebugLog);
  EXPECT_TRUE(ServiceSettings::DeleteOld);
  EXPECT_TRUE(ServiceSettings::DeletePACS);
  EXPECT_FALSE(ServiceSettings::Authentication_Enabled);
  EXPECT_EQ(ServiceSettings::DefaultModality, 3);
  EXPECT_EQ(LogLevel, 2);  // DebugLog brings the detail lines
}

TEST_F(SettingsTest, EdgeValues) {
  // Empty value is kept empty; no-number bools and integers keep their
  // default; DefaultModality counts only in VANTK and by its low 8 bits.
  Read(
      "[VANTIK]\nWL_AET=\nDebugLog=yes\nAuthentication_Enabled=on\nDefaultModality=5\n"
      "[VANTK]\nDefaultModality=258\n");
  EXPECT_EQ(ServiceSettings::WL_AET, "");
  EXPECT_FALSE(ServiceSettings::DebugLog);
  EXPECT_EQ(LogLevel, 1);
  EXPECT_TRUE(ServiceSettings::Authentication_Enabled);
  // 258 keeps its low 8 bits: 258 & 0xFF = 2. The 5 given under VANTIK is not used.
  EXPECT_EQ(ServiceSettings::DefaultModality, 2);

  // With no VANTK section the earlier 2 does not survive: the value falls back to 0.
  Read("[VANTIK]\nDefaultModality=5\n");
  EXPECT_EQ(ServiceSettings::DefaultModality, 0);
  Read("[VANTK]\nDefaultModality=x\n");
  EXPECT_EQ(ServiceSettings::DefaultModality, 0);
}

// Each case writes the same value to all four port keys at once and checks each key's own default
// and warning.
TEST_F(SettingsTest, PortsThatAreNoPlainNumberFrom1To65535TakeTheirDefaultWithAWarning) {
  const struct {
    const char* value;
    bool port;
  } cases[] = {{"1", true},      {"104", true},     {"65535", true},  {"00104", true},
               {"70000", false}, {"0", false},      {"00000", false}, {"99999999", false},
               {"-1", false},    {"+70000", false}, {"+104", false},  {"70000x", false},
               {"104x", false},  {"1 04", false},   {"0x68", false},  {"dicom", false},
               {"abc", false},   {"", false},       {"65536", false}, {"4294967400", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.value + "'");
    // The log is removed before every case, so each search sees only the lines of that case.
    std::filesystem::remove(dir.file("test.log"));
    // Logging goes to the file only while the keys are read, and is cleared before the file is
    // opened for checking.
    SetLogTargets(dir.file("test.log"), "", "");
    const std::string v = c.value;
    Read("[VANTIK]\nWL_Port=" + v + "\nHL7Port=" + v + "\nWEBPort=" + v + "\nPACS_Port=" + v +
         "\n");
    ClearLogTargets();
    // A valid value is kept as written: "00104" stays "00104", not "104". "+104", "1 04" and
    // "0x68" fall back to the default.
    EXPECT_EQ(ServiceSettings::WL_Port, c.port ? v : "104");
    EXPECT_EQ(ServiceSettings::HL7Port, c.port ? v : "2100");
    EXPECT_EQ(ServiceSettings::WEBPort, c.port ? v : "80");
    EXPECT_EQ(ServiceSettings::PACS_Port, c.port ? v : "11112");
    if (c.port) {
      // No warning of the value; only that the service's three listeners
      // now share it.
      const std::string log = testsupport::FileExists(dir.file("test.log"))
                                  ? testsupport::ReadFile(dir.file("test.log"))
                                  : "";
      EXPECT_EQ(log.find("is no port"), std::string::npos) << log;
      continue;
    }
    // For an invalid value the file must exist, because each of the four keys writes its warning
    // there.
    const std::string log = testsupport::ReadFile(dir.file("test.log"));
    for (const auto& [key, fallback] : {std::pair<std::string, std::string>{"WL_Port", "104"},
                                        {"HL7Port", "2100"},
                                        {"WEBPort", "80"},
                                        {"PACS_Port", "11112"}})
      EXPECT_NE(log.find("WARNING, ServiceSettings, " + key + "=" + v +
                         " is no port from 1 to 65535, using " + fallback),
                std::string::npos)
          << log;
  }
}

// Two of the service's own listeners on one port number (as the service
// reads the keys: "0104" is 104, a key that is no port is its default):
// said at start, naming both keys. PACS_Port is another machine's.
TEST_F(SettingsTest, TwoOfTheServicesPortsAlikeAreLoggedNamingBothKeys) {
  // Only warnings that end in this text count as port clashes. Other warnings, such as "is no
  // port", are ignored by the scan below.
  const std::string tail = ": only one of their listeners can open it";
  const struct {
    const char* ini;
    std::vector<std::string> said;
  } cases[] = {
      {"WL_Port=104\nHL7Port=0104\nWEBPort=8080\nPACS_Port=8080\n",
       {"WL_Port and HL7Port are both 104"}},
      {"WL_Port=2100\n", {"WL_Port and HL7Port are both 2100"}},
      {"WL_Port=80\nWEBPort=web\n", {"WL_Port and WEBPort are both 80"}},
      {"HL7Port=8080\nWEBPort=8080\n", {"HL7Port and WEBPort are both 8080"}},
      {"WL_Port=1104\nHL7Port=1104\nWEBPort=1104\n",
       {"WL_Port and HL7Port are both 1104", "WL_Port and WEBPort are both 1104"}},
      {"WL_Port=11112\nHL7Port=2575\nWEBPort=8080\nPACS_Port=11112\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    std::filesystem::remove(dir.file("test.log"));
    SetLogTargets(dir.file("test.log"), "", "");
    Read(std::string("[VANTIK]\n") + c.ini);
    ClearLogTargets();
    const std::string log = testsupport::FileExists(dir.file("test.log"))
                                ? testsupport::ReadFile(dir.file("test.log"))
                                : "";
    std::vector<std::string> said;
    const std::string prefix = "WARNING, ServiceSettings, ";
    // The scan walks every warning, removes the prefix and the tail, and keeps the messages in log
    // order, so the expected list is ordered too. For example, "WL_Port=80, WEBPort=web" gives
    // WEBPort its default of 80, and the two keys clash.
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
      // When the last line has no newline, find returns npos, the length wraps to a huge value,
      // and substr takes the rest of the log.
      const std::string line =
          log.substr(at + prefix.size(), log.find('\n', at) - at - prefix.size());
      if (line.size() > tail.size() && line.ends_with(tail))
        said.push_back(line.substr(0, line.size() - tail.size()));
    }
    EXPECT_EQ(said, c.said) << log;
  }
}

// What the setup dialog saves as an AE title and as the PACS address.
TEST(SettingValues, AETitlesAndAddressesTheServiceCanUse) {
  // A title must have from 1 to 16 characters. Spaces, '-' and '.' are allowed; a backslash, a
  // control character or a non-ASCII byte is not.
  const struct {
    const char* value;
    bool aeTitle;
  } titles[] = {{"OSTRAPEL", true},
                {"A", true},
                {"SIXTEEN_CHARS_01", true},
                {"MY AE-1.x", true},
                {"", false},
                {"SEVENTEEN_CHARS_1", false},
                {"THIRTY_CHARACTERS_LONG_TITLE_X", false},
                {"BACK\\SLASH", false},
                {"TAB\tAE", false},
                {"NUL\x01", false},
                {"DEL\x7f", false},
                {"\xC3\x84RZTE", false}};  // "ÄRZTE"
  for (const auto& c : titles) EXPECT_EQ(IsAETitle(c.value), c.aeTitle) << "'" << c.value << "'";

  // Four dotted numbers must each be at most 255. Anything else must be a host name: labels
  // without a leading or trailing '-', '_' allowed, an optional final dot. A bare number, an IPv6
  // address, a port or a scheme is refused.
  const struct {
    const char* value;
    bool address;
  } addresses[] = {{"127.0.0.1", true},
                   {"10.200.3.255", true},
                   {"localhost", true},
                   {"pacs", true},
                   {"pacs-01.radiology.example.org", true},
                   {"pacs.example.org.", true},
                   {"pacs_02", true},
                   {"3com.example", true},
                   {"300.1.2.3", false},
                   {"10.0.0.256", false},
                   {"1.2.3", false},
                   {"104", false},
                   {"", false},
                   {".", false},
                   {"pacs..example", false},
                   {"-pacs.example", false},
                   {"pacs-.example", false},
                   {"pacs example", false},
                   {"pacs:104", false},
                   {"http://pacs", false},
                   {"::1", false},
                   {"p\u00E4cs.example", false}};
  for (const auto& c : addresses)
    EXPECT_EQ(IsHostAddress(c.value), c.address) << "'" << c.value << "'";
  // A label may be 63 characters long but not 64.
  EXPECT_TRUE(IsHostAddress(std::string(63, 'a') + ".example"));
  EXPECT_FALSE(IsHostAddress(std::string(64, 'a') + ".example"));
  const std::string labels =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".";
  // Three labels of 64 characters each with their dots make 192, plus 61 gives 253, the longest
  // accepted name. The final root dot is not counted, and 62 instead of 61 makes 254, which is
  // refused.
  EXPECT_TRUE(IsHostAddress(labels + std::string(61, 'd')));        // 253 characters
  EXPECT_TRUE(IsHostAddress(labels + std::string(61, 'd') + "."));  // and the root's dot
  EXPECT_FALSE(IsHostAddress(labels + std::string(62, 'd')));
}

// A settings file that is a FIFO, or a 50 MB line, must not hold up the
// start: the keys take their defaults at once, with a warning that says why.
TEST_F(SettingsTest, AFifoOrAHugeFileGivesTheDefaultsWithAWarning) {
  const std::string ini = dir.file("PELOMA.ini");
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* warning;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0); },
       "WARNING, ServiceSettings, PELOMA.ini is not a regular file, every key takes its default"},
      {"50 MB line",
       [&] { WriteFile(ini, "[VANTIK]\nWL_AET=HUGE\nPACS_IP=" + std::string(50 << 20, 'x')); },
       "WARNING, ServiceSettings, PELOMA.ini is larger than 1048576 bytes, every key takes its "
       "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case's file is removed first, because mkfifo fails on a path that already
    // exists.
    std::filesystem::remove(ini);
    std::filesystem::remove(dir.file("test.log"));
    // The file is made before logging starts, so the only lines in test.log are those of the read.
    c.make();
    SetLogTargets(dir.file("test.log"), "", "");
    // ReadKeys runs on its own thread, so an open that blocks on the FIFO cannot hang the test
    // itself.
    auto read = std::async(std::launch::async, [] { ServiceSettings::ReadKeys(); });
    // While the reading thread is blocked opening the FIFO for reading, a non-blocking open for
    // writing succeeds and releases it. The wait then ends the thread before the next case removes
    // the file.
    if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Blocked in the open of the FIFO: a writer lets it go, then fail.
      int fd = open(ini.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
      read.wait();
      ADD_FAILURE() << "the settings were not read at once";
    }
    ClearLogTargets();
    // The 50 MB file sets WL_AET=HUGE, yet the default is expected. This shows that the whole file
    // is ignored, not just its long line.
    EXPECT_EQ(ServiceSettings::WL_AET, "OSTRAPEL");
    EXPECT_EQ(ServiceSettings::PACS_IP, "127.0.0.1");
    EXPECT_NE(testsupport::ReadFile(dir.file("test.log")).find(c.warning), std::string::npos)
        << testsupport::ReadFile(dir.file("test.log"));
  }
}

}  // namespace
