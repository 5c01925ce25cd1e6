#pragma once
// DIMSE command sets: every command set the system writes and every check it
// makes on a received one, for C-ECHO, C-FIND, N-CREATE and N-SET.
//
// Writers build the command set (group 0000, ascending tags, group length
// first, always Implicit VR Little Endian), send it on the association as a
// command and then send the message's data set, if any (the two leave in
// one system call). Readers check a command set the association has
// already decoded and, when it announces a data set, read that with
// PDU_Service::Read. Data sets passed in stay the
// caller's. Every operation is used by the one thread owning the association;
// the only shared state is the message ID counter (NextMessageID).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class DcmObj;
class PDU_Service;

// Command field values (0000,0100).
constexpr uint16_t C_ECHO_RQ = 0x0030;
constexpr uint16_t C_ECHO_RSP = 0x8030;
constexpr uint16_t C_FIND_RQ = 0x0020;
constexpr uint16_t C_FIND_RSP = 0x8020;
constexpr uint16_t C_CANCEL_RQ = 0x0FFF;
constexpr uint16_t N_CREATE_RQ = 0x0140;
constexpr uint16_t N_CREATE_RSP = 0x8140;
constexpr uint16_t N_SET_RQ = 0x0120;
constexpr uint16_t N_SET_RSP = 0x8120;

// Status words (0000,0900) that the requesting side tells apart.
constexpr uint16_t StatusSuccess = 0x0000;
constexpr uint16_t StatusPending = 0xFF00;
constexpr uint16_t StatusPendingWarning = 0xFF01;  // pending; optional keys not supported
// What CFind::ReadRSP answers when no response could be read.
constexpr int NoResponse = -1;

// Data set type (0000,0800): written as 0x0102 when a data set follows and
// 0x0101 when none does; read as "none follows" only for 0x0101.
constexpr uint16_t DataSetPresent = 0x0102;
constexpr uint16_t NoDataSet = 0x0101;

// Verification. Holds no data; the operations may be called on the class.
class CEcho {
 public:
  // True when the command field is C-ECHO-RQ; nothing else is read.
  [[nodiscard]] static bool ReadRQ(PDU_Service* pdu, DcmObj* dco);
  // Answers the request with status 0; false (nothing sent) when the
  // request has no Affected SOP Class UID.
  [[nodiscard]] static bool WriteRSP(PDU_Service* pdu, DcmObj* dco);
  [[nodiscard]] static bool WriteRQ(PDU_Service* pdu, const std::string& sopClassUID);
  // Reads one message: true for a C-ECHO-RSP with status 0.
  [[nodiscard]] static bool ReadRSP(PDU_Service* pdu);
};

// C-FIND, both sides. Holds no data.
class CFind {
 public:
  // True when dco is a C-FIND-RQ that announces an identifier and, when
  // pdu and ddo are both given, the identifier was read into ddo.
  [[nodiscard]] static bool ReadRQ(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo);
  // Sends the request and then the identifier (an identifier without
  // elements is not sent).
  [[nodiscard]] static bool WriteRQ(PDU_Service* pdu, DcmObj* ddo, const std::string& sopClassUID);
  // Reads one response (and its identifier into ddo): its status as an
  // unsigned 16-bit value, or NoResponse on a failed read or a foreign
  // command.
  [[nodiscard]] static int ReadRSP(PDU_Service* pdu, DcmObj* ddo);
  // Answers the request dco; ddo may be null or empty (no identifier
  // follows).
  [[nodiscard]] static bool WriteRSP(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo, uint16_t status);
  // The command set WriteRSP sends, as bytes; false when dco has no
  // Affected SOP Class UID.
  [[nodiscard]] static bool EncodeRSP(DcmObj* dco, bool withIdentifier, uint16_t status,
                                      std::vector<uint8_t>& command);
  // WriteRSP for a response already encoded: `command` from EncodeRSP and
  // the identifier in the context's transfer syntax (empty: none, as the
  // command announces). For an association without DumpEnabled.
  [[nodiscard]] static bool WriteEncodedRSP(PDU_Service* pdu, std::span<const uint8_t> command,
                                            std::span<const uint8_t> identifier);
};

// Header record shared by the N-services. A reader stores the command field
// and data set type it checks against; a writer the response's command
// field, the message ID it answers and the data set type it announces.
class NMessage {
 public:
  uint16_t CommandField = 0;
  uint16_t MessageIDBeingRespondedTo = 0;
  uint16_t DataSetType = 0;

  // Checks the request against CommandField and, when a data set follows
  // and ddo is given, reads it. Writes no log lines.
  [[nodiscard]] bool ReadRQ(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo);
  // Sends the response to dco with the affected SOP instance and class
  // UIDs, then ddo when it holds at least one element.
  [[nodiscard]] bool WriteRSP(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo,
                              const std::string& sopInstanceUID, const std::string& sopClassUID,
                              uint16_t status);
};

class NCreate : public NMessage {
 public:
  [[nodiscard]] bool ReadRQ(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo);
  [[nodiscard]] bool WriteRSP(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo,
                              const std::string& sopInstanceUID, const std::string& sopClassUID,
                              uint16_t status);
};

class NSet : public NMessage {
 public:
  [[nodiscard]] bool ReadRQ(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo);
  [[nodiscard]] bool WriteRSP(PDU_Service* pdu, DcmObj* dco, DcmObj* ddo,
                              const std::string& sopInstanceUID, const std::string& sopClassUID,
                              uint16_t status);
};
