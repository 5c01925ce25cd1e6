// HL7Message: one received HL7 message through the order parser, and the
// ACK^O01 that answers it. Shared by the TCP listener and the order file
// import.
#include "hl7/HL7Message.h"

#include <mutex>
#include <string_view>
#include <vector>

#include "common/Log.h"
#include "hl7/HL7Fields.h"
#include "hl7/OrderCommitter.h"
#include "platform/Clock.h"
#include "platform/IniFile.h"
#include "settings/SettingsKeys.h"

namespace {

constexpr char kStartBlock = 0x0B;
constexpr char kEndBlock[] = "\x1C\x0D";

std::mutex controlIDLock;
std::string lastControlID;
int controlCounter = 0;

const char* ReasonText(WorklistResult result) {
  switch (result) {
    case WorklistResult::AccessionUsed:
      return "WARNING - NW - Duplicate Accession Number";
    case WorklistResult::NotStoredOnCancel:
      return "WARNING - CA - Accession Number does not exist";
    case WorklistResult::NotStoredOnChange:
      return "WARNING - XO - Accession Number does not exist";
    default:
      return "ERROR";
  }
}

}  // namespace

void ReadAckApplications(const std::string& baseDir) {
  AckApplications = ReadSettingText(IniFile(SettingsFile(baseDir)), setting::AckApplications);
}

std::string NextAckControlID() {
  std::string stamp = FormatClockTime("%y%m%d%H%M", ClockNow());
  std::lock_guard<std::mutex> lock(controlIDLock);
  lastControlID = stamp + std::to_string(controlCounter);
  controlCounter = (controlCounter + 1) % 1000;
  return lastControlID;
}

std::string AckControlID() {
  std::lock_guard<std::mutex> lock(controlIDLock);
  return lastControlID;
}

HL7Outcome ProcessHL7Message(const std::string& text, OrderSource source) {
  std::vector<std::string_view> segments = HL7Segments(text);
  std::string_view msh = FindMSH(segments);
  if (msh.empty()) return {};
  HL7Delimiters d = DelimitersOf(msh);
  std::string_view type = Field(msh, 9, d);
  if (Component(type, 1, d) != "ORM" || Component(type, 2, d) != "O01") {
    WriteLog("WARNING, ProcessHL7Message, message type " + LogPiece(std::string(type)) +
             " is not supported, control ID " + LogPiece(std::string(Field(msh, 10, d))));
    return {WorklistResult::Failed, true, ""};
  }
  OrderOutcome order = OrderCommitter::Commit(text, source);
  return {order.result, false, order.refusal};
}

std::string HL7Acknowledgement(const HL7Outcome& outcome, const std::string& receivedControlID,
                               const std::string& receiveTime, const std::string& controlID) {
  std::string ack(1, kStartBlock);
  ack +=
      "MSH|^~\\&|" + AckApplications + "|" + receiveTime + "||ACK^O01|" + controlID + "|P|2.3.1\r";
  if (outcome.unsupportedType) {
    ack += "MSA|AR|" + receivedControlID + "|Unsupported message type\r";
  } else if (outcome.result == WorklistResult::Done) {
    ack += "MSA|AA|" + receivedControlID + "\r";
  } else if (!outcome.refusal.empty()) {
    ack += "MSA|AE|" + receivedControlID + "|ERROR - " + outcome.refusal + "\r";
  } else {
    ack += "MSA|AE|" + receivedControlID + "|" + ReasonText(outcome.result) + "\r";
  }
  ack += kEndBlock;
  return ack;
}

std::string HL7Acknowledgement(WorklistResult result, const std::string& receivedControlID,
                               const std::string& receiveTime, const std::string& controlID) {
  return HL7Acknowledgement(HL7Outcome{result, false, ""}, receivedControlID, receiveTime,
                            controlID);
}
