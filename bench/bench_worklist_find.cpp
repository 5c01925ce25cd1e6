// bench_worklist_find: the cost of the worklist C-FIND handler itself, at
// 10,000 and at 100,000 scheduled entries. A query asks for one modality on
// one day and finds 20 entries at either size, as bench_worklist_load's
// does, so the two sizes differ only in the table the query runs on.
//
//   BM_WorklistQuery/N  the SELECT alone (WLQuery: build, run, row texts)
//   BM_WorklistFind/N   whole C-FINDs on one open association over
//                       loopback: the request read, the query, 20 pending
//                       responses built, encoded and sent, the final one;
//                       the service's INFO lines written to a log file
//
//   bench_worklist_find [benchmark options]
//   bench_worklist_find --prepare DIR ENTRIES [PORT]
//
// The databases live in /tmp/ostrapel_bench_find/<N>/ and are made on the
// first run. --prepare makes such a folder anywhere (with a PELOMA.ini for
// WL_Port PORT), for VANTIK and bench_worklist_load.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "db/CreateTables.h"
#include "db/SQLdb.h"
#include "db/WorklistDB.h"
#include "dicom/DcmObj.h"
#include "net/Dimse.h"
#include "net/FindSCU.h"
#include "net/PDU_Service.h"
#include "net/Socket.h"
#include "scp/WorklistFind.h"
#include "scp/WorklistQuery.h"
#include "settings/ServiceSettings.h"

namespace {

constexpr const char* kWorklistFind = "1.2.840.10008.5.1.4.31";
const char* const kModalities[] = {"CT", "MR", "US", "CR", "DX"};
constexpr int kPerModalityAndDay = 20;

int Days(int entries) { return entries / (5 * kPerModalityAndDay); }

std::string Day(int index) {
  using namespace std::chrono;
  static const sys_days first = floor<days>(system_clock::now());
  year_month_day d{first + days{index}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return text;
}

bool FillWorklist(const std::string& dir, int entries) {
  SQLdb db("quillon", kOpenReadWrite, dir);
  if (!db.isOpen || db.Exec("BEGIN") != 0) return false;
  const int days = Days(entries);
  for (int k = 0; k < entries; ++k) {
    WorklistDB e;
    const std::string n = std::to_string(k);
    e.PatientID = "PID" + n;
    e.PatientName = "PATIENT" + std::to_string((k * 7919) % entries) + "^LOAD";
    e.PatientBD = "19700101";
    e.PatientSex = "O";
    e.AccessionNumber = "L" + n;
    e.StudyInstanceUID = "1.2.826.0.1.3680043.2.7351.9." + n;
    e.RequestedProcedureDescription = "Procedure " + n;
    e.Modality = kModalities[k % 5];
    e.SPSDate = Day((k / 5) % days);
    e.SPSTime = "0930";
    e.SPSDescription = "Step " + n;
    e.SPSID = "S" + n;
    e.SPSStatus = "SCHEDULED";
    e.ScheduledStation = "STATION";
    e.RequestedProcedureID = "R" + n;
    if (e.Insert(db) != WorklistResult::Done) return false;
  }
  return db.Exec("COMMIT") == 0;
}

bool Prepare(const std::string& dirArg, int entries, const std::string& port) {
  const std::string dir = dirArg.back() == '/' ? dirArg : dirArg + "/";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "PELOMA.ini")
      << "[VANTIK]\nWL_AET=OSTRAPEL\nWL_Port=" << port << "\nHL7Port=0\nWEBPort=0\nDebugLog=0\n";
  if (EnsureDatabase(dir) == DatabaseSetup::Failed) return false;
  // The entries lie in the write-ahead log until it is folded into the
  // file, which may then be copied alone.
  return FillWorklist(dir, entries) && FoldWriteAheadLog(DatabaseFile(dir));
}

// The folder with a database of `entries` entries, made when missing.
std::string Folder(int entries) {
  const std::string dir = "/tmp/ostrapel_bench_find/" + std::to_string(entries) + "/";
  if (!std::filesystem::exists(dir + "ready")) {
    std::filesystem::remove_all(dir);
    if (!Prepare(dir, entries, "11112")) {
      std::fprintf(stderr, "cannot prepare %s\n", dir.c_str());
      std::exit(1);
    }
    std::ofstream(dir + "ready") << entries << "\n";
  }
  return dir;
}

// The query of a modality: its key attributes, with one modality and day
// in the Scheduled Procedure Step Sequence.
void Identifier(DcmObj& id, const std::string& modality, const std::string& date) {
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
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The service's default: INFO lines to a log file.
void ServiceLog(const std::string& dir) {
  LogLevel = 1;
  SetLogTargets(dir + "bench.log", "", "");
}

void BM_WorklistQuery(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  // Set up once; the other threads wait at the start of the loop.
  if (state.thread_index() == 0) {
    const std::string dir = Folder(entries);
    ServiceSettings::SetFolders(dir);
    ServiceLog(dir);
  }
  std::mt19937 rng(1234 + state.thread_index());
  size_t rowsSeen = 0;
  for (auto _ : state) {
    DcmObj id;
    Identifier(id, kModalities[rng() % 5], Day(static_cast<int>(rng() % Days(entries))));
    std::vector<SQLRow> rows;
    std::string columns;
    int count = 0;
    if (!WLQuery(id, rows, columns, count, "")) state.SkipWithError("query failed");
    rowsSeen += rows.size();
  }
  state.counters["rows"] =
      benchmark::Counter(static_cast<double>(rowsSeen), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WorklistQuery)->Arg(10000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();

// A listener of our own that answers every C-FIND with ProcessWorklistFind,
// one thread per association, as the service does.
class FindServer {
 public:
  FindServer() {
    for (port_ = 20000 + (getpid() % 20000);; ++port_)
      if (listener_.Listen(std::to_string(port_))) break;
    thread_ = std::thread([this] { Serve(); });
  }
  ~FindServer() {
    stopping_ = true;
    {
      PDU_Service wake;
      Socket& s = *wake.Link.dsocket;
      if (s.Connect("127.0.0.1", std::to_string(port_))) s.Close();
    }
    thread_.join();
    for (std::thread& t : workers_) t.join();
  }
  std::string port() const { return std::to_string(port_); }

 private:
  void Serve() {
    while (!stopping_ && listener_.Accept()) {
      platform::SocketHandle handle = listener_.Socketfd;
      listener_.Socketfd = 0;
      listener_.Connected = false;
      if (stopping_) {
        platform::CloseSocket(handle);
        break;
      }
      workers_.emplace_back([handle] {
        (void)platform::SetNoDelay(handle);  // only slower without it
        PDU_Service pdu;
        // Waits as the service's association threads wait: breakable.
        platform::WaitBreaker breaker;
        pdu.Link.dsocket->Breaker = &breaker;
        if (!pdu.Multiplex(handle)) return;
        DcmObj command;
        while (pdu.Read(&command)) {
          if (!ProcessWorklistFind(pdu, command)) return;
          command.Clear();
        }
      });
    }
  }
  Socket listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

void BM_WorklistFind(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  static std::unique_ptr<FindServer> owner;
  static std::atomic<FindServer*> server{nullptr};
  if (state.thread_index() == 0) {
    const std::string dir = Folder(entries);
    ServiceSettings::SetFolders(dir);
    ServiceLog(dir);
    owner = std::make_unique<FindServer>();
    server = owner.get();
  }
  std::mt19937 rng(1234 + state.thread_index());
  size_t responses = 0;
  {
    PDU_Service pdu;
    // Benchmark threads start their loops together, after this set-up.
    while (!server) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!OpenAssociationDefaultTS(&pdu, "BENCHSCU", "OSTRAPEL", "127.0.0.1", server.load()->port(),
                                  kWorklistFind, 30))
      state.SkipWithError("no association");
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state) {
      DcmObj id;
      Identifier(id, kModalities[rng() % 5], Day(static_cast<int>(rng() % Days(entries))));
      if (!CFind::WriteRQ(&pdu, &id, kWorklistFind)) {
        state.SkipWithError("request not sent");
        break;
      }
      for (;;) {
        DcmObj response;
        int status = CFind::ReadRSP(&pdu, &response);
        if (status == 0xFF00) {
          ++responses;
          continue;
        }
        if (status != 0) state.SkipWithError("find failed");
        break;
      }
    }
    // Both sides' CPU per C-FIND: steadier than wall time on a busy machine.
    if (state.thread_index() == 0)
      state.counters["process_cpu_us"] = benchmark::Counter(
          (ProcessCpuSeconds() - cpuStart) * 1e6 / static_cast<double>(state.threads()),
          benchmark::Counter::kAvgIterations);
    pdu.Close();
  }
  state.counters["responses"] =
      benchmark::Counter(static_cast<double>(responses), benchmark::Counter::kAvgIterations);
  if (state.thread_index() == 0) {
    // Let the other threads' associations end first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server = nullptr;
    owner.reset();
    ClearLogTargets();
  }
}
BENCHMARK(BM_WorklistFind)->Arg(10000)->Arg(100000)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--prepare") {
    const std::string port = argc >= 5 ? argv[4] : "11112";
    if (!Prepare(argv[2], std::atoi(argv[3]), port)) {
      std::fprintf(stderr, "cannot prepare %s\n", argv[2]);
      return 1;
    }
    std::printf("prepared %s: %s entries, WL_Port %s\n", argv[2], argv[3], port.c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
