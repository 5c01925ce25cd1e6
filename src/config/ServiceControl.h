// ServiceControl: stop and start of the worklist service through the
// service manager, waiting on the state, check point and wait hint that the
// service reports. Every wait and time limit is measured on `clock`.
#pragma once

#include <cstdint>
#include <string>

class ManagedService;
class ServiceManager;
class TickClock;

// The service's name with the service manager.
inline constexpr const char* kOstrapelServiceName = "Quillon_Ostrapel";

// Results of StopSvc and StartSvc.
inline constexpr int kSvcDone = 0;             // stopped / running
inline constexpr int kSvcFailed = -1;          // manager, request or status failed, or timed out
inline constexpr int kSvcNotOpened = 1;        // not installed or no access (start: or no status)
inline constexpr int kSvcAlreadyInState = 2;   // stop: was stopped; start: was not stopped
inline constexpr int kSvcStopWaitTimeout = 3;  // start: a stop in progress did not end in time

// The time limit of a stop, in milliseconds.
inline constexpr std::uint32_t kStopTimeLimit = 30000;

// The pause between two status queries while a stop or start is pending:
// a tenth of the wait hint, at least 1 s and at most 10 s.
std::uint32_t HintWait(std::uint32_t waitHint);

[[nodiscard]] int StopSvc(ServiceManager& manager, TickClock& clock, const std::string& name);
[[nodiscard]] int StartSvc(ServiceManager& manager, TickClock& clock, const std::string& name);

// Stops every active service that depends on `service`, each within 30 s of
// the call's start; true when all stopped (or there were none). Writes no
// log lines.
[[nodiscard]] bool StopDependentSvcs(ServiceManager& manager, ManagedService& service,
                                     TickClock& clock);
