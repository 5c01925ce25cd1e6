// WorklistDB: one entry of the table Worklist, with the operations that
// write it; dbInsert: an INSERT statement under construction.
// Every operation is given an open SQLdb that the caller owns.
#pragma once

#include <string>

class SQLdb;

class WorklistDB {
 public:
  // 0 inserted; 1 the accession number is already used (also when a
  // concurrent insert got there first); -1 required field empty or failure.
  int Insert(SQLdb& db);
  // 0 updated or nothing to change; 3 no such accession number;
  // -1 empty accession number or failure.
  int Update(SQLdb& db);
  // True when the status was written.
  bool SetStatus(SQLdb& db, const std::string& status);
  // 0 deleted; 2 no such accession number; -1 empty accession number or
  // failure.
  int Delete(SQLdb& db);

  // Creates the table Worklist with the index that serves worklist queries;
  // true when both statements succeeded.
  static bool CreateTable(SQLdb& db);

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
