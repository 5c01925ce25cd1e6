// Wire format of the DICOM upper-layer PDUs other than P-DATA-TF: the
// association request, accept and reject, release and abort, with their
// items and sub-items. Each class holds its fields, computes its lengths
// and writes itself to / reads itself from a Buffer (big endian: the
// association's Link). Texts are 8-bit, sent without a terminating zero and
// not padded to an even length.
//
// Reading: "Read" reads the type byte first, "ReadDynamic" starts after it
// (the caller has read it). Every reader stops at the first failed read and
// returns false. Readers append to lists (presentation contexts, accept
// items) and never clear them, so pointers into them stay valid.
// Writers call Size() first, then flush part by part; release, abort and
// the writers of items return false when their bytes could not be sent.
//
// Protocol errors: a received UID, implementation version name or role UID
// longer than 64 characters, or more than MAX_PRESENTATION_CONTEXTS
// presentation context (or accept) items in one PDU, makes the reader return
// false with the object's ProtocolError set (the PDU readers set their own ProtocolError when an
// item or sub-item reports one). The peer broke the protocol: the caller
// must send an A-ABORT and close the connection. A false result with
// ProtocolError clear means the connection failed or the PDU did not add up,
// as before.
//
// Presentation context IDs: the PresentationContext constructor draws
// NextPresentationContextID(), the PresentationContextAccept constructor
// NextUniqueID() (the shared ID counter of the association service).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/Buffer.h"

// Longest UID, version name or role UID accepted from a peer.
constexpr uint16_t MAX_UID_LENGTH = 64;
// Most presentation context items one association PDU may carry: context
// IDs are the odd numbers 1-255. More would only make the reader hold an
// object per dozen bytes for as long as the peer keeps sending.
constexpr size_t MAX_PRESENTATION_CONTEXTS = 128;

// A UID sub-item (also the application context item and the implementation
// class and version sub-items): type, reserved, u16 length, text.
struct UIDitem {
  UIDitem() = default;
  explicit UIDitem(uint8_t type) : ItemType(type) {}
  // Stores the text and sets ItemType, Reserved1 = 0 and Length.
  void Set(uint8_t type, const std::string& uid);
  // Queues the item; always true (the flush that follows sends it).
  bool Write(Buffer& link);
  [[nodiscard]] bool Read(Buffer& link);
  [[nodiscard]] bool ReadDynamic(Buffer& link);  // after the type byte
  int Size() const { return Length + 4; }

  uint8_t ItemType = 0;
  uint8_t Reserved1 = 0;
  uint16_t Length = 0;
  std::string UID;
  bool ProtocolError = false;
};

// Presentation context item 0x20, offered in an A-ASSOCIATE-RQ.
class PresentationContext {
 public:
  PresentationContext();  // draws its ID from NextPresentationContextID()
  [[nodiscard]] bool Write(Buffer& link);
  [[nodiscard]] bool Read(Buffer& link);  // after the type byte
  int Size();
  void SetAbstractSyntax(const std::string& uid);
  void AddTransferSyntax(const std::string& uid);

  uint8_t ItemType = 0x20;
  uint8_t Reserved1 = 0;
  uint16_t Length = 0;
  uint8_t PresentationContextID = 0;
  uint8_t Reserved2 = 0;
  uint8_t Reserved3 = 0;
  uint8_t Reserved4 = 0;
  UIDitem AbsSyntax{0x30};
  std::vector<UIDitem> TransferSyntaxes;  // ItemType 0x40
  bool ProtocolError = false;
};

// Presentation context accept item 0x21, answered in an A-ASSOCIATE-AC.
class PresentationContextAccept {
 public:
  PresentationContextAccept();             // provisional ID from NextUniqueID()
  [[nodiscard]] bool Write(Buffer& link);  // false when it could not be sent
  [[nodiscard]] bool Read(Buffer& link);   // after the type byte
  int Size();
  void SetAbstractSyntax(const std::string& uid);  // kept, never sent
  void SetTransferSyntax(const std::string& uid);

  uint8_t ItemType = 0x21;
  uint8_t Reserved1 = 0;
  uint16_t Length = 0;
  uint8_t PresentationContextID = 0;
  uint8_t Reserved2 = 0;
  uint8_t Result = 2;  // 0 acceptance; 4 is written for every refusal
  uint8_t Reserved4 = 0;
  UIDitem AbsSyntax{0x30};
  UIDitem TrnSyntax{0x40};
  bool ProtocolError = false;
};

// Maximum length sub-item 0x51.
struct MaxSubLength {
  [[nodiscard]] bool Write(Buffer& link);
  [[nodiscard]] bool ReadDynamic(Buffer& link);
  int Size() const { return 8; }

  uint8_t ItemType = 0x51;
  uint8_t Reserved1 = 0;
  uint16_t Length = 4;
  uint32_t MaximumLength = 0;
};

// Asynchronous operations window sub-item 0x53 (only read).
struct AsyncOpWindow {
  [[nodiscard]] bool ReadDynamic(Buffer& link);
  int Size() const { return Length + 4; }

  uint8_t ItemType = 0x53;
  uint8_t Reserved1 = 0;
  uint16_t Length = 0;
  uint16_t MaxOpsInvoked = 0;
  uint16_t MaxOpsPerformed = 0;
};

// SCP/SCU role selection sub-item 0x54 (only read).
struct SCPSCURole {
  [[nodiscard]] bool ReadDynamic(Buffer& link);  // role UID over 64 characters: ProtocolError
  int Size() const { return Length + 4; }

  uint8_t ItemType = 0x54;
  uint8_t Reserved1 = 0;
  uint16_t Length = 0;
  std::string RoleUID;
  uint8_t SCURole = 0;
  uint8_t SCPRole = 0;
  bool ProtocolError = false;
};

// User identity sub-item 0x58: type 2 is user name and passcode.
struct UserIdentity {
  [[nodiscard]] bool Write(Buffer& link);
  [[nodiscard]] bool ReadDynamic(Buffer& link);
  int Size() const { return Length + 4; }

  uint8_t ItemType = 0x58;
  uint8_t Reserved1 = 0;
  uint16_t Length = 0;
  uint8_t IdentityType = 0;
  uint8_t PositiveResponseRequested = 0;
  std::string PrimaryField;    // user name; never logged
  std::string SecondaryField;  // passcode; never logged
};

// User identity response sub-item 0x59 (only read).
struct UserIdentityResponse {
  [[nodiscard]] bool ReadDynamic(Buffer& link);
  int Size() const { return Length + 4; }

  uint8_t ItemType = 0x59;
  uint8_t Reserved1 = 0;
  uint16_t Length = 0;
  std::string ServerResponse;
};

// User information item 0x50.
class UserInformation {
 public:
  [[nodiscard]] bool Write(Buffer& link);  // relies on Size() having set Length
  [[nodiscard]] bool ReadDynamic(Buffer& link);
  // Computes Length when it is 0; a non-zero Length (read or computed
  // earlier) stays. Returns Length + 4.
  int Size();
  void SetImpClassUID(const std::string& uid);
  void SetImpVersionName(const std::string& name);
  // The sub-item is written only when the user name is not empty.
  void SetUserIdentity(const std::string& user, const std::string& passcode);

  uint8_t ItemType = 0x50;
  uint8_t Reserved1 = 0;
  uint16_t Length = 0;
  ::MaxSubLength MaxSubLength;
  ::AsyncOpWindow AsyncOpWindow;
  ::SCPSCURole SCPSCURole;
  UIDitem ImpClass{0x52};
  UIDitem ImpVersion{0x55};
  UserIdentity UserIdent;
  UserIdentityResponse UserIdentRes;
  bool ProtocolError = false;
};

// Fields shared by A-ASSOCIATE-RQ and A-ASSOCIATE-AC (same layout).
class AAssociateBase {
 public:
  explicit AAssociateBase(uint8_t type);
  virtual ~AAssociateBase() = default;
  void SetApplicationContext(const std::string& uid);

  uint8_t ItemType;
  uint8_t Reserved1 = 0;
  uint32_t Length = 0;
  uint16_t ProtocolVersion = 1;
  uint16_t Reserved2 = 0;
  // Sent as their first 16 bytes, zero-padded when shorter; a read holds
  // exactly the 16 received characters, blanks included.
  std::string CalledApTitle;
  std::string CallingApTitle;
  std::array<unsigned char, 32> Reserved3{};
  UIDitem AppContext{0x10};
  UserInformation UserInfo;
  bool ProtocolError = false;  // see the top of this file

 protected:
  void WriteHeader(Buffer& link);
  [[nodiscard]] bool ReadHeader(Buffer& link);
  void DumpHeader(const char* heading);
};

// A-ASSOCIATE-RQ, PDU type 0x01.
class AAssociateRQ : public AAssociateBase {
 public:
  AAssociateRQ();
  [[nodiscard]] bool Write(Buffer& link);  // false when a part could not be sent
  [[nodiscard]] bool Read(Buffer& link);
  [[nodiscard]] bool ReadDynamic(Buffer& link);
  int Size();
  void AddPresentationContext(std::unique_ptr<PresentationContext> context);

  std::vector<std::unique_ptr<PresentationContext>> PresContexts;
};

// A-ASSOCIATE-AC, PDU type 0x02.
class AAssociateAC : public AAssociateBase {
 public:
  AAssociateAC();
  [[nodiscard]] bool Write(Buffer& link);  // false when a part could not be sent
  [[nodiscard]] bool Read(Buffer& link);
  [[nodiscard]] bool ReadDynamic(Buffer& link);
  int Size();
  void AddPresentationContextAccept(std::unique_ptr<PresentationContextAccept> item);
  // Copies every field and sub-item, Length and texts included.
  void SetUserInformation(const UserInformation& info);

  std::vector<std::unique_ptr<PresentationContextAccept>> PresContextAccepts;
};

// A-ASSOCIATE-RJ, PDU type 0x03: read by the requesting side; the accepting
// side sends one only when it cannot take on another association.
class AAssociateRJ {
 public:
  [[nodiscard]] bool ReadDynamic(Buffer& link);  // true unless the connection fails
  // The 10 bytes of the PDU with these fields (its length is always 4).
  std::string Bytes() const;

  uint8_t ItemType = 3;
  uint8_t Reserved1 = 0;
  uint32_t Length = 0;
  uint8_t Reserved2 = 0;
  uint8_t Result = 1;
  uint8_t Source = 3;
  uint8_t Reason = 1;
};

// A-RELEASE-RQ, PDU type 0x05, 10 bytes.
class AReleaseRQ {
 public:
  virtual ~AReleaseRQ() = default;
  [[nodiscard]] bool Write(Buffer& link);
  [[nodiscard]] bool ReadDynamic(Buffer& link);
  int Size();

  uint8_t ItemType = 5;
  uint8_t Reserved1 = 0;
  uint32_t Length = 4;
  uint32_t Reserved2 = 0;
};

// A-RELEASE-RP, PDU type 0x06, 10 bytes.
class AReleaseRP {
 public:
  virtual ~AReleaseRP() = default;
  [[nodiscard]] bool Write(Buffer& link);
  [[nodiscard]] bool Read(Buffer& link);  // the type byte is not examined
  [[nodiscard]] bool ReadDynamic(Buffer& link);
  int Size();

  uint8_t ItemType = 6;
  uint8_t Reserved1 = 0;
  uint32_t Length = 4;
  uint32_t Reserved2 = 0;
};

// A-ABORT, PDU type 0x07, 10 bytes (only written): source 2, reason 1.
class AAbortRQ {
 public:
  virtual ~AAbortRQ() = default;
  [[nodiscard]] bool Write(Buffer& link);  // false when it could not be sent
  int Size();
  // The PDU as it goes on the wire.
  std::string Bytes() const;

  uint8_t ItemType = 7;
  uint8_t Reserved1 = 0;
  uint32_t Length = 4;
  uint8_t Reserved2 = 0;
  uint8_t Reserved3 = 0;
  uint8_t Source = 2;
  uint8_t Reason = 1;
};
