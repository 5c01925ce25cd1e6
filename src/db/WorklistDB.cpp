// WorklistDB: the table Worklist and the operations that write one entry,
// keyed by its accession number; dbInsert builds the INSERT statements that
// the worklist and the web users share. Every outside value goes into SQL as
// a quoted literal, so no value can change what a statement does.
#include "db/WorklistDB.h"

#include <iterator>
#include <vector>

#include "common/Log.h"
#include "db/SQLQuote.h"
#include "db/SQLdb.h"
#include "db/StoredUtf8.h"
#include "db/dbInsert.h"

namespace {

const char kCreateWorklist[] =
    "CREATE TABLE Worklist (PatientID VARCHAR(64),PatientName VARCHAR(128),PatientBD VARCHAR(8),"
    "PatientSex VARCHAR(16),ReferringPhysician VARCHAR(64),AccessionNumber VARCHAR(16) PRIMARY KEY,"
    "MedicalAlerts VARCHAR(64),PatientState VARCHAR(64),PatientTransport VARCHAR(64),"
    "StudyInstanceUID VARCHAR(64),RequestedProcedureDescription VARCHAR(64),Modality VARCHAR(16),"
    "SPSDate VARCHAR(8),SPSTime VARCHAR(16),PerformingPhysician VARCHAR(64),"
    "SPSDescription VARCHAR(64),SPSID VARCHAR(32),SPSStatus VARCHAR(16),"
    "ScheduledStation VARCHAR(16),RequestedProcedureID VARCHAR(16),SOPInstanceUID VARCHAR(64),"
    "RequestedProcedurePriority VARCHAR(8));";

// A worklist query asks for the scheduled entries of one modality and day
// in patient name order: this index finds them without reading the table
// and hands them over already sorted.
const char kCreateWorklistIndex[] =
    "CREATE INDEX WorklistScheduled ON Worklist (SPSStatus, Modality, SPSDate, PatientName);";

struct Column {
  const char* name;
  std::string WorklistDB::*field;
};

// Table order: the order of the INSERT and of every "SELECT *" row.
const Column kColumns[] = {
    {"PatientID", &WorklistDB::PatientID},
    {"PatientName", &WorklistDB::PatientName},
    {"PatientBD", &WorklistDB::PatientBD},
    {"PatientSex", &WorklistDB::PatientSex},
    {"ReferringPhysician", &WorklistDB::ReferringPhysician},
    {"AccessionNumber", &WorklistDB::AccessionNumber},
    {"MedicalAlerts", &WorklistDB::MedicalAlerts},
    {"PatientState", &WorklistDB::PatientState},
    {"PatientTransport", &WorklistDB::PatientTransport},
    {"StudyInstanceUID", &WorklistDB::StudyInstanceUID},
    {"RequestedProcedureDescription", &WorklistDB::RequestedProcedureDescription},
    {"Modality", &WorklistDB::Modality},
    {"SPSDate", &WorklistDB::SPSDate},
    {"SPSTime", &WorklistDB::SPSTime},
    {"PerformingPhysician", &WorklistDB::PerformingPhysician},
    {"SPSDescription", &WorklistDB::SPSDescription},
    {"SPSID", &WorklistDB::SPSID},
    {"SPSStatus", &WorklistDB::SPSStatus},
    {"ScheduledStation", &WorklistDB::ScheduledStation},
    {"RequestedProcedureID", &WorklistDB::RequestedProcedureID},
    {"SOPInstanceUID", &WorklistDB::SOPInstanceUID},
    {"RequestedProcedurePriority", &WorklistDB::RequestedProcedurePriority},
};

// Update order: the patient name before the ID, then the table order; the
// accession number is never assigned.
std::vector<const Column*> UpdateColumns() {
  std::vector<const Column*> order{&kColumns[1], &kColumns[0]};
  for (size_t i = 2; i < std::size(kColumns); ++i)
    if (kColumns[i].field != &WorklistDB::AccessionNumber) order.push_back(&kColumns[i]);
  return order;
}

// The insert of one entry with every column bound, in table order.
const std::string& InsertStatement() {
  static const std::string sql = [] {
    std::string columns, marks;
    for (const Column& c : kColumns) {
      columns += std::string(columns.empty() ? "" : ", ") + c.name;
      marks += marks.empty() ? "?" : ", ?";
    }
    return "INSERT OR IGNORE INTO Worklist (" + columns + ") VALUES (" + marks + ")";
  }();
  return sql;
}

// The statuses of a step that a modality (or the staff) reported started or
// done; a change order leaves them, and sets its own status otherwise. A
// discontinued step is not among them: a change order for it is the RIS
// rescheduling the exam (the housekeeping discontinues every entry of an
// earlier day), so it is scheduled again.
const char kKeepReportedStatus[] =
    "CASE WHEN SPSStatus IN ('IN PROGRESS','COMPLETED') THEN SPSStatus ELSE ? END";

// Says what a change order does to the status of a step that started,
// ended or was given up.
void LogStatusRule(SQLdb& db, const std::string& accession, const std::string& status) {
  std::vector<SQLRow> rows;
  if (accession.find('\0') != std::string::npos ||
      db.QueryPrepared("SELECT SPSStatus FROM Worklist WHERE AccessionNumber=? AND SPSStatus IN "
                       "('IN PROGRESS','COMPLETED','DISCONTINUED')",
                       {accession}, rows) != 0 ||
      rows.empty())
    return;
  const std::string& stored = rows.front().front();
  if (stored == status) return;
  if (stored == "DISCONTINUED") {
    WriteLog("INFO, WorklistDB::Update, AccessionNumber=" + LogPiece(accession) +
             " was DISCONTINUED: a change order sets it to " + LogPiece(status));
    return;
  }
  WriteLog("INFO, WorklistDB::Update, AccessionNumber=" + LogPiece(accession) + " keeps status " +
           stored + ": a change order does not set a started or ended step back to " +
           LogPiece(status));
}

void LogMissing(const std::string& accession) {
  WriteLog("WARNING, WorklistDB::Update, AccessionNumber=" + LogPiece(accession) +
           ", does not exists");
}

// A part of the stored name as the service reads the whole of it (an older
// row's Windows-1252 as UTF-8), by its bytes: the family name ends before
// the first "^", the rest begins after it. Read when the statement runs, so
// that a change made meanwhile is kept; the name is then stored whole in
// UTF-8.
const std::string kReadName =
    std::string("CAST(IFNULL(") + kStoredUtf8 + "(PatientName), '') AS BLOB)";
const std::string kReadCaret = "instr(" + kReadName + ", X'5E')";
const std::string kReadFamilyAndCaret = "CASE WHEN " + kReadCaret + " > 0 THEN substr(" +
                                        kReadName + ", 1, " + kReadCaret + ") ELSE " + kReadName +
                                        " || X'5E' END";
const std::string kReadCaretAndRest = "CASE WHEN " + kReadCaret + " > 0 THEN substr(" + kReadName +
                                      ", " + kReadCaret + ") ELSE X'' END";

// The value a column is set to: a bound value, or one decided in the
// statement from what the row holds when it runs.
std::string Assignment(const Column& c, bool keepReported, WorklistDB::NamePart namePart) {
  // So that an MPPS message that starts the step meanwhile is never undone.
  if (keepReported && c.field == &WorklistDB::SPSStatus) return kKeepReportedStatus;
  if (c.field == &WorklistDB::PatientName && namePart == WorklistDB::NamePart::Family)
    return "CAST(? || " + kReadCaretAndRest + " AS TEXT)";
  if (c.field == &WorklistDB::PatientName && namePart == WorklistDB::NamePart::Rest)
    return "CAST(" + kReadFamilyAndCaret + " || ? AS TEXT)";
  return "?";
}

// One UPDATE of the assigned columns of the entry with e's accession
// number; Done only when it changed that row.
WorklistResult RunUpdate(SQLdb& db, const WorklistDB& e, const std::vector<const Column*>& assigned,
                         bool keepReported,
                         WorklistDB::NamePart namePart = WorklistDB::NamePart::Whole) {
  std::string sql = "UPDATE Worklist SET ";
  std::vector<std::string> values;
  for (const Column* c : assigned) {
    sql += std::string(values.empty() ? "" : ", ") + c->name + "=" +
           Assignment(*c, keepReported, namePart);
    values.push_back(e.*c->field);
  }
  sql += " WHERE AccessionNumber=?";
  values.push_back(e.AccessionNumber);
  const auto statementText = [&] {
    std::string text;
    for (const Column* c : assigned)
      text +=
          (text.empty() ? "" : ", ") + std::string(c->name) + "=" + SQLQuote(LogPiece(e.*c->field));
    return "UPDATE Worklist SET " + text +
           " WHERE AccessionNumber=" + SQLQuote(LogPiece(e.AccessionNumber));
  };
  db.SetBusyTimeout(kQueryBusyTimeoutMs);  // waits for another writer as a query does
  if (db.ExecPrepared(sql, values, statementText) != 0) {
    WriteLog("ERROR, WorklistDB::Update, " + db.errorText);
    return WorklistResult::Failed;
  }
  if (db.Changes() == 0) {  // no such entry, or deleted by another connection meanwhile
    LogMissing(e.AccessionNumber);
    return WorklistResult::NotStoredOnChange;
  }
  WriteLog("INFO, WorklistDB::Update, Worklist updated for AccessionNumber=" +
           LogPiece(e.AccessionNumber));
  return WorklistResult::Done;
}

}  // namespace

bool WorklistDB::IsStored(SQLdb& db, const std::vector<std::string WorklistDB::*>& skip) {
  std::string sql = "SELECT 1 FROM Worklist WHERE AccessionNumber=?";
  std::vector<std::string> values{AccessionNumber};
  for (const Column& c : kColumns) {
    if (c.field == &WorklistDB::AccessionNumber) continue;
    bool skipped = false;
    for (auto field : skip) skipped = skipped || field == c.field;
    if (skipped) continue;
    sql += std::string(" AND ") + c.name + "=?";
    values.push_back(this->*c.field);
  }
  for (const auto& v : values)
    if (v.find('\0') != std::string::npos) return false;
  std::vector<SQLRow> rows;
  return db.QueryPrepared(sql, values, rows) == 0 && !rows.empty();
}

bool WorklistDB::CreateTable(SQLdb& db) {
  return db.Exec(kCreateWorklist) == 0 && db.Exec(kCreateWorklistIndex) == 0;
}

WorklistResult WorklistDB::Insert(SQLdb& db) {
  const std::pair<const std::string*, const char*> required[] = {
      {&PatientName, "Patient Name is empty"},
      {&PatientID, "Patient ID is empty"},
      {&AccessionNumber, "AccessionNumber is empty"},
      {&Modality, "Modality is empty"},
  };
  for (const auto& [field, message] : required) {
    if (field->empty()) {
      WriteLog(std::string("ERROR, WorklistDB::Insert, ") + message);
      return WorklistResult::Failed;
    }
  }
  const std::string duplicate =
      "WARNING, WorklistDB::Insert, Accession Number already used: " + LogPiece(AccessionNumber);
  // A key holding a NUL byte can be neither found nor stored; its look-up
  // logs that refusal as every look-up of such a key does.
  if (AccessionNumber.find('\0') != std::string::npos &&
      dbLocate(db, "Worklist", "AccessionNumber", AccessionNumber)) {
    WriteLog(duplicate);
    return WorklistResult::AccessionUsed;
  }
  // No look-up before the insert: the key is the table's primary key, so
  // an ignored insert is exactly a used accession number, also one that
  // another connection stored a moment ago.
  std::vector<std::string> values;
  values.reserve(std::size(kColumns));
  for (const Column& c : kColumns) values.push_back(this->*c.field);
  // The statement as log lines show it: a bounded piece of each value.
  const auto statementText = [this] {
    dbInsert insert;
    for (const Column& c : kColumns) insert.Add(c.name, LogPiece(this->*c.field));
    insert.Build("Worklist");
    return insert.statement;
  };
  // Another writer (the web pages, an MPPS message) is waited for as long
  // as a query waits, before Exec's own retry takes over.
  db.SetBusyTimeout(kQueryBusyTimeoutMs);
  if (db.ExecPrepared(InsertStatement(), values, statementText) != 0) {
    WriteLog("ERROR, WorklistDB::Insert, QueryString: " + statementText() + ", " + db.errorText);
    return WorklistResult::Failed;
  }
  if (db.Changes() == 0) {
    WriteLog(duplicate);
    return WorklistResult::AccessionUsed;
  }
  return WorklistResult::Done;
}

WorklistResult WorklistDB::Update(SQLdb& db, StatusRule rule) {
  if (AccessionNumber.empty()) {
    WriteLog("ERROR, WorklistDB::Update, AccessionNumber can't be empty");
    return WorklistResult::Failed;
  }
  std::vector<const Column*> assigned;
  bool nul = AccessionNumber.find('\0') != std::string::npos;
  for (const Column* c : UpdateColumns()) {
    const std::string& value = this->*c->field;
    if (value.empty()) continue;
    assigned.push_back(c);
    nul = nul || value.find('\0') != std::string::npos;
  }
  // The UPDATE itself tells a missing entry (it changes no row), so the key
  // is looked up first only when there is nothing to assign, when a NUL
  // byte will refuse the statement or when the connection is not open:
  // then the look-up decides, with its lines. A failed look-up counts as
  // not stored, with its warning: nothing was changed, and the order may be
  // sent again.
  if ((assigned.empty() || nul || !db.isOpen) &&
      !dbLocate(db, "Worklist", "AccessionNumber", AccessionNumber)) {
    LogMissing(AccessionNumber);
    return WorklistResult::NotStoredOnChange;
  }
  if (assigned.empty()) return WorklistResult::Done;
  const bool keepReported = rule == StatusRule::KeepReported && !SPSStatus.empty();
  if (keepReported) LogStatusRule(db, AccessionNumber, SPSStatus);
  return RunUpdate(db, *this, assigned, keepReported);
}

bool WorklistDB::SetStatus(SQLdb& db, const std::string& status) {
  if (AccessionNumber.empty()) {
    WriteLog("ERROR, SetStatus, AccessionNumber can't be empty");
    return false;
  }
  if (!dbLocate(db, "Worklist", "AccessionNumber", AccessionNumber)) return false;
  const std::string sql = "UPDATE Worklist SET SPSStatus=" + SQLQuote(status) +
                          " WHERE AccessionNumber=" + SQLQuote(AccessionNumber);
  if (db.Exec(sql) != 0) {
    WriteLog("ERROR, WorklistDB::SetStatus, " + db.errorText);
    return false;
  }
  if (db.Changes() == 0) return false;  // deleted meanwhile
  WriteLog("INFO, Status set to:" + LogPiece(status) +
           " for AccessionNumber=" + LogPiece(AccessionNumber));
  return true;
}

WorklistDB::StatusChange WorklistDB::SetStatusIfUnchanged(SQLdb& db, const std::string& status) {
  if (AccessionNumber.empty()) {
    WriteLog("ERROR, SetStatus, AccessionNumber can't be empty");
    return StatusChange::Failed;
  }
  // IFNULL: a query reads a NULL value as empty, so that is what the
  // caller holds for it.
  static const char kSql[] =
      "UPDATE Worklist SET SPSStatus=? WHERE AccessionNumber=? AND IFNULL(SPSDate,'')=? AND "
      "IFNULL(SPSTime,'')=? AND IFNULL(SPSStatus,'')=?";
  const auto statementText = [&] {
    return "UPDATE Worklist SET SPSStatus=" + SQLQuote(LogPiece(status)) +
           " WHERE AccessionNumber=" + SQLQuote(LogPiece(AccessionNumber)) +
           " AND SPSDate=" + SQLQuote(LogPiece(SPSDate)) +
           " AND SPSTime=" + SQLQuote(LogPiece(SPSTime)) +
           " AND SPSStatus=" + SQLQuote(LogPiece(SPSStatus));
  };
  db.SetBusyTimeout(kQueryBusyTimeoutMs);  // waits for another writer as a query does
  if (db.ExecPrepared(kSql, {status, AccessionNumber, SPSDate, SPSTime, SPSStatus},
                      statementText) != 0) {
    WriteLog("ERROR, WorklistDB::SetStatus, " + db.errorText);
    return StatusChange::Failed;
  }
  if (db.Changes() == 0) return StatusChange::LeftAlone;
  WriteLog("INFO, Status set to:" + LogPiece(status) +
           " for AccessionNumber=" + LogPiece(AccessionNumber));
  return StatusChange::Set;
}

WorklistResult WorklistDB::Delete(SQLdb& db) {
  if (AccessionNumber.empty()) {
    WriteLog("ERROR, WorklistDB::Delete, Accession Number is empty");
    return WorklistResult::Failed;
  }
  const std::string key = SQLQuote(AccessionNumber);
  const std::string missing =
      "WARNING, WorklistDB::Delete, Accession Number does not exist, " + LogPiece(AccessionNumber);
  // Kept statements with the key bound; a key with a NUL byte goes in as a
  // literal, which Query refuses with its lines, and nothing is deleted.
  std::vector<SQLRow> rows;
  const int looked = AccessionNumber.find('\0') == std::string::npos
                         ? db.QueryPrepared("SELECT 1 FROM Worklist WHERE AccessionNumber=?",
                                            {AccessionNumber}, rows)
                         : db.Query("SELECT * FROM Worklist WHERE AccessionNumber=" + key, rows);
  if (looked != 0) {
    WriteLog("ERROR, WorklistDB::Delete, " + db.errorText);
    return WorklistResult::Failed;
  }
  if (rows.empty()) {
    WriteLog(missing);
    return WorklistResult::NotStoredOnCancel;
  }
  if (db.ExecPrepared("DELETE FROM Worklist WHERE AccessionNumber=?", {AccessionNumber}, [&key] {
        return "DELETE FROM Worklist WHERE AccessionNumber=" + key;
      }) != 0) {
    WriteLog("ERROR, WorklistDB::Delete, " + db.errorText);
    return WorklistResult::Failed;
  }
  if (db.Changes() == 0) {  // deleted by another connection meanwhile
    WriteLog(missing);
    return WorklistResult::NotStoredOnCancel;
  }
  return WorklistResult::Done;
}

WorklistResult WorklistDB::Load(SQLdb& db) {
  if (AccessionNumber.empty()) {
    WriteLog("ERROR, WorklistDB::Load, Accession Number is empty");
    return WorklistResult::Failed;
  }
  // Each column's bytes as stored: blanks and older bytes come back as
  // they are.
  static const std::string sql = [] {
    std::string columns;
    for (const Column& c : kColumns) columns += std::string(columns.empty() ? "" : ", ") + c.name;
    return "SELECT " + columns + " FROM Worklist WHERE AccessionNumber=?";
  }();
  std::vector<SQLRow> rows;
  if (AccessionNumber.find('\0') != std::string::npos ||
      db.QueryPrepared(sql, {AccessionNumber}, rows) != 0) {
    WriteLog("ERROR, WorklistDB::Load, " + db.errorText);
    return WorklistResult::Failed;
  }
  if (rows.empty()) return WorklistResult::NotStoredOnChange;
  const SQLRow& row = rows.front();
  size_t i = 0;
  for (const Column& c : kColumns) this->*c.field = i < row.size() ? row[i++] : std::string();
  return WorklistResult::Done;
}

WorklistResult WorklistDB::UpdateFields(SQLdb& db,
                                        const std::vector<std::string WorklistDB::*>& fields,
                                        NamePart namePart) {
  if (AccessionNumber.empty()) {
    WriteLog("ERROR, WorklistDB::Update, AccessionNumber can't be empty");
    return WorklistResult::Failed;
  }
  std::vector<const Column*> assigned;
  for (const Column* c : UpdateColumns()) {
    for (std::string WorklistDB::*f : fields)
      if (c->field == f) assigned.push_back(c);
  }
  if (assigned.empty()) {
    if (!dbLocate(db, "Worklist", "AccessionNumber", AccessionNumber)) {
      LogMissing(AccessionNumber);
      return db.lastResult == 0 ? WorklistResult::NotStoredOnChange : WorklistResult::Failed;
    }
    return WorklistResult::Done;
  }
  return RunUpdate(db, *this, assigned, false, namePart);
}
