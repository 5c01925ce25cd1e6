// A service manager that plays a script instead of controlling services:
// the tests' stand-in for systemd. Each service follows a timeline of
// statuses on a TickClock; a stop or start request switches it to the
// timeline scripted for that request. Failures are scripted per call.
//
// Contract (besides ServiceManager's):
// - A timeline is a list of phases, each the status from `after`
//   milliseconds on, counted from the script's start (the clock's ticks
//   when the service was added) or from the request that began it. The
//   first phase should start at 0; before it a service reports Stopped.
// - Stop and Start with no timeline of their own for that request leave
//   the service's status as it is.
// - Every call is written to Journal() as "<ticks> <call> <name>", so tests
//   can check what was asked and in which order.
// - Not thread-safe; one test thread drives it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ServiceManager.h"
#include "platform/TickClock.h"

struct ScriptedPhase {
  std::uint32_t after = 0;
  ServiceStatus status;
};

struct ScriptedService {
  std::vector<ScriptedPhase> timeline;  // from the script's start
  std::vector<ScriptedPhase> onStop;    // from a stop request
  std::vector<ScriptedPhase> onStart;   // from a start request
  int openError = 0;                    // non-zero: OpenService fails with it
  int stopError = 0;                    // non-zero: Stop fails with it
  int startError = 0;                   // non-zero: Start fails with it
  int dependentsError = 0;              // non-zero: ActiveDependents fails
  std::set<int> failingQueries;         // 0-based numbers of QueryStatus calls that fail
  std::vector<std::string> dependents;  // names of services that depend on this one
};

class ScriptedServiceManager : public ServiceManager {
 public:
  explicit ScriptedServiceManager(TickClock& clock) : clock_(clock) {}

  void Add(const std::string& name, ScriptedService service);
  // Connect fails with this error number when non-zero.
  void FailConnect(int error) { connectError_ = error; }

  bool Connect() override;
  void Disconnect() override;
  std::unique_ptr<ManagedService> OpenService(const std::string& name) override;

  const std::vector<std::string>& Journal() const { return journal_; }
  // The status the named service reports now.
  ServiceStatus StatusNow(const std::string& name);

 private:
  class Service;
  struct Entry {
    ScriptedService script;
    const std::vector<ScriptedPhase>* playing = nullptr;
    std::uint32_t since = 0;
    int queries = 0;
  };

  void Note(const std::string& call, const std::string& name);
  ServiceStatus Now(Entry& entry);

  TickClock& clock_;
  int connectError_ = 0;
  bool connected_ = false;
  std::map<std::string, Entry> services_;
  std::vector<std::string> journal_;
};
