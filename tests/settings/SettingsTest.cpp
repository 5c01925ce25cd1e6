// ServiceSettings: folders from the program location, keys and defaults
// from PELOMA.ini, and the log level that DebugLog selects.
#include "settings/ServiceSettings.h"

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

}  // namespace
