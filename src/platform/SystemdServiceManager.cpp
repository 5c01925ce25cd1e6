// SystemdServiceManager: stop, start and status of systemd units through
// the manager object org.freedesktop.systemd1 on the system bus.
#include "platform/SystemdServiceManager.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

namespace {

// Well-known D-Bus names of the systemd manager, its units, services and jobs.
const char kDestination[] = "org.freedesktop.systemd1";
const char kManagerPath[] = "/org/freedesktop/systemd1";
const char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
const char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
const char kServiceInterface[] = "org.freedesktop.systemd1.Service";
const char kJobInterface[] = "org.freedesktop.systemd1.Job";

// An sd_bus_error that frees itself.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error); }
  // The errno of a failed call: the error's own when it names one.
  int Errno(int result) const {
    const int mapped = sd_bus_error_is_set(&error) ? sd_bus_error_get_errno(&error) : 0;
    if (mapped > 0) return mapped;
    return result < 0 ? -result : EIO;
  }
};

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Calls a manager method taking the unit name (and a job mode when given)
// and returning an object path. 0 or a negative errno.
int CallForPath(sd_bus* bus, const char* method, const std::string& unit, const char* mode,
                std::string& path, int& error) {
  BusError busError;
  sd_bus_message* raw = nullptr;
  // Without a mode the call sends one string (GetUnit, LoadUnit); with one it sends two (StopUnit,
  // StartUnit).
  const int r = mode == nullptr
                    ? sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method,
                                         &busError.error, &raw, "s", unit.c_str())
                    : sd_bus_call_method(bus, kDestination, kManagerPath, kManagerInterface, method,
                                         &busError.error, &raw, "ss", unit.c_str(), mode);
  // The reply is wrapped before r is checked, so it is released on every return path.
  Message reply(raw);
  if (r < 0) {
    error = busError.Errno(r);
    return -error;
  }
  const char* object = nullptr;
  const int read = sd_bus_message_read(reply.get(), "o", &object);
  if (read < 0 || object == nullptr) {
    error = read < 0 ? -read : EIO;
    return -error;
  }
  // The read string points into the reply, so it is copied before the reply is released.
  path = object;
  return 0;
}

// Reads from the Unit interface only. The returned buffer is freed after copying, and a null value
// becomes an empty string.
int StringProperty(sd_bus* bus, const std::string& path, const char* name, std::string& value,
                   int& error) {
  BusError busError;
  char* text = nullptr;
  const int r = sd_bus_get_property_string(bus, kDestination, path.c_str(), kUnitInterface, name,
                                           &busError.error, &text);
  if (r < 0) {
    error = busError.Errno(r);
    return -error;
  }
  value = text != nullptr ? text : "";
  std::free(text);
  return 0;
}

// The type of the job queued for the unit ("" when none or unreadable).
std::string QueuedJobType(sd_bus* bus, const std::string& path) {
  // The Job property is an id and an object path; id 0 means no job is queued. Any failure yields
  // "", and QueryStatus then judges by ActiveState alone.
  BusError busError;
  sd_bus_message* raw = nullptr;
  if (sd_bus_get_property(bus, kDestination, path.c_str(), kUnitInterface, "Job", &busError.error,
                          &raw, "(uo)") < 0)
    return "";
  Message reply(raw);
  std::uint32_t id = 0;
  const char* job = nullptr;
  if (sd_bus_message_read(reply.get(), "(uo)", &id, &job) < 0 || id == 0 || job == nullptr)
    return "";
  BusError typeError;
  char* type = nullptr;
  if (sd_bus_get_property_string(bus, kDestination, job, kJobInterface, "JobType", &typeError.error,
                                 &type) < 0)
    return "";
  std::string text = type != nullptr ? type : "";
  std::free(type);
  return text;
}

// Values are appended without clearing, which lets ActiveDependents gather RequiredBy and then
// BoundBy into one vector. Every string and the array are freed.
int ListProperty(sd_bus* bus, const std::string& path, const char* name,
                 std::vector<std::string>& values, int& error) {
  BusError busError;
  char** list = nullptr;
  const int r = sd_bus_get_property_strv(bus, kDestination, path.c_str(), kUnitInterface, name,
                                         &busError.error, &list);
  if (r < 0) {
    error = busError.Errno(r);
    return -error;
  }
  for (char** item = list; item != nullptr && *item != nullptr; ++item) {
    values.emplace_back(*item);
    std::free(*item);
  }
  std::free(list);
  return 0;
}

bool IsServiceUnit(const std::string& unit) {
  // The name must be longer than the suffix, so ".service" alone is not a service unit.
  return unit.size() > 8 && unit.compare(unit.size() - 8, 8, ".service") == 0;
}

}  // namespace

// "worklist" becomes "worklist.service" and "worklist.socket" stays as it is; a bare suffix such
// as ".socket" gains ".service".
std::string SystemdUnitName(const std::string& serviceName) {
  static const char* const kSuffixes[] = {".service", ".socket", ".target", ".timer",
                                          ".mount",   ".path",   ".slice",  ".scope"};
  for (const char* suffix : kSuffixes) {
    const std::string s(suffix);
    if (serviceName.size() > s.size() &&
        serviceName.compare(serviceName.size() - s.size(), s.size(), s) == 0)
      return serviceName;
  }
  return serviceName + ".service";
}

// Transitional states win first, then a queued job. For example, active with a stop job gives
// StopPending, inactive with a start job gives StartPending, and failed without a job gives
// Stopped. Any other state, such as active or reloading, counts as Running.
std::uint32_t ServiceStateOf(const std::string& activeState, const std::string& jobType) {
  if (activeState == "activating") return kServiceStartPending;
  if (activeState == "deactivating") return kServiceStopPending;
  if (jobType == "stop") return kServiceStopPending;
  if (jobType == "start" || jobType == "restart" || jobType == "try-restart" ||
      jobType == "reload-or-start" || jobType == "verify-active")
    return kServiceStartPending;
  if (activeState == "inactive" || activeState == "failed") return kServiceStopped;
  return kServiceRunning;
}

class SystemdServiceManager::Unit : public ManagedService {
 public:
  Unit(sd_bus* bus, std::string unit, std::string path)
      : bus_(bus), unit_(std::move(unit)), path_(std::move(path)) {}

  bool QueryStatus(ServiceStatus& status) override {
    std::string state;
    // Only a failed ActiveState read fails the call; the job type and the exit status are read on
    // a best-effort basis.
    if (StringProperty(bus_, path_, "ActiveState", state, lastError_) < 0) return false;
    status = ServiceStatus{};
    status.CurrentState = ServiceStateOf(state, QueuedJobType(bus_, path_));
    status.WaitHint = kWaitHint;
    // ExecMainStatus exists only on service units; when it is unreadable, Win32ExitCode stays 0.
    if (IsServiceUnit(unit_)) {
      BusError busError;
      std::int32_t exitStatus = 0;
      if (sd_bus_get_property_trivial(bus_, kDestination, path_.c_str(), kServiceInterface,
                                      "ExecMainStatus", &busError.error, 'i', &exitStatus) >= 0)
        status.Win32ExitCode = static_cast<std::uint32_t>(exitStatus);
    }
    return true;
  }

  bool Stop(ServiceStatus& status) override {
    std::string job;
    // The "replace" mode lets the stop job replace a conflicting queued job; the status is read
    // right after queuing it.
    if (CallForPath(bus_, "StopUnit", unit_, "replace", job, lastError_) < 0) return false;
    return QueryStatus(status);
  }

  bool Start() override {
    std::string job;
    // The job path is discarded, and nothing waits for the job to run.
    return CallForPath(bus_, "StartUnit", unit_, "replace", job, lastError_) == 0;
  }

  bool ActiveDependents(std::vector<std::string>& names) override {
    std::vector<std::string> candidates;
    if (ListProperty(bus_, path_, "RequiredBy", candidates, lastError_) < 0 ||
        ListProperty(bus_, path_, "BoundBy", candidates, lastError_) < 0)
      return false;
    names.clear();
    std::set<std::string> seen;
    for (const std::string& candidate : candidates) {
      // A unit listed both in RequiredBy and in BoundBy is checked and reported once, in the order
      // it is first met.
      if (!seen.insert(candidate).second) continue;
      // A unit that systemd has not loaded is not running.
      std::string path;
      std::string state;
      // Failures on single candidates skip them and leave lastError_ untouched.
      int ignored = 0;
      if (CallForPath(bus_, "GetUnit", candidate, nullptr, path, ignored) < 0) continue;
      if (StringProperty(bus_, path, "ActiveState", state, ignored) < 0) continue;
      if (ServiceStateOf(state) != kServiceStopped) names.push_back(candidate);
    }
    return true;
  }

 private:
  sd_bus* bus_;
  std::string unit_;
  std::string path_;
};

// Ends the bus connection, so every Unit holding the raw bus pointer must be gone by then.
SystemdServiceManager::~SystemdServiceManager() { Disconnect(); }

bool SystemdServiceManager::Connect() {
  // Connecting afresh drops any previous bus first.
  Disconnect();
  const int r = sd_bus_open_system(&bus_);
  if (r < 0) {
    // A null bus_ makes OpenService fail with ENOTCONN after a failed connect.
    bus_ = nullptr;
    lastError_ = -r;
    return false;
  }
  return true;
}

void SystemdServiceManager::Disconnect() {
  // sd_bus_flush_close_unref returns null, so bus_ is cleared.
  if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
}

std::unique_ptr<ManagedService> SystemdServiceManager::OpenService(const std::string& name) {
  if (bus_ == nullptr) {
    lastError_ = ENOTCONN;
    return nullptr;
  }
  const std::string unit = SystemdUnitName(name);
  std::string path;
  // LoadUnit returns a path even for a unit with no file behind it, so LoadState is checked next
  // to tell a missing service apart.
  if (CallForPath(bus_, "LoadUnit", unit, nullptr, path, lastError_) < 0) {
    // An invalid unit name cannot name an installed service either.
    if (lastError_ == EINVAL) lastError_ = kServiceNotInstalled;
    return nullptr;
  }
  std::string loadState;
  if (StringProperty(bus_, path, "LoadState", loadState, lastError_) < 0) return nullptr;
  if (loadState == "not-found") {
    lastError_ = kServiceNotInstalled;
    return nullptr;
  }
  // The root check comes after the existence checks, so a non-root caller still gets
  // kServiceNotInstalled for a missing unit.
  if (geteuid() != 0) {
    lastError_ = kServiceAccessDenied;
    return nullptr;
  }
  return std::make_unique<Unit>(bus_, unit, path);
}
