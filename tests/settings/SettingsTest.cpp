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
#include "support/TestSupport.h"

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceSettings::SetFolders(dir.path());
    LogLevel = 0;
  }
  void Read(const std::string& ini) {
    WriteFile(dir.file("PELOMA.ini"), ini);
    ServiceSettings::ReadKeys();
  }
  TempDir dir;
};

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
      "HL7Port=abc\n[VANTK]\nDefaultModality=258\n");
  EXPECT_EQ(ServiceSettings::WL_AET, "");
  EXPECT_FALSE(ServiceSettings::DebugLog);
  EXPECT_EQ(LogLevel, 1);
  EXPECT_TRUE(ServiceSettings::Authentication_Enabled);
  EXPECT_EQ(ServiceSettings::DefaultModality, 2);
  EXPECT_EQ(ServiceSettings::HL7Port, "abc");  // the listener falls back to 2100 itself

  Read("[VANTIK]\nDefaultModality=5\n");
  EXPECT_EQ(ServiceSettings::DefaultModality, 0);
  Read("[VANTK]\nDefaultModality=x\n");
  EXPECT_EQ(ServiceSettings::DefaultModality, 0);
}

TEST_F(SettingsTest, PortsOutsideTheRangeTakeTheirDefaultWithAWarning) {
  SetLogTargets(dir.file("test.log"), "", "");
  Read("[VANTIK]\nWL_Port=70000\nHL7Port=0\nWEBPort=99999999\nPACS_Port=00000\n");
  ClearLogTargets();
  EXPECT_EQ(ServiceSettings::WL_Port, "104");
  EXPECT_EQ(ServiceSettings::HL7Port, "2100");
  EXPECT_EQ(ServiceSettings::WEBPort, "80");
  EXPECT_EQ(ServiceSettings::PACS_Port, "11112");
  const std::string log = testsupport::ReadFile(dir.file("test.log"));
  EXPECT_NE(
      log.find("WARNING, ServiceSettings, WL_Port=70000 is no port from 1 to 65535, using 104"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("HL7Port=0 is no port"), std::string::npos) << log;

  // In range, or not a number at all (a service name for the DICOM port):
  // kept as written, no warning.
  SetLogTargets(dir.file("test2.log"), "", "");
  Read("[VANTIK]\nWL_Port=dicom\nHL7Port=1\nWEBPort=65535\n");
  ClearLogTargets();
  EXPECT_EQ(ServiceSettings::WL_Port, "dicom");
  EXPECT_EQ(ServiceSettings::HL7Port, "1");
  EXPECT_EQ(ServiceSettings::WEBPort, "65535");
  EXPECT_FALSE(testsupport::FileExists(dir.file("test2.log")));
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
    std::filesystem::remove(ini);
    std::filesystem::remove(dir.file("test.log"));
    c.make();
    SetLogTargets(dir.file("test.log"), "", "");
    auto read = std::async(std::launch::async, [] { ServiceSettings::ReadKeys(); });
    if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Blocked in the open of the FIFO: a writer lets it go, then fail.
      int fd = open(ini.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
      read.wait();
      ADD_FAILURE() << "the settings were not read at once";
    }
    ClearLogTargets();
    EXPECT_EQ(ServiceSettings::WL_AET, "OSTRAPEL");
    EXPECT_EQ(ServiceSettings::PACS_IP, "127.0.0.1");
    EXPECT_NE(testsupport::ReadFile(dir.file("test.log")).find(c.warning), std::string::npos)
        << testsupport::ReadFile(dir.file("test.log"));
  }
}

}  // namespace
