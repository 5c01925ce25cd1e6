// The systemd backend of the service manager: the state mapping, the unit
// names, and the connection to the machine's systemd (or a clean failure
// where none runs). Stop and start of real units are tested with the
// service control (tests/config).
#include "platform/SystemdServiceManager.h"

#include <gtest/gtest.h>
#include <systemd/sd-daemon.h>

#include <string>

namespace {

TEST(SystemdServiceManager, ActiveStatesMapOntoServiceStates) {
  const struct {
    const char* activeState;
    std::uint32_t state;
  } cases[] = {{"inactive", kServiceStopped},        {"failed", kServiceStopped},
               {"activating", kServiceStartPending}, {"deactivating", kServiceStopPending},
               {"active", kServiceRunning},          {"reloading", kServiceRunning}};
  for (const auto& c : cases) EXPECT_EQ(ServiceStateOf(c.activeState), c.state) << c.activeState;

  // A queued job that has not begun yet.
  const struct {
    const char* activeState;
    const char* job;
    std::uint32_t state;
  } queued[] = {
      {"inactive", "start", kServiceStartPending},    {"failed", "restart", kServiceStartPending},
      {"active", "stop", kServiceStopPending},        {"active", "reload", kServiceRunning},
      {"deactivating", "start", kServiceStopPending}, {"activating", "stop", kServiceStartPending}};
  for (const auto& c : queued)
    EXPECT_EQ(ServiceStateOf(c.activeState, c.job), c.state) << c.activeState << " " << c.job;
}

TEST(SystemdServiceManager, ServiceNamesBecomeUnitNames) {
  EXPECT_EQ(SystemdUnitName("Quillon_Ostrapel"), "Quillon_Ostrapel.service");
  EXPECT_EQ(SystemdUnitName("web.service"), "web.service");
  EXPECT_EQ(SystemdUnitName("backup.timer"), "backup.timer");
  EXPECT_EQ(SystemdUnitName(".service"), ".service.service");
}

TEST(SystemdServiceManager, ConnectsWhereSystemdRunsAndFailsCleanlyElsewhere) {
  SystemdServiceManager manager;
  if (sd_booted() > 0) {
    ASSERT_TRUE(manager.Connect()) << manager.LastError();
    EXPECT_EQ(manager.OpenService("ostrapel-no-such-unit"), nullptr);
    EXPECT_EQ(manager.LastError(), kServiceNotInstalled);
    return;
  }
  // No systemd: no system bus, or one without systemd behind it.
  if (manager.Connect()) {
    EXPECT_EQ(manager.OpenService("Quillon_Ostrapel"), nullptr);
  }
  EXPECT_NE(manager.LastError(), 0);
}

}  // namespace
