// TimerThread: the service's clock. It imports the order files once a
// minute and, every ten minutes, starts the new day's log file and ages the
// worklist: old scheduled entries are discontinued, entries whose study the
// PACS already holds are completed.
#include "server/TimerThread.h"

#include <exception>
#include <vector>

#include "common/Log.h"
#include "common/Util.h"
#include "net/FindSCU.h"
#include "platform/Clock.h"
#include "platform/ProgramFolder.h"
#include "server/Hl7folder.h"
#include "server/SQLdb.h"
#include "server/ServiceSettings.h"
#include "server/Worklistdb.h"

namespace {

// hh or mm of an "hhmm..." text as a number; 0 when the two characters are
// no number.
int TwoDigits(const std::string& text, size_t from) {
    // A start past the end of the text gives an empty part and so 0; with only one character left,
    // as "9" at from 2, that single digit is the value.
    std::string part = from < text.size() ? text.substr(from, 2) : "";
    if (part.empty()) return 0;
    int value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Minutes since midnight: "0930" gives 9*60 + 30 = 570; in an SPSTime shorter than four
// characters, or with non-digits, the missing or bad pair counts as 0.
int Minutes(const std::string& hhmm) { return TwoDigits(hhmm, 0) * 60 + TwoDigits(hhmm, 2); }

std::string EntryText(const WorklistDB& wl) {
    return wl.AccessionNumber + ", for " + wl.PatientID + ", StartDate=" + wl.SPSDate;
}

void AgeEntry(SQLdb& db, WorklistDB& wl, const std::string& pacsAET, const std::string& pacsIP,
              const std::string& pacsPort, const std::string& callingAET, bool deletePACS,
              bool deleteOld) {
    ClockTime now = ClockNow();
    // Dates are compared as "%Y%m%d" text, whose order matches date order when SPSDate has the
    // same eight-digit form.
    std::string yesterday = FormatClockTime("%Y%m%d", DaysBefore(now, 1));
    int current = Minutes(FormatClockTime("%H%M", now));
    int start = Minutes(wl.SPSTime);
    std::string status, done;
    // The branches are tried in order, so an entry dated before yesterday is discontinued without
    // asking the PACS, and the PACS is only asked about entries that neither date rule removes.
    if (yesterday > wl.SPSDate) {
        status = "DISCONTINUED";
        done = "INFO, Discontinued Worklist Entry: " + EntryText(wl) + ", Reason Old Date";
    } else if (deleteOld && wl.SPSDate == yesterday && start + 120 < current) {
        status = "DISCONTINUED";
        done = "INFO, Discontinued Worklist Entry: " + EntryText(wl) + ", StartTime=" + wl.SPSTime +
               ", Older than 2 hours";
    } else if (deletePACS &&
               IsStudyInPACS(pacsAET, pacsIP, pacsPort, callingAET, wl.AccessionNumber)) {
        status = "COMPLETED";
        done = "INFO, Completed Worklist Entry: " + EntryText(wl) + ", Study in PACS";
    }
    // No rule applied: the entry stays SCHEDULED and is looked at again on the next housekeeping
    // round.
    if (status.empty()) return;
    // The info line is logged only when SetStatus succeeds; otherwise the database's own error
    // text is logged.
    if (wl.SetStatus(db, status)) {
        WriteLog(done);
    } else {
        WriteLog("ERROR, Updating Worklist Entry: " + EntryText(wl) + ", " + db.errorText);
    }
}

}  // namespace

TimerThread::TimerThread(int interval) : intervalMs(interval) {}

TimerThread::~TimerThread() {
    // Terminate wakes a waiting Execute at once, so the join waits at most for a Tick already
    // under way.
    Terminate();
    if (thread_.joinable()) thread_.join();
}

void TimerThread::Start() {
    // A second Start while the thread object is joinable, even after Execute has returned, does
    // nothing.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { Execute(); });
}

void TimerThread::Terminate() {
    std::lock_guard<std::mutex> g(lock_);
    // The flag is set under the lock that Execute holds in wait_for, so the notification cannot
    // fall between its predicate check and its sleep.
    terminated_ = true;
    wake_.notify_all();
}

bool TimerThread::Terminated() const {
    std::lock_guard<std::mutex> g(lock_);
    return terminated_;
}

bool TimerThread::WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(lock_);
    // True when Execute finished within limit; the predicate also covers an Execute that finished
    // before this call.
    return wake_.wait_for(g, limit, [this] { return finished_; });
}

void TimerThread::Execute() {
    while (true) {
        {
            std::unique_lock<std::mutex> g(lock_);
            // The wait comes before the work, so the first Tick runs one interval after Start; the
            // predicate lets Terminate end the wait early.
            wake_.wait_for(g, std::chrono::milliseconds(intervalMs), [this] { return terminated_; });
            if (terminated_) break;
        }
        // An exception from one Tick is logged and the loop goes on, so one failing step does not
        // stop later ticks.
        try {
            Tick();
        } catch (const std::exception& e) {
            WriteLog(std::string("ERROR, Exception TimerThread::Execute, ") + e.what());
        } catch (...) {
            WriteLog("ERROR, Exception TimerThread::Execute");
        }
    }
    std::lock_guard<std::mutex> g(lock_);
    // Set only after the loop, so WaitFor returning true means no Tick is running any more.
    finished_ = true;
    wake_.notify_all();
}

void TimerThread::Tick() {
    ++tickCount;
    // With the 10000 ms interval that StartTimer uses, ticks 60, 120 and so on fall ten minutes
    // apart; on these ticks housekeeping runs before the HL7 check below.
    if (tickCount % 60 == 0) {
        ClockTime now = ClockNow();
        std::string day = FormatClockTime("%d", now);
        // Only the day of the month is compared: the first housekeeping tick after midnight
        // switches logging to the new day's file and writes the version line into it.
        if (day != lastDay) {
            SetLogTargets(ServiceSettings::LogsDir + FormatClockTime("%Y%m%d", now) + "_ostrapel.log",
                          "", "");
            WriteLog("INFO, VANTIK V" + GetFileVersion(ProgramFile()));
        }
        lastDay = day;
        WorklistHousekeeping(ServiceSettings::PACS_AET, ServiceSettings::PACS_IP,
                             ServiceSettings::PACS_Port, ServiceSettings::WL_AET,
                             ServiceSettings::DeletePACS, ServiceSettings::DeleteOld);
    }
    if (tickCount % 6 == 0) CheckHL7Messages();
}

void WorklistHousekeeping(const std::string& pacsAET, const std::string& pacsIP,
                          const std::string& pacsPort, const std::string& callingAET,
                          bool deletePACS, bool deleteOld) {
    // Nothing is logged when the database does not open or the query fails; the next round tries
    // again.
    SQLdb db("quillon", kOpenReadWrite);
    if (!db.isOpen) return;
    std::vector<std::string> rows;
    if (db.Query("SELECT PatientID, AccessionNumber, SPSDate, SPSTime from Worklist WHERE "
                 "SPSStatus=='SCHEDULED'",
                 rows) != 0)
        return;
    for (const std::string& row : rows) {
        WorklistDB wl;
        // Fields are numbered from 1 in the SELECT's column order and separated by ";".
        wl.PatientID = GetField(1, ";", row);
        wl.AccessionNumber = GetField(2, ";", row);
        wl.SPSDate = GetField(3, ";", row);
        wl.SPSTime = GetField(4, ";", row);
        AgeEntry(db, wl, pacsAET, pacsIP, pacsPort, callingAET, deletePACS, deleteOld);
    }
}

bool IsStudyInPACS(const std::string& pacsAET, const std::string& pacsIP,
                   const std::string& pacsPort, const std::string& callingAET,
                   const std::string& accessionNumber) {
    // Without a configured PACS no entry counts as held there, so DeletePACS alone completes
    // nothing.
    if (pacsAET.empty() || pacsIP.empty()) return false;
    // '*' and '?' would make the key a pattern, '\' a list of values: the
    // PACS could then answer for other studies.
    if (accessionNumber.empty() || accessionNumber.find_first_of("*?\\") != std::string::npos) {
        WriteLog("WARNING, IsStudyInPACS, accession number not asked: " + accessionNumber);
        return false;
    }
    StudyInfo key;
    key.AccessionNumber = accessionNumber;
    QueryList list{key};
    // A failed query is logged and answers false, so the entry stays SCHEDULED and is asked about
    // again on a later round.
    if (!FindSCU(callingAET, pacsAET, pacsIP, pacsPort, "STUDY", list, 60, "", "", 0)) {
        WriteLog("ERROR, connecting to PACS: " + pacsAET + ", IP:" + pacsIP + ", Port:" + pacsPort);
        return false;
    }
    // The answer rests on list holding at least one entry once FindSCU returns.
    return !list.empty();
}
