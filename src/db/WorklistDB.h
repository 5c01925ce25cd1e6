// WorklistDB: one entry of the table Worklist, with the operations that
// write it; dbInsert: an INSERT statement under construction.
// Every operation is given an open SQLdb that the caller owns.
#pragma once

#include <string>
#include <vector>

class SQLdb;

// The outcome of a worklist operation, and so of an HL7 order. The values
// are fixed: the acknowledgements and the result files are built on them.
enum class WorklistResult : int {
  Done = 0,               // stored, changed or deleted (or nothing to change)
  AccessionUsed = 1,      // insert: the accession number is already stored
  NotStoredOnCancel = 2,  // delete: no entry has the accession number
  NotStoredOnChange = 3,  // update: no entry has the accession number
  Failed = -1,            // a required field is empty, or the database failed
};

// The number a result stands for (what a log line shows).
constexpr int ResultCode(WorklistResult r) { return static_cast<int>(r); }

class WorklistDB {
 public:
  // Done; AccessionUsed (also when a concurrent insert got there first);
  // Failed when a required field is empty or the database failed.
  [[nodiscard]] WorklistResult Insert(SQLdb& db);
  // What an update does with a status that a modality reported.
  enum class StatusRule {
    Assign,        // SPSStatus, when set, is written whatever the entry holds
    KeepReported,  // an entry IN PROGRESS or COMPLETED keeps that status
                   // (logged): a change order never reopens a step that has
                   // started or ended; a DISCONTINUED one takes SPSStatus
                   // (logged): the exam was rescheduled
  };
  // Done (also when there is nothing to change); NotStoredOnChange when no
  // entry has the accession number or the look-up failed; Failed for an
  // empty accession number or a failed statement.
  [[nodiscard]] WorklistResult Update(SQLdb& db, StatusRule rule = StatusRule::Assign);
  // True when the status was written.
  [[nodiscard]] bool SetStatus(SQLdb& db, const std::string& status);
  // What a conditional status change did.
  enum class StatusChange {
    Set,        // written, with SetStatus's line
    LeftAlone,  // the entry changed or went meanwhile: nothing written
    Failed,     // empty accession number or a failed statement (logged)
  };
  // SetStatus for work that decided on an entry it read earlier: the status
  // is written only while the entry still holds this object's SPSDate,
  // SPSTime and SPSStatus (a NULL one as empty, as a query reads it),
  // checked in the UPDATE itself, so that what another connection changed
  // meanwhile is never overwritten.
  [[nodiscard]] StatusChange SetStatusIfUnchanged(SQLdb& db, const std::string& status);
  // Done; NotStoredOnCancel; Failed for an empty accession number or a
  // database failure.
  [[nodiscard]] WorklistResult Delete(SQLdb& db);

  // True when an entry with this accession number holds this object's
  // value in every column but those in `skip`; false when it differs, is
  // missing, or the look-up failed.
  [[nodiscard]] bool IsStored(SQLdb& db, const std::vector<std::string WorklistDB::*>& skip);
  // Reads every column of the entry whose accession number is exactly
  // this one, byte for byte. Done; NotStoredOnChange when there is none;
  // Failed for an empty accession number or a database failure.
  [[nodiscard]] WorklistResult Load(SQLdb& db);
  // Which part of the stored PatientName an update writes. A name shows
  // as two parts: the family name, up to the first "^", and the rest after
  // it. Writing one part, PatientName holds that part's new text (UTF-8),
  // and the other part is taken from the name as stored when the statement
  // runs (so a change made meanwhile is kept), read as the service reads
  // the whole stored value (StoredTextToUtf8): the name is stored whole in
  // UTF-8, the kept part byte for byte when the stored value was UTF-8 and
  // converted from an older row's Windows-1252 otherwise. A name without
  // "^" has an empty rest, and the "^" is added only when the rest is
  // written.
  enum class NamePart { Whole, Family, Rest };
  // Writes exactly the given fields, an empty one as empty, to the entry
  // whose accession number is exactly this one (the accession number
  // itself is never written). Done (also for no field, when the entry
  // exists); NotStoredOnChange when no entry has the accession number;
  // Failed for an empty accession number or a database failure.
  [[nodiscard]] WorklistResult UpdateFields(SQLdb& db,
                                            const std::vector<std::string WorklistDB::*>& fields,
                                            NamePart namePart = NamePart::Whole);

  // Creates the table Worklist with the index that serves worklist queries;
  // true when both statements succeeded.
  [[nodiscard]] static bool CreateTable(SQLdb& db);

  std::string PatientID;
  std::string PatientName;
  std::string PatientBD;
  std::string PatientSex;
  std::string ReferringPhysician;
  std::string AccessionNumber;
  std::string MedicalAlerts;
  std::string PatientState;
  std::string PatientTransport;
  std::string StudyInstanceUID;
  std::string RequestedProcedureDescription;
  std::string Modality;
  std::string SPSDate;
  std::string SPSTime;
  std::string PerformingPhysician;
  std::string SPSDescription;
  std::string SPSID;
  std::string SPSStatus;
  std::string ScheduledStation;
  std::string RequestedProcedureID;
  std::string SOPInstanceUID;
  std::string RequestedProcedurePriority;
};
