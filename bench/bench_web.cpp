// bench_web: requests per second and latency of the web administration, as
// the service serves it (the web server, Basic authentication against the
// Users table, the pages, the log at level 1), in one process on loopback.
//
// A temporary folder gets a database with 10,000 worklist entries scheduled
// today (every tenth name beyond ASCII), the user "admin" and the folder
// "javascript"; then, for each client count, every client sends requests one
// after another over one kept-alive connection for the given time:
//   display_wlquery  the search form as the browser sends it (today, all
//                    modalities), page by page
//   name_ascii       the same with a family name typed in lower case,
//                    "patient" (nine entries in ten)
//   name_other       the same with a family name beyond ASCII,
//                    "ŁUKASIEWICZ" (one entry in ten)
//   static           GET javascript/style.css
//
//   bench_web [--clients 1,16] [--seconds 10] [--entries 10000]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FreePort.h"
#include "common/Log.h"
#include "db/CreateTables.h"
#include "db/SQLdb.h"
#include "db/UserDB.h"
#include "db/WorklistDB.h"
#include "platform/Clock.h"
#include "platform/HttpServer.h"
#include "settings/ServiceSettings.h"
#include "web/WebRequest.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double perSecond = 0;
  double p50 = 0, p99 = 0;  // milliseconds
  size_t errors = 0;
};

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(std::stoi(text.substr(start, comma - start)));
    start = comma + 1;
  }
  return out;
}

enum class Request { Query, NameAscii, NameOther, Static };

const char* RequestName(Request request) {
  switch (request) {
    case Request::Query: return "display_wlquery";
    case Request::NameAscii: return "name_ascii";
    case Request::NameOther: return "name_other";
    case Request::Static: return "static";
  }
  return "";
}

// The search form's fields with a family name (UTF-8, percent-encoded).
std::string SearchForm(const std::string& lastName, const std::string& today, int n) {
  return "PatientID=&LastName=" + lastName + "&FirstName=FIRST&DateFrom=" + today +
         "&DateTo=" + today + "&Offset=" + std::to_string(10 * (n % 50)) +
         "&Modality=0&Query=Query";
}

Figures Run(int port, int clients, int seconds, Request request) {
  const bool query = request != Request::Static;
  const std::string lastName = request == Request::NameAscii   ? "patient"
                               : request == Request::NameOther ? "%C5%81UKASIEWICZ"
                                                               : "LAST";
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<size_t> errors{0};
  // The first second warms up (connections, the first password check) and
  // is not counted.
  const Clock::time_point counted = Clock::now() + std::chrono::seconds(1);
  const Clock::time_point end = counted + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client http("127.0.0.1", port);
      http.set_keep_alive(true);
      http.set_tcp_nodelay(true);  // as browsers do: a POST's head and body leave at once
      http.set_basic_auth("admin", "bench admin");
      http.set_read_timeout(60, 0);
      const std::string today = FormatClockTime("%Y-%m-%d", ClockNow());
      for (int n = 0; Clock::now() < end; ++n) {
        const Clock::time_point start = Clock::now();
        httplib::Result r =
            query ? http.Post("/display_wlquery", SearchForm(lastName, today, n),
                              "application/x-www-form-urlencoded")
                  : http.Get("/javascript/style.css");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (start < counted) continue;
        if (!r || r->status != 200 || (query && r->body.find("Page ") == std::string::npos))
          ++errors;
        if (start >= counted) latencies[c].push_back(ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.errors = errors;
  if (all.empty()) return f;
  f.perSecond = static_cast<double>(all.size()) / seconds;
  f.p50 = all[all.size() / 2];
  f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> clientCounts = {1, 16};
  int seconds = 10;
  int entries = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--clients") clientCounts = ParseList(value);
    if (key == "--seconds") seconds = std::stoi(value);
    if (key == "--entries") entries = std::stoi(value);
  }

  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("bench_web_" + std::to_string(getpid()));
  fs::create_directories(dir / "javascript");
  ServiceSettings::SetFolders(dir.string() + "/");
  fs::create_directories(ServiceSettings::LogsDir);
  SetLogTargets(ServiceSettings::LogsDir + "bench.log", "", "");
  LogLevel = 1;
  {
    std::FILE* css = std::fopen((dir / "javascript/style.css").c_str(), "w");
    for (int i = 0; css && i < 40; ++i) std::fprintf(css, ".rule%d { color: #35659c; }\n", i);
    if (css) std::fclose(css);
  }
  if (EnsureDatabase(ServiceSettings::BaseDir) != DatabaseSetup::Created) {
    std::fprintf(stderr, "cannot create the database in %s\n", dir.c_str());
    return 1;
  }
  {
    SQLdb db(kDatabaseName, kOpenReadWrite);
    if (db.Exec("DELETE FROM Users") != 0) return 1;
    UserDB admin;
    admin.UserName = "admin";
    admin.PassWord = "bench admin";
    admin.Rights = 1;
    if (!admin.Insert(db)) return 1;
    const char* const modalities[] = {"CT", "MR", "US", "CR", "DX"};
    const std::string today = FormatClockTime("%Y%m%d", ClockNow());
    if (db.Exec("BEGIN") != 0) return 1;
    for (int i = 0; i < entries; ++i) {
      WorklistDB e;
      const std::string n = std::to_string(i);
      e.AccessionNumber = "B" + n;
      e.PatientID = "P" + n;
      e.PatientName = (i % 10 ? "PATIENT^" : "ŁUKASIEWICZ^") + n;
      e.PatientBD = "19700101";
      e.PatientSex = i % 2 ? "F" : "M";
      e.ReferringPhysician = "REF^" + n;
      e.Modality = modalities[i % 5];
      e.SPSDate = today;
      e.SPSTime = "0930";
      e.SPSDescription = "Procedure " + n;
      e.SPSID = "S" + n;
      e.SPSStatus = "SCHEDULED";
      e.StudyInstanceUID = "1.2.3." + n;
      e.ScheduledStation = "STATION";
      e.RequestedProcedureID = "R" + n;
      if (e.Insert(db) != WorklistResult::Done) return 1;
    }
    if (db.Exec("COMMIT") != 0) return 1;
  }

  HttpServer server;
  const int port = FreePort();
  server.SetDefaultPort(static_cast<uint16_t>(port));
  server.SetOnCommandGet(HandleCommandGet);
  server.SetActive(true);

  std::printf("web administration, %d entries, %d s per run, keep-alive, Basic authentication\n",
              entries, seconds);
  std::printf("%-16s %8s %12s %10s %10s %8s\n", "request", "clients", "requests/s", "p50 ms",
              "p99 ms", "errors");
  for (Request request :
       {Request::Query, Request::NameAscii, Request::NameOther, Request::Static}) {
    for (int clients : clientCounts) {
      Figures f = Run(port, clients, seconds, request);
      std::printf("%-16s %8d %12.0f %10.2f %10.2f %8zu\n", RequestName(request), clients,
                  f.perSecond, f.p50, f.p99, f.errors);
      std::fflush(stdout);
    }
  }
  server.SetActive(false);
  ClearLogTargets();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
