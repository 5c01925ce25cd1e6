// One received HL7 message: its processing and its acknowledgement, shared
// by the TCP listener and the order file import.
#pragma once

#include <string>

#include "db/WorklistDB.h"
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

// Failed when the text holds no "ORM^O01", else ParseORM(text) in a
// transaction shared with the orders arriving at the same moment
// (OrderCommitter); returns once that transaction committed.
[[nodiscard]] WorklistResult ProcessHL7Message(const std::string& text);

// 0x0B + MSH + MSA + 0x1C 0x0D for a result of ProcessHL7Message.
std::string HL7Acknowledgement(WorklistResult result, const std::string& receivedControlID,
                               const std::string& receiveTime, const std::string& controlID);
