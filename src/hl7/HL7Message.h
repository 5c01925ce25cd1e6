// One received HL7 message: its processing and its acknowledgement, shared
// by the TCP listener and the order file import.
#pragma once

#include <string>

#include "db/WorklistDB.h"
#include "hl7/HL7Parser.h"
#include "settings/SettingsKeys.h"

// MSH-3 to MSH-6 of every acknowledgement, joined by '|', placed into it
// unchanged. Set before the listener starts, only read afterwards.
inline constexpr const char* kDefaultAckApplications = setting::AckApplications.serviceDefault;
inline std::string AckApplications = kDefaultAckApplications;

// Sets AckApplications from the key AckApplications of section VANTIK of
// <baseDir>PELOMA.ini; the default when the key is missing.
void ReadAckApplications(const std::string& baseDir);

// The control ID (MSH-10) of the acknowledgement last built: the local time
// "yymmddhhnn" followed by a counter 0..999 that wraps. NextAckControlID()
// makes the next one in one indivisible step for all connections and returns
// it; the caller builds its acknowledgement from the returned value.
std::string NextAckControlID();
std::string AckControlID();

// What became of one received message.
struct HL7Outcome {
  WorklistResult result = WorklistResult::Failed;
  // MSH-9 names another message than ORM^O01: answered AR.
  bool unsupportedType = false;
  // Why an order was refused for a value it holds (the AE text), or "".
  std::string refusal;
};

// A message whose MSH-9 is ORM^O01 goes through the order parser in a
// transaction shared with the orders arriving at the same moment
// (OrderCommitter) and returns once that transaction committed. A message
// with another type changes nothing and is unsupported; one without an MSH
// segment is Failed.
[[nodiscard]] HL7Outcome ProcessHL7Message(const std::string& text,
                                           OrderSource source = OrderSource::Connection);

// A received message as a log line shows it: its first `limit` bytes (cut
// at a character) read in the character set its MSH-18 names, as UTF-8,
// then "... (N bytes)" when it was longer. A message in a set this system
// does not read, or not valid in its set, is shown as its bytes.
[[nodiscard]] std::string HL7MessageForLog(const std::string& text, size_t limit);

// 0x0B + MSH + MSA + 0x1C 0x0D for an outcome of ProcessHL7Message: AA for
// Done, AR for an unsupported message type, AE with the reason otherwise.
std::string HL7Acknowledgement(const HL7Outcome& outcome, const std::string& receivedControlID,
                               const std::string& receiveTime, const std::string& controlID);
std::string HL7Acknowledgement(WorklistResult result, const std::string& receivedControlID,
                               const std::string& receiveTime, const std::string& controlID);
