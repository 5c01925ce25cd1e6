// Shared pieces of the HL7 order tests: a service folder with a fresh
// database and log, readers of worklist rows and log lines, builders of HL7
// segments, and a raw TCP client for MLLP.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/Log.h"
#include "db/CreateTables.h"
#include "db/SQLQuote.h"
#include "db/SQLdb.h"
#include "platform/Clock.h"
#include "settings/ServiceSettings.h"
#include "support/TestSupport.h"

namespace hl7test {

// Column positions of a Worklist row (SELECT *).
enum Col {
  PatientID,
  PatientName,
  PatientBD,
  PatientSex,
  ReferringPhysician,
  AccessionNumber,
  MedicalAlerts,
  PatientState,
  PatientTransport,
  StudyInstanceUID,
  RequestedProcedureDescription,
  Modality,
  SPSDate,
  SPSTime,
  PerformingPhysician,
  SPSDescription,
  SPSID,
  SPSStatus,
  ScheduledStation,
  RequestedProcedureID,
  SOPInstanceUID,
  RequestedProcedurePriority,
  kColumns
};

// A segment from HL7 field numbers: Seg("OBR", {{18, "A1"}}) gives OBR-18 = A1.
inline std::string Seg(const std::string& name, const std::map<int, std::string>& fields) {
  std::string line = name;
  int last = fields.empty() ? 0 : fields.rbegin()->first;
  for (int i = 1; i <= last; ++i) {
    auto it = fields.find(i);
    line += "|" + (it == fields.end() ? std::string() : it->second);
  }
  return line;
}

inline std::string Msh(const std::string& controlID, const std::string& type = "ORM^O01") {
  return "MSH|^~\\&|HIS|HOSP|VANTIK|RAD|20260101120000||" + type + "|" + controlID + "|P|2.3.1";
}

// Segments joined by `sep` (CR unless said otherwise), ending with it.
inline std::string Join(const std::vector<std::string>& segments, const std::string& sep = "\r") {
  std::string out;
  for (const auto& s : segments) out += s + sep;
  return out;
}

// A complete new order for one accession number.
inline std::string NewOrder(const std::string& controlID, const std::string& accession,
                            const std::string& patientID = "P1",
                            const std::string& orderControl = "NW") {
  return Join({Msh(controlID),
               Seg("PID", {{3, patientID}, {5, "DOE^JANE"}, {7, "19700101"}, {8, "F"}}),
               Seg("PV1", {{8, "77^REFER^RITA"}}),
               Seg("ORC", {{1, orderControl}, {7, "^^^20260310093015"}}),
               Seg("OBR", {{4, "CT1^CT HEAD"}, {18, accession}, {21, "CT01"}, {24, "CT"}})});
}

// A service folder: BaseDir points at it, a database with its tables, the
// log in <dir>test.log at level 1.
class ServiceFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceSettings::SetFolders(dir.path());
    std::filesystem::create_directories(ServiceSettings::HL7InDir);
    std::filesystem::create_directories(ServiceSettings::HL7OutDir);
    std::filesystem::create_directories(ServiceSettings::LogsDir);
    ASSERT_EQ(EnsureDatabase(dir.path()), DatabaseSetup::Created);
    SetLogTargets(dir.file("test.log"), "", "");
    LogLevel = 1;
  }
  void TearDown() override {
    ClearLogTargets();
    ResetClock();
  }

  std::string LogText() const {
    return testsupport::FileExists(dir.file("test.log"))
               ? testsupport::ReadFile(dir.file("test.log"))
               : std::string();
  }
  bool LogHas(const std::string& text) const { return LogText().find(text) != std::string::npos; }

  std::vector<SQLRow> Fields(const std::string& sql) const {
    SQLdb db("quillon", kOpenReadOnly);
    std::vector<SQLRow> rows;
    EXPECT_EQ(db.Query(sql, rows), 0) << sql;
    return rows;
  }
  std::vector<std::string> Rows(const std::string& sql) const {
    return testsupport::RowTexts(Fields(sql));
  }
  int EntryCount() const { return static_cast<int>(Rows("SELECT * FROM Worklist").size()); }

  // The stored entry as its 22 column values, or nothing.
  std::optional<std::vector<std::string>> Entry(const std::string& accession) const {
    auto rows = Fields("SELECT * FROM Worklist WHERE AccessionNumber=" + SQLQuote(accession));
    if (rows.empty()) return std::nullopt;
    std::vector<std::string> cols = rows.front();
    cols.resize(kColumns);
    return cols;
  }

  testsupport::TempDir dir;
};

// A blocking TCP client to 127.0.0.1 for the listener tests, from another
// loopback address when `from` is given (Linux routes all of 127/8 to the
// loopback).
class RawClient {
 public:
  explicit RawClient(int port, const std::string& from = "");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads until `count` MLLP acknowledgements (each ending 0x1C 0x0D) came
  // or 30 s passed; returns them with their blocks.
  std::vector<std::string> ReadAcks(size_t count);
  // True when nothing more arrives within `ms`.
  bool Quiet(int ms);
  int Handle() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// Frames one message: 0x0B + text + 0x1C 0x0D.
inline std::string Frame(const std::string& text) { return "\x0B" + text + "\x1C\x0D"; }

// Field n (from 1) of the segment `name` inside an acknowledgement.
std::string AckField(const std::string& ack, const std::string& name, int n);

}  // namespace hl7test
