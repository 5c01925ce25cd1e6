// ServiceControl: the stop and start sequences of the configuration
// program, with their waits and log lines.
#include "config/ServiceControl.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/Log.h"
#include "platform/ServiceManager.h"
#include "platform/TickClock.h"

namespace {

std::string Number(int value) { return std::to_string(value); }

// A service's raw wait hint, cut to what is left of a time limit, so that a
// service announcing a huge hint cannot hold the caller past the limit.
std::uint32_t HintWithin(std::uint32_t waitHint, std::uint32_t elapsed, std::uint32_t limit) {
  // What is left of the limit, 0 once it has passed.
  const std::uint32_t left = elapsed < limit ? limit - elapsed : 0;
  // Example: limit 30000, 29500 elapsed, hint 2000 gives a pause of 501; past the limit a pause is
  // at most 1.
  return std::min(waitHint, left + 1);
}

}  // namespace

std::uint32_t HintWait(std::uint32_t waitHint) {
  // A hint of 5000 gives 1000 (raised to the floor), 40000 gives 4000 and 200000 gives 10000.
  return std::clamp<std::uint32_t>(waitHint / 10, 1000, 10000);
}

bool StopDependentSvcs(ServiceManager& manager, ManagedService& service, TickClock& clock) {
  // One start for all dependants: the 30 s cover the whole list, not each service.
  const std::uint32_t start = clock.Ticks();
  std::vector<std::string> dependents;
  if (!service.ActiveDependents(dependents)) return false;
  for (const std::string& name : dependents) {
    std::unique_ptr<ManagedService> dependent = manager.OpenService(name);
    if (!dependent) return false;
    ServiceStatus status;
    // The state left in `status` by Stop decides whether the wait runs at all.
    if (!dependent->Stop(status)) return false;
    while (status.CurrentState != kServiceStopped) {
      clock.Sleep(HintWithin(status.WaitHint, clock.Ticks() - start, kStopTimeLimit));
      if (!dependent->QueryStatus(status)) return false;
      if (status.CurrentState == kServiceStopped) break;
      // The limit is checked after the query, so a dependant that stopped on the last query still
      // counts as stopped.
      if (clock.Ticks() - start > kStopTimeLimit) return false;
    }
  }
  return true;
}

int StopSvc(ServiceManager& manager, TickClock& clock, const std::string& name) {
  const std::uint32_t start = clock.Ticks();
  // Stays kSvcFailed unless a branch below sets another result, including after a time-out.
  int result = kSvcFailed;
  if (!manager.Connect()) {
    WriteLog("ERROR, OpenSCManager failed " + Number(manager.LastError()));
    return kSvcFailed;
  }
  std::unique_ptr<ManagedService> service = manager.OpenService(name);
  if (!service) {
    WriteLog("ERROR, OpenService failed " + Number(manager.LastError()));
    manager.Disconnect();
    return kSvcNotOpened;
  }

  ServiceStatus status;
  bool stopRequested = false;
  if (!service->QueryStatus(status)) {
    WriteLog("ERROR, QueryServiceStatusEx failed " + Number(service->LastError()));
  } else if (status.CurrentState == kServiceStopped) {
    WriteLog("WARNING, Service is already stopped.");
    result = kSvcAlreadyInState;
  } else {
    bool settled = false;  // the wait on a stop already pending ended
    // A stop already pending is waited out first instead of asking again.
    while (status.CurrentState == kServiceStopPending) {
      WriteLog("INFO, Service stop pending...");
      // The limit is checked only after each pause, so this wait can run up to one pause past it.
      clock.Sleep(HintWait(status.WaitHint));
      if (!service->QueryStatus(status)) {
        WriteLog("ERROR, QueryServiceStatusEx failed " + Number(service->LastError()));
        settled = true;
        break;
      }
      if (status.CurrentState == kServiceStopped) {
        WriteLog("INFO, Service stopped successfully.");
        result = kSvcDone;
        settled = true;
        break;
      }
      if (clock.Ticks() - start > kStopTimeLimit) {
        WriteLog("ERROR, Service stop timed out.");
        settled = true;
        break;
      }
    }
    // A new stop is asked for when the service was running or when a pending stop ended in some
    // state other than stopped, for example running again.
    stopRequested = !settled;
  }

  if (stopRequested) {
    // Dependants first; the stop goes ahead whatever became of them.
    (void)StopDependentSvcs(manager, *service, clock);
    // When `status` already reads stopped after the request, the loop is skipped and the stop
    // counts as done.
    if (!service->Stop(status)) {
      WriteLog("ERROR, ControlService failed " + Number(service->LastError()));
    } else {
      bool stopped = true;
      while (status.CurrentState != kServiceStopped) {
        // Here the raw hint is used, cut to the time left, instead of HintWait.
        clock.Sleep(HintWithin(status.WaitHint, clock.Ticks() - start, kStopTimeLimit));
        if (!service->QueryStatus(status)) {
          WriteLog("ERROR, QueryServiceStatusEx failed " + Number(service->LastError()));
          stopped = false;
          break;
        }
        if (status.CurrentState == kServiceStopped) break;
        if (clock.Ticks() - start > kStopTimeLimit) {
          WriteLog("ERROR, Wait timed out");
          stopped = false;
          break;
        }
      }
      if (stopped) {
        WriteLog("INFO, Service stopped successfully");
        result = kSvcDone;
      }
    }
  }

  // The service handle is released before the manager connection it was opened through.
  service.reset();
  manager.Disconnect();
  return result;
}

int StartSvc(ServiceManager& manager, TickClock& clock, const std::string& name) {
  if (!manager.Connect()) {
    WriteLog("ERROR, OpenSCManager failed " + Number(manager.LastError()));
    return kSvcFailed;
  }
  std::unique_ptr<ManagedService> service = manager.OpenService(name);
  // Every return after a successful connect goes through finish, which releases the service and
  // then the connection.
  auto finish = [&](int code) {
    service.reset();
    manager.Disconnect();
    return code;
  };
  if (!service) {
    WriteLog("ERROR, OpenService failed " + Number(manager.LastError()));
    return finish(kSvcNotOpened);
  }

  ServiceStatus status;
  if (!service->QueryStatus(status)) {
    WriteLog("ERROR, QueryServiceStatusEx failed " + Number(service->LastError()));
    return finish(kSvcNotOpened);
  }
  // A start is tried only from stopped or stop-pending; any other state counts as already in
  // state.
  if (status.CurrentState != kServiceStopped && status.CurrentState != kServiceStopPending) {
    WriteLog("ERROR, Cannot start the service because it is already running");
    return finish(kSvcAlreadyInState);
  }

  // The wait runs out only when the check point has not risen for longer than the current wait
  // hint: with a hint of 3000, 3001 ms without progress end it.
  std::uint32_t since = clock.Ticks();
  std::uint32_t checkPoint = status.CheckPoint;
  while (status.CurrentState == kServiceStopPending) {
    clock.Sleep(HintWait(status.WaitHint));
    if (!service->QueryStatus(status)) {
      WriteLog("ERROR, QueryServiceStatusEx failed " + Number(service->LastError()));
      return finish(kSvcStopWaitTimeout);
    }
    // A service that has stopped meanwhile reports no progress and no
    // hint; that is the end of the wait, not a time-out.
    if (status.CurrentState != kServiceStopPending) break;
    if (status.CheckPoint > checkPoint) {
      since = clock.Ticks();
      checkPoint = status.CheckPoint;
    } else if (clock.Ticks() - since > status.WaitHint) {
      WriteLog("ERROR, Timeout waiting for service to stop");
      return finish(kSvcStopWaitTimeout);
    }
  }

  if (!service->Start()) {
    WriteLog("ERROR, StartService failed " + Number(service->LastError()));
    return finish(kSvcFailed);
  }
  WriteLog("INFO, Service start pending...");
  // The first status after the request gives the check point that the start wait measures progress
  // from.
  if (!service->QueryStatus(status)) {
    WriteLog("ERROR, QueryServiceStatusEx failed " + Number(service->LastError()));
    return finish(kSvcFailed);
  }

  since = clock.Ticks();
  checkPoint = status.CheckPoint;
  // Same progress rule as the stop wait, but a failed query or a stall only ends the wait; the
  // state then decides.
  while (status.CurrentState == kServiceStartPending) {
    clock.Sleep(HintWait(status.WaitHint));
    if (!service->QueryStatus(status)) {
      WriteLog("ERROR, QueryServiceStatusEx failed " + Number(service->LastError()));
      break;
    }
    if (status.CheckPoint > checkPoint) {
      since = clock.Ticks();
      checkPoint = status.CheckPoint;
    } else if (clock.Ticks() - since > status.WaitHint) {
      break;
    }
  }

  // A service still start-pending after a stall, or in any other state, counts as not started.
  if (status.CurrentState == kServiceRunning) {
    WriteLog("INFO, Service started successfully");
    return finish(kSvcDone);
  }
  WriteLog("ERROR, Service not started");
  WriteLog("  Current State: " + std::to_string(status.CurrentState));
  WriteLog("  Exit Code: " + std::to_string(status.Win32ExitCode));
  WriteLog("  Check Point: " + std::to_string(status.CheckPoint));
  WriteLog("  Wait Hint: " + std::to_string(status.WaitHint));
  return finish(kSvcFailed);
}
