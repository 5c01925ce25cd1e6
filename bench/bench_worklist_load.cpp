// bench_worklist_load: a load tool for any Modality Worklist SCP, built on
// the project's own requestor (PDU_Service, CFind, CEcho). Each operation is
// one whole association: associate, one C-FIND (or one C-ECHO), release.
// It reports associations per second and p50/p99 latency for 1 and 16
// parallel clients (or --clients).
//
//   bench_worklist_load --host H --port P --aet CALLED [--seconds S]
//                       [--clients 1,16] [--mode find,echo]
//   bench_worklist_load --prepare DIR [--port P]
//   bench_worklist_load --help
//
// --prepare writes DIR/database/quillon.db with 10,000 scheduled entries
// (5 modalities x 100 days from today, 20 per modality and day) and a
// PELOMA.ini for WL_Port P; copy VANTIK into DIR and start it there. A
// query then asks for one modality on one day and gets about 20 entries.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/CreateTables.h"
#include "db/SQLdb.h"
#include "db/WorklistDB.h"
#include "dicom/DcmObj.h"
#include "net/Dimse.h"
#include "net/FindSCU.h"
#include "net/PDU_Service.h"

namespace {

// The two abstract syntaxes: each association from FindOnce proposes only the worklist C-FIND one,
// and each from EchoOnce only Verification.
constexpr const char* kWorklistFind = "1.2.840.10008.5.1.4.31";
constexpr const char* kVerification = "1.2.840.10008.1.1";
const char* const kModalities[] = {"CT", "MR", "US", "CR", "DX"};
// 10,000 entries over 5 modalities and 100 days give 20 per modality and day; RunLoad draws its
// query day from the same 0..99 range, so every query lands on a filled day.
constexpr int kDays = 100;

std::string Day(int index) {
  using namespace std::chrono;
  // From today on, so the service's daily aging leaves the entries scheduled.
  static const sys_days first = floor<days>(system_clock::now());
  // Index 0 is the current UTC date, because system_clock is floored to whole days; the 16-byte
  // buffer holds the 8 digits of YYYYMMDD and the terminator.
  year_month_day d{first + days{index}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return text;
}

// The entries, in one transaction; false (with a line on stderr) on any
// failure.
bool FillWorklist(const std::string& dir) {
  SQLdb db("quillon", kOpenReadWrite, dir);
  if (!db.isOpen) {
    std::fprintf(stderr, "cannot open %sdatabase/quillon.db\n", dir.c_str());
    return false;
  }
  if (db.Exec("BEGIN") != 0) {
    std::fprintf(stderr, "cannot write %sdatabase/quillon.db\n", dir.c_str());
    return false;
  }
  // Entry k gets modality k % 5 and day (k / 5) % 100. So entries 0..4 are the five modalities on
  // day 0, 5..9 are day 1, and 499 is DX on day 99. Entry 500 wraps back to day 0, so each
  // modality and day pair is filled 10000 / 500 = 20 times.
  for (int k = 0; k < 10000; ++k) {
    WorklistDB e;
    const std::string n = std::to_string(k);
    e.PatientID = "PID" + n;
    // 7919 shares no factor with 10000, so (k * 7919) % 10000 visits every number below 10000
    // once: names stay unique but do not follow PatientID order.
    e.PatientName = "PATIENT" + std::to_string((k * 7919) % 10000) + "^LOAD";
    e.PatientBD = "19700101";
    e.PatientSex = "O";
    e.AccessionNumber = "L" + n;
    e.StudyInstanceUID = "1.2.826.0.1.3680043.2.7351.9." + n;
    e.RequestedProcedureDescription = "Procedure " + n;
    e.Modality = kModalities[k % 5];
    e.SPSDate = Day((k / 5) % kDays);
    e.SPSTime = "0930";
    e.SPSDescription = "Step " + n;
    e.SPSID = "S" + n;
    e.SPSStatus = "SCHEDULED";
    e.ScheduledStation = "STATION";
    e.RequestedProcedureID = "R" + n;
    // The first failed insert returns at once, without COMMIT.
    if (e.Insert(db) != WorklistResult::Done) {
      std::fprintf(stderr, "insert %d failed\n", k);
      return false;
    }
  }
  if (db.Exec("COMMIT") != 0) {
    std::fprintf(stderr, "cannot commit %sdatabase/quillon.db\n", dir.c_str());
    return false;
  }
  return true;
}

// Returns the process exit status, which main passes straight back; a failed EnsureDatabase aborts
// instead.
int Prepare(const std::string& dirArg, const std::string& port) {
  // The trailing '/' matters because the paths are built by appending "database/quillon.db" to
  // dir; main calls this only with a non-empty argument.
  std::string dir = dirArg.back() == '/' ? dirArg : dirArg + "/";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "PELOMA.ini")
      << "[VANTIK]\nWL_AET=OSTRAPEL\nWL_Port=" << port << "\nHL7Port=0\nWEBPort=0\nDebugLog=0\n";
  if (EnsureDatabase(dir) == DatabaseSetup::Failed) std::abort();
  if (!FillWorklist(dir)) return 1;
  // The entries lie in the write-ahead log until it is folded into the
  // file, which may then be copied alone.
  if (!FoldWriteAheadLog(DatabaseFile(dir))) {
    std::fprintf(stderr, "cannot fold the write-ahead log into %sdatabase/quillon.db\n",
                 dir.c_str());
    return 1;
  }
  std::printf("prepared %s: 10000 entries, WL_Port %s\n", dir.c_str(), port.c_str());
  return 0;
}

struct Target {
  // main sets the first three fields in order, and callingAET keeps LOADSCU unless --calling
  // replaces it.
  std::string host, port, calledAET, callingAET = "LOADSCU";
};

// One association with one C-FIND for `modality` on `date`; the number of
// pending responses, or -1 on any failure.
int FindOnce(const Target& t, const std::string& modality, const std::string& date) {
  PDU_Service pdu;
  if (!OpenAssociationDefaultTS(&pdu, t.callingAET, t.calledAET, t.host, t.port, kWorklistFind, 30))
    return -1;
  // Empty values are return keys; the modality and the date are the only matching keys, inside the
  // one Scheduled Procedure Step item. Each Header.Length is set after that object's contents are
  // in, so it covers them.
  DcmObj id;
  id.AppendTag(0x0008, 0x0050, "");
  id.AppendTag(0x0010, 0x0010, "");
  id.AppendTag(0x0010, 0x0020, "");
  id.AppendTag(0x0020, 0x000D, "");
  auto item = std::make_unique<DcmObj>();
  item->AppendTag(0x0008, 0x0060, modality);
  item->AppendTag(0x0040, 0x0001, "");
  item->AppendTag(0x0040, 0x0002, date);
  item->AppendTag(0x0040, 0x0003, "");
  item->AppendTag(0x0040, 0x0009, "");
  item->Header.Length = item->Length();
  auto seq = std::make_unique<DcmObj>();
  seq->AddSequence(0xFFFE, 0xE000, std::move(item));
  seq->Header.Length = seq->Length();
  id.AddSequence(0x0040, 0x0100, std::move(seq));
  // pending stays -1 when the request cannot be sent. Both pending statuses count as responses,
  // and any final status other than success turns the whole operation into a failure, even after
  // pending responses.
  int pending = -1;
  if (CFind::WriteRQ(&pdu, &id, kWorklistFind)) {
    pending = 0;
    for (;;) {
      DcmObj response;
      int status = CFind::ReadRSP(&pdu, &response);
      if (status == StatusPending || status == StatusPendingWarning) {
        ++pending;
        continue;
      }
      if (status != StatusSuccess) pending = -1;
      break;
    }
  }
  // Reached on every path once the association is open, so a failed find still closes it.
  pdu.Close();
  return pending;
}

int EchoOnce(const Target& t) {
  PDU_Service pdu;
  if (!OpenAssociationDefaultTS(&pdu, t.callingAET, t.calledAET, t.host, t.port, kVerification, 30))
    return -1;
  // ReadRSP runs only when the request went out.
  bool ok = CEcho::WriteRQ(&pdu, kVerification) && CEcho::ReadRSP(&pdu);
  pdu.Close();
  return ok ? 0 : -1;
}

struct Result {
  size_t associations = 0, failures = 0;
  double seconds = 0, p50 = 0, p99 = 0, meanResponses = 0;
};

// Each client thread writes only its own slot of latencies, failures and responses, so no lock is
// needed; the slots are read only after every join. A client starts a new operation whenever it is
// still before end, so the last one may run past it, and res.seconds is measured after the joins
// to include that overrun.
Result RunLoad(const Target& t, bool find, int clients, double seconds) {
  std::vector<std::vector<double>> latencies(clients);
  std::vector<size_t> failures(clients, 0), responses(clients, 0);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 rng(1234 + c);
      // Seeding with 1234 + c gives each client the same sequence of queries on every run.
      while (std::chrono::steady_clock::now() < end) {
        const auto t0 = std::chrono::steady_clock::now();
        int r = find ? FindOnce(t, kModalities[rng() % 5], Day(static_cast<int>(rng() % kDays)))
                     : EchoOnce(t);
        const auto t1 = std::chrono::steady_clock::now();
        // Failed operations are neither timed nor counted as associations.
        if (r < 0) {
          ++failures[c];
          continue;
        }
        responses[c] += static_cast<size_t>(r);
        latencies[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  Result res;
  res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  size_t totalResponses = 0;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    res.failures += failures[c];
    totalResponses += responses[c];
  }
  std::sort(all.begin(), all.end());
  res.associations = all.size();
  if (!all.empty()) {
    // Indexes into the sorted latencies: with 200 samples, p50 is element 100 and p99 is element
    // 198; with 1 sample both are element 0.
    res.p50 = all[all.size() / 2];
    res.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    // Averaged over successful operations only; in echo mode EchoOnce adds 0, so the value is 0.
    res.meanResponses = static_cast<double>(totalResponses) / static_cast<double>(all.size());
  }
  return res;
}

// Empty fields are dropped: "1,,16" gives {"1", "16"}, "find," gives {"find"}, and "" gives
// nothing. The <= lets the field after the last comma through; start then passes size() and the
// loop ends.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
}

const char kUsage[] =
    "usage: bench_worklist_load --host H --port P --aet CALLED [--calling AET] [--seconds S]\n"
    "                           [--clients 1,16] [--mode find,echo]\n"
    "       bench_worklist_load --prepare DIR [--port P]\n"
    "The load runs against H:P (default 127.0.0.1:11112, AE title OSTRAPEL); point it only\n"
    "at a service that is not in use.\n";

}  // namespace

int main(int argc, char** argv) {
  Target t{"127.0.0.1", "11112", "OSTRAPEL"};
  std::string prepareDir, clients = "1,16", modes = "find,echo";
  double seconds = 10;
  // Nothing connects before every option was understood.
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // Options come in pairs, so a value is never read as an option; a last option with no value
  // exits with status 2.
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n%s", option.c_str(), kUsage);
      return 2;
    }
    const std::string value = argv[i + 1];
    if (option == "--host")
      t.host = value;
    else if (option == "--port")
      t.port = value;
    else if (option == "--aet")
      t.calledAET = value;
    else if (option == "--calling")
      t.callingAET = value;
    else if (option == "--seconds")
      seconds = std::atof(value.c_str());
    else if (option == "--clients")
      clients = value;
    else if (option == "--mode")
      modes = value;
    else if (option == "--prepare")
      prepareDir = value;
    else {
      std::fprintf(stderr, "unknown option %s\n%s", option.c_str(), kUsage);
      return 2;
    }
  }
  // --prepare wins over everything else; only --port is used, as WL_Port in the settings file.
  if (!prepareDir.empty()) return Prepare(prepareDir, t.port);
  std::printf("%-5s %7s %8s %8s %10s %9s %9s %9s\n", "mode", "clients", "assocs", "failed",
              "assoc/s", "p50 ms", "p99 ms", "rsp/find");
  for (const std::string& mode : Split(modes)) {
    for (const std::string& c : Split(clients)) {
      // Any mode other than "find" runs C-ECHO. A clients field that atoi cannot read gives 0
      // threads and a row of zeros.
      Result r = RunLoad(t, mode == "find", std::atoi(c.c_str()), seconds);
      std::printf("%-5s %7s %8zu %8zu %10.1f %9.2f %9.2f %9.1f\n", mode.c_str(), c.c_str(),
                  r.associations, r.failures, static_cast<double>(r.associations) / r.seconds,
                  r.p50, r.p99, r.meanResponses);
      // Each row appears as soon as its run ends, even when stdout is a pipe.
      std::fflush(stdout);
    }
  }
  return 0;
}
