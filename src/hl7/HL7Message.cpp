// HL7Message: one received HL7 message through the order parser, and the
// ACK^O01 that answers it. Shared by the TCP listener and the order file
// import.
#include "hl7/HL7Message.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/Log.h"
#include "common/TextEncoding.h"
#include "hl7/HL7Fields.h"
#include "hl7/OrderCommitter.h"
#include "hl7/OrderText.h"
#include "platform/Clock.h"
#include "platform/IniFile.h"
#include "settings/SettingsKeys.h"

namespace {

// MLLP framing: every acknowledgement starts with this byte and ends with the two bytes of
// kEndBlock (its terminating null is not appended).
constexpr char kStartBlock = 0x0B;
constexpr char kEndBlock[] = "\x1C\x0D";

// Guards lastControlID and controlCounter, which all connections share through NextAckControlID
// and AckControlID.
std::mutex controlIDLock;
std::string lastControlID;
int controlCounter = 0;

// The MSA-3 text when no refusal reason was given; Failed and any other result get plain "ERROR".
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
  // Replaces the global, so it must run before the listener starts reading AckApplications.
  AckApplications = ReadSettingText(IniFile(SettingsFile(baseDir)), setting::AckApplications);
}

std::string NextAckControlID() {
  // The clock is read outside the lock; only the ID assembly and counter step are serialized.
  std::string stamp = FormatClockTime("%y%m%d%H%M", ClockNow());
  std::lock_guard<std::mutex> lock(controlIDLock);
  // The counter is not padded: 7 appends "7" and 123 appends "123", so IDs differ in length.
  lastControlID = stamp + std::to_string(controlCounter);
  // 999 wraps to 0, so within one minute an ID repeats after 1000 acknowledgements.
  controlCounter = (controlCounter + 1) % 1000;
  return lastControlID;
}

// The ID last made by any connection, which may not be the caller's own.
std::string AckControlID() {
  std::lock_guard<std::mutex> lock(controlIDLock);
  return lastControlID;
}

namespace {

// The character set of a message as its MSH-18 names it; false when this
// system does not read that set.
bool MessageCharset(const std::string& text, std::string_view msh, const HL7Delimiters& d,
                    OrderCharset& charset) {
  // Only MSH-18's first repetition names the set; the whole text is also passed to HL7CharsetOf.
  return HL7CharsetOf(FirstRepetition(Field(msh, 18, d), d), text, charset);
}

// A field of the message for a log line: in UTF-8, cut.
std::string FieldForLog(const std::string& text, std::string_view msh, const HL7Delimiters& d,
                        std::string_view field) {
  OrderCharset charset;
  // ASCII needs no conversion; a set this system cannot read is logged as its raw bytes.
  if (IsAscii(field) || !MessageCharset(text, msh, d, charset)) return LogPiece(std::string(field));
  return LogPiece(OrderTextForLog(field, charset));
}

}  // namespace

HL7Outcome ProcessHL7Message(const std::string& text, OrderSource source) {
  std::vector<std::string_view> segments = HL7Segments(text);
  std::string_view msh = FindMSH(segments);
  // No MSH: the default outcome, Failed with no refusal, and nothing stored.
  if (msh.empty()) return {};
  HL7Delimiters d = DelimitersOf(msh);
  std::string_view type = Field(msh, 9, d);
  // Only components 1 and 2 are compared, so "ORM^O01^ORM_O01" is accepted.
  if (Component(type, 1, d) != "ORM" || Component(type, 2, d) != "O01") {
    WriteLog("WARNING, ProcessHL7Message, message type " + FieldForLog(text, msh, d, type) +
             " is not supported, control ID " + FieldForLog(text, msh, d, Field(msh, 10, d)));
    return {WorklistResult::Failed, true, ""};
  }
  // Returns only after the shared transaction committed.
  OrderOutcome order = OrderCommitter::Commit(text, source);
  return {order.result, false, order.refusal};
}

std::string HL7MessageForLog(const std::string& text, size_t limit) {
  // A short pure-ASCII message is returned unchanged, without the length suffix.
  if (text.size() <= limit && IsAscii(text)) return text;
  std::string_view head(text.data(), std::min(limit, text.size()));
  std::string shown;
  OrderCharset charset;
  std::vector<std::string_view> segments = HL7Segments(text);
  std::string_view msh = FindMSH(segments);
  if (IsAscii(head) || !MessageCharset(text, msh, DelimitersOf(msh), charset)) {
    shown = head;
  } else {
    // Not inside a UTF-8 character (a single-byte set has none to cut).
    if (charset.kind == OrderCharset::Kind::Utf8 && head.size() < text.size()) {
      // text[cut] is the byte just past the head. Example: limit 10, a three-byte character at
      // bytes 8..10; text[10] and text[9] are continuation bytes, so cut goes 10, 9, 8 and stops
      // at the lead byte; the head keeps 8 bytes.
      size_t cut = head.size();
      while (cut > 0 && head.size() - cut < 3 &&
             (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
      head = head.substr(0, cut);
    }
    shown = OrderTextForLog(head, charset);
  }
  // The count is the whole message's bytes, even after the head was shortened to a character
  // boundary.
  if (head.size() < text.size()) shown += "... (" + std::to_string(text.size()) + " bytes)";
  return shown;
}

std::string HL7Acknowledgement(const HL7Outcome& outcome, const std::string& receivedControlID,
                               const std::string& receiveTime, const std::string& controlID) {
  std::string ack(1, kStartBlock);
  // MSH-3..6 come from AckApplications, MSH-7 is receiveTime, MSH-8 is empty, and every segment
  // ends in a carriage return.
  ack +=
      "MSH|^~\\&|" + AckApplications + "|" + receiveTime + "||ACK^O01|" + controlID + "|P|2.3.1\r";
  // An unsupported type wins over any result, and a refusal reason wins over ReasonText.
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
  // Without a refusal or unsupported flag, this overload answers only AA or AE.
  return HL7Acknowledgement(HL7Outcome{result, false, ""}, receivedControlID, receiveTime,
                            controlID);
}
