// ScriptedServiceManager: scripted service statuses on a test clock.
#include "platform/ScriptedServiceManager.h"

#include <utility>

// Handle returned by OpenService. Each call looks up its entry by name, so it follows a later Add
// for the same name, and each call writes its own journal line before any scripted failure is
// applied. Failures are reported through the handle's own lastError_. Destroying the handle writes
// "close".
class ScriptedServiceManager::Service : public ManagedService {
 public:
  Service(ScriptedServiceManager& manager, std::string name)
      : manager_(manager), name_(std::move(name)) {}
  ~Service() override { manager_.Note("close", name_); }

  bool QueryStatus(ServiceStatus& status) override {
    Entry& entry = manager_.services_.at(name_);
    // The count grows on failing calls too and starts at 0, so failingQueries {1} makes the second
    // QueryStatus fail while the first and third succeed.
    const int number = entry.queries++;
    manager_.Note("query", name_);
    if (entry.script.failingQueries.count(number) != 0) {
      lastError_ = EIO;
      return false;
    }
    status = manager_.Now(entry);
    return true;
  }

  bool Stop(ServiceStatus& status) override {
    Entry& entry = manager_.services_.at(name_);
    manager_.Note("stop", name_);
    if (entry.script.stopError != 0) {
      lastError_ = entry.script.stopError;
      return false;
    }
    // The status is read after switching, so phases of onStop with after 0 are what Stop reports.
    Play(entry, entry.script.onStop);
    status = manager_.Now(entry);
    return true;
  }

  bool Start() override {
    Entry& entry = manager_.services_.at(name_);
    manager_.Note("start", name_);
    if (entry.script.startError != 0) {
      lastError_ = entry.script.startError;
      return false;
    }
    Play(entry, entry.script.onStart);
    return true;
  }

  bool ActiveDependents(std::vector<std::string>& names) override {
    Entry& entry = manager_.services_.at(name_);
    manager_.Note("dependents", name_);
    if (entry.script.dependentsError != 0) {
      lastError_ = entry.script.dependentsError;
      return false;
    }
    names.clear();
    for (const std::string& dependent : entry.script.dependents) {
      // A dependent that was never added is skipped, and a dependent counts as active when its
      // current phase is anything but Stopped.
      auto found = manager_.services_.find(dependent);
      if (found != manager_.services_.end() &&
          manager_.Now(found->second).CurrentState != kServiceStopped)
        names.push_back(dependent);
    }
    return true;
  }

 private:
  // An empty timeline leaves both playing and since alone, so the service keeps reporting the
  // phase it was in. The pointer targets a vector inside the map node's script, and std::map nodes
  // do not move.
  void Play(Entry& entry, const std::vector<ScriptedPhase>& timeline) {
    if (timeline.empty()) return;
    entry.playing = &timeline;
    entry.since = manager_.clock_.Ticks();
  }

  ScriptedServiceManager& manager_;
  std::string name_;
};

void ScriptedServiceManager::Add(const std::string& name, ScriptedService service) {
  // operator[] keeps an existing entry, so adding a name again replaces its script and restarts
  // its timeline but keeps its query count.
  Entry& entry = services_[name];
  entry.script = std::move(service);
  entry.playing = &entry.script.timeline;
  entry.since = clock_.Ticks();
}

bool ScriptedServiceManager::Connect() {
  Note("connect", "");
  if (connectError_ != 0) {
    lastError_ = connectError_;
    return false;
  }
  connected_ = true;
  return true;
}

void ScriptedServiceManager::Disconnect() {
  Note("disconnect", "");
  connected_ = false;
}

std::unique_ptr<ManagedService> ScriptedServiceManager::OpenService(const std::string& name) {
  Note("open", name);
  auto found = services_.find(name);
  // Before Connect, every name is reported as not installed.
  if (!connected_ || found == services_.end()) {
    lastError_ = kServiceNotInstalled;
    return nullptr;
  }
  if (found->second.script.openError != 0) {
    lastError_ = found->second.script.openError;
    return nullptr;
  }
  return std::make_unique<Service>(*this, name);
}

ServiceStatus ScriptedServiceManager::StatusNow(const std::string& name) {
  return Now(services_.at(name));
}

void ScriptedServiceManager::Note(const std::string& call, const std::string& name) {
  // At tick 250 a stop of "db" is journalled as "250 stop db"; calls without a name, such as
  // connect, become "250 connect".
  journal_.push_back(std::to_string(clock_.Ticks()) + " " + call +
                     (name.empty() ? "" : " " + name));
}

ServiceStatus ScriptedServiceManager::Now(Entry& entry) {
  ServiceStatus status;
  status.CurrentState = kServiceStopped;
  // Phases are scanned in order and each one whose start has passed overwrites the status, so the
  // list must be sorted by after. With phases {0: StartPending, 300: Running}, elapsed 299 gives
  // StartPending and 300 gives Running.
  const std::uint32_t elapsed = clock_.Ticks() - entry.since;
  for (const ScriptedPhase& phase : *entry.playing)
    if (phase.after <= elapsed) status = phase.status;
  return status;
}
