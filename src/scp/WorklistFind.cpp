// WorklistFind: answers Modality Worklist C-FIND requests. Every entry that
// the query finds goes back as one pending response whose elements are
// filled from the entry's columns, then the final response.
#include "scp/WorklistFind.h"

#include <exception>
#include <fstream>

#include "common/Log.h"
#include "common/Util.h"
#include "dicom/DcmObj.h"
#include "dicom/DcmTag.h"
#include "dicom/WellKnownUIDs.h"
#include "net/Dimse.h"
#include "net/PDU_Service.h"
#include "scp/WorklistQuery.h"
#include "settings/ServiceSettings.h"

namespace {

// The response value of one request element for the current row.
std::string ResponseValue(uint16_t group, uint16_t element, const std::string& row,
                          const std::string& columns, int count) {
  auto col = [&](const char* name) { return GetColumnValue(name, row, columns, count); };
  switch ((static_cast<uint32_t>(group) << 16) | element) {
    case 0x00080005:
      return "ISO_IR 100";
    case 0x00080050:
      return col("AccessionNumber");
    case 0x00080060:
      return col("Modality");
    case 0x00080090:
      return col("ReferringPhysician");
    case 0x00100010:
      return col("PatientName");
    case 0x00100020:
      return col("PatientID");
    case 0x00100030:
      return col("PatientBD");
    case 0x00100040:
      return col("PatientSex");
    case 0x00102000:
      return col("MedicalAlerts");
    case 0x00104000:
      return col("PatientState");
    case 0x0020000D:
      return col("StudyInstanceUID");
    case 0x00321060: {
      std::string v = col("RequestedProcedureDescription");
      return v.empty() ? col("SPSDescription") : v;
    }
    case 0x00400001:
      return col("ScheduledStation");
    case 0x00400002:
      return col("SPSDate");
    case 0x00400003:
      return col("SPSTime");
    case 0x00400006:
      return col("PerformingPhysician");
    case 0x00400007: {
      std::string v = col("SPSDescription");
      if (v.find('^') == std::string::npos) return v;
      std::string fourth = GetField(4, "^", v);
      return fourth.empty() ? GetField(2, "^", v) : fourth;
    }
    case 0x00400009:
      return col("SPSID");
    case 0x00400010:
      return col("ScheduledStation");
    case 0x00401001:
      return col("RequestedProcedureID");
    case 0x00401003:
      return col("RequestedProcedurePriority");
    case 0x00401004:
      return col("PatientTransport");
    default:
      return "";
  }
}

}  // namespace

std::string GetWLFilter(const std::string& callingAET) {
  std::ifstream in(ServiceSettings::BaseDir + "wlfilter.txt", std::ios::binary);
  if (!in) return "";
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (GetField(1, "|", line) == callingAET) return line;
  }
  return "";
}

std::string GetColumnValue(const std::string& name, const std::string& row,
                           const std::string& columns, int /*count*/) {
  // Every column of the list is looked at: a request may name the
  // two-column key more than once. One pass over the list: this runs for
  // every returned attribute of every row.
  size_t start = 0;
  for (int i = 1;; ++i) {
    size_t end = columns.find(',', start);
    size_t length = (end == std::string::npos ? columns.size() : end) - start;
    if (Trim(columns.substr(start, length)) == name) return Trim(GetField(i, ";", row));
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

void CreateWLResponse(DcmObj& request, DcmObj& response, const std::string& row,
                      const std::string& columns, int count) {
  for (DcmItem& item : request.Items) {
    if (item.Obj) {
      DcmObj& nestedRequest = *item.Obj;
      auto nested = std::make_unique<DcmObj>();
      nested->ExplicitVR = response.ExplicitVR;
      nested->Header.Group = nestedRequest.Header.Group;
      nested->Header.Element = nestedRequest.Header.Element;
      try {
        CreateWLResponse(nestedRequest, *nested, row, columns, count);
      } catch (const std::exception& e) {
        WriteLog(std::string("ERROR, CreateWLResponse, ") + e.what());
      }
      nested->Header.Length = nested->Length();
      uint16_t group = nested->Header.Group;
      uint16_t element = nested->Header.Element;
      response.AddSequence(group, element, std::move(nested));
      continue;
    }
    const DcmTag& tag = *item.Tag;
    std::string value = ResponseValue(tag.Group, tag.Element, row, columns, count);
    if (!value.empty()) {
      response.AppendTag(tag.Group, tag.Element, value);
      if (tag.Group == 0x0010 && tag.Element == 0x0010 && LogLevel > 0)
        WriteLog("INFO, CreateWLResponse, Patient=" + value);
    } else if (tag.Element != 0) {
      uint32_t length = tag.Length;
      if (length != UndefinedLength && length > tag.Data.size())
        length = static_cast<uint32_t>(tag.Data.size());
      response.Append(std::make_unique<DcmTag>(tag.Group, tag.Element, length,
                                               tag.Data.empty() ? nullptr : tag.Data.data()));
    }
  }
}

namespace {

// Sends one pending response per row; false when one could not be sent or
// building it failed.
bool SendRows(PDU_Service& association, DcmObj& command, DcmObj& identifier, DcmObj& response,
              const std::vector<std::string>& rows, const std::string& columns, int count) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    try {
      if (LogLevel > 1) WriteLog("INFO, Start WL Response #" + number);
      identifier.AddTag(0x0008, 0x0005, "ISO_IR 100");
      CreateWLResponse(identifier, response, rows[i], columns, count);
      if (LogLevel > 1) WriteLog("INFO, Start cfind.WriteRSP");
      bool sent = CFind::WriteRSP(&association, &command, &response, 0xFF00);
      if (!sent)
        WriteLog("ERROR, Worklist RSP: Failed!");
      else if (LogLevel > 1)
        WriteLog("INFO, Worklist RSP: Ok!");
      if (LogLevel > 1) WriteLog("INFO, Finish cfind.WriteRSP");
      response.Clear();
      if (LogLevel > 1) WriteLog("INFO, Finish WL Response #" + number);
      if (!sent) return false;
    } catch (const std::exception& e) {
      WriteLog(std::string("ERROR, Exception at CreateWLResponse, ") + e.what());
      return false;
    } catch (...) {
      WriteLog("ERROR, Exception at CreateWLResponse");
      return false;
    }
  }
  return true;
}

}  // namespace

bool ProcessWorklistFind(PDU_Service& association, DcmObj& command) {
  DcmObj identifier;
  if (!CFind::ReadRQ(&association, &command, &identifier)) {
    WriteLog("ERROR, cfind.ReadRQ failed!");
    return false;
  }
  DcmObj response;
  std::vector<std::string> rows;
  std::string columns;
  int count = 0;

  std::string transferSyntax;
  if (!association.GetTransferSyntaxUID(association.pdata.PresentationContextID, transferSyntax))
    transferSyntax = identifier.TransferSyntax;
  std::string filter = GetWLFilter(Trim(association.assocRQ.CallingApTitle));
  if (!WLQuery(identifier, rows, columns, count, filter)) {
    WriteLog("ERROR, Querying Database");
    return false;
  }
  response.TransferSyntax = transferSyntax;
  response.ExplicitVR = transferSyntax != ImplicitLittleEndian;

  // The pending responses and the final one go out together rather than
  // one send per row.
  association.HoldMessages();
  bool ok = SendRows(association, command, identifier, response, rows, columns, count);
  rows.clear();
  if (!ok) {
    association.SendHeldMessages();
    return false;
  }
  CFind::WriteRSP(&association, &command, nullptr, 0);
  association.SendHeldMessages();
  if (LogLevel > 1) WriteLog("INFO, Finish Worklist RSP");
  return true;
}
