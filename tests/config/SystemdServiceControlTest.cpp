// Stop and start through the machine's real service manager. Where systemd
// runs as PID 1: throw-away units that the test installs in systemd's
// runtime folder and removes again. Where none runs (containers, build
// machines): the failure that the main window turns into its message
// boxes, and a note that the units were not tried.
#include <gtest/gtest.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "config/ConfigTestSupport.h"
#include "config/ServiceControl.h"
#include "platform/SystemdServiceManager.h"
#include "platform/TickClock.h"
#include "support/TestSupport.h"

namespace {

const std::string kUnitDir = "/run/systemd/system/";

// Two units: `base` running /bin/sleep, and `base`-dependent requiring it.
class ThrowAwayUnits {
 public:
  ThrowAwayUnits() : base_("ostrapel-test-" + std::to_string(getpid())) {
    testsupport::WriteFile(kUnitDir + base_ + ".service",
                           "[Unit]\nDescription=Ostrapel test unit\n"
                           "[Service]\nExecStart=/bin/sleep 1000000\n");
    testsupport::WriteFile(kUnitDir + Dependent() + ".service",
                           "[Unit]\nDescription=Ostrapel test dependant\nRequires=" + base_ +
                               ".service\nAfter=" + base_ +
                               ".service\n[Service]\nExecStart=/bin/sleep 1000000\n");
    Reload();
  }
  ~ThrowAwayUnits() {
    (void)testsupport::Run({"systemctl", "stop", Dependent() + ".service", base_ + ".service"});
    std::filesystem::remove(kUnitDir + base_ + ".service");
    std::filesystem::remove(kUnitDir + Dependent() + ".service");
    Reload();
  }
  ThrowAwayUnits(const ThrowAwayUnits&) = delete;
  ThrowAwayUnits& operator=(const ThrowAwayUnits&) = delete;

  const std::string& Base() const { return base_; }
  std::string Dependent() const { return base_ + "-dependent"; }

  static bool Active(const std::string& unit) {
    return testsupport::Run({"systemctl", "is-active", "--quiet", unit + ".service"}).exitCode == 0;
  }

 private:
  static void Reload() {
    const auto reloaded = testsupport::Run({"systemctl", "daemon-reload"});
    EXPECT_EQ(reloaded.exitCode, 0) << reloaded.output;
  }

  std::string base_;
};

TEST(SystemdServiceControl, StopAndStartThroughTheMachinesServiceManager) {
  SystemdServiceManager manager;
  TickClock& clock = SystemTickClock();
  LogLines log;

  if (sd_booted() <= 0) {
    std::printf(
        "[   NOTE   ] no systemd running as PID 1 on this machine: throw-away units "
        "not tried, only the failure without a service manager\n");
    const int stop = StopSvc(manager, clock, kOstrapelServiceName);
    const int start = StartSvc(manager, clock, kOstrapelServiceName);
    // No system bus: the manager cannot be reached. A bus without systemd
    // behind it: the service cannot be opened.
    EXPECT_TRUE(stop == kSvcFailed || stop == kSvcNotOpened) << stop;
    EXPECT_EQ(start, stop);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
      EXPECT_TRUE(line.rfind("ERROR, OpenSCManager failed ", 0) == 0 ||
                  line.rfind("ERROR, OpenService failed ", 0) == 0)
          << line;
    return;
  }

  ASSERT_EQ(geteuid(), 0u) << "installing a throw-away systemd unit needs root";
  ThrowAwayUnits units;
  EXPECT_EQ(StopSvc(manager, clock, units.Base()), kSvcAlreadyInState);
  EXPECT_EQ(StartSvc(manager, clock, units.Base()), kSvcDone)
      << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(ThrowAwayUnits::Active(units.Base()));
  EXPECT_EQ(StartSvc(manager, clock, units.Base()), kSvcAlreadyInState);

  // A running dependant is stopped along with the unit.
  EXPECT_EQ(StartSvc(manager, clock, units.Dependent()), kSvcDone);
  EXPECT_TRUE(ThrowAwayUnits::Active(units.Dependent()));
  EXPECT_EQ(StopSvc(manager, clock, units.Base()), kSvcDone)
      << ::testing::PrintToString(log.Lines());
  EXPECT_FALSE(ThrowAwayUnits::Active(units.Base()));
  EXPECT_FALSE(ThrowAwayUnits::Active(units.Dependent()));

  EXPECT_EQ(StopSvc(manager, clock, "ostrapel-no-such-unit"), kSvcNotOpened);
  EXPECT_EQ(StartSvc(manager, clock, "ostrapel-no-such-unit"), kSvcNotOpened);
}

}  // namespace
