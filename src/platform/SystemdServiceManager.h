// The service manager on a real machine: systemd, spoken to over the system
// D-Bus with sd-bus.
//
// Contract (besides ServiceManager's):
// - A service name without a unit suffix means "<name>.service".
// - OpenService fails with kServiceNotInstalled when systemd has no unit
//   file for it, and with kServiceAccessDenied when the program does not
//   run as root (controlling system units is left to root, as the service
//   control manager leaves it to administrators).
// - The unit's ActiveState gives CurrentState: "inactive" and "failed" are
//   stopped, "activating" start pending, "deactivating" stop pending, every
//   other state running. A start or stop job that systemd has queued for
//   the unit but not begun yet counts as start or stop pending, so a status
//   read right after a request already shows it. Win32ExitCode is the main process's exit status of
//   a service unit (ExecMainStatus); CheckPoint is always 0; WaitHint is
//   always kWaitHint.
// - Stop and Start queue a job in "replace" mode; systemd runs it.
// - ActiveDependents: the units in RequiredBy and BoundBy that are not
//   stopped.
// - Error numbers are the errno values that sd-bus reports (ENOENT when no
//   system bus is reachable, for one).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ServiceManager.h"

struct sd_bus;

class SystemdServiceManager : public ServiceManager {
 public:
  static constexpr std::uint32_t kWaitHint = 2000;

  SystemdServiceManager() = default;
  ~SystemdServiceManager() override;
  SystemdServiceManager(const SystemdServiceManager&) = delete;
  SystemdServiceManager& operator=(const SystemdServiceManager&) = delete;

  bool Connect() override;
  void Disconnect() override;
  std::unique_ptr<ManagedService> OpenService(const std::string& name) override;

 private:
  class Unit;
  sd_bus* bus_ = nullptr;
};

// The unit that systemd knows the service by.
std::string SystemdUnitName(const std::string& serviceName);

// The service state of a unit's ActiveState and the type of the job queued
// for it ("" when none).
std::uint32_t ServiceStateOf(const std::string& activeState, const std::string& jobType = "");
