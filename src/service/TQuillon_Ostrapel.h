// The service shell of VANTIK: the service object with its start and stop
// handlers. It owns the running components, so the order in which they
// start and stop is written in one place.
#pragma once

#include <memory>
#include <string>

class HttpServer;
class ServerThread;
class THL7Server;
class TimerThread;

class TQuillon_Ostrapel {
 public:
  // The name the service manager knows the service by, and its display name.
  static constexpr const char* Name = "Quillon_Ostrapel";
  static constexpr const char* DisplayName = "Vermantiqua Ostrapel";

  TQuillon_Ostrapel();
  ~TQuillon_Ostrapel();
  TQuillon_Ostrapel(const TQuillon_Ostrapel&) = delete;
  TQuillon_Ostrapel& operator=(const TQuillon_Ostrapel&) = delete;

  // Folders, the day's log file, the starting banner, the settings, then
  // the listeners. Failures are only logged: the service always starts.
  void ServiceStart();
  // Asks the timer to end (a housekeeping pass ends after its entry), ends
  // the web server, the DICOM listener (by a wake-up connection to its own
  // port) and its associations (those answering finish first), the HL7
  // listener (orders being stored are stored and answered), waits a few
  // seconds for the timer, then logs the finishing banner and clears the
  // log targets.
  void ServiceStop();

  // True when the stop had to leave web requests or the timer's work
  // running (see HttpServer's stop): the process must then end without
  // running the destructors of what those threads still use.
  bool LeftWorkRunning() const { return leftWorkRunning_; }

 private:
  void StartHL7Server();
  void StartDicomListener();
  void StartWebServer();
  void StartTimer();
  void StopWebServer();
  void StopDicomListener();
  void StopHL7Server();
  void StopTimer();
  static std::string Version();

  // Declared in the order they start, so they are destroyed (and their
  // threads joined) in reverse.
  std::unique_ptr<THL7Server> hl7Server_;       // serves until the stop
  std::unique_ptr<ServerThread> serverThread_;  // the DICOM listener
  std::unique_ptr<TimerThread> timerThread_;
  std::unique_ptr<HttpServer> webServer_;  // the web administration
  bool leftWorkRunning_ = false;
};
