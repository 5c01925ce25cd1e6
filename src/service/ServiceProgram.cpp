// ServiceProgram: the entry of VANTIK, its command-line options and the run
// of the service object until a stop signal.
#include "service/ServiceProgram.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/Log.h"
#include "db/CreateTables.h"
#include "db/SQLdb.h"
#include "platform/Clock.h"
#include "platform/ProgramFolder.h"
#include "platform/ServiceHost.h"
#include "service/TQuillon_Ostrapel.h"
#include "settings/ServiceSettings.h"

namespace {

int Install() {
  std::string error;
  if (!InstallServiceUnit(TQuillon_Ostrapel::Name, TQuillon_Ostrapel::DisplayName, ProgramFile(),
                          error)) {
    std::fprintf(stderr, "VANTIK: %s\n", error.c_str());
    return 1;
  }
  std::printf("Installed %s%s.service; run: systemctl daemon-reload\n", ServiceUnitDir().c_str(),
              TQuillon_Ostrapel::Name);
  return 0;
}

int Uninstall() {
  std::string error;
  if (!UninstallServiceUnit(TQuillon_Ostrapel::Name, error)) {
    std::fprintf(stderr, "VANTIK: %s\n", error.c_str());
    return 1;
  }
  std::printf("Removed %s%s.service; run: systemctl daemon-reload\n", ServiceUnitDir().c_str(),
              TQuillon_Ostrapel::Name);
  return 0;
}

int CreateDatabase() {
  const std::string file = DatabaseFile(ProgramFolder());
  // The creation's lines go to the service's log of the day as well.
  ServiceSettings::SetFolders();
  std::error_code ignored;  // without the folder the lines go to stderr only
  std::filesystem::create_directories(ServiceSettings::LogsDir, ignored);
  SetLogTargets(ServiceSettings::DayLogFile(ClockNow()), "", "");
  std::vector<std::string> failures;
  const DatabaseSetup setup = EnsureDatabase(ProgramFolder(), &failures);
  ClearLogTargets();
  switch (setup) {
    case DatabaseSetup::Created:
      std::printf("Created %s\n", file.c_str());
      return 0;
    case DatabaseSetup::Kept:
      std::printf("Kept %s\n", file.c_str());
      return 0;
    case DatabaseSetup::Failed:
      break;
  }
  for (const std::string& failure : failures) std::fprintf(stderr, "VANTIK: %s\n", failure.c_str());
  std::fprintf(stderr, "VANTIK: could not create %s completely\n", file.c_str());
  return 1;
}

int Run(const std::string& option) {
  if (option == "--install") return Install();
  if (option == "--uninstall") return Uninstall();
  if (option == "--create-database") return CreateDatabase();
  if (!option.empty()) {
    std::fprintf(stderr, "usage: VANTIK [--install | --uninstall | --create-database]\n");
    return 2;
  }
  {
    TQuillon_Ostrapel service;
    RunService([&service] { service.ServiceStart(); }, [&service] { service.ServiceStop(); });
    // Threads that the stop left running may still use what the ordinary
    // end would destroy; the database is safe, as after a power cut.
    if (service.LeftWorkRunning()) std::_Exit(0);
  }  // no thread of the service is left
  // A clean stop leaves the database as one whole file (no write-ahead log
  // beside it) for backups and copies.
  const std::string file = DatabaseFile(ProgramFolder());
  if (!FoldWriteAheadLog(file))
    std::fprintf(stderr, "VANTIK: the write-ahead log of %s could not be folded into it\n",
                 file.c_str());
  CloseIdleConnections();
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
  // Every thread of the service has been joined by now.
  return code;
}
