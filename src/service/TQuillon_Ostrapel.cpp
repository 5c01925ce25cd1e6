// TQuillon_Ostrapel: the service shell of VANTIK. The start handler prepares the
// folders, the day's log file and the settings, then starts the listeners;
// the stop handler ends the DICOM listener and closes the log. Signals and
// unit files stand in for the service manager (platform/ServiceHost.h).
#include "service/TQuillon_Ostrapel.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "common/Log.h"
#include "common/Util.h"
#include "db/MppsTable.h"
#include "db/SQLdb.h"
#include "hl7/THL7Server.h"
#include "net/Socket.h"
#include "platform/Clock.h"
#include "platform/HttpServer.h"
#include "platform/ProcessMemory.h"
#include "platform/ProgramFolder.h"
#include "scp/ServerThread.h"
#include "scp/WorklistFind.h"
#include "service/TimerThread.h"
#include "settings/ServiceSettings.h"
#include "settings/SettingsKeys.h"
#include "web/WebRequest.h"

namespace {

// How long the stop lets associations that are answering finish before it
// cuts them, so that a peer stalled in the middle of a message cannot hold
// the stop for its time-out of minutes.
constexpr auto kAssociationGrace = std::chrono::seconds(8);

// What the page caches of all database connections may hold together: the
// worklist queries keep their speed well below it, and hundreds of
// associations at once cannot grow the service without bound.
constexpr long long kDatabaseCacheBytes = 16LL << 20;

// The timer's tick, 10 s. Tests shorten it with OSTRAPEL_TIMER_TICK_MS
// (10 to 10000) to see the imports and a housekeeping pass within seconds.
int TickMilliseconds() {
  constexpr int kTick = 10000;
  const char* text = std::getenv("OSTRAPEL_TIMER_TICK_MS");
  if (text == nullptr || *text == '\0') return kTick;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value >= 10 && value <= kTick ? static_cast<int>(value) : kTick;
}

}  // namespace

TQuillon_Ostrapel::TQuillon_Ostrapel() = default;
TQuillon_Ostrapel::~TQuillon_Ostrapel() = default;

std::string TQuillon_Ostrapel::Version() { return GetFileVersion(ProgramFile()); }

void TQuillon_Ostrapel::ServiceStart() {
  ServiceSettings::SetFolders();
  for (const std::string& dir :
       {ServiceSettings::LogsDir, ServiceSettings::HL7InDir, ServiceSettings::HL7OutDir}) {
    std::error_code ignored;  // a missing folder shows up later, where it is written
    std::filesystem::create_directories(dir, ignored);
  }
  SetLogTargets(ServiceSettings::DayLogFile(ClockNow()), "", "");
  WriteLog("INFO, **** Ostrapel V" + Version() + " is starting ****");
  ServiceSettings::ReadKeys();
  LimitDatabaseMemory(kDatabaseCacheBytes);
  // A database made before MPPS instances were kept gets their table; the
  // outcome is logged. When it cannot be made now (a full disk), the first
  // MPPS message tries again.
  (void)AddMissingMppsTable(ServiceSettings::BaseDir);

  StartHL7Server();
  StartDicomListener();
  StartWebServer();
  StartTimer();
}

void TQuillon_Ostrapel::ServiceStop() {
  // Asked first, so that a housekeeping pass or an import ends while the
  // listeners stop.
  if (timerThread_) timerThread_->Terminate();
  StopWebServer();
  StopDicomListener();
  StopHL7Server();
  StopTimer();
  WriteLog("INFO, **** Ostrapel V" + Version() + " is finishing ****");
  ClearLogTargets();
}

// The HL7 order listener on HL7Port starts here, before the DICOM listener.
void TQuillon_Ostrapel::StartHL7Server() {
  try {
    hl7Server_ = std::make_unique<THL7Server>(HL7PortNumber(ServiceSettings::HL7Port),
                                              ServiceSettings::BaseDir, "");
    if (LogLevel > 0) WriteLog("INFO, Initialized HL7 server at port: " + ServiceSettings::HL7Port);
  } catch (const std::exception& e) {
    WriteLog(std::string("ERROR, hl7server: ") + e.what());
  }
}

// No order is taken once the stop has begun; those being stored are
// stored and answered first.
void TQuillon_Ostrapel::StopHL7Server() { hl7Server_.reset(); }

void TQuillon_Ostrapel::StartDicomListener() {
  serverThread_ = std::make_unique<ServerThread>();
  serverThread_->port = ServiceSettings::WL_Port;
  // After a burst of associations the memory they used goes back: the
  // database connections they left idle (with their page caches) and what
  // the allocator holds free.
  serverThread_->SetOnQuiet([] {
    CloseIdleConnections();
    ReturnFreeMemory();
  });
  (void)serverThread_->Start();  // a listener that cannot start has logged why
}

// The web server on WEBPort starts here, after the DICOM listener.
void TQuillon_Ostrapel::StartWebServer() {
  webServer_ = std::make_unique<HttpServer>();
  webServer_->SetDefaultPort(DecimalPort(ServiceSettings::WEBPort, 80));
  webServer_->SetOnCommandGet(HandleCommandGet);
  webServer_->SetOnProblem(
      [](const std::string& text) { LogRefusal("ERROR, WEB server, " + text); });
  try {
    webServer_->SetActive(true);
    if (LogLevel > 0) WriteLog("INFO, Initialized WEB server at port: " + ServiceSettings::WEBPort);
  } catch (const std::exception&) {
    WriteLog("ERROR, Exception Activating WEB server in Port: " +
             std::to_string(webServer_->DefaultPort()));
  }
}

// The timer thread starts here, last.
void TQuillon_Ostrapel::StartTimer() {
  timerThread_ = std::make_unique<TimerThread>(TickMilliseconds());
  timerThread_->Start();
}

// The web server is stopped here, first: it waits a few seconds for
// requests in progress, and leaves those that still run to end with the
// process.
void TQuillon_Ostrapel::StopWebServer() {
  if (!webServer_) return;
  webServer_->SetActive(false);
  FlushRefusals();
  if (webServer_->LeftRunning() > 0) {
    WriteLog("WARNING, WEB server, " + std::to_string(webServer_->LeftRunning()) +
             " requests still running after " + std::to_string(HttpServer::kStopGrace) +
             " s; the stop goes on without them");
    leftWorkRunning_ = true;
  }
  webServer_.reset();
}

void TQuillon_Ostrapel::StopDicomListener() {
  if (!serverThread_) return;
  if (serverThread_->Running()) {
    serverThread_->Terminate();
    // The listener sits in accept: one connection to its own port wakes it.
    // Should it fail (and log why), Join shuts the listening socket itself.
    Socket wakeUp;
    (void)wakeUp.Connect("localhost", serverThread_->port);
  }
  // Associations waiting for their next message are aborted; those
  // answering finish their answer first, within the grace.
  serverThread_->Join(kAssociationGrace);
  // What the budget of query lines left out is told.
  FlushWorklistLog();
}

// The timer thread, asked to terminate at the start of the stop, ends here.
void TQuillon_Ostrapel::StopTimer() {
  if (!timerThread_) return;
  timerThread_->Terminate();
  // A sleeping timer ends at once, a pass after its entry, an import after
  // its file; give them a moment before the process exits without them.
  if (!timerThread_->WaitFor(std::chrono::seconds(5))) {
    WriteLog("WARNING, TimerThread, still at work after 5 s; the stop goes on");
    leftWorkRunning_ = true;
  }
}
