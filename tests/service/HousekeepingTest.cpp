// Tests of the timer thread and the worklist housekeeping with a fixed
// clock: the three ageing rules (the third against a real dcmqrscp archive),
// an unreachable PACS, the tick schedule and the daily log switch.
#include "service/TimerThread.h"
#include "service/WorklistHousekeeping.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "db/WorklistDB.h"
#include "support/HL7TestSupport.h"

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
  EXPECT_EQ(Status("TICK2"), "SCHEDULED");
  EXPECT_EQ(timer.lastDay, "03");
  std::string day1 = logs + "20260303_ostrapel.log";
  ASSERT_TRUE(testsupport::FileExists(day1));
  EXPECT_EQ(testsupport::ReadFile(day1).find("INFO, VANTIK V"), 10u);  // "hh:mm:ss, " first

  // Past midnight: the new day's file is set before housekeeping logs.
  At(2026, 3, 4, 0, 5);
  while (timer.tickCount < 120) timer.Tick();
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
