// HL7Message: one received HL7 message through the order parser, and the
// ACK^O01 that answers it. Shared by the TCP listener and the order file
// import.
#include "hl7/HL7Message.h"

#include <mutex>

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

WorklistResult ProcessHL7Message(const std::string& text) {
  if (text.find("ORM^O01") == std::string::npos) return WorklistResult::Failed;
  return OrderCommitter::Commit(text);
}

std::string HL7Acknowledgement(WorklistResult result, const std::string& receivedControlID,
                               const std::string& receiveTime, const std::string& controlID) {
  std::string ack(1, kStartBlock);
  ack +=
      "MSH|^~\\&|" + AckApplications + "|" + receiveTime + "||ACK^O01|" + controlID + "|P|2.3.1\r";
  if (result == WorklistResult::Done) {
    ack += "MSA|AA|" + receivedControlID + "\r";
  } else {
    ack += "MSA|AE|" + receivedControlID + "|" + ReasonText(result) + "\r";
  }
  ack += kEndBlock;
  return ack;
}
