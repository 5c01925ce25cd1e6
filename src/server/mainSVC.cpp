// mainSVC: the service shell of VANTIK. The start handler prepares the
// folders, the day's log file and the settings, then starts the listeners;
// the stop handler ends the DICOM listener and closes the log. Signals and
// unit files stand in for the service manager (platform/ServiceHost.h).
#include "server/mainSVC.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "common/Log.h"
#include "common/Util.h"
#include "net/Socket.h"
#include "platform/Clock.h"
#include "platform/ProgramFolder.h"
#include "platform/ServiceHost.h"
#include "server/CreateTables.h"
#include "server/HL7Server.h"
#include "server/ServiceSettings.h"
#include "server/TimerThread.h"

// The HL7 listener of the last start; it serves until the process ends.
std::unique_ptr<THL7Server> HL7ServerInstance;
// The timer thread of the last start.
std::unique_ptr<TimerThread> TimerThreadInstance;

std::string TQuillon_Ostrapel::Version() { return GetFileVersion(ProgramFile()); }

void TQuillon_Ostrapel::ServiceStart() {
  ServiceSettings::SetFolders();
  for (const std::string& dir :
       {ServiceSettings::LogsDir, ServiceSettings::HL7InDir, ServiceSettings::HL7OutDir}) {
    std::error_code ignored;  // a missing folder shows up later, where it is written
    std::filesystem::create_directories(dir, ignored);
  }
  SetLogTargets(ServiceSettings::LogsDir + FormatClockTime("%Y%m%d", ClockNow()) +
                    "_ostrapel.log",
                "", "");
  WriteLog("INFO, **** Ostrapel V" + Version() + " is starting ****");
  ServiceSettings::ReadKeys();

  StartHL7Server();
  StartDicomListener();
  StartWebServer();
  StartTimer();
}

void TQuillon_Ostrapel::ServiceStop() {
  StopWebServer();
  StopDicomListener();
  StopTimer();
  WriteLog("INFO, **** Ostrapel V" + Version() + " is finishing ****");
  ClearLogTargets();
}

// The HL7 order listener on HL7Port starts here, before the DICOM listener.
void TQuillon_Ostrapel::StartHL7Server() {
  try {
    HL7ServerInstance = std::make_unique<THL7Server>(HL7PortNumber(ServiceSettings::HL7Port),
                                                     ServiceSettings::BaseDir, "");
    if (LogLevel > 0)
      WriteLog("INFO, Initialized HL7 server at port: " + ServiceSettings::HL7Port);
  } catch (const std::exception& e) {
    WriteLog(std::string("ERROR, hl7server: ") + e.what());
  }
}

void TQuillon_Ostrapel::StartDicomListener() {
  auto listener = std::make_shared<ServerThread>();
  listener->port = ServiceSettings::WL_Port;
  ServerThreadInstance = listener;
  listener->Start();
}

// The web server on WEBPort starts here, after the DICOM listener.
void TQuillon_Ostrapel::StartWebServer() {}

// The timer thread starts here, last.
void TQuillon_Ostrapel::StartTimer() {
  TimerThreadInstance = std::make_unique<TimerThread>(10000);
  TimerThreadInstance->Start();
}

// The web server is stopped here, first.
void TQuillon_Ostrapel::StopWebServer() {}

void TQuillon_Ostrapel::StopDicomListener() {
  std::shared_ptr<ServerThread> listener = ServerThreadInstance;
  if (!listener || !listener->Running()) return;
  listener->Terminate();
  // The listener sits in accept: one connection to its own port wakes it.
  Socket wakeUp;
  wakeUp.Connect("localhost", listener->port);
}

// The timer thread is asked to terminate here.
void TQuillon_Ostrapel::StopTimer() {
  if (!TimerThreadInstance) return;
  TimerThreadInstance->Terminate();
  // A sleeping timer ends at once; give a tick at work a moment to finish
  // its file or row before the process exits.
  TimerThreadInstance->WaitFor(std::chrono::seconds(5));
}

namespace {

int Install() {
  std::string error;
  if (!InstallServiceUnit(TQuillon_Ostrapel::Name, TQuillon_Ostrapel::DisplayName,
                          ProgramFile(), error)) {
    std::fprintf(stderr, "VANTIK: %s\n", error.c_str());
    return 1;
  }
  std::printf("Installed %s%s.service; run: systemctl daemon-reload\n",
              ServiceUnitDir().c_str(), TQuillon_Ostrapel::Name);
  return 0;
}

int Uninstall() {
  std::string error;
  if (!UninstallServiceUnit(TQuillon_Ostrapel::Name, error)) {
    std::fprintf(stderr, "VANTIK: %s\n", error.c_str());
    return 1;
  }
  std::printf("Removed %s%s.service; run: systemctl daemon-reload\n",
              ServiceUnitDir().c_str(), TQuillon_Ostrapel::Name);
  return 0;
}

int CreateDatabase() {
  const std::string base = ProgramFolder();
  if (EnsureDatabase(base))
    std::printf("Created %sdatabase/quillon.db\n", base.c_str());
  else
    std::printf("Kept %sdatabase/quillon.db\n", base.c_str());
  return std::filesystem::exists(base + "database/quillon.db") ? 0 : 1;
}

}  // namespace

namespace {

int Run(const std::string& option) {
  if (option == "--install") return Install();
  if (option == "--uninstall") return Uninstall();
  if (option == "--create-database") return CreateDatabase();
  if (!option.empty()) {
    std::fprintf(stderr, "usage: VANTIK [--install | --uninstall | --create-database]\n");
    return 2;
  }
  Quillon_Ostrapel = std::make_unique<TQuillon_Ostrapel>();
  RunService([] { Quillon_Ostrapel->ServiceStart(); },
             [] { Quillon_Ostrapel->ServiceStop(); });
  return 0;
}

}  // namespace

int ServiceProgramMain(int argc, char** argv) {
  int code = 1;
  try {
    code = Run(argc > 1 ? argv[1] : "");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "VANTIK: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "VANTIK: \n");
  }
  // Association threads and listeners may still run; the process ends
  // without tearing down the globals they use.
  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(code);
}
