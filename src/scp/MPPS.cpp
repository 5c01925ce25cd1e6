// Mpps: the Modality Performed Procedure Step handlers. The system keeps no
// MPPS objects of its own; an N-CREATE or N-SET only writes the reported
// status (and, for N-CREATE, the MPPS instance UID) into the matching
// Worklist row, so the entry leaves the worklist. Updates from all
// associations are applied one at a time under MPPSLock.
#include "scp/MPPS.h"

#include <sqlite3.h>  // result codes

#include <mutex>

#include "common/Log.h"
#include "common/UID.h"
#include "db/SQLQuote.h"
#include "db/SQLdb.h"
#include "dicom/DcmObj.h"
#include "dicom/DcmTag.h"
#include "platform/Clock.h"
#include "scp/ServerThread.h"
#include "scp/WorklistFind.h"

namespace {

// How long SQLite itself waits for the write lock before a statement
// answers busy, as for the other writers; Exec's retries come after it.
constexpr int kWriterWaitMs = 1000;

struct ScheduledStep {
  std::string accession;
  std::string studyUID;
  std::string stepID;
};

bool Is(const DcmTag& tag, uint16_t group, uint16_t element) {
  return tag.Group == group && tag.Element == element;
}

void TakeKey(const DcmTag& tag, ScheduledStep& step) {
  if (Is(tag, 0x0008, 0x0050)) step.accession = tag.GetString();
  if (Is(tag, 0x0020, 0x000D)) step.studyUID = tag.GetString();
  if (Is(tag, 0x0040, 0x0009)) step.stepID = tag.GetString();
}

// The elements of one item held as a nested set.
void TakeItemKeys(DcmObj& item, ScheduledStep& step) {
  for (DcmItem& element : item.Items)
    if (element.Tag) TakeKey(*element.Tag, step);
}

// The keys of every item of the Scheduled Step Attributes Sequence; the
// last value met wins. Modalities send the sequence with a defined length
// (a nested set) or an undefined one (flat, up to its delimiter); both
// count. Sequences inside the items are passed over.
ScheduledStep ReadScheduledStep(DcmObj& dataset) {
  ScheduledStep step;
  int depth = 0;      // open undefined-length sequences, 0 at top level
  int stepDepth = 0;  // depth of the open (0040,0270) sequence, 0 when none
  for (DcmItem& item : dataset.Items) {
    if (item.Obj) {
      DcmObj& set = *item.Obj;
      if (depth == 0 && Is(set.Header, 0x0040, 0x0270)) {
        for (DcmItem& entry : set.Items)
          if (entry.Obj) TakeItemKeys(*entry.Obj, step);
      } else if (stepDepth != 0 && depth == stepDepth && Is(set.Header, 0xFFFE, 0xE000)) {
        TakeItemKeys(set, step);
      }
      continue;
    }
    const DcmTag& tag = *item.Tag;
    // Every undefined-length element but an item (sequences, encapsulated
    // pixel data) runs up to a sequence delimiter.
    if (tag.Length == UndefinedLength && !Is(tag, 0xFFFE, 0xE000)) {
      ++depth;
      if (depth == 1 && Is(tag, 0x0040, 0x0270)) stepDepth = depth;
      continue;
    }
    if (Is(tag, 0xFFFE, 0xE0DD)) {
      if (depth == stepDepth) stepDepth = 0;
      if (depth > 0) --depth;
      continue;
    }
    if (stepDepth != 0 && depth == stepDepth) TakeKey(tag, step);
  }
  return step;
}

// Runs one update under MPPSLock; `context` names the handler in the log.
// Anything short of a committed update is a failure: the modality must not
// be told that a status was stored when it was not.
MPPSStatus RunUpdate(const std::string& statement, const char* context) {
  std::lock_guard<std::mutex> lock(MPPSLock);
  SQLdb db(kDatabaseName, kOpenReadWrite);
  if (!db.isOpen) {
    WriteLog(std::string("ERROR, ") + context + ", Couldn't open quillon database");
    return MPPSStatus::ProcessingFailure;
  }
  // Wait for a writer that holds the lock rather than answer busy at once
  // and then pause a whole second while every other MPPS queues behind.
  db.SetBusyTimeout(kWriterWaitMs);
  if (db.Exec(statement) != SQLITE_OK) {
    WriteLog(std::string("ERROR, ") + context + " Query, " + db.errorText);
    return MPPSStatus::ProcessingFailure;
  }
  return MPPSStatus::Success;
}

// A data set the reader had to cut short is never acted on.
bool Refused(const DcmObj& dataset, const char* context) {
  if (dataset.MemoryRefused != ChargeResult::Taken) {
    WriteLog(std::string("ERROR, ") + context +
             ", request refused: " + ChargeRefusalText(dataset.MemoryRefused));
    return true;
  }
  if (!dataset.TooManyElements) return false;
  WriteLog(std::string("ERROR, ") + context + ", request refused: more than " +
           std::to_string(kMaxMessageElements) + " elements");
  return true;
}

}  // namespace

std::string CreateMPPSStatement(const std::string& status, const std::string& instanceUID,
                                const std::string& studyUID, const std::string& accession,
                                const std::string& stepID) {
  return "UPDATE Worklist SET SPSStatus=" + SqlLiteral(status) +
         ", SOPInstanceUID=" + SqlLiteral(instanceUID) +
         " WHERE StudyInstanceUID=" + SqlLiteral(studyUID) +
         " AND AccessionNumber=" + SqlLiteral(accession) + " AND SPSID=" + SqlLiteral(stepID);
}

std::string SetMPPSStatement(const std::string& status, const std::string& instanceUID) {
  return "UPDATE Worklist SET SPSStatus=" + SqlLiteral(status) +
         " WHERE SOPInstanceUID=" + SqlLiteral(instanceUID);
}

MPPSStatus CreateMPPS(DcmObj& dataset, std::string& instanceUID) {
  if (Refused(dataset, "CreateMPPS")) return MPPSStatus::ProcessingFailure;
  ScheduledStep step = ReadScheduledStep(dataset);
  if (step.studyUID.empty() || step.accession.empty() || step.stepID.empty())
    return MPPSStatus::MissingKey;
  ClockTime now = ClockNow();
  if (instanceUID.empty())
    instanceUID = GenerateUID("12345", step.stepID, step.accession, FormatClockTime("%Y%m%d", now),
                              FormatClockTime("%H%M%S", now), "11");
  std::string status = dataset.GetString(0x0040, 0x0252);
  return RunUpdate(
      CreateMPPSStatement(status, instanceUID, step.studyUID, step.accession, step.stepID),
      "CreateMPPS");
}

MPPSStatus SetMPPS(DcmObj& dataset, const std::string& instanceUID) {
  if (Refused(dataset, "SetMPPS")) return MPPSStatus::ProcessingFailure;
  // Entries that no MPPS has touched hold an empty UID: an N-SET without
  // one must not reach them all.
  if (instanceUID.empty()) return MPPSStatus::MissingKey;
  // No modification list at all: there is no status to store, and writing
  // the empty one would take the entry off the worklist for nothing.
  if (dataset.Items.empty()) {
    WriteLog("ERROR, SetMPPS, no data set: nothing stored for " + instanceUID);
    return MPPSStatus::ProcessingFailure;
  }
  std::string status = dataset.GetString(0x0040, 0x0252);
  return RunUpdate(SetMPPSStatement(status, instanceUID), "SetMPPS");
}
