// Stop and start of the worklist service against the scripted service
// manager on a clock the test moves: every result code, the log lines, the
// waits and the 30 s limits, without waiting.
#include "config/ServiceControl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "config/ConfigTestSupport.h"
#include "platform/ScriptedServiceManager.h"
#include "platform/TickClock.h"

namespace {

// Every case that installs a service adds it under this name. "not installed" adds nothing, so
// opening it fails.
const std::string kName = kOstrapelServiceName;

// Only the four fields the cases vary are set; the rest of the status keeps its defaults.
ServiceStatus S(std::uint32_t state, std::uint32_t checkPoint = 0, std::uint32_t waitHint = 0,
                std::uint32_t exitCode = 0) {
  ServiceStatus status;
  status.CurrentState = state;
  status.CheckPoint = checkPoint;
  status.WaitHint = waitHint;
  status.Win32ExitCode = exitCode;
  return status;
}

// A phase pairs a clock offset in milliseconds with the status the scripted service reports from
// then on.
ScriptedPhase At(std::uint32_t after, ServiceStatus status) { return {after, status}; }

// The names of the journal's calls of one kind, in order.
std::vector<std::string> Calls(const std::vector<std::string>& journal, const std::string& call) {
  std::vector<std::string> names;
  for (const std::string& entry : journal) {
    // An entry with no blank gives npos, and npos + 1 wraps to 0, so the whole entry is then
    // tested as the rest.
    const std::size_t blank = entry.find(' ');
    const std::string rest = entry.substr(blank + 1);
    // rfind(..., 0) == 0 is a prefix test. For Calls(journal, "stop"), an entry "x stop Dep1"
    // yields "Dep1", and "x stopped Dep1" yields nothing.
    if (rest.rfind(call + " ", 0) == 0) names.push_back(rest.substr(call.size() + 1));
  }
  return names;
}

std::vector<std::string> Repeat(const std::string& line, int times) {
  return std::vector<std::string>(static_cast<std::size_t>(times), line);
}

// a is taken by value, so the caller's vector is not changed by the append.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Marks a case whose duration is not checked.
constexpr std::int64_t kAnyTime = -1;

struct Case {
  const char* what;
  std::function<void(ScriptedServiceManager&, ManualTickClock&)> script;
  int result;
  std::vector<std::string> lines;
  std::int64_t elapsed = kAnyTime;  // clock milliseconds the call took
  // Start value of the case's clock. One case sets it just below the 32-bit wrap.
  std::uint32_t clockStart = 1000;
};

using Operation = int (*)(ServiceManager&, TickClock&, const std::string&);

// Each case gets its own clock and manager, so no state passes between cases. The script runs
// before the log is made and the start time is read.
void RunCases(Operation operation, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualTickClock clock(c.clockStart);
    ScriptedServiceManager manager(clock);
    c.script(manager, clock);
    LogLines log;
    const std::uint32_t start = clock.Ticks();
    EXPECT_EQ(operation(manager, clock, kName), c.result);
    if (c.elapsed != kAnyTime) {
      // The difference is taken in 32 bits, so a wrap still gives the true duration. With a start
      // of 0xFFFFC000 (2^32 − 16384), 31000 ms later the counter reads 14616, and 14616 −
      // 0xFFFFC000 wraps back to 31000.
      EXPECT_EQ(static_cast<std::uint32_t>(clock.Ticks() - start), c.elapsed);
    }
    EXPECT_EQ(log.Lines(), c.lines);
    // Whatever happened, what was opened is closed again.
    const auto& journal = manager.Journal();
    // If the manager was opened at all, the journal must end with a disconnect, whichever path the
    // operation left by.
    if (!Calls(journal, "open").empty()) {
      EXPECT_NE(journal.back().find("disconnect"), std::string::npos) << journal.back();
    }
  }
}

// Running reports running from time 0 with the given wait hint. onStop is what it reports once a
// stop is requested.
ScriptedService Running(std::uint32_t waitHint, std::vector<ScriptedPhase> onStop) {
  ScriptedService service;
  service.timeline = {At(0, S(kServiceRunning, 0, waitHint))};
  service.onStop = std::move(onStop);
  return service;
}

ScriptedService Stopped(std::vector<ScriptedPhase> onStart) {
  ScriptedService service;
  service.timeline = {At(0, S(kServiceStopped))};
  service.onStart = std::move(onStart);
  return service;
}

TEST(StopSvc, EveryOutcome) {
  const std::string pending = "INFO, Service stop pending...";
  const std::vector<Case> cases = {
      {"manager unreachable",
       [](auto& m, auto&) { m.FailConnect(ECONNREFUSED); },
       kSvcFailed,
       {"ERROR, OpenSCManager failed 111"}},
      {"not installed", [](auto&, auto&) {}, kSvcNotOpened, {"ERROR, OpenService failed 2"}},
      {"access denied",
       [](auto& m, auto&) {
         // The logged number is the errno value that was set, here EACCES.
         ScriptedService s = Running(1000, {});
         s.openError = EACCES;
         m.Add(kName, s);
       },
       kSvcNotOpened,
       {"ERROR, OpenService failed 13"}},
      {"status query fails",
       [](auto& m, auto&) {
         ScriptedService s = Running(1000, {});
         // failingQueries lists status queries by count from 0, so {0} fails the very first one.
         s.failingQueries = {0};
         m.Add(kName, s);
       },
       kSvcFailed,
       {"ERROR, QueryServiceStatusEx failed 5"}},
      {"already stopped",
       [](auto& m, auto&) { m.Add(kName, Stopped({})); },
       kSvcAlreadyInState,
       {"WARNING, Service is already stopped."},
       0},
      {"running: stop request, two raw wait hints",
       [](auto& m, auto&) {
         // The stop wait uses the raw hint of 3000 ms. At 3000 the service is still pending, and
         // at 6000 it is stopped, since it stopped at 5000. That gives 6000 ms in all.
         m.Add(kName, Running(3000, {At(0, S(kServiceStopPending, 1, 3000)),
                                     At(5000, S(kServiceStopped))}));
       },
       kSvcDone,
       {"INFO, Service stopped successfully"},
       6000},
      {"stop already pending ends",
       [](auto& m, auto&) {
         ScriptedService s;
         // A stop found already pending waits HintWait(20000) = 2000 ms per round and logs a
         // pending line before each. Two rounds reach the stop at 4000.
         s.timeline = {At(0, S(kServiceStopPending, 0, 20000)), At(4000, S(kServiceStopped))};
         m.Add(kName, s);
       },
       kSvcDone,
       {pending, pending, "INFO, Service stopped successfully."},
       4000},
      {"stop pending turns running, then the stop request",
       [](auto& m, auto&) {
         ScriptedService s;
         // The pending wait of HintWait(0) = 1000 ms finds the service running, so the stop
         // request follows. Its raw 1000 ms hint then takes two waits to pass the stop at 1500.
         // That is 1000 + 2000 = 3000 ms.
         s.timeline = {At(0, S(kServiceStopPending)), At(500, S(kServiceRunning, 0, 1000))};
         s.onStop = {At(0, S(kServiceStopPending, 1, 1000)), At(1500, S(kServiceStopped))};
         m.Add(kName, s);
       },
       kSvcDone,
       {pending, "INFO, Service stopped successfully"},
       3000},
      {"stop pending past 30 s",
       [](auto& m, auto&) {
         ScriptedService s;
         // Pending forever at 1000 ms per round: after 30 rounds 30000 ms is not yet past the
         // limit. The 31st round passes it, which gives 31 pending lines and 31000 ms.
         s.timeline = {At(0, S(kServiceStopPending))};
         m.Add(kName, s);
       },
       kSvcFailed, Join(Repeat(pending, 31), {"ERROR, Service stop timed out."}), 31000},
      {"stop pending past 30 s across the wrap of the tick counter",
       [](auto& m, auto&) {
         // Same as the case before, but the clock starts at 0xFFFFC000 and wraps during the wait.
         // The outcome must not change.
         ScriptedService s;
         s.timeline = {At(0, S(kServiceStopPending))};
         m.Add(kName, s);
       },
       kSvcFailed, Join(Repeat(pending, 31), {"ERROR, Service stop timed out."}), 31000,
       0xFFFFC000u},
      {"stop refused",
       [](auto& m, auto&) {
         ScriptedService s = Running(1000, {});
         s.stopError = EPERM;
         m.Add(kName, s);
       },
       kSvcFailed,
       {"ERROR, ControlService failed 1"}},
      {"status query fails while waiting",
       [](auto& m, auto&) {
         ScriptedService s = Running(1000, {At(0, S(kServiceStopPending, 1, 1000))});
         // Query 0 is the one before the stop request, so {1} fails the first query after it.
         s.failingQueries = {1};
         m.Add(kName, s);
       },
       kSvcFailed,
       {"ERROR, QueryServiceStatusEx failed 5"}},
      {"never stops",
       [](auto& m, auto&) {
         // Raw waits of 10000 reach 30000 without passing the limit. The next wait is cut short,
         // and the call gives up at 30001.
         m.Add(kName, Running(10000, {At(0, S(kServiceStopPending, 1, 10000))}));
       },
       kSvcFailed,
       {"ERROR, Wait timed out"},
       30001},
      {"a huge wait hint is cut at the 30 s limit",
       [](auto& m, auto&) {
         // A hint of 0xFFFFFFFF must not become one endless wait. The same 30001 ms limit ends it.
         m.Add(kName, Running(0xFFFFFFFF, {At(0, S(kServiceStopPending, 1, 0xFFFFFFFF))}));
       },
       kSvcFailed,
       {"ERROR, Wait timed out"},
       30001},
  };
  RunCases(StopSvc, cases);
}

// Whether the service is already stopped or its first status cannot be read, no stop is requested,
// and the service is still closed exactly once.
TEST(StopSvc, NoStopRequestWhenAlreadyStoppedOrUnreadable) {
  for (bool unreadable : {false, true}) {
    ManualTickClock clock;
    ScriptedServiceManager manager(clock);
    ScriptedService s = Stopped({});
    if (unreadable) s.failingQueries = {0};
    manager.Add(kName, s);
    (void)StopSvc(manager, clock, kName);
    EXPECT_TRUE(Calls(manager.Journal(), "stop").empty());
    EXPECT_EQ(Calls(manager.Journal(), "close"), std::vector<std::string>{kName});
  }
}

// With a wait hint of 0 the stop loop still calls the clock's sleep, but every sleep is 0 ms.
TEST(StopSvc, WaitHintZeroPollsWithoutPause) {
  for (bool stops : {true, false}) {
    SCOPED_TRACE(stops ? "stops" : "never stops");
    ManualTickClock clock;
    // Zero-length sleeps move no time, so without this the never-stopping case could not reach its
    // limit.
    clock.AdvanceOnEachReading(1);  // polling alone moves time on
    ScriptedServiceManager manager(clock);
    std::vector<ScriptedPhase> onStop = {At(0, S(kServiceStopPending))};
    if (stops) onStop.push_back(At(200, S(kServiceStopped)));
    manager.Add(kName, Running(0, onStop));
    LogLines log;
    EXPECT_EQ(StopSvc(manager, clock, kName), stops ? kSvcDone : kSvcFailed);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{stops ? "INFO, Service stopped successfully"
                                                          : "ERROR, Wait timed out"});
    EXPECT_GT(clock.Sleeps(), 0);
    EXPECT_EQ(clock.Slept(), 0u);
  }
}

// Dep1 and Dep2 are running and get stop requests before the main service. Dep3 is already
// stopped: it is neither stopped nor closed. Dep1's stop at 3000 is waited out before the main
// stop.
TEST(StopSvc, ActiveDependantsAreStoppedFirst) {
  ManualTickClock clock;
  ScriptedServiceManager manager(clock);
  ScriptedService main =
      Running(1000, {At(0, S(kServiceStopPending, 1, 1000)), At(500, S(kServiceStopped))});
  main.dependents = {"Dep1", "Dep2", "Dep3"};
  manager.Add(kName, main);
  manager.Add("Dep1", Running(2000, {At(0, S(kServiceStopPending, 1, 2000)),
                                     At(3000, S(kServiceStopped))}));
  manager.Add("Dep2", Running(0, {At(0, S(kServiceStopped))}));
  manager.Add("Dep3", Stopped({}));
  LogLines log;
  EXPECT_EQ(StopSvc(manager, clock, kName), kSvcDone);
  EXPECT_EQ(Calls(manager.Journal(), "stop"), (std::vector<std::string>{"Dep1", "Dep2", kName}));
  EXPECT_EQ(Calls(manager.Journal(), "close"), (std::vector<std::string>{"Dep1", "Dep2", kName}));
  // The dependants' waits write nothing.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO, Service stopped successfully"});
  EXPECT_EQ(manager.StatusNow("Dep1").CurrentState, kServiceStopped);
}

// Each fault makes StopDependentSvcs report failure, yet StopSvc still stops the main service and
// returns kSvcDone.
TEST(StopSvc, TheStopGoesAheadWhenADependantFails) {
  const struct {
    const char* what;
    std::function<void(ScriptedService&, ScriptedService&)> fault;
  } faults[] = {
      {"list fails", [](auto& main, auto&) { main.dependentsError = EIO; }},
      {"dependant not opened", [](auto&, auto& dep) { dep.openError = EACCES; }},
      {"dependant refuses", [](auto&, auto& dep) { dep.stopError = EPERM; }},
      {"dependant status fails",
       [](auto&, auto& dep) {
         dep.onStop = {At(0, S(kServiceStopPending, 1, 1000))};
         dep.failingQueries = {0};
       }},
      {"dependant stops too slowly",
       [](auto&, auto& dep) { dep.onStop = {At(0, S(kServiceStopPending, 1, 4000))}; }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    ManualTickClock clock;
    ScriptedServiceManager manager(clock);
    ScriptedService main = Running(1000, {At(0, S(kServiceStopped))});
    main.dependents = {"Dep"};
    ScriptedService dep = Running(1000, {At(0, S(kServiceStopped))});
    f.fault(main, dep);
    manager.Add(kName, main);
    manager.Add("Dep", dep);
    {
      // On its own, with the manager connected, the dependants' stop fails.
      ASSERT_TRUE(manager.Connect());
      auto service = manager.OpenService(kName);
      const std::uint32_t start = clock.Ticks();
      EXPECT_FALSE(StopDependentSvcs(manager, *service, clock));
      // The bound is the 30001 ms seen for an endless wait plus the slow dependant's 4000 ms hint.
      EXPECT_LE(clock.Ticks() - start, 30001u + 4000u);
    }
    // A new clock and manager, so StopSvc starts from services untouched by the direct call above.
    ManualTickClock fresh;
    ScriptedServiceManager again(fresh);
    main.onStop = {At(0, S(kServiceStopped))};
    again.Add(kName, main);
    again.Add("Dep", dep);
    EXPECT_EQ(StopSvc(again, fresh, kName), kSvcDone);
    EXPECT_EQ(Calls(again.Journal(), "stop").back(), kName);
  }
}

TEST(StartSvc, EveryOutcome) {
  const std::string startPending = "INFO, Service start pending...";
  const std::vector<Case> cases = {
      {"manager unreachable",
       [](auto& m, auto&) { m.FailConnect(ECONNREFUSED); },
       kSvcFailed,
       {"ERROR, OpenSCManager failed 111"}},
      {"not installed", [](auto&, auto&) {}, kSvcNotOpened, {"ERROR, OpenService failed 2"}},
      {"access denied",
       [](auto& m, auto&) {
         ScriptedService s = Stopped({});
         s.openError = EACCES;
         m.Add(kName, s);
       },
       kSvcNotOpened,
       {"ERROR, OpenService failed 13"}},
      {"first status query fails",
       [](auto& m, auto&) {
         ScriptedService s = Stopped({});
         // Unlike StopSvc, a failing first query here returns kSvcNotOpened.
         s.failingQueries = {0};
         m.Add(kName, s);
       },
       kSvcNotOpened,
       {"ERROR, QueryServiceStatusEx failed 5"}},
      {"already running",
       [](auto& m, auto&) { m.Add(kName, Running(0, {})); },
       kSvcAlreadyInState,
       {"ERROR, Cannot start the service because it is already running"},
       0},
      {"busy starting",
       [](auto& m, auto&) {
         ScriptedService s;
         // A start in progress counts as already running, so no start is requested.
         s.timeline = {At(0, S(kServiceStartPending, 1, 2000))};
         m.Add(kName, s);
       },
       kSvcAlreadyInState,
       {"ERROR, Cannot start the service because it is already running"}},
      {"starts",
       [](auto& m, auto&) {
         // HintWait(2000) is 1000 ms. One wait finds the service running, so the call takes 1000
         // ms.
         m.Add(kName,
               Stopped({At(0, S(kServiceStartPending, 1, 2000)), At(1000, S(kServiceRunning))}));
       },
       kSvcDone,
       {startPending, "INFO, Service started successfully"},
       1000},
      {"a growing check point keeps the start waiting past its hint",
       [](auto& m, auto&) {
         // The check point rises every second, so each round counts as progress and the wait goes
         // on past the 2000 ms hint until running at 10000.
         std::vector<ScriptedPhase> onStart;
         for (std::uint32_t i = 0; i < 10; ++i)
           onStart.push_back(At(i * 1000, S(kServiceStartPending, i + 1, 2000)));
         onStart.push_back(At(10000, S(kServiceRunning)));
         m.Add(kName, Stopped(onStart));
       },
       kSvcDone,
       {startPending, "INFO, Service started successfully"},
       10000},
      {"start falls back to stopped",
       [](auto& m, auto&) {
         // Waits of 1000 ms: pending at 1000, stopped (state 1, exit code 1067) at 2000. The final
         // status is logged field by field.
         m.Add(kName, Stopped({At(0, S(kServiceStartPending, 1, 3000)),
                               At(1500, S(kServiceStopped, 0, 0, 1067))}));
       },
       kSvcFailed,
       {startPending, "ERROR, Service not started", "  Current State: 1", "  Exit Code: 1067",
        "  Check Point: 0", "  Wait Hint: 0"},
       2000},
      {"start pending without progress",
       [](auto& m, auto&) { m.Add(kName, Stopped({At(0, S(kServiceStartPending, 1, 2000))})); },
       kSvcFailed,
       {startPending, "ERROR, Service not started", "  Current State: 2", "  Exit Code: 0",
        "  Check Point: 1", "  Wait Hint: 2000"},
       3000},
      {"a stop in progress ends, then the start",
       [](auto& m, auto&) {
         ScriptedService s;
         // The stop in progress is waited out first: HintWait(30000) = 3000 ms, twice, to reach
         // the stop at 6000. The start then reports running at once.
         s.timeline = {At(0, S(kServiceStopPending, 1, 30000)), At(6000, S(kServiceStopped))};
         s.onStart = {At(0, S(kServiceRunning))};
         m.Add(kName, s);
       },
       kSvcDone,
       {startPending, "INFO, Service started successfully"},
       6000},
      {"a stop in progress does not end",
       [](auto& m, auto&) {
         ScriptedService s;
         // A stop that never ends is waited on in 1000 ms rounds until more than its 5000 ms hint
         // has passed, so it fails at 6000 with its own result code.
         s.timeline = {At(0, S(kServiceStopPending, 1, 5000))};
         m.Add(kName, s);
       },
       kSvcStopWaitTimeout,
       {"ERROR, Timeout waiting for service to stop"},
       6000},
      {"status fails while a stop is in progress",
       [](auto& m, auto&) {
         ScriptedService s;
         s.timeline = {At(0, S(kServiceStopPending, 1, 5000))};
         s.failingQueries = {1};
         m.Add(kName, s);
       },
       kSvcStopWaitTimeout,
       {"ERROR, QueryServiceStatusEx failed 5"}},
      {"start refused",
       [](auto& m, auto&) {
         ScriptedService s = Stopped({});
         s.startError = EPERM;
         m.Add(kName, s);
       },
       kSvcFailed,
       {"ERROR, StartService failed 1"}},
      {"status fails right after the start",
       [](auto& m, auto&) {
         // Query 1 is the first after StartService, so the failure comes right after the start
         // pending line.
         ScriptedService s = Stopped({At(0, S(kServiceStartPending, 1, 2000))});
         s.failingQueries = {1};
         m.Add(kName, s);
       },
       kSvcFailed,
       {startPending, "ERROR, QueryServiceStatusEx failed 5"}},
      {"status fails while the start is pending",
       [](auto& m, auto&) {
         ScriptedService s = Stopped({At(0, S(kServiceStartPending, 1, 2000))});
         // A failure later in the wait still logs the last status read before it.
         s.failingQueries = {2};
         m.Add(kName, s);
       },
       kSvcFailed,
       {startPending, "ERROR, QueryServiceStatusEx failed 5", "ERROR, Service not started",
        "  Current State: 2", "  Exit Code: 0", "  Check Point: 1", "  Wait Hint: 2000"}},
  };
  RunCases(StartSvc, cases);
}

// For both running and start pending the journal must hold no start call.
TEST(StartSvc, NoStartRequestUnlessStopped) {
  for (std::uint32_t state : {kServiceRunning, kServiceStartPending}) {
    ManualTickClock clock;
    ScriptedServiceManager manager(clock);
    ScriptedService s;
    s.timeline = {At(0, S(state))};
    manager.Add(kName, s);
    EXPECT_EQ(StartSvc(manager, clock, kName), kSvcAlreadyInState);
    EXPECT_TRUE(Calls(manager.Journal(), "start").empty());
  }
}

// A tenth of the hint, held between 1000 and 10000 ms: 25000 gives 2500, 5000 gives 1000, and
// 0xFFFFFFFF gives 10000.
TEST(ServiceControl, HintWaitIsATenthWithinOneAndTenSeconds) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 1000}, {5000, 1000}, {10000, 1000}, {25000, 2500}, {100000, 10000}, {0xFFFFFFFF, 10000}};
  for (const auto& [hint, wait] : cases) EXPECT_EQ(HintWait(hint), wait) << hint;
}

}  // namespace
