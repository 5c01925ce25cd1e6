// HL7 orders per second over TCP with the acknowledgement round trip: each
// connection sends one MLLP-framed ORM^O01 (a new accession number every
// time, so every order is a new worklist entry) and waits for its ACK before
// the next. Measured with 1 and 8 connections against one listener and a
// real database file, beside the floor every durable order pays: a bare
// SQLite loop on one connection with the same journal settings (WAL,
// synchronous FULL), one row and one commit per order.
//
// The database lies below the folder given by OSTRAPEL_BENCH_DIR (default
// the system's temporary folder): put it on the disk the service will use,
// since a commit costs one sync of that disk.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <sqlite3.h>

#include "FreePort.h"
#include "common/Log.h"
#include "common/UID.h"
#include "db/CreateTables.h"
#include "db/SQLdb.h"
#include "db/WorklistDB.h"
#include "hl7/HL7Message.h"
#include "hl7/THL7Server.h"
#include "settings/ServiceSettings.h"

namespace {

std::unique_ptr<THL7Server> server;
int serverPort = 0;
std::atomic<long> nextOrder{0};

int Connect() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(serverPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string Order(long n) {
  std::string id = std::to_string(n);
  return "\x0BMSH|^~\\&|HIS|HOSP|VANTIK|RAD|20260101120000||ORM^O01|B" + id +
         "|P|2.3.1\r"
         "PID|||PAT" +
         id +
         "||BENCH^PATIENT||19700101|F\r"
         "PV1||O|||||77^REFER^RITA\r"
         "ORC|NW||||||^^^20260310093015\r"
         "OBR||||CT1^CT HEAD||||||||||||||BENCH" +
         id + "|||CT01|||CT\r\x1C\r";
}

// A message that is no order: answered "AE" without touching the database,
// which shows what the listener itself costs.
std::string NotAnOrder(long n) {
  return "\x0BMSH|^~\\&|HIS|HOSP|VANTIK|RAD|20260101120000||ADT^A08|B" + std::to_string(n) +
         "|P|2.3.1\rPID|||PAT||BENCH^PATIENT\r\x1C\r";
}

// Sends one message and reads its whole acknowledgement; true for "AA".
bool RoundTrip(int fd, const std::string& msg, std::string& pending) {
  if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size()))
    return false;
  char buf[4096];
  size_t end;
  while ((end = pending.find("\x1C\r")) == std::string::npos) {
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return false;
    pending.append(buf, static_cast<size_t>(got));
  }
  bool accepted = pending.find("MSA|AA|") < end;
  pending.erase(0, end + 2);
  return accepted;
}

void BM_HL7OrderRoundTrip(benchmark::State& state) {
  int fd = Connect();
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::string pending;
  for (auto _ : state) {
    if (!RoundTrip(fd, Order(nextOrder++), pending)) {
      state.SkipWithError("order not accepted");
      break;
    }
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HL7OrderRoundTrip)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

void BM_HL7AckOnly(benchmark::State& state) {
  int fd = Connect();
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::string pending;
  long n = 0;
  for (auto _ : state) {
    if (RoundTrip(fd, NotAnOrder(n++), pending)) {
      state.SkipWithError("not an order, yet accepted");
      break;
    }
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HL7AckOnly)->Threads(1)->Threads(8)->UseRealTime();

std::string benchDir;

// The same orders without the listener: what the parse and the durable
// store cost on the caller's thread.
void BM_HL7OrderInProcess(benchmark::State& state) {
  for (auto _ : state) {
    std::string order = Order(nextOrder++);
    if (ProcessHL7Message(order.substr(1, order.size() - 3)).result != WorklistResult::Done) {
      state.SkipWithError("order not stored");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HL7OrderInProcess)->UseRealTime()->MinTime(3.0);

// The row an order makes (every column as the parser fills it, the study
// UID generated from the same parts), inserted and committed by itself on
// one connection in write-ahead logging with a sync at every commit, into
// the same table with the same key and index. Only what varies from order
// to order is bound anew: the floor, not the parse.
void BM_BareSQLiteInsert(benchmark::State& state) {
  sqlite3* db = nullptr;
  const std::string path = benchDir + "database/bare.db";
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot open the bare database");
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT OR IGNORE INTO Worklist VALUES (?, 'BENCH^PATIENT', '19700101', 'F',"
                     " 'REFER', ?, '', '', '', ?, '', 'CT', '20260310', '093015', '',"
                     " 'CT HEAD', ?, 'SCHEDULED', 'CT01', ?, '', '')",
                     -1, &insert, nullptr);
  // As long as the UID of an order of the same number (not indexed, so its
  // value does not matter, only its size).
  const long first = nextOrder;
  const std::string uid = GenerateUID("123", "PAT" + std::to_string(first),
                                      "BENCH" + std::to_string(first), "20260310", "093015", "11");
  for (auto _ : state) {
    const std::string id = std::to_string(nextOrder++);
    const std::string patient = "PAT" + id, acc = "BARE_" + id;
    sqlite3_bind_text(insert, 1, patient.c_str(), -1, SQLITE_STATIC);
    for (int i : {2, 4, 5}) sqlite3_bind_text(insert, i, acc.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, uid.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE || sqlite3_changes(db) != 1) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSQLiteInsert)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("OSTRAPEL_BENCH_DIR");
  std::string dir =
      (base && *base ? std::string(base) : std::filesystem::temp_directory_path().string()) +
      "/bench_hl7_" + std::to_string(getpid()) + "/";
  benchDir = dir;
  std::filesystem::create_directories(dir + "logs");
  ServiceSettings::SetFolders(dir);
  if (EnsureDatabase(dir) == DatabaseSetup::Failed) std::abort();
  // As the service runs by default: level 1, so every message is logged.
  SetLogTargets(dir + "logs/bench.log", "", "");
  LogLevel = 1;
  {
    // The bare loop's file: the service's own schema (table, key, index).
    SQLdb schema("bare", kOpenReadWriteCreate, dir);
    if (!schema.isOpen || !WorklistDB::CreateTable(schema)) std::abort();
  }
  CloseIdleConnections();
  serverPort = FreePort();
  server = std::make_unique<THL7Server>(static_cast<uint16_t>(serverPort), "", "");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  server.reset();
  ClearLogTargets();
  std::filesystem::remove_all(dir);
  return 0;
}
