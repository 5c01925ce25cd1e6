// A DICOM peer at the byte level, for the listener tests that need what no
// tool does on purpose: stop in the middle of a PDU, hold an association
// idle, or open hundreds of associations from one process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace rawpeer {

// PDU types.
constexpr int kAssociateAC = 0x02;
constexpr int kAssociateRJ = 0x03;
constexpr int kPData = 0x04;
constexpr int kReleaseRP = 0x06;
constexpr int kAbort = 0x07;

// One TCP connection to 127.0.0.1:port, from the local address `from`
// when one is given (any of 127/8 reaches the loopback); with a limit, not
// ok when it is not made within it. A receive buffer of `receiveBuffer`
// bytes, when given, is set before the connection is made, so that the
// system takes no more of what the service sends than a reader does.
class Connection {
 public:
  explicit Connection(int port, const std::string& from = "",
                      std::chrono::milliseconds limit = std::chrono::milliseconds(0),
                      int receiveBuffer = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int Handle() const { return fd_; }
  bool Send(const std::string& bytes);
  // Reads one whole PDU and returns its type (the body, without the 6-byte
  // header, in *body); -1 when the connection ended first or nothing came
  // within the limit.
  int ReadPDU(std::string* body = nullptr, std::chrono::seconds limit = std::chrono::seconds(60));
  // True when the peer has closed the connection (waits up to the limit).
  bool PeerClosed(std::chrono::seconds limit = std::chrono::seconds(60));
  void Close();

 private:
  int fd_ = -1;
};

// An A-ASSOCIATE-RQ offering Verification (or another abstract syntax)
// with Implicit VR Little Endian on presentation context 1.
constexpr char kVerification[] = "1.2.840.10008.1.1";
constexpr char kWorklistFind[] = "1.2.840.10008.5.1.4.31";  // the worklist model
std::string AssociateRQ(const std::string& called = "OSTRAPEL",
                        const std::string& calling = "RAWSCU",
                        const std::string& abstractSyntax = kVerification);
// P-DATA-TF PDUs of a C-FIND-RQ on context 1 (the worklist model) with the
// identifier, a data set in Implicit VR Little Endian.
std::string FindRQ(uint16_t messageID, const std::string& identifier);
// The same for an identifier that asks for every entry's accession number,
// patient name and patient ID.
std::string WorklistFindRQ(uint16_t messageID = 1);
// An identifier that asks for every scheduled entry: accession number,
// names, IDs, birth date, sex, study and procedure, and the whole
// Scheduled Procedure Step Sequence; with `padding`, a private element of
// that many bytes that every response carries back.
std::string WholeWorklistQuery(size_t padding = 0);
// The status of the last command fragment in a P-DATA-TF body, or -1 when
// it holds none.
int CommandStatus(const std::string& body);
// A P-DATA-TF PDU holding a whole C-ECHO-RQ command on context 1. With
// `padding`, the command carries that many more bytes (in a retired text
// element) and comes in PDUs of at most 16,000 bytes of it each.
std::string EchoRQ(uint16_t messageID = 1, size_t padding = 0);
// True when a P-DATA-TF body holds a C-ECHO-RSP with status 0.
bool IsEchoSuccess(const std::string& body);
std::string ReleaseRQ();

}  // namespace rawpeer
