// HL7FileImport: the drop-folder import of order files. HL7 texts go through
// the same road as orders received over TCP; XML files carry the entry's
// fields as name="value" attributes. Every processed file leaves a one-line
// result file behind.
//
// The service runs with more rights than whoever drops the files, so the
// folders are handled as hostile: inputs are opened without following a
// link and read only when they are regular files, and a result is written
// to a new file of a name of our own (never an existing file, never through
// a link) that is then renamed to its place.
#include "hl7/HL7FileImport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "common/Log.h"
#include "common/UID.h"
#include "db/SQLdb.h"
#include "db/WorklistDB.h"
#include "hl7/HL7Message.h"
#include "hl7/OrderText.h"
#include "hl7/THL7Server.h"
#include "hl7/XmlAttributes.h"
#include "settings/ServiceSettings.h"

namespace fs = std::filesystem;

namespace {

const char kProcessed[] = "Message Processed";
const char kXMLError[] = "ERROR processing XML document";
const char kHL7Error[] = "ERROR processing HL7 Message";

std::string Hex8(int code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(code));
  return buf;
}

// Which file a name stood for when it was processed.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long mtimeNs = 0;
  bool operator==(const FileStamp& o) const {
    return std::tie(device, inode, size, mtimeNs) == std::tie(o.device, o.inode, o.size, o.mtimeNs);
  }
};

FileStamp StampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// Kept by the timer thread between polls: inputs that were imported but
// could not be deleted (imported again only once they change), and links
// already reported.
std::map<std::string, FileStamp> undeletable;
std::set<std::string> reportedLinks;

// An input file opened for reading: never through a link, never waiting on
// a FIFO. Closed by the destructor.
class InputFile {
 public:
  explicit InputFile(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) {
    if (fd_ < 0) {
      error_ = errno;
    } else if (fstat(fd_, &st_) != 0) {
      error_ = errno;
    } else if (!S_ISREG(st_.st_mode)) {
      error_ = EINVAL;
    }
  }
  ~InputFile() {
    if (fd_ >= 0) close(fd_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // 0 when a regular file is open; else the reason (ELOOP for a link).
  int Error() const { return error_; }
  const struct stat& Stat() const { return st_; }

  // The whole file; false with `why` set on a read error.
  bool ReadAll(std::string& bytes, std::string& why) const {
    bytes.clear();
    bytes.reserve(static_cast<size_t>(st_.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = Hex8(errno);
        return false;
      }
      if (n == 0) return true;
      bytes.append(buf, static_cast<size_t>(n));
      if (bytes.size() > HL7FileImportMaxBytes) {  // grew while we read it
        why = "larger than " + std::to_string(HL7FileImportMaxBytes) + " bytes";
        return false;
      }
    }
  }

 private:
  int fd_;
  int error_ = 0;
  struct stat st_ {};
};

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

std::string VanishedText(const std::string& path) {
  std::string result = "ERROR, " + path + " does not exists!";
  WriteLog("INFO, HL7FileProcess, " + result);
  return result;
}

std::string TooLargeText(const std::string& path) {
  return "ERROR, " + path + " is larger than " + std::to_string(HL7FileImportMaxBytes) + " bytes";
}

// The result text for an open input, logged; "" when it could not be read
// (logged; nothing was processed).
std::string Process(const std::string& path, const InputFile& in) {
  std::string result;
  if (static_cast<std::uintmax_t>(in.Stat().st_size) > HL7FileImportMaxBytes) {
    result = TooLargeText(path);
  } else {
    std::string bytes, why;
    if (!in.ReadAll(bytes, why)) {
      WriteLog("ERROR, HL7FileProcess, reading: " + path + ", " + why);
      return "";
    }
    if (FileExtension(path) == ".xml") {
      result = ProcessXMLText(bytes);
    } else {
      result =
          ProcessHL7Message(AsCrLfLines(bytes), OrderSource::File).result == WorklistResult::Done
              ? kProcessed
              : kHL7Error;
    }
  }
  WriteLog("INFO, HL7FileProcess, " + result);
  return result;
}

// A new result file of a name of our own in the output folder; its name is
// not made from the input's, so any input name fits. -1 on failure.
int NewResultFile(std::string& tempPath) {
  std::string pattern = ServiceSettings::HL7OutDir + ".result-XXXXXX";
  // mkostemp creates the file with O_EXCL: never an existing file or link.
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) tempPath = pattern;
  return fd;
}

bool WriteAllAndSync(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fdatasync(fd) == 0;
}

void WriteError(const std::string& outPath, int code) {
  WriteLog("ERROR, CheckHL7Messages, writing: " + outPath + ", " + Hex8(code));
}

// The names of the input folder's regular files, in the order the file
// system lists them. Links are left alone (reported once each); other
// special files and folders are skipped.
std::vector<std::string> InputFiles(const std::string& folder) {
  std::vector<std::string> names;
  std::set<std::string> present;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    const std::string name = it->path().filename().string();
    present.insert(name);
    if (it->is_symlink(typeError)) {
      if (reportedLinks.insert(name).second)
        WriteLog("WARNING, CheckHL7Messages, " + name + " is a link, left alone");
      continue;
    }
    if (it->is_regular_file(typeError)) names.push_back(name);
  }
  if (ec) return names;
  // Forget what is no longer there.
  for (auto it = undeletable.begin(); it != undeletable.end();)
    it = present.count(it->first) ? std::next(it) : undeletable.erase(it);
  for (auto it = reportedLinks.begin(); it != reportedLinks.end();)
    it = present.count(*it) ? std::next(it) : reportedLinks.erase(it);
  return names;
}

// Imports one input at most once: its result goes to a new file that is
// renamed over HL7out/<name> (a link there is replaced, never followed),
// then the input is deleted. An input that cannot be read, or whose result
// cannot be written, is left for the next poll; one that cannot be deleted
// is not imported again until it changes.
void ProcessOneFile(const std::string& name) {
  const std::string path = ServiceSettings::HL7InDir + name;
  const std::string outPath = ServiceSettings::HL7OutDir + name;
  InputFile in(path);
  if (in.Error() == ELOOP) {
    if (reportedLinks.insert(name).second)
      WriteLog("WARNING, CheckHL7Messages, " + name + " is a link, left alone");
    return;
  }
  // Gone since the listing: it still gets its result file with the error
  // text; replaced by something else than a regular file: left.
  const bool vanished = in.Error() == ENOENT;
  if (in.Error() == EINVAL) return;
  if (in.Error() != 0 && !vanished) {
    WriteLog("ERROR, HL7FileProcess, reading: " + path + ", " + Hex8(in.Error()));
    return;
  }
  const FileStamp stamp = vanished ? FileStamp{} : StampOf(in.Stat());
  auto done = undeletable.find(name);
  if (!vanished && done != undeletable.end() && done->second == stamp) return;

  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(outPath, ec))) {
    WriteError(outPath, EISDIR);
    return;
  }
  std::string tempPath;
  int temp = NewResultFile(tempPath);
  if (temp < 0) {
    WriteError(outPath, errno);
    return;
  }
  std::string result = vanished ? VanishedText(path) : Process(path, in);
  bool written = !result.empty() && WriteAllAndSync(temp, result + "\r\n");
  int writeError = errno;
  close(temp);
  if (result.empty() || !written || std::rename(tempPath.c_str(), outPath.c_str()) != 0) {
    if (!result.empty()) WriteError(outPath, written ? errno : writeError);
    unlink(tempPath.c_str());
    return;
  }
  if (vanished) return;
  if (unlink(path.c_str()) != 0) {
    WriteLog("ERROR, CheckHL7Messages, deleting: " + name + ", " + Hex8(errno));
    undeletable[name] = stamp;
  } else {
    undeletable.erase(name);
  }
}

}  // namespace

namespace {

// The field an attribute of an XML order sets, or null for another name.
std::string WorklistDB::*XMLField(const std::string& name) {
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
    if (name == f.attribute) return f.field;
  }
  return nullptr;
}

// The attributes of an XML order, each read into UTF-8, decoded as XML
// defines and checked. The first attribute whose (last) value cannot be
// stored is remembered with the reason; so is a reference that is no XML
// in an attribute the import does not read, which makes the file no XML
// document.
class XmlOrderReader {
 public:
  explicit XmlOrderReader(const OrderCharset& charset) : charset_(charset) {}

  void Attribute(std::string_view nameBytes, std::string_view raw) {
    const std::string name(nameBytes);
    std::string WorklistDB::*field = XMLField(name);
    std::string value, why;
    if (!field) {
      if (!DecodeXmlAttributeValue(raw, value, why) && !malformed_)
        malformed_ = Problem{nullptr, name + " " + why, std::string(raw)};
      return;
    }
    const ValueKind kind = KindOf(field);
    std::string utf8;
    if (OrderTextToUtf8(raw, charset_, utf8, why) && DecodeXmlAttributeValue(utf8, value, why)) {
      BlanksForLineBreaks(value, kind);  // ElementTree writes a line break as &#10;
      if (StandInForSeparators(value, kind))
        WriteLog("WARNING, ProcessXML, " + name + " " + kStandInNote + ": " + ForLog(raw));
      why = ValueProblem(value, kind);
    }
    std::erase_if(problems_, [field](const Problem& p) { return p.field == field; });
    if (why.empty()) {
      record.*field = std::move(value);
    } else {
      record.*field = "";
      problems_.push_back({field, name + " " + why, std::string(raw)});
    }
  }

  // Descriptions are free text; the rest are dates, times, names, IDs,
  // UIDs and codes.
  static ValueKind KindOf(std::string WorklistDB::*field) {
    if (field == &WorklistDB::AccessionNumber) return ValueKind::AccessionNumber;
    if (field == &WorklistDB::SPSDate) return ValueKind::Date;
    if (field == &WorklistDB::SPSTime) return ValueKind::Time;
    if (field == &WorklistDB::RequestedProcedureDescription ||
        field == &WorklistDB::SPSDescription || field == &WorklistDB::PatientTransport)
      return ValueKind::FreeText;
    return ValueKind::Text;
  }

  // False, with the reason logged, when an attribute cannot be stored.
  bool Acceptable() const {
    const Problem* p = malformed_ ? &*malformed_ : problems_.empty() ? nullptr : &problems_.front();
    if (!p) return true;
    WriteLog("ERROR, ProcessXML, " + p->why + ": " + ForLog(p->raw));
    return false;
  }

  WorklistDB record;

 private:
  struct Problem {
    std::string WorklistDB::*field;
    std::string why;
    std::string raw;
  };
  // A value as the log shows it: in UTF-8, cut.
  std::string ForLog(std::string_view raw) const {
    return LogPiece(OrderTextForLog(raw, charset_));
  }

  OrderCharset charset_;
  std::vector<Problem> problems_;
  std::optional<Problem> malformed_;
};

// Why the document cannot be one order, or "". A file carries one order:
// with a field given twice (a batch of orders, two files joined) one entry
// would mix the fields of two, and the result line has no room to tell
// which of several orders were stored.
std::string MoreThanOneOrder(const std::vector<XmlAttribute>& attributes) {
  for (size_t i = 0; i < attributes.size(); ++i) {
    const XmlAttribute& first = attributes[i];
    if (!XMLField(std::string(first.name))) continue;
    size_t times = 1;
    bool oneTag = false;
    for (size_t j = i + 1; j < attributes.size(); ++j) {
      if (attributes[j].name != first.name) continue;
      ++times;
      oneTag = oneTag || attributes[j].tag == first.tag;
    }
    const std::string name(first.name);
    if (oneTag) return "gives " + name + " twice in one tag";
    if (times > 1)
      return "holds more than one order: " + name + " is given " + std::to_string(times) +
             " times, and a file carries one order";
  }
  return "";
}

}  // namespace

void SetXMLField(WorklistDB& r, const std::string& name, const std::string& value) {
  if (std::string WorklistDB::*field = XMLField(name)) r.*field = value;
}

std::string ProcessXMLText(const std::string& bytes) {
  const std::string encoding = XmlDeclaredEncoding(bytes);
  OrderCharset charset;
  if (!XmlCharsetOf(encoding, bytes, charset)) {
    WriteLog("ERROR, ProcessXML, the declared encoding " + LogPiece(encoding) +
             " is not one this system reads");
    return kXMLError;
  }
  std::vector<XmlAttribute> attributes;
  std::string why;
  if (!ReadXmlAttributes(bytes, attributes, why)) {
    WriteLog("ERROR, ProcessXML, the document " + why);
    return kXMLError;
  }
  if (const std::string several = MoreThanOneOrder(attributes); !several.empty()) {
    WriteLog("ERROR, ProcessXML, the document " + several + "; nothing stored");
    return kXMLError;
  }
  XmlOrderReader reader(charset);
  for (const XmlAttribute& a : attributes) reader.Attribute(a.name, a.raw);
  if (!reader.Acceptable()) return kXMLError;
  WorklistDB& record = reader.record;
  SQLdb db(kDatabaseName, kOpenReadWrite);
  if (!db.isOpen) return kXMLError;
  record.StudyInstanceUID = NewUniqueUID();
  WorklistResult status = record.Insert(db);
  if (status == WorklistResult::Done) return kProcessed;
  // A file imported again after a crash between the store and its removal:
  // its order is there already, as long as the entry is still what the file
  // asks (its status included: a step since started or done is not).
  if (status == WorklistResult::AccessionUsed &&
      record.IsStored(db, {&WorklistDB::StudyInstanceUID, &WorklistDB::SOPInstanceUID})) {
    WriteLog("INFO, ProcessXML, order for AccessionNumber=" + LogPiece(record.AccessionNumber) +
             " is stored already, unchanged");
    return kProcessed;
  }
  WriteLog("ERROR, ProcessXML, proc->Insert, status=" + std::to_string(ResultCode(status)));
  return kXMLError;
}

std::string ProcessXML(const std::string& path) {
  InputFile in(path);
  std::string bytes, why = in.Error() ? Hex8(in.Error()) : "";
  if (in.Error() != 0 || static_cast<std::uintmax_t>(in.Stat().st_size) > HL7FileImportMaxBytes ||
      !in.ReadAll(bytes, why)) {
    WriteLog("ERROR, ProcessXML, reading: " + path + ", " + (why.empty() ? "too large" : why));
    return kXMLError;
  }
  return ProcessXMLText(bytes);
}

std::string HL7FileProcess(const std::string& path) {
  InputFile in(path);
  if (in.Error() == ENOENT) return VanishedText(path);
  if (in.Error() != 0) {
    WriteLog("ERROR, HL7FileProcess, reading: " + path + ", " + Hex8(in.Error()));
    return "";
  }
  return Process(path, in);
}

void CheckHL7Messages(const std::function<bool()>& stopped) {
  if (ServiceSettings::HL7InDir.empty()) {
    WriteLog("ERROR, CheckHL7Messages, folder name is empty");
    return;
  }
  for (const std::string& name : InputFiles(ServiceSettings::HL7InDir)) {
    if (stopped && stopped()) return;  // the rest waits in the folder
    ProcessOneFile(name);
  }
}
