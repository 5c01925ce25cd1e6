#pragma once
// One DICOM association, on the accepting or the requesting side, and the
// process-wide ID counter from which presentation context IDs and message IDs
// are drawn.
//
// Accepting side: construct; set the flags; Multiplex(handle); then Read in a
// loop, answering each request with the DIMSE writers (which call Write);
// delete. Responses go out on the context of the request just read.
// Requesting side: construct; set DumpEnabled and the identity; prepare
// assocRQ (AE titles, application context, presentation contexts, after
// ResetIDCounter) and the socket's time-out; Connect; Write and Read; Close;
// delete.
//
// An association is used by the one thread that created it. The ID counter
// is shared by every thread of the process; each operation on it is one
// indivisible step, so no two callers get the same value and an odd value
// stays odd between the test and the increment.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/Buffer.h"
#include "net/PDU.h"
#include "net/PDataTF.h"

class DcmObj;

// Sets the counter back to 1.
void ResetIDCounter();
// Low 8 bits of the counter; the counter then grows by 1.
uint8_t NextUniqueID();
// Odd 8-bit value: an even counter first grows by 1; returns its low 8 bits
// and grows by 1 again.
uint8_t NextPresentationContextID();
// As NextPresentationContextID, returning the low 16 bits.
uint16_t NextMessageID();

// Accepting side: seconds an A-ASSOCIATE-RQ has to arrive whole, counted
// from the hand-over of the connection (the standard's ARTIM timer).
inline constexpr int kRequestSeconds = 30;
// Accepting side: seconds a message has to arrive whole, counted from its
// first byte (as long as one wait for the peer may last).
inline constexpr int kMessageSeconds = 300;

// The level at which an association's Breaker is raised when the message it
// is receiving must give up its memory to another request: it ends every
// wait (see net/Socket.h).
inline constexpr int GiveUpMemoryLevel = EndAllWaits + 1;

// Mode argument of PDU_Service::Write.
constexpr int DataSetMode = 0;
constexpr int CommandMode = 1;

class PDU_Service {
 public:
  PDU_Service();
  // Closes the connection if it is still open; no release or abort is sent.
  ~PDU_Service();
  PDU_Service(const PDU_Service&) = delete;
  PDU_Service& operator=(const PDU_Service&) = delete;

  // Accepting side: adopts the accepted connection, reads the
  // A-ASSOCIATE-RQ (within RequestSeconds) and answers it. True when an
  // A-ASSOCIATE-AC accepting at least one context was sent. An accept with
  // every context refused carries nothing: the peer's A-RELEASE-RQ is
  // answered, anything else (or nothing within RequestSeconds) aborted.
  [[nodiscard]] bool Multiplex(platform::SocketHandle handle);
  // Requesting side: connects and sends the prepared assocRQ. True when the
  // association was accepted and a context chosen.
  [[nodiscard]] bool Connect(const std::string& host, const std::string& port);
  // Reads one whole message (a command set or the data set after it) into
  // dco. Handles release (answered; false), abort and protocol errors
  // (A-ABORT sent, closed; false); a P-DATA-TF PDU longer than the maximum
  // length this side announced is such an error. On the accepting side a
  // message that is not whole within MessageSeconds of its first byte is
  // aborted too, and one that must give up its memory to another request
  // (see RequestMemory) ends its wait with the Breaker raised to
  // GiveUpMemoryLevel. Whatever a failed read held is returned at once.
  [[nodiscard]] bool Read(DcmObj* dco);
  // Sends dco as one message on the chosen context; mode is CommandMode or
  // DataSetMode. The UID is not used here. With moreFollows the PDUs stay
  // queued and leave together with those of the next Write (a command and
  // its data set in one system call); the next Write, Read, Close or abort
  // sends them. The bytes on the wire are the same either way; a failed
  // send is then reported by the Write that sends.
  [[nodiscard]] bool Write(DcmObj* dco, const std::string& sopClassUID, int mode,
                           bool moreFollows = false);
  // Write for a message already encoded in the chosen context's transfer
  // syntax (a command set always in Implicit VR Little Endian). Nothing is
  // dumped: a caller with DumpEnabled uses Write.
  [[nodiscard]] bool WriteEncoded(std::span<const uint8_t> message, int mode,
                                  bool moreFollows = false);
  // From now on every Write leaves its PDUs queued until SendHeldMessages
  // (or a Read, Close or abort, which send them first), so a run of
  // messages, e.g. the responses to one C-FIND, costs a few system calls
  // instead of one per message. Past 256 KiB held they are sent at once.
  void HoldMessages();
  // Sends what is held and ends holding; false when a send failed.
  [[nodiscard]] bool SendHeldMessages();
  // Whether the peer has sent something not yet read (a message, part of
  // one, a release, its close): one look, never a wait. For a look between
  // the sends of a long answer.
  [[nodiscard]] bool HasIncoming();
  // A-RELEASE-RQ, reads the answer, closes. Sends nothing when the
  // connection is already closed. Always true.
  bool Close();

  // The transfer syntax of the accepted context with that ID (at most 64
  // characters); false when no accepted context has it.
  [[nodiscard]] bool GetTransferSyntaxUID(uint8_t presentationContextID, std::string& uid);
  // Abstract syntax of the accepted context of the last message read; ""
  // when none (always on the requesting side).
  std::string GetAbstractSyntax();

  [[nodiscard]] bool InterogateAAssociateRQ();
  [[nodiscard]] bool InterogateAAssociateAC();
  [[nodiscard]] bool ParseRawVRIntoDCM(Buffer& buffer, DcmObj* dco, uint8_t presentationContextID);
  [[nodiscard]] bool ParseDCMIntoRawVR(DcmObj* dco, Buffer& buffer);

  // Accepting side: the time limits above; 0 leaves only the socket's
  // time-out for each wait.
  int RequestSeconds = kRequestSeconds;
  int MessageSeconds = kMessageSeconds;
  bool DumpEnabled = false;     // log every data set sent and received
  bool PreferJPEG2000 = false;  // accepting side: JPEG 2000 for images
  std::string IdentityUser;     // empty: no user identity is sent
  std::string IdentityPasscode;
  // The accepted contexts in A-ASSOCIATE-AC order; owned by assocAC.
  std::vector<PresentationContextAccept*> AcceptedContexts;
  Buffer Link;  // the connection, big endian both ways
  AAssociateRQ assocRQ;
  AAssociateAC assocAC;
  AAssociateRJ assocRJ;
  AReleaseRQ releaseRQ;
  AReleaseRP releaseRP;
  AAbortRQ abortRQ;
  PDataTF pdata;

 private:
  // Sends an A-ABORT and closes the connection.
  void Abort();
  // After an accept with every context refused: waits for the peer's
  // release (answered) or abort, else aborts; then closes.
  void EndWithoutContext();
  // Accepting side: from now on, what is read must be whole within
  // `seconds`; the Breaker is told that something new began.
  void StartLimit(int seconds);
  [[nodiscard]] bool ReadPDU(DcmObj* dco);
  // Write's second half: the message as PDUs on the chosen context.
  [[nodiscard]] bool SendMessage(std::span<const uint8_t> message, int mode, bool moreFollows);
  // Sends what an earlier Write with moreFollows left queued.
  [[nodiscard]] bool SendHeld();
  // One pdata.ReadDynamic; a failure is logged and a protocol error aborts.
  [[nodiscard]] bool ReadFragments();
  [[nodiscard]] bool Decode(DcmObj* dco);
  // The maximum PDU length the peer announced, normalised to at most 16384.
  uint32_t PeerMaximumLength();
  void DumpDataSet(DcmObj* dco, const char* direction);

  bool Accepting = false;        // set up by Multiplex rather than Connect
  bool Holding = false;          // HoldMessages is in force
  std::vector<uint8_t> Encoded;  // the message being written, kept for its capacity
};
