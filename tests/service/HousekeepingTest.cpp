// Tests of the timer thread and the worklist housekeeping with a fixed
// clock: the three ageing rules (the third against a real dcmqrscp archive),
// an unreachable PACS, the tick schedule and the daily log switch, the pass
// beside the imports and the stop during a pass (also of the running
// service).
#include "service/TimerThread.h"
#include "service/WorklistHousekeeping.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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

// A dcmqrscp archive in a folder of its own holding one CT image.
class Archive {
 public:
  bool Start(const std::string& accession) {
    port_ = testsupport::FreePort();
    std::filesystem::create_directories(dir_.file("db"));
    testsupport::WriteFile(
        dir_.file("dcmqrscp.cfg"),
        "NetworkTCPPort = " + std::to_string(port_) +
            "\nMaxPDUSize = 16384\nMaxAssociations = 16\n"
            "HostTable BEGIN\nHostTable END\nVendorTable BEGIN\nVendorTable END\n"
            "AETable BEGIN\nARCHIVE " +
            dir_.file("db") + " RW (20, 64mb) ANY\nAETable END\n");
    testsupport::WriteFile(dir_.file("ct.dump"),
                           "(0002,0010) UI =LittleEndianExplicit\n"
                           "(0008,0016) UI =CTImageStorage\n"
                           "(0008,0018) UI [1.2.826.0.1.3680043.2.7351.99.1.1.1]\n"
                           "(0008,0020) DA [20260304]\n"
                           "(0008,0030) TM [101010]\n"
                           "(0008,0050) SH [" +
                               accession +
                               "]\n"
                               "(0008,0060) CS [CT]\n"
                               "(0010,0010) PN [ARCHIVE^PATIENT]\n"
                               "(0010,0020) LO [PID-" +
                               accession +
                               "]\n"
                               "(0020,000d) UI [1.2.826.0.1.3680043.2.7351.99.1]\n"
                               "(0020,000e) UI [1.2.826.0.1.3680043.2.7351.99.1.1]\n"
                               "(0020,0010) SH [1]\n(0020,0011) IS [1]\n(0020,0013) IS [1]\n");
    auto made = testsupport::Run({"dump2dcm", dir_.file("ct.dump"), dir_.file("ct.dcm")});
    if (made.exitCode != 0) return Fail("dump2dcm: " + made.output);
    server_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"dcmqrscp", "-c", dir_.file("dcmqrscp.cfg")},
        dir_.file("dcmqrscp.log"), dir_.path());
    if (!testsupport::WaitForPort(port_)) return Fail("dcmqrscp did not listen");
    auto stored = testsupport::Run({"storescu", "-aet", "STORESCU", "-aec", "ARCHIVE", "127.0.0.1",
                                    std::to_string(port_), dir_.file("ct.dcm")});
    if (stored.exitCode != 0) return Fail("storescu: " + stored.output);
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
