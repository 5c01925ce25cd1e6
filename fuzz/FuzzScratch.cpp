// Scratch installation folders of the fuzz targets.
#include "FuzzScratch.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "db/CreateTables.h"
#include "settings/ServiceSettings.h"

namespace {

// Empty until the first call, then the folder; later calls return it unchanged, whatever
// withDatabase they pass.
std::string made;

void RemoveFolder() {
  std::error_code ec;
  if (!made.empty()) std::filesystem::remove_all(made, ec);
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz set-up failed: %s\n", what.c_str());
  std::abort();
}

}  // namespace

const std::string& FuzzServiceFolder(bool withDatabase) {
  if (!made.empty()) return made;
  const char* tmp = std::getenv("TMPDIR");
  std::error_code ec;
  // An empty TMPDIR counts as unset.
  std::string root = tmp && *tmp                                     ? tmp
                     : std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm"
                                                                     : "/tmp";
  std::string pattern = root + "/ostrapel-fuzz-XXXXXX";
  // mkdtemp fills in the XXXXXX and creates the folder under a fresh name, so fuzz processes
  // running side by side never share one.
  if (mkdtemp(pattern.data()) == nullptr) Fail("cannot make a folder from " + pattern);
  made = pattern + "/";
  // Registered only once made is set; the error_code overload in RemoveFolder keeps a failed
  // removal at exit from throwing.
  std::atexit(RemoveFolder);
  ServiceSettings::SetFolders(made);
  for (const std::string& dir :
       {ServiceSettings::LogsDir, ServiceSettings::HL7InDir, ServiceSettings::HL7OutDir})
    std::filesystem::create_directories(dir, ec);
  if (withDatabase) {
    // Requires Created, not merely not Failed: the new folder must get a new database.
    if (EnsureDatabase(made) != DatabaseSetup::Created)
      Fail("cannot create the database in " + made);
  }
  return made;
}
