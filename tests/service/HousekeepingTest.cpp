// Tests of the timer thread and the worklist housekeeping with a fixed
// clock: the three ageing rules (the third against a real dcmqrscp archive),
// an unreachable PACS, the tick schedule and the daily log switch, the pass
// beside the imports and the stop during a pass (also of the running
// service).
#include "service/TimerThread.h"
#include "service/WorklistHousekeeping.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "db/UserDB.h"
#include "db/WorklistDB.h"
#include "support/HL7TestSupport.h"
#include "support/ServiceKit.h"

using namespace hl7test;
using namespace std::chrono_literals;

namespace {

class HousekeepingTest : public ServiceFolder {
 protected:
  void Add(const std::string& acc, const std::string& date, const std::string& time,
           const std::string& status = "SCHEDULED") {
    SQLdb db("quillon", kOpenReadWrite);
    WorklistDB wl;
    wl.PatientID = "PID-" + acc;
    wl.PatientName = "TEST^" + acc;
    wl.AccessionNumber = acc;
    wl.Modality = "CT";
    wl.SPSDate = date;
    wl.SPSTime = time;
    wl.SPSStatus = status;
    ASSERT_EQ(wl.Insert(db), WorklistResult::Done) << acc;
  }
  std::string Status(const std::string& acc) {
    auto row = Entry(acc);
    return row ? (*row)[SPSStatus] : "<missing>";
  }
  void At(int y, int mo, int d, int h, int mi) { SetClock(MakeLocalTime(y, mo, d, h, mi)); }
  void Drop(const std::string& name, const std::string& content) {
    testsupport::WriteFile(ServiceSettings::HL7InDir + name, content);
  }
};

// Local time of the process in a zone with summer time while it lives.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    if (old) old_ = old;
    hadOld_ = old != nullptr;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

// A dcmqrscp archive in a folder of its own holding one CT image for each
// accession number.
class Archive {
 public:
  bool Start(const std::string& accession) { return Start(std::vector<std::string>{accession}); }
  bool Start(const std::vector<std::string>& accessions) {
    port_ = testsupport::FreePort();
    std::filesystem::create_directories(dir_.file("db"));
    testsupport::WriteFile(
        dir_.file("dcmqrscp.cfg"),
        "NetworkTCPPort = " + std::to_string(port_) +
            "\nMaxPDUSize = 16384\nMaxAssociations = 16\n"
            "HostTable BEGIN\nHostTable END\nVendorTable BEGIN\nVendorTable END\n"
            "AETable BEGIN\nARCHIVE " +
            dir_.file("db") + " RW (20, 64mb) ANY\nAETable END\n");
    server_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"dcmqrscp", "-c", dir_.file("dcmqrscp.cfg")},
        dir_.file("dcmqrscp.log"), dir_.path());
    if (!testsupport::WaitForPort(port_)) return Fail("dcmqrscp did not listen");
    for (size_t i = 0; i < accessions.size(); ++i) {
      const std::string& accession = accessions[i];
      const std::string study = "1.2.826.0.1.3680043.2.7351.99." + std::to_string(i + 1);
      const std::string dump = dir_.file("ct" + std::to_string(i) + ".dump");
      const std::string file = dir_.file("ct" + std::to_string(i) + ".dcm");
      std::string lines =
          "(0002,0010) UI =LittleEndianExplicit\n(0008,0016) UI =CTImageStorage\n"
          "(0008,0020) DA [20260304]\n(0008,0030) TM [101010]\n(0008,0060) CS [CT]\n"
          "(0010,0010) PN [ARCHIVE^PATIENT]\n"
          "(0020,0010) SH [1]\n(0020,0011) IS [1]\n(0020,0013) IS [1]\n";
      lines += "(0008,0018) UI [" + study + ".1.1]\n";
      lines += "(0008,0050) SH [" + accession + "]\n";
      lines += "(0010,0020) LO [PID-" + accession + "]\n";
      lines += "(0020,000d) UI [" + study + "]\n";
      lines += "(0020,000e) UI [" + study + ".1]\n";
      testsupport::WriteFile(dump, lines);
      auto made = testsupport::Run({"dump2dcm", dump, file});
      if (made.exitCode != 0) return Fail("dump2dcm: " + made.output);
      auto stored = testsupport::Run({"storescu", "-aet", "STORESCU", "-aec", "ARCHIVE",
                                      "127.0.0.1", std::to_string(port_), file});
      if (stored.exitCode != 0) return Fail("storescu: " + stored.output);
    }
    return true;
  }
  int port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& why) {
    error_ = why;
    return false;
  }
  testsupport::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testsupport::Process> server_;
  std::string error_;
};

// A PACS that takes connections and never answers: a query to it waits for
// its time-out of a minute.
class SilentPacs {
 public:
  SilentPacs() : port_(testsupport::FreePort()) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(fd_, 16) == 0;
  }
  ~SilentPacs() {
    for (int c : taken_) close(c);
    close(fd_);
  }
  SilentPacs(const SilentPacs&) = delete;
  SilentPacs& operator=(const SilentPacs&) = delete;
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Connections made to it so far; each is taken and held open.
  int Connections() {
    for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) taken_.push_back(c);
    return static_cast<int>(taken_.size());
  }
  bool WaitForConnections(int count) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (Connections() < count && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    return Connections() >= count;
  }

 private:
  int port_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<int> taken_;
};

// A TCP proxy before a PACS that holds the first connection made to it
// (nothing read, nothing passed on, no connection to the PACS) until
// Release(); the others pass at once. A pass that asks the PACS waits there
// for as long as a test needs, with no clock involved.
class HoldingProxy {
 public:
  explicit HoldingProxy(int upstreamPort)
      : upstream_(upstreamPort), port_(testsupport::FreePort()) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = Loopback(port_);
    ok_ = listen_ >= 0 && pipe2(wake_, O_CLOEXEC) == 0 &&
          bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(listen_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~HoldingProxy() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_, wake_[0], wake_[1]})
      if (fd >= 0) close(fd);
  }
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // False when fewer came within a minute.
  bool WaitForConnections(int count) {
    std::unique_lock<std::mutex> g(lock_);
    return seen_.wait_for(g, 60s, [&] { return connections_ >= count; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(lock_);
      released_ = true;
    }
    Wake();
  }

 private:
  struct Link {
    int client;
    int server;  // -1 while held
  };
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }
  void Wake() {
    if (wake_[1] >= 0) (void)!write(wake_[1], "w", 1);
  }
  int ConnectUpstream() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(upstream_);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  // Passes what `from` has on to `to`; false when either side ended.
  static bool Pass(int from, int to) {
    char buffer[65536];
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got <= 0) return false;
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t n = send(to, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += n;
    }
    return true;
  }
  static void Close(Link& link) {
    close(link.client);
    if (link.server >= 0) close(link.server);
    link.client = -1;
  }
  void Run() {
    std::vector<Link> links;
    while (true) {
      bool released;
      {
        std::lock_guard<std::mutex> g(lock_);
        if (stop_) break;
        released = released_;
      }
      for (Link& link : links)
        if (released && link.server < 0 && (link.server = ConnectUpstream()) < 0) Close(link);
      std::erase_if(links, [](const Link& link) { return link.client < 0; });
      std::vector<pollfd> fds{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (const Link& link : links)
        if (link.server >= 0) {
          fds.push_back({link.client, POLLIN, 0});
          fds.push_back({link.server, POLLIN, 0});
        }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[1].revents != 0) {
        char drained[64];
        (void)!read(wake_[0], drained, sizeof drained);
      }
      size_t at = 2;
      for (Link& link : links) {
        if (link.server < 0) continue;
        const short fromClient = fds[at++].revents, fromServer = fds[at++].revents;
        if ((fromClient != 0 && !Pass(link.client, link.server)) ||
            (fromServer != 0 && !Pass(link.server, link.client)))
          Close(link);
      }
      std::erase_if(links, [](const Link& link) { return link.client < 0; });
      if (fds[0].revents != 0) {
        const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard<std::mutex> g(lock_);
        Link link{client, -1};
        if ((connections_ > 0 || released_) && (link.server = ConnectUpstream()) < 0)
          Close(link);
        else
          links.push_back(link);
        ++connections_;
        seen_.notify_all();
      }
    }
    for (Link& link : links) Close(link);
  }

  int upstream_;
  int port_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  bool ok_ = false;
  std::mutex lock_;
  std::condition_variable seen_;
  int connections_ = 0;
  bool released_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Form encoding of a value: every byte but letters and digits as %XX.
std::string FormEncoded(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// What a browser posts back from the edit page `form` when the user changed
// only the start date: each field with the value the page shows (its
// hidden Shown_ copy), the date with the new one.
std::string EditPost(const std::string& form, const std::string& startDate) {
  static const std::regex kHidden(
      R"re(<input type="hidden" (?:value="([^"]*)" name="([^"]*)"|name="([^"]*)" value="([^"]*)")>)re");
  std::string shown, fields;
  for (std::sregex_iterator it(form.begin(), form.end(), kHidden), end; it != end; ++it) {
    const std::string name = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
    const std::string value = (*it)[2].matched ? (*it)[1].str() : (*it)[4].str();
    const std::string pair = name + "=" + FormEncoded(value);
    if (name.rfind("Shown_", 0) != 0) {
      fields += pair + "&";  // the accession number and its key
      continue;
    }
    const std::string field = name.substr(6);
    fields += field + "=" + FormEncoded(field == "StartDate" ? startDate : value) + "&";
    shown += pair + "&";
  }
  return fields + shown + "Save=Save";
}

std::string WorklistRow(const servicekit::Installation& vantik, const std::string& accession) {
  auto rows =
      servicekit::Select(vantik.dir(),
                         "SELECT SPSDate, SPSTime, SPSStatus, PatientName, Modality FROM Worklist "
                         "WHERE AccessionNumber='" +
                             accession + "'");
  return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
}

}  // namespace

TEST_F(HousekeepingTest, OldDatesAndTheTwoHourRule) {
  Add("OLD", "20260302", "2359");
  Add("NODATE", "", "");
  Add("Y0930", "20260303", "0930");
  Add("YNOTIME", "20260303", "");
  Add("T0600", "20260304", "0600");
  Add("FUTURE", "20260305", "0000");
  Add("DONE", "20260101", "0000", "COMPLETED");

  At(2026, 3, 4, 11, 30);  // 570 + 120 is not less than 690
  WorklistHousekeeping("PACS", "", "11112", "OSTRAPEL", true, true);
  EXPECT_EQ(Status("OLD"), "DISCONTINUED");
  EXPECT_EQ(Status("NODATE"), "DISCONTINUED");
  EXPECT_EQ(Status("Y0930"), "SCHEDULED");
  EXPECT_EQ(Status("YNOTIME"), "DISCONTINUED");
  EXPECT_TRUE(
      LogHas("INFO, Discontinued Worklist Entry: OLD, for PID-OLD, StartDate=20260302, "
             "Reason Old Date"));
  EXPECT_TRUE(
      LogHas("INFO, Discontinued Worklist Entry: YNOTIME, for PID-YNOTIME, "
             "StartDate=20260303, StartTime=, Older than 2 hours"));

  At(2026, 3, 4, 14, 0);
  WorklistHousekeeping("PACS", "", "11112", "OSTRAPEL", true, false);  // DeleteOld off
  EXPECT_EQ(Status("Y0930"), "SCHEDULED");
  WorklistHousekeeping("PACS", "", "11112", "OSTRAPEL", true, true);
  EXPECT_EQ(Status("Y0930"), "DISCONTINUED");
  EXPECT_TRUE(
      LogHas("INFO, Discontinued Worklist Entry: Y0930, for PID-Y0930, StartDate=20260303, "
             "StartTime=0930, Older than 2 hours"));
  EXPECT_EQ(Status("T0600"), "SCHEDULED");
  EXPECT_EQ(Status("FUTURE"), "SCHEDULED");
  EXPECT_EQ(Status("DONE"), "COMPLETED");
  EXPECT_FALSE(LogHas("connecting to PACS"));  // no PACS address: never asked
}

TEST_F(HousekeepingTest, YesterdayIsTheCalendarDayBeforeAcrossSummerTime) {
  ScopedTimeZone berlin("Europe/Berlin");  // 2026-03-29 has 23 hours, 2026-10-25 has 25
  Add("SAT0328", "20260328", "1200");
  Add("SAT1024", "20261024", "2300");

  At(2026, 3, 30, 0, 30);  // 24 hours back is still the 28th
  EXPECT_EQ(FormatClockTime("%Y%m%d", DaysBefore(ClockNow(), 1)), "20260329");
  WorklistHousekeeping("PACS", "", "11112", "OSTRAPEL", false, false);
  EXPECT_EQ(Status("SAT0328"), "DISCONTINUED");

  At(2026, 10, 25, 23, 30);  // 24 hours back is already the 25th
  WorklistHousekeeping("PACS", "", "11112", "OSTRAPEL", false, false);
  EXPECT_EQ(Status("SAT1024"), "SCHEDULED");  // yesterday's entry is not of an old date
}

TEST_F(HousekeepingTest, StudiesInThePacsAreCompleted) {
  REQUIRE_PEERS({"dcmqrscp", "storescu", "dump2dcm"});
  Archive pacs;
  ASSERT_TRUE(pacs.Start("INPACS")) << pacs.error();
  Add("INPACS", "20260304", "0800");
  Add("NOTINPACS", "20260304", "0800");
  Add("IN*", "20260304", "0800");
  At(2026, 3, 4, 9, 0);
  std::string port = std::to_string(pacs.port());
  WorklistHousekeeping("ARCHIVE", "127.0.0.1", port, "OSTRAPEL", false, true);
  EXPECT_EQ(Status("INPACS"), "SCHEDULED");  // DeletePACS off
  WorklistHousekeeping("ARCHIVE", "127.0.0.1", port, "OSTRAPEL", true, true);
  EXPECT_EQ(Status("INPACS"), "COMPLETED");
  EXPECT_EQ(Status("NOTINPACS"), "SCHEDULED");
  EXPECT_EQ(Status("IN*"), "SCHEDULED");  // a pattern would match INPACS's study
  EXPECT_TRUE(
      LogHas("INFO, Completed Worklist Entry: INPACS, for PID-INPACS, StartDate=20260304, "
             "Study in PACS"));
  EXPECT_TRUE(LogHas("INFO, Status set to:COMPLETED for AccessionNumber=INPACS"));
  EXPECT_FALSE(LogHas("ERROR, connecting to PACS"));
}

TEST_F(HousekeepingTest, UnreachablePacsKeepsTheEntry) {
  Add("WAITING", "20260304", "0800");
  At(2026, 3, 4, 9, 0);
  std::string port = std::to_string(testsupport::FreePort());
  WorklistHousekeeping("ARCHIVE", "127.0.0.1", port, "OSTRAPEL", true, true);
  EXPECT_EQ(Status("WAITING"), "SCHEDULED");
  EXPECT_TRUE(LogHas("ERROR, connecting to PACS: ARCHIVE, IP:127.0.0.1, Port:" + port));
}

TEST_F(HousekeepingTest, TickScheduleAndDailyLogSwitch) {
  ServiceSettings::PACS_IP.clear();
  ServiceSettings::DeleteOld = true;
  ServiceSettings::DeletePACS = false;
  TimerThread timer(10);
  const std::string logs = ServiceSettings::LogsDir;

  At(2026, 3, 3, 23, 50);
  Drop("first.hl7", NewOrder("T1", "TICK1"));
  for (int i = 0; i < 5; ++i) timer.Tick();
  EXPECT_TRUE(testsupport::FileExists(ServiceSettings::HL7InDir + "first.hl7"));
  timer.Tick();  // the sixth: the first import
  EXPECT_FALSE(testsupport::FileExists(ServiceSettings::HL7InDir + "first.hl7"));
  EXPECT_TRUE(Entry("TICK1"));

  // On the 60th tick housekeeping runs first, then the import: an order of
  // an old day dropped now is not aged in the same tick.
  while (timer.tickCount < 59) timer.Tick();
  Drop("old.hl7", Join({Msh("T2"), Seg("PID", {{3, "P2"}, {5, "OLD^ORDER"}}),
                        Seg("ORC", {{1, "NW"}, {7, "^^^20260101"}}),
                        Seg("OBR", {{18, "TICK2"}, {24, "CT"}})}));
  timer.Tick();
  ASSERT_TRUE(timer.WaitForPass(30s));
  EXPECT_EQ(Status("TICK2"), "SCHEDULED");
  EXPECT_EQ(timer.lastDay, "03");
  std::string day1 = logs + "20260303_ostrapel.log";
  ASSERT_TRUE(testsupport::FileExists(day1));
  EXPECT_EQ(testsupport::ReadFile(day1).find("INFO, VANTIK V"), 10u);  // "hh:mm:ss, " first

  // Past midnight: the new day's file is set before housekeeping logs.
  At(2026, 3, 4, 0, 5);
  while (timer.tickCount < 120) timer.Tick();
  ASSERT_TRUE(timer.WaitForPass(30s));
  EXPECT_EQ(Status("TICK2"), "DISCONTINUED");
  std::string day2 = logs + "20260304_ostrapel.log";
  ASSERT_TRUE(testsupport::FileExists(day2));
  std::string text = testsupport::ReadFile(day2);
  EXPECT_EQ(text.find("INFO, VANTIK V"), 10u);
  EXPECT_NE(text.find("Discontinued Worklist Entry: TICK2"), std::string::npos);
  EXPECT_EQ(testsupport::ReadFile(day1).find("TICK2, for"), std::string::npos);
  EXPECT_EQ(timer.lastDay, "04");
}

TEST_F(HousekeepingTest, RunningThreadImportsAndStopsPromptly) {
  Drop("run.hl7", NewOrder("R1", "RUN1"));
  {
    TimerThread timer(5);
    timer.Start();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (testsupport::FileExists(ServiceSettings::HL7InDir + "run.hl7") &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(Entry("RUN1"));
    timer.Terminate();
    EXPECT_TRUE(timer.WaitFor(30s));
  }
  TimerThread slow(10000);
  slow.Start();
  slow.Terminate();  // wakes the sleeping tick
  EXPECT_TRUE(slow.WaitFor(30s));
  EXPECT_EQ(slow.tickCount, 0);
}

// The pass runs beside the clock: while it waits for a PACS that does not
// answer, order files are imported on their minute and no second pass
// begins; the stop ends it at once, query in flight included, without a
// PACS error, and its entries stay scheduled for the next pass.
TEST_F(HousekeepingTest, APassLeavesTheImportsOnTimeAndEndsAtTheStop) {
  SilentPacs pacs;
  ASSERT_TRUE(pacs.ok());
  ServiceSettings::PACS_AET = "ARCHIVE";
  ServiceSettings::PACS_IP = "127.0.0.1";
  ServiceSettings::PACS_Port = std::to_string(pacs.port());
  ServiceSettings::DeletePACS = true;
  ServiceSettings::DeleteOld = true;
  Add("ASKED1", "20260304", "0800");
  Add("ASKED2", "20260304", "0800");
  At(2026, 3, 4, 9, 0);
  {
    TimerThread timer(10);  // ticked by hand
    while (timer.tickCount < 60) timer.Tick();
    ASSERT_TRUE(pacs.WaitForConnections(1));
    Drop("during.hl7", NewOrder("D1", "DURING"));
    while (timer.tickCount < 66) timer.Tick();
    EXPECT_TRUE(Entry("DURING"));
    EXPECT_FALSE(testsupport::FileExists(ServiceSettings::HL7InDir + "during.hl7"));

    while (timer.tickCount < 120) timer.Tick();
    EXPECT_EQ(pacs.Connections(), 1);
    EXPECT_FALSE(timer.WaitForPass(0ms));

    timer.Terminate();
    EXPECT_TRUE(timer.WaitForPass(20s));  // well before the query's minute
  }
  EXPECT_EQ(Status("ASKED1"), "SCHEDULED");
  EXPECT_EQ(Status("ASKED2"), "SCHEDULED");
  // The timer writes to the day's file from its first ten-minute tick on.
  const std::string log = testsupport::ReadFile(ServiceSettings::DayLogFile(ClockNow()));
  EXPECT_NE(log.find("WARNING, WorklistHousekeeping, the last pass still runs: no new one now"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO, WorklistHousekeeping, the stop ended the pass after 0 of 2 entries"),
            std::string::npos);
  EXPECT_EQ(log.find("connecting to PACS"), std::string::npos);
  EXPECT_EQ(log.find("FindSCU"), std::string::npos);
  ServiceSettings::PACS_IP.clear();
  ServiceSettings::DeletePACS = false;
}

// The running service: a SIGTERM during a pass over 10,000 scheduled entries,
// in which a real archive is asked about each, ends the service within
// seconds; an order file dropped during the pass is imported on its minute,
// and every order answered AA over HL7 meanwhile is stored.
TEST(HousekeepingService, AStopDuringAPassEndsTheServiceAndLosesNoOrder) {
  REQUIRE_PEERS({"dcmqrscp", "storescu", "dump2dcm"});
  Archive pacs;
  ASSERT_TRUE(pacs.Start("ASKED0")) << pacs.error();
  servicekit::Installation inst("PACS_AET=ARCHIVE\nPACS_IP=127.0.0.1\nPACS_Port=" +
                                std::to_string(pacs.port()) + "\nDeletePACS=1\n");
  std::vector<WorklistDB> entries;
  for (int i = 0; i < 10000; ++i)
    entries.push_back(servicekit::Entry("ASKED" + std::to_string(i), i == 0 ? "AAA^FIRST" : "ZZZ^P",
                                        "CT", "20991231"));
  inst.Add(entries);
  // Ticks of 250 ms: the first pass begins 15 s after the start, an import
  // comes every 1.5 s.
  setenv("OSTRAPEL_TIMER_TICK_MS", "250", 1);
  const bool started = inst.Start();
  unsetenv("OSTRAPEL_TIMER_TICK_MS");
  ASSERT_TRUE(started);

  // The pass asks the archive, which holds the first entry's study.
  ASSERT_TRUE(inst.WaitForLog("INFO, Completed Worklist Entry: ASKED0, for PIDASKED0"))
      << inst.Log();
  // Orders come over HL7 from now on, through the stop.
  std::mutex lock;
  std::vector<std::string> accepted;
  std::atomic<bool> senderEnd{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s)
    senders.emplace_back([&, s] {
      for (int n = 0; !senderEnd;) {
        RawClient c(inst.hl7Port());
        if (!c.ok()) return;  // the service is gone
        for (; !senderEnd; ++n) {
          const std::string acc = "H" + std::to_string(s) + "-" + std::to_string(n);
          if (!c.Send(Frame(NewOrder("C" + acc, acc, "P" + acc)))) break;
          auto acks = c.ReadAcks(1);
          if (acks.empty()) break;
          if (AckField(acks[0], "MSA", 2) == "AA") {
            std::lock_guard<std::mutex> g(lock);
            accepted.push_back(acc);
          }
          std::this_thread::sleep_for(20ms);  // a busy feed, not a flood
        }
      }
    });

  const std::string drop = inst.dir() + "HL7in/during.xml";
  testsupport::WriteFile(inst.dir() + "during.xml",
                         "<Order PatientID=\"PDURING\" PatientsName=\"DROP^DORA\" "
                         "AccessionNumber=\"DURING\" Modality=\"CT\" StudyStatus=\"SCHEDULED\"/>");
  std::filesystem::rename(inst.dir() + "during.xml", drop);  // whole when it appears
  const auto dropped = std::chrono::steady_clock::now();
  while (testsupport::FileExists(drop) && std::chrono::steady_clock::now() - dropped < 60s)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(testsupport::FileExists(drop)) << "not imported within a minute";
  EXPECT_EQ(servicekit::Select(inst.dir(),
                               "SELECT PatientName FROM Worklist WHERE "
                               "AccessionNumber='DURING'"),
            std::vector<std::string>{"DROP^DORA;"});

  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(inst.Stop(SIGTERM), 0);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  senderEnd = true;
  for (auto& t : senders) t.join();

  const std::string log = inst.Log();
  // The pass was still at work when the stop came, and its query in
  // flight ended quietly.
  const size_t ended = log.find("INFO, WorklistHousekeeping, the stop ended the pass after ");
  ASSERT_NE(ended, std::string::npos) << log;
  EXPECT_NE(log.find(" of 10000 entries", ended), std::string::npos);
  EXPECT_EQ(log.find("connecting to PACS"), std::string::npos);
  std::set<std::string> stored;
  for (const auto& r : servicekit::Select(inst.dir(), "SELECT AccessionNumber FROM Worklist"))
    stored.insert(r.substr(0, r.size() - 1));
  size_t missing = 0;
  for (const auto& acc : accepted) missing += stored.count(acc) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "of " << accepted.size() << " acknowledged orders";
  EXPECT_FALSE(accepted.empty());
}

// A pass takes minutes when it asks the PACS about each entry; what the RIS,
// the staff and a modality change meanwhile stays as they left it. The pass
// here waits at its first PACS query (the proxy holds it) while a change
// order over MLLP moves an exam of an old day to today, the edit page moves
// another to tomorrow, and an MPPS N-CREATE starts a third, whose study the
// archive already holds. Then the pass goes on: those three are left as they
// are, each with its line, and untouched entries of the same days are aged.
TEST(HousekeepingService, WhatChangesDuringAPassStaysAsItWasLeft) {
  REQUIRE_PEERS({"dcmqrscp", "storescu", "dump2dcm", "mllp_send", "python3", "curl", "node"},
                {"dcmjs-dimse"});
  Archive pacs;
  ASSERT_TRUE(pacs.Start(std::vector<std::string>{"MPPS1", "PACS1"})) << pacs.error();
  HoldingProxy proxy(pacs.port());
  ASSERT_TRUE(proxy.ok());
  servicekit::Installation vantik("PACS_AET=ARCHIVE\nPACS_IP=127.0.0.1\nPACS_Port=" +
                                  std::to_string(proxy.port()) + "\nDeletePACS=1\nDeleteOld=0\n");
  const ClockTime now = ClockNow();
  const std::string today = FormatClockTime("%Y%m%d", now);
  const std::string tomorrow = FormatClockTime("%Y%m%d", DaysBefore(now, -1));
  const std::string oldDay = FormatClockTime("%Y%m%d", DaysBefore(now, 3));
  // The pass asks about GATE first, whether it reads in table order or in
  // the worklist index's (modality, date, name): the others come after it.
  std::vector<WorklistDB> entries{servicekit::Entry("GATE", "AAA^GATE", "CT", today)};
  for (const auto& [accession, date] : {std::pair{"RIS1", oldDay},
                                        {"STAFF1", oldDay},
                                        {"OLD1", oldDay},
                                        {"MPPS1", today},
                                        {"PACS1", today}})
    entries.push_back(servicekit::Entry(accession, std::string("MR^") + accession, "MR", date));
  vantik.Add(entries);
  {
    SQLdb db("quillon", kOpenReadWrite, vantik.dir());
    UserDB staff;
    staff.UserName = "staff";
    staff.PassWord = "staff pw";
    staff.Rights = 1;
    ASSERT_TRUE(staff.Insert(db));
  }
  setenv("OSTRAPEL_TIMER_TICK_MS", "100", 1);  // the first pass some 6 s after the start
  const bool started = vantik.Start();
  unsetenv("OSTRAPEL_TIMER_TICK_MS");
  ASSERT_TRUE(started);
  ASSERT_TRUE(proxy.WaitForConnections(1)) << vantik.Log();  // the pass has read its entries

  // The RIS moves RIS1 to today.
  {
    testsupport::TempDir tmp;
    testsupport::WriteFile(
        tmp.file("xo.hl7"),
        Join({Msh("XO-RIS1"), Seg("PID", {{3, "PIDRIS1"}, {5, "MR^RIS1"}}),
              Seg("ORC", {{1, "XO"}, {7, "^^^" + today + "0800"}}),
              Seg("OBR", {{4, "MR1^MR HEAD"}, {18, "RIS1"}, {21, "MR01"}, {24, "MR"}})}));
    auto sent =
        testsupport::Run({"/usr/bin/python3", "/usr/bin/mllp_send", "--loose", "-f",
                          tmp.file("xo.hl7"), "-p", std::to_string(vantik.hl7Port()), "127.0.0.1"});
    ASSERT_NE(sent.output.find("MSA|AA|XO-RIS1"), std::string::npos) << sent.output;
  }
  // The staff open STAFF1 on the edit page and save it for tomorrow.
  const auto curl = [&](const std::string& page, const std::string& body) {
    return testsupport::Run({"curl", "-s", "--fail", "--max-time", "60", "-u", "staff:staff pw",
                             "--data-binary", body,
                             "http://127.0.0.1:" + std::to_string(vantik.webPort()) + page});
  };
  auto form = curl("/form_wlquery", "CHECK=on&AccessionNumber=STAFF1&Edit=Edit");
  ASSERT_EQ(form.exitCode, 0) << form.output;
  ASSERT_NE(form.output.find("name=\"Shown_StartDate\""), std::string::npos) << form.output;
  const std::string newDate =
      tomorrow.substr(0, 4) + "-" + tomorrow.substr(4, 2) + "-" + tomorrow.substr(6, 2);
  auto saved = curl("/edit_wlquery", EditPost(form.output, newDate));
  ASSERT_EQ(saved.exitCode, 0) << saved.output;
  ASSERT_NE(saved.output.find("Updated entry in Worklist"), std::string::npos) << saved.output;
  // The modality starts MPPS1.
  auto mpps = servicekit::RunMppsClient(
      vantik.port(),
      R"({"steps":[{"op":"create","uid":"1.2.826.0.1.3680043.2.7351.98.2","dataset":{)"
      R"("PerformedProcedureStepStatus":"IN PROGRESS","ScheduledStepAttributesSequence":[{)"
      R"("AccessionNumber":"MPPS1","StudyInstanceUID":"1.2.3.MPPS1",)"
      R"("ScheduledProcedureStepID":"SPSMPPS1"}]}}]})");
  ASSERT_NE(mpps.output.find(R"("status":0)"), std::string::npos) << mpps.output;

  const std::map<std::string, std::string> left{
      {"RIS1", today + ";0800;SCHEDULED;MR^RIS1;MR;"},
      {"STAFF1", tomorrow + ";0930;SCHEDULED;MR^STAFF1;MR;"},
      {"MPPS1", today + ";0930;IN PROGRESS;MR^MPPS1;MR;"}};
  for (const auto& [accession, row] : left) ASSERT_EQ(WorklistRow(vantik, accession), row);

  proxy.Release();
  for (const char* accession : {"RIS1", "STAFF1", "MPPS1"})
    EXPECT_TRUE(vantik.WaitForLog(std::string("INFO, Worklist Entry left as it is: ") + accession +
                                  ", for PID" + accession))
        << vantik.Log();
  EXPECT_TRUE(vantik.WaitForLog("INFO, Discontinued Worklist Entry: OLD1, for PIDOLD1, StartDate=" +
                                oldDay + ", Reason Old Date"))
      << vantik.Log();
  EXPECT_TRUE(vantik.WaitForLog("INFO, Completed Worklist Entry: PACS1, for PIDPACS1, StartDate=" +
                                today + ", Study in PACS"))
      << vantik.Log();
  EXPECT_EQ(vantik.Stop(), 0);

  for (const auto& [accession, row] : left) EXPECT_EQ(WorklistRow(vantik, accession), row);
  EXPECT_EQ(WorklistRow(vantik, "OLD1"), oldDay + ";0930;DISCONTINUED;MR^OLD1;MR;");
  EXPECT_EQ(WorklistRow(vantik, "PACS1"), today + ";0930;COMPLETED;MR^PACS1;MR;");
  const std::string log = vantik.Log();
  EXPECT_NE(log.find("INFO, Worklist Entry left as it is: MPPS1, for PIDMPPS1, StartDate=" + today +
                     ", changed since the housekeeping read it, not set to COMPLETED"),
            std::string::npos);
  for (const char* accession : {"RIS1", "STAFF1", "MPPS1"}) {
    EXPECT_EQ(log.find(std::string("Status set to:DISCONTINUED for AccessionNumber=") + accession),
              std::string::npos);
    EXPECT_EQ(log.find(std::string("Status set to:COMPLETED for AccessionNumber=") + accession),
              std::string::npos);
  }
}
