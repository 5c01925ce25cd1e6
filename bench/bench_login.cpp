// bench_login: what a password check costs, and what a wrong password
// costs the client, by the stored hash.
//
// 1. VerifyPassword of a wrong password against today's hash and against
//    the heaviest ones that are still verified (the bound of PasswordHash.h),
//    which kRefusalTime must exceed with room to spare.
// 2. Through the web server as the service runs it (Basic authentication
//    against the Users table), one request after another: the answer time
//    of a wrong password for a user with an older, heavier hash (64 MiB),
//    for a user with today's hash and for a name that is not in the table,
//    and of a good password that is verified (not remembered).
//
//   bench_login [--rounds 15]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FreePort.h"
#include "common/Log.h"
#include "db/CreateTables.h"
#include "db/PasswordHash.h"
#include "db/SQLQuote.h"
#include "db/SQLdb.h"
#include "db/UserDB.h"
#include "platform/HttpServer.h"
#include "settings/ServiceSettings.h"
#include "web/Authenticate.h"
#include "web/WebRequest.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double median = 0, least = 0, most = 0;  // milliseconds
};

Figures Measure(int rounds, const std::function<bool()>& step, size_t& errors) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const Clock::time_point start = Clock::now();
    if (!step()) ++errors;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), ms.back()};
}

void Print(const char* what, const Figures& f) {
  std::printf("  %-44s %9.1f %9.1f %9.1f\n", what, f.median, f.least, f.most);
  std::fflush(stdout);
}

std::string Hash(const char* password, unsigned long long passes, size_t bytes, int algorithm) {
  char out[crypto_pwhash_STRBYTES] = {};
  if (crypto_pwhash_str_alg(out, password, std::strlen(password), passes, bytes, algorithm) != 0)
    return "";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
  if (sodium_init() < 0) return 1;

  const std::string today = HashPassword("today pw");
  const std::string older =
      Hash("older pw", 2, 64 << 20, crypto_pwhash_ALG_ARGON2ID13);  // libsodium's interactive
  const std::string olderArgon2i = Hash("pw", 4, 32 << 20, crypto_pwhash_ALG_ARGON2I13);
  std::string eightLanes = older;  // computed whole before the hash is compared
  eightLanes.replace(eightLanes.find(",p=1$"), 5, ",p=8$");
  if (today.empty() || older.empty() || olderArgon2i.empty()) return 1;

  size_t errors = 0;
  std::printf("VerifyPassword of a wrong password, %d rounds   median ms   least ms    most ms\n",
              rounds);
  const struct {
    const char* what;
    const std::string& stored;
  } hashes[] = {{"today's Argon2id, 19 MiB, 2 passes", today},
                {"older Argon2id, 64 MiB, 2 passes", older},
                {"older Argon2id, 64 MiB, 2 passes, 8 lanes", eightLanes},
                {"older Argon2i, 32 MiB, 4 passes", olderArgon2i}};
  for (const auto& h : hashes)
    Print(h.what, Measure(
                      rounds, [&] { return !VerifyPassword("wrong", h.stored); }, errors));

  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("bench_login_" + std::to_string(getpid()));
  fs::create_directories(dir);
  ServiceSettings::SetFolders(dir.string() + "/");
  fs::create_directories(ServiceSettings::LogsDir);
  SetLogTargets(ServiceSettings::LogsDir + "bench.log", "", "");
  if (EnsureDatabase(ServiceSettings::BaseDir) != DatabaseSetup::Created) {
    std::fprintf(stderr, "cannot create the database in %s\n", dir.c_str());
    return 1;
  }
  {
    SQLdb db(kDatabaseName, kOpenReadWrite);
    if (db.Exec("DELETE FROM Users") != 0 ||
        db.Exec("INSERT INTO Users (UserName, PassWord, Rights) VALUES ('today', " +
                SQLQuote(today) + ", 1), ('older', " + SQLQuote(older) + ", 1)") != 0)
      return 1;
  }

  HttpServer server;
  const int port = FreePort();
  server.SetDefaultPort(static_cast<uint16_t>(port));
  server.SetOnCommandGet(HandleCommandGet);
  server.SetActive(true);
  const auto answer = [port](const char* user, const char* password) {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(30, 0);
    http.set_basic_auth(user, password);
    httplib::Result r = http.Get("/");
    return r ? r->status : 0;
  };
  std::printf("\nweb answer, one request after another         median ms   least ms    most ms\n");
  const struct {
    const char* what;
    const char* user;
    const char* password;
    int status;
  } requests[] = {
      {"wrong password, older hash (64 MiB)", "older", "wrong", 401},
      {"wrong password, today's hash (19 MiB)", "today", "wrong", 401},
      {"wrong password, name not in the table", "nobody", "wrong", 401},
      {"good password, today's hash, verified", "today", "today pw", 200},
  };
  for (const auto& r : requests)
    Print(r.what, Measure(
                      rounds,
                      [&] {
                        ForgetAuthentications();
                        return answer(r.user, r.password) == r.status;
                      },
                      errors));
  std::printf("\nrefusals are answered %lld ms after their check began; %zu errors\n",
              static_cast<long long>(kRefusalTime.count()), errors);
  server.SetActive(false);
  ClearLogTargets();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return errors == 0 ? 0 : 1;
}
