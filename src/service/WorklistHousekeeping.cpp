// WorklistHousekeeping: ages the scheduled entries of the worklist. Old
// entries are discontinued; entries whose study the PACS already holds are
// completed.
#include "service/WorklistHousekeeping.h"

#include <vector>

#include "common/Log.h"
#include "common/Util.h"
#include "db/SQLdb.h"
#include "db/WorklistDB.h"
#include "net/FindSCU.h"
#include "net/Socket.h"
#include "platform/Clock.h"
#include "platform/TcpSocket.h"

namespace {

// hh or mm of an "hhmm..." text as a number; 0 when the two characters are
// no number.
int TwoDigits(const std::string& text, size_t from) {
  std::string part = from < text.size() ? text.substr(from, 2) : "";
  if (part.empty()) return 0;
  int value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

int Minutes(const std::string& hhmm) { return TwoDigits(hhmm, 0) * 60 + TwoDigits(hhmm, 2); }

std::string EntryText(const WorklistDB& wl) {
  return wl.AccessionNumber + ", for " + wl.PatientID + ", StartDate=" + wl.SPSDate;
}

bool Stopped(const platform::WaitBreaker* stop) {
  return stop != nullptr && stop->Level() >= EndAllWaits;
}

void AgeEntry(SQLdb& db, WorklistDB& wl, const std::string& pacsAET, const std::string& pacsIP,
              const std::string& pacsPort, const std::string& callingAET, bool deletePACS,
              bool deleteOld, platform::WaitBreaker* stop) {
  ClockTime now = ClockNow();
  std::string yesterday = FormatClockTime("%Y%m%d", DaysBefore(now, 1));
  int current = Minutes(FormatClockTime("%H%M", now));
  int start = Minutes(wl.SPSTime);
  std::string status, done;
  if (yesterday > wl.SPSDate) {
    status = "DISCONTINUED";
    done = "INFO, Discontinued Worklist Entry: " + EntryText(wl) + ", Reason Old Date";
  } else if (deleteOld && wl.SPSDate == yesterday && start + 120 < current) {
    status = "DISCONTINUED";
    done = "INFO, Discontinued Worklist Entry: " + EntryText(wl) + ", StartTime=" + wl.SPSTime +
           ", Older than 2 hours";
  } else if (deletePACS &&
             IsStudyInPACS(pacsAET, pacsIP, pacsPort, callingAET, wl.AccessionNumber, stop)) {
    status = "COMPLETED";
    done = "INFO, Completed Worklist Entry: " + EntryText(wl) + ", Study in PACS";
  }
  if (status.empty()) return;
  // The decision holds for the entry as the pass read it. The RIS, the
  // staff or a modality may have moved or started it since (a pass can
  // take minutes): then it is theirs, and the next pass looks at it anew.
  switch (wl.SetStatusIfUnchanged(db, status)) {
    case WorklistDB::StatusChange::Set:
      WriteLog(done);
      break;
    case WorklistDB::StatusChange::LeftAlone:
      // At most one line per entry the pass read.
      WriteLog("INFO, Worklist Entry left as it is: " + EntryText(wl) +
               ", changed since the housekeeping read it, not set to " + status);
      break;
    case WorklistDB::StatusChange::Failed:
      WriteLog("ERROR, Updating Worklist Entry: " + EntryText(wl) + ", " + db.errorText);
      break;
  }
}

}  // namespace

void WorklistHousekeeping(const std::string& pacsAET, const std::string& pacsIP,
                          const std::string& pacsPort, const std::string& callingAET,
                          bool deletePACS, bool deleteOld) {
  std::vector<SQLRow> rows;
  if (!ReadScheduledEntries(rows)) return;
  (void)AgeScheduledEntries(rows, pacsAET, pacsIP, pacsPort, callingAET, deletePACS, deleteOld);
}

bool ReadScheduledEntries(std::vector<SQLRow>& rows) {
  SQLdb db(kDatabaseName, kOpenReadWrite);
  if (!db.isOpen) return false;
  return db.Query(
             "SELECT PatientID, AccessionNumber, SPSDate, SPSTime from Worklist WHERE "
             "SPSStatus=='SCHEDULED'",
             rows) == 0;
}

size_t AgeScheduledEntries(const std::vector<SQLRow>& rows, const std::string& pacsAET,
                           const std::string& pacsIP, const std::string& pacsPort,
                           const std::string& callingAET, bool deletePACS, bool deleteOld,
                           platform::WaitBreaker* stop) {
  if (rows.empty()) return 0;
  SQLdb db(kDatabaseName, kOpenReadWrite);
  if (!db.isOpen) return 0;
  size_t done = 0;
  for (const SQLRow& row : rows) {
    if (Stopped(stop)) break;
    if (row.size() != 4) continue;
    WorklistDB wl;
    wl.PatientID = row[0];
    wl.AccessionNumber = row[1];
    wl.SPSDate = row[2];
    wl.SPSTime = row[3];
    wl.SPSStatus = "SCHEDULED";  // as ReadScheduledEntries selects them
    AgeEntry(db, wl, pacsAET, pacsIP, pacsPort, callingAET, deletePACS, deleteOld, stop);
    if (Stopped(stop)) break;  // its query may have been cut short
    ++done;
  }
  return done;
}

bool IsStudyInPACS(const std::string& pacsAET, const std::string& pacsIP,
                   const std::string& pacsPort, const std::string& callingAET,
                   const std::string& accessionNumber, platform::WaitBreaker* stop) {
  if (pacsAET.empty() || pacsIP.empty() || Stopped(stop)) return false;
  // '*' and '?' would make the key a pattern, '\' a list of values: the
  // PACS could then answer for other studies.
  if (accessionNumber.empty() || accessionNumber.find_first_of("*?\\") != std::string::npos) {
    WriteLog("WARNING, IsStudyInPACS, accession number not asked: " + accessionNumber);
    return false;
  }
  StudyInfo key;
  key.AccessionNumber = accessionNumber;
  QueryList list{key};
  if (!FindSCU(callingAET, pacsAET, pacsIP, pacsPort, "STUDY", list, 60, "", "", 0, stop)) {
    if (Stopped(stop)) return false;  // asked to end, not a PACS failure
    WriteLog("ERROR, connecting to PACS: " + pacsAET + ", IP:" + pacsIP + ", Port:" + pacsPort);
    return false;
  }
  return !list.empty();
}
