// Runs the program as a foreground service and installs it as a systemd
// unit, in place of a service control manager.
//
// Contract:
// - RunService() must be called from the main thread before any other
//   thread exists: it blocks SIGTERM and SIGINT for the calling thread, and
//   every thread started later (by `start` or after it) inherits that mask,
//   so the signals are only ever taken by RunService's own wait.
// - `start` runs on the calling thread; then RunService waits until SIGTERM
//   or SIGINT arrives (or RequestServiceStop() is called), runs `stop` on
//   the calling thread and returns the number of the signal (0 for a
//   RequestServiceStop(), which is noticed within 100 ms). A second signal
//   during `stop` stays blocked and is ignored.
// - Callers may rely on `stop` running exactly once, after `start` returned.
// - The unit file functions write or remove `<unitDir>/<name>.service`.
//   unitDir defaults to /etc/systemd/system, or the folder named by the
//   environment variable OSTRAPEL_SYSTEMD_DIR when it is set (tests). They
//   do not talk to systemd; the caller tells the user to reload it.
#pragma once

#include <functional>
#include <string>

int RunService(const std::function<void()>& start, const std::function<void()>& stop);

// Makes a running RunService() wait end as if SIGTERM had come.
void RequestServiceStop();

// The folder the unit files go to.
std::string ServiceUnitDir();

// Descriptors the unit allows the service (LimitNOFILE).
inline constexpr int kServiceUnitNoFile = 65536;

// Writes the unit: Description, ExecStart = execPath, WorkingDirectory = the
// folder of execPath, restart on failure, stop by SIGTERM, LimitNOFILE, and
// the hardening that leaves the service what it needs: no new privileges,
// only CAP_NET_BIND_SERVICE (ports below 1024), the file system read-only
// but for the folder of execPath, private /tmp (unless that folder lies in
// /tmp or /var/tmp) and devices, kernel settings
// out of reach. The service runs as root, yet without CAP_DAC_OVERRIDE:
// that folder must belong to root or be writable for it. False with `error`
// set when the file cannot be written.
[[nodiscard]] bool InstallServiceUnit(const std::string& name, const std::string& description,
                                      const std::string& execPath, std::string& error);

// Removes the unit file. False with `error` set when it exists and cannot be
// removed; a missing file is no error.
[[nodiscard]] bool UninstallServiceUnit(const std::string& name, std::string& error);
