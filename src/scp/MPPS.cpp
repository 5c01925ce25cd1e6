// Mpps: the Modality Performed Procedure Step handlers. An N-CREATE or
// N-SET writes the reported status (and, for N-CREATE, the MPPS instance
// UID) into the matching Worklist row, so the entry leaves the worklist, and
// keeps the instance in table MPPS: what the service accepted is what later
// N-SETs are answered by, also without a worklist entry and after a
// restart. Updates from all associations are applied one at a time under
// MPPSLock, each as one transaction.
#include "scp/MPPS.h"

#include <sqlite3.h>  // result codes

#include <mutex>
#include <vector>

#include "common/Log.h"
#include "common/UID.h"
#include "db/MppsTable.h"
#include "db/SQLQuote.h"
#include "db/SQLdb.h"
#include "dicom/DcmObj.h"
#include "dicom/DcmTag.h"
#include "scp/ServerThread.h"
#include "scp/WorklistFind.h"

namespace {

// How long SQLite itself waits for the write lock before a statement
// answers busy, as for the other writers; Exec's retries come after it.
constexpr int kWriterWaitMs = 1000;

constexpr char kInProgress[] = "IN PROGRESS";
constexpr char kCompleted[] = "COMPLETED";
constexpr char kDiscontinued[] = "DISCONTINUED";

bool IsFinal(const std::string& status) { return status == kCompleted || status == kDiscontinued; }

// An attribute of the request: whether it came, and its value.
struct Attribute {
  bool present = false;
  std::string value;
};

// What an N-CREATE says about the step it performs.
struct ScheduledStep {
  bool sequence = false;  // the Scheduled Step Attributes Sequence came
  int items = 0;
  bool studyElement = false;  // an item holds a Study Instance UID element
  std::string accession;
  std::string studyUID;
  std::string stepID;
};

bool Is(const DcmTag& tag, uint16_t group, uint16_t element) {
  return tag.Group == group && tag.Element == element;
}

void TakeKey(const DcmTag& tag, ScheduledStep& step) {
  if (Is(tag, 0x0008, 0x0050)) step.accession = tag.GetString();
  if (Is(tag, 0x0020, 0x000D)) {
    step.studyUID = tag.GetString();
    step.studyElement = true;
  }
  if (Is(tag, 0x0040, 0x0009)) step.stepID = tag.GetString();
}

// The elements of one item held as a nested set.
void TakeItemKeys(DcmObj& item, ScheduledStep& step) {
  ++step.items;
  for (DcmItem& element : item.Items)
    if (element.Tag) TakeKey(*element.Tag, step);
}

// The keys of every item of the Scheduled Step Attributes Sequence (the
// last value met wins) and the top-level status. Modalities send the
// sequence with a defined length (a nested set) or an undefined one (flat,
// up to its delimiter); both count. Sequences inside the items are passed
// over.
ScheduledStep ReadRequest(DcmObj& dataset, Attribute& status) {
  ScheduledStep step;
  int depth = 0;      // open undefined-length sequences, 0 at top level
  int stepDepth = 0;  // depth of the open (0040,0270) sequence, 0 when none
  for (DcmItem& item : dataset.Items) {
    if (item.Obj) {
      DcmObj& set = *item.Obj;
      if (depth == 0 && Is(set.Header, 0x0040, 0x0270)) {
        step.sequence = true;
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
      if (depth == 1 && Is(tag, 0x0040, 0x0270)) {
        stepDepth = depth;
        step.sequence = true;
      }
      continue;
    }
    if (Is(tag, 0xFFFE, 0xE0DD)) {
      if (depth == stepDepth) stepDepth = 0;
      if (depth > 0) --depth;
      continue;
    }
    if (depth == 0) {
      // An empty sequence of defined length stays a plain element.
      if (Is(tag, 0x0040, 0x0270)) step.sequence = true;
      if (Is(tag, 0x0040, 0x0252) && !status.present) status = {true, tag.GetString()};
      continue;
    }
    if (stepDepth != 0 && depth == stepDepth) {
      if (Is(tag, 0xFFFE, 0xE000)) ++step.items;
      TakeKey(tag, step);
    }
  }
  return step;
}

// The top-level status of an N-SET's modification list.
Attribute ReadStatus(DcmObj& dataset) {
  Attribute status;
  (void)ReadRequest(dataset, status);
  return status;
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

MPPSStatus Refuse(MPPSStatus status, const char* context, const std::string& why) {
  WriteLog(std::string("ERROR, ") + context + ", " + LogSafe(why));
  return status;
}

// One change of the MPPS records, as one transaction under MPPSLock. The
// write lock is taken first, so what is looked up is what the change
// applies to. Every failure is logged as "ERROR, <context> Query, " and the
// database's reason; whatever is not committed is rolled back.
class Change {
 public:
  explicit Change(const char* context)
      : context_(context), hold_(MPPSLock), db_(kDatabaseName, kOpenReadWrite) {}
  ~Change() {
    if (db_.InTransaction()) (void)db_.Exec("ROLLBACK");
  }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  [[nodiscard]] bool Begin() {
    if (!db_.isOpen) {
      WriteLog(std::string("ERROR, ") + context_ + ", Couldn't open quillon database");
      return false;
    }
    // A table that could not be made at the start is made now; without it
    // the look-ups below fail and say so.
    (void)EnsureMppsTable(DefaultBaseDir());
    // Wait for a writer that holds the lock rather than answer busy at once
    // and then pause a whole second while every other MPPS queues behind.
    db_.SetBusyTimeout(kWriterWaitMs);
    return Checked(db_.Exec("BEGIN IMMEDIATE"));
  }
  [[nodiscard]] bool Exec(const std::string& sql) { return Checked(db_.Exec(sql)); }
  [[nodiscard]] bool Exec(const std::string& sql, const std::vector<std::string>& values) {
    return Checked(db_.ExecPrepared(sql, values, [&sql] { return sql; }));
  }
  // The first column of the first row; false when the look-up failed.
  [[nodiscard]] bool Find(const std::string& sql, const std::vector<std::string>& values,
                          bool& found, std::string& value) {
    std::vector<SQLRow> rows;
    if (!Checked(db_.QueryPrepared(sql, values, rows))) return false;
    found = !rows.empty() && !rows.front().empty();
    value = found ? rows.front().front() : "";
    return true;
  }
  int Changes() const { return db_.Changes(); }
  [[nodiscard]] bool Commit() { return Checked(db_.Exec("COMMIT")); }

 private:
  bool Checked(int result) {
    if (result == SQLITE_OK) return true;
    WriteLog(std::string("ERROR, ") + context_ + " Query, " + db_.errorText);
    return false;
  }

  const char* context_;
  std::lock_guard<std::mutex> hold_;
  SQLdb db_;
};

constexpr char kFindKept[] = "SELECT PPSStatus FROM MPPS WHERE SOPInstanceUID=?";
// Instances stored by versions that kept no record of their own.
constexpr char kFindLinked[] =
    "SELECT SPSStatus FROM Worklist WHERE SOPInstanceUID=? ORDER BY rowid LIMIT 1";
constexpr char kKeep[] =
    "INSERT INTO MPPS (SOPInstanceUID, AccessionNumber, PPSStatus) VALUES (?,?,?)";
constexpr char kKeepLinked[] =
    "INSERT INTO MPPS (SOPInstanceUID, AccessionNumber, PPSStatus) SELECT ?, AccessionNumber, ? "
    "FROM Worklist WHERE SOPInstanceUID=? ORDER BY rowid LIMIT 1";
constexpr char kSetKept[] = "UPDATE MPPS SET PPSStatus=? WHERE SOPInstanceUID=?";

}  // namespace

std::string CreateMPPSStatement(const std::string& status, const std::string& instanceUID,
                                const std::string& studyUID, const std::string& accession,
                                const std::string& stepID) {
  std::string sql = "UPDATE Worklist SET SPSStatus=" + SqlLiteral(status) +
                    ", SOPInstanceUID=" + SqlLiteral(instanceUID) +
                    " WHERE StudyInstanceUID=" + SqlLiteral(studyUID) +
                    " AND AccessionNumber=" + SqlLiteral(accession);
  if (!stepID.empty()) sql += " AND SPSID=" + SqlLiteral(stepID);
  return sql;
}

std::string SetMPPSStatement(const std::string& status, const std::string& instanceUID) {
  // The row is reached through the instance's record by its key.
  return "UPDATE Worklist SET SPSStatus=" + SqlLiteral(status) +
         " WHERE AccessionNumber=(SELECT AccessionNumber FROM MPPS WHERE SOPInstanceUID=" +
         SqlLiteral(instanceUID) + ") AND SOPInstanceUID=" + SqlLiteral(instanceUID);
}

MPPSStatus CreateMPPS(DcmObj& dataset, std::string& instanceUID) {
  const char* context = "CreateMPPS";
  if (Refused(dataset, context)) return MPPSStatus::ProcessingFailure;
  Attribute status;
  ScheduledStep step = ReadRequest(dataset, status);
  if (!status.present)
    return Refuse(MPPSStatus::MissingAttribute, context, "Performed Procedure Step Status missing");
  if (status.value.empty())
    return Refuse(MPPSStatus::MissingAttributeValue, context,
                  "Performed Procedure Step Status empty");
  if (status.value != kInProgress)
    return Refuse(MPPSStatus::InvalidAttributeValue, context,
                  "Performed Procedure Step Status " + status.value + ", not IN PROGRESS");
  if (!step.sequence)
    return Refuse(MPPSStatus::MissingAttribute, context,
                  "Scheduled Step Attributes Sequence missing");
  if (step.items == 0)
    return Refuse(MPPSStatus::MissingAttributeValue, context,
                  "Scheduled Step Attributes Sequence empty");
  if (!step.studyElement)
    return Refuse(MPPSStatus::MissingAttribute, context, "Study Instance UID missing");
  if (step.studyUID.empty())
    return Refuse(MPPSStatus::MissingAttributeValue, context, "Study Instance UID empty");

  // A modality that leaves the instance to us gets one no other N-CREATE shares.
  if (instanceUID.empty()) instanceUID = NewUniqueUID();

  Change change(context);
  if (!change.Begin()) return MPPSStatus::ProcessingFailure;
  bool exists = false;
  std::string existing;
  if (!change.Find(kFindKept, {instanceUID}, exists, existing))
    return MPPSStatus::ProcessingFailure;
  if (exists)
    return Refuse(
        MPPSStatus::DuplicateInstance, context,
        "instance " + instanceUID + " exists already (" + existing + "): nothing changed");
  // The step is found by its keys; without a step ID the accession number
  // and the study identify it. Without an accession number no entry is
  // meant: the procedure was not scheduled here.
  bool linked = false;
  if (!step.accession.empty()) {
    if (!change.Exec(CreateMPPSStatement(status.value, instanceUID, step.studyUID, step.accession,
                                         step.stepID)))
      return MPPSStatus::ProcessingFailure;
    linked = change.Changes() > 0;
  }
  if (!change.Exec(kKeep, {instanceUID, linked ? step.accession : "", status.value}) ||
      !change.Commit())
    return MPPSStatus::ProcessingFailure;
  if (!linked && LogLevel > 0)
    WriteLog(LogSafe("INFO, CreateMPPS, no worklist entry for AccessionNumber=" + step.accession +
                     ", StudyInstanceUID=" + step.studyUID + ", SPSID=" + step.stepID +
                     ": instance " + instanceUID + " kept as unscheduled"));
  return MPPSStatus::Success;
}

MPPSStatus SetMPPS(DcmObj& dataset, const std::string& instanceUID, bool* changed) {
  const char* context = "SetMPPS";
  if (changed) *changed = false;
  if (Refused(dataset, context)) return MPPSStatus::ProcessingFailure;
  // Entries that no MPPS has touched hold an empty UID: an N-SET without
  // one names no instance.
  if (instanceUID.empty())
    return Refuse(MPPSStatus::NoSuchInstance, context, "no Requested SOP Instance UID");
  // No modification list at all: a request cut short, not one to answer
  // as done.
  if (dataset.Items.empty()) {
    WriteLog("ERROR, SetMPPS, no data set: nothing stored for " + LogSafe(instanceUID));
    return MPPSStatus::ProcessingFailure;
  }
  const Attribute status = ReadStatus(dataset);
  if (status.present && status.value.empty())
    return Refuse(MPPSStatus::MissingAttributeValue, context,
                  "Performed Procedure Step Status empty for " + instanceUID);
  if (status.present && status.value != kInProgress && !IsFinal(status.value))
    return Refuse(MPPSStatus::InvalidAttributeValue, context,
                  "Performed Procedure Step Status " + status.value + " for " + instanceUID +
                      ", not IN PROGRESS, COMPLETED or DISCONTINUED");

  Change change(context);
  if (!change.Begin()) return MPPSStatus::ProcessingFailure;
  bool kept = false;
  bool linkedOnly = false;
  std::string current;
  if (!change.Find(kFindKept, {instanceUID}, kept, current)) return MPPSStatus::ProcessingFailure;
  if (!kept && !change.Find(kFindLinked, {instanceUID}, linkedOnly, current))
    return MPPSStatus::ProcessingFailure;
  if (!kept && !linkedOnly)
    return Refuse(MPPSStatus::NoSuchInstance, context,
                  "no such instance: " + instanceUID + ", nothing stored");
  if (IsFinal(current))
    return Refuse(MPPSStatus::ProcessingFailure, context,
                  "instance " + instanceUID + " is " + current + " and may no longer change" +
                      (status.present ? " to " + status.value : ""));
  // Only other attributes are set: the step stays as it is.
  if (!status.present) return MPPSStatus::Success;
  // An instance known only from its Worklist row gets its record now.
  const bool recorded = kept ? change.Exec(kSetKept, {status.value, instanceUID})
                             : change.Exec(kKeepLinked, {instanceUID, status.value, instanceUID});
  if (!recorded) return MPPSStatus::ProcessingFailure;
  if (change.Changes() != 1)
    return Refuse(MPPSStatus::ProcessingFailure, context,
                  "record of " + instanceUID + " not changed, nothing stored");
  if (!change.Exec(SetMPPSStatement(status.value, instanceUID)) || !change.Commit())
    return MPPSStatus::ProcessingFailure;
  if (changed) *changed = !kept || current != status.value;
  return MPPSStatus::Success;
}
