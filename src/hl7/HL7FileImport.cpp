// Hl7folder: the drop-folder import of order files. HL7 texts go through the
// same road as orders received over TCP; XML files carry the entry's fields
// as name="value" attributes. Every processed file leaves a one-line result
// file behind.
#include "hl7/HL7FileImport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "common/Log.h"
#include "common/UID.h"
#include "db/SQLdb.h"
#include "db/WorklistDB.h"
#include "hl7/HL7Message.h"
#include "hl7/THL7Server.h"
#include "settings/ServiceSettings.h"

namespace fs = std::filesystem;

namespace {

// Input files are read whole; a larger one is left where it is.
constexpr std::uintmax_t kMaxOrderFile = 64u << 20;

const char kProcessed[] = "Message Processed";
const char kXMLError[] = "ERROR processing XML document";
const char kHL7Error[] = "ERROR processing HL7 Message";

std::string Hex8(int code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(code));
  return buf;
}

bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& why) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    why = Hex8(ec.value());
    return false;
  }
  if (size > kMaxOrderFile) {
    why = "larger than " + std::to_string(kMaxOrderFile) + " bytes";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = Hex8(errno);
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    why = Hex8(errno);
    return false;
  }
  return true;
}

// The text as lines (split at CR LF, CR or LF), each ended by CR LF.
std::string AsCrLfLines(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    out.append(text, start, i - start).append("\r\n");
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) out.append(text, start, std::string::npos).append("\r\n");
  return out;
}

// The part of the file name from its last dot on, or "".
std::string FileExtension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

bool WriteResultFile(const std::string& path, const std::string& result, std::string& why) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << result << "\r\n";
  if (out) out.close();
  if (!out) {
    why = Hex8(errno);
    return false;
  }
  return true;
}

// Regular files of the folder, in the order the file system lists them.
std::vector<std::string> InputFiles(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError)) names.push_back(it->path().filename().string());
  }
  return names;
}

// The result is written under a hidden name first and then renamed, so that
// a reader of the output folder never sees a half-written result. Creating
// that file before the input is processed tells whether a result can be
// written at all.
void ProcessOneFile(const std::string& name) {
  std::string path = ServiceSettings::HL7InDir + name;
  std::string outPath = ServiceSettings::HL7OutDir + name;
  std::string partPath = ServiceSettings::HL7OutDir + "." + name + ".part";
  std::string why;
  std::error_code ec;
  if (fs::is_directory(outPath, ec)) {
    WriteLog("ERROR, CheckHL7Messages, writing: " + outPath + ", " + Hex8(EISDIR));
    return;
  }
  if (!WriteResultFile(partPath, "", why)) {
    WriteLog("ERROR, CheckHL7Messages, writing: " + outPath + ", " + why);
    return;
  }
  std::string result = HL7FileProcess(path);
  if (result.empty()) {
    fs::remove(partPath, ec);
    return;
  }
  if (!WriteResultFile(partPath, result, why)) {
    WriteLog("ERROR, CheckHL7Messages, writing: " + outPath + ", " + why);
    fs::remove(partPath, ec);
    return;
  }
  fs::rename(partPath, outPath, ec);
  if (ec) {
    WriteLog("ERROR, CheckHL7Messages, writing: " + outPath + ", " + Hex8(ec.value()));
    fs::remove(partPath, ec);
    return;
  }
  if (!fs::remove(path, ec) || ec) {
    int code = ec ? ec.value() : ENOENT;
    WriteLog("ERROR, CheckHL7Messages, deleting: " + name + ", " + Hex8(code));
  }
}

}  // namespace

void SetXMLField(WorklistDB& r, const std::string& name, const std::string& value) {
  static const struct {
    const char* attribute;
    std::string WorklistDB::*field;
  } kFields[] = {
      {"PatientID", &WorklistDB::PatientID},
      {"PatientsName", &WorklistDB::PatientName},
      {"PatientsBirthDate", &WorklistDB::PatientBD},
      {"PatientsSex", &WorklistDB::PatientSex},
      {"RequestingPhysician", &WorklistDB::ReferringPhysician},
      {"AccessionNumber", &WorklistDB::AccessionNumber},
      {"PatientTransport", &WorklistDB::PatientTransport},
      {"RequestedProcedureDescription", &WorklistDB::RequestedProcedureDescription},
      {"Modality", &WorklistDB::Modality},
      {"ScheduledProcedureStepStartDate", &WorklistDB::SPSDate},
      {"ScheduledProcedureStepStartTime", &WorklistDB::SPSTime},
      {"ScheduledPerformingPhysiciansName", &WorklistDB::PerformingPhysician},
      {"ScheduledProcedureStepDescription", &WorklistDB::SPSDescription},
      {"ScheduledProcedureStepID", &WorklistDB::SPSID},
      {"StudyStatus", &WorklistDB::SPSStatus},
      {"RequestedProcedureID", &WorklistDB::RequestedProcedureID},
  };
  for (const auto& f : kFields) {
    if (name == f.attribute) {
      r.*f.field = value;
      return;
    }
  }
}

std::string ProcessXMLText(const std::string& bytes) {
  WorklistDB record;
  std::string name, value;
  int state = 0;
  for (char c : bytes) {
    if (state == 0) {
      if (c == '=')
        state = 1;
      else if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
        name.clear();
      else
        name += c;
    } else if (state == 1) {
      if (c == '"') state = 2;
    } else if (c == '"') {
      SetXMLField(record, name, value);
      name.clear();
      value.clear();
      state = 0;
    } else {
      value += c;
    }
  }
  SQLdb db(kDatabaseName, kOpenReadWrite);
  if (!db.isOpen) return kXMLError;
  record.StudyInstanceUID = GenerateUID("123", record.PatientID, record.AccessionNumber,
                                        record.SPSDate, record.SPSTime, "11");
  WorklistResult status = record.Insert(db);
  if (status == WorklistResult::Done) return kProcessed;
  WriteLog("ERROR, ProcessXML, proc->Insert, status=" + std::to_string(ResultCode(status)));
  return kXMLError;
}

std::string ProcessXML(const std::string& path) {
  std::string bytes, why;
  if (!ReadWholeFile(path, bytes, why)) {
    WriteLog("ERROR, ProcessXML, reading: " + path + ", " + why);
    return kXMLError;
  }
  return ProcessXMLText(bytes);
}

std::string HL7FileProcess(const std::string& path) {
  std::error_code ec;
  std::string result;
  if (!fs::exists(path, ec)) {
    result = "ERROR, " + path + " does not exists!";
  } else {
    std::string bytes, why;
    if (!ReadWholeFile(path, bytes, why)) {
      WriteLog("ERROR, HL7FileProcess, reading: " + path + ", " + why);
      return "";
    }
    if (FileExtension(path) == ".xml") {
      result = ProcessXMLText(bytes);
    } else {
      result =
          ProcessHL7Message(AsCrLfLines(bytes)) == WorklistResult::Done ? kProcessed : kHL7Error;
    }
  }
  WriteLog("INFO, HL7FileProcess, " + result);
  return result;
}

void CheckHL7Messages() {
  if (ServiceSettings::HL7InDir.empty()) {
    WriteLog("ERROR, CheckHL7Messages, folder name is empty");
    return;
  }
  for (const std::string& name : InputFiles(ServiceSettings::HL7InDir)) ProcessOneFile(name);
}
