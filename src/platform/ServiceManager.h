// The service manager that the configuration program stops and starts the
// worklist service through (in place of the Windows Service Control
// Manager): the few calls its service control makes, with two backends,
// systemd over D-Bus (SystemdServiceManager) and a scripted one for the
// tests (ScriptedServiceManager).
//
// Contract:
// - A manager and the services opened from it belong to one thread. Connect
//   must succeed before OpenService; Disconnect (or destroying the manager)
//   ends the connection, after every service opened through it is gone.
//   Connect on a connected manager connects afresh. Destroying a service
//   closes it.
// - A call that fails returns false (or nullptr) and leaves an error number
//   (an errno value, above 0) in LastError() of the object called, valid
//   until its next call.
// - OpenService fails with kServiceNotInstalled when the manager knows no
//   such service and with kServiceAccessDenied when the caller may not
//   control it.
// - ServiceStatus: CurrentState is one of the four states below (a backend
//   maps its own states onto them); Win32ExitCode is the exit code of the
//   service's last run (0 when none); CheckPoint grows while a pending
//   start or stop makes progress; WaitHint is the milliseconds the next step
//   of a pending operation is expected to take.
// - Stop and Start only ask; neither waits for the service. Stop fills the
//   record with the status right after the request. Stopping a stopped
//   service, or starting a running one, is not an error of these calls.
// - ActiveDependents lists the services that depend on this one and are not
//   stopped, by names that OpenService accepts, in the manager's order.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

inline constexpr int kServiceNotInstalled = ENOENT;
inline constexpr int kServiceAccessDenied = EACCES;

struct ServiceStatus {
  std::uint32_t CurrentState = 0;
  std::uint32_t Win32ExitCode = 0;
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHint = 0;
};

class ManagedService {
 public:
  virtual ~ManagedService() = default;
  [[nodiscard]] virtual bool QueryStatus(ServiceStatus& status) = 0;
  [[nodiscard]] virtual bool Stop(ServiceStatus& status) = 0;
  [[nodiscard]] virtual bool Start() = 0;
  [[nodiscard]] virtual bool ActiveDependents(std::vector<std::string>& names) = 0;
  int LastError() const { return lastError_; }

 protected:
  int lastError_ = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  [[nodiscard]] virtual bool Connect() = 0;
  virtual void Disconnect() = 0;
  [[nodiscard]] virtual std::unique_ptr<ManagedService> OpenService(const std::string& name) = 0;
  int LastError() const { return lastError_; }

 protected:
  int lastError_ = 0;
};
