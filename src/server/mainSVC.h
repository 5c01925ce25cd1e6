// The service shell of VANTIK: the service object with its start and stop
// handlers, and the globals that hold the running components.
#pragma once

#include <memory>
#include <string>

#include "server/multi_scp.h"

// The DICOM listener made by the last start; it frees itself when it ends.
inline std::shared_ptr<ServerThread> ServerThreadInstance;

class TQuillon_Ostrapel {
 public:
  // The name the service manager knows the service by, and its display name.
  static constexpr const char* Name = "Quillon_Ostrapel";
  static constexpr const char* DisplayName = "Vermantiqua Ostrapel";

  // Folders, the day's log file, the starting banner, the settings, then
  // the listeners. Failures are only logged: the service always starts.
  void ServiceStart();
  // Ends the DICOM listener (by a wake-up connection to its own port), logs
  // the finishing banner and clears the log targets. Waits for no thread.
  void ServiceStop();

 private:
  void StartHL7Server();
  void StartDicomListener();
  void StartWebServer();
  void StartTimer();
  void StopWebServer();
  void StopDicomListener();
  void StopTimer();
  static std::string Version();
};

// The service object of this process.
inline std::unique_ptr<TQuillon_Ostrapel> Quillon_Ostrapel;

// The program entry. Without arguments the service runs in the foreground
// until SIGTERM or SIGINT; "--install" / "--uninstall" write or remove the
// systemd unit Quillon_Ostrapel.service; "--create-database" makes
// database/quillon.db beside the program when it is missing (the run
// script uses it). Returns the process exit code.
int ServiceProgramMain(int argc, char** argv);
