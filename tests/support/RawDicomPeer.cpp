// RawDicomPeer: PDUs written out byte by byte over a plain socket.
#include "support/RawDicomPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace rawpeer {

namespace {

// The char casts keep only the low 8 bits of each part, so U16(0x12345) gives the bytes 0x23 0x45.
std::string U16(uint32_t v) {  // big endian, as PDU headers are
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}
std::string U32(uint32_t v) { return U16(v >> 16) + U16(v & 0xFFFF); }
std::string LE16(uint32_t v) {  // little endian, as the command set is
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string LE32(uint32_t v) { return LE16(v & 0xFFFF) + LE16(v >> 16); }

// Item headers carry a type, a reserved zero byte and a 16-bit length, while Pdu below uses a
// 32-bit length.
std::string Item(uint8_t type, const std::string& body) {
  return std::string(1, static_cast<char>(type)) + '\0' + U16(static_cast<uint32_t>(body.size())) +
         body;
}

std::string Pdu(uint8_t type, const std::string& body) {
  return std::string(1, static_cast<char>(type)) + '\0' + U32(static_cast<uint32_t>(body.size())) +
         body;
}

// Titles are cut or space-padded to exactly 16 bytes, so "RAWSCU" becomes those six letters and
// ten spaces.
std::string Title(const std::string& text) { return (text + std::string(16, ' ')).substr(0, 16); }

// One implicit-VR little-endian element of the command group.
std::string Element(uint16_t element, const std::string& value) {
  // Only group 0000 is written, with no VR, as Implicit VR Little Endian requires.
  return LE16(0x0000) + LE16(element) + LE32(static_cast<uint32_t>(value.size())) + value;
}

// Waits until the socket is readable; false when the limit passed.
bool Readable(int fd, std::chrono::seconds limit) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&entry, 1, static_cast<int>(limit.count() * 1000));
    if (r > 0) return true;
    // An interrupted poll starts over with the full limit, and any other error counts as not
    // readable.
    if (r == 0 || errno != EINTR) return false;
  }
}

bool ReadExactly(int fd, char* out, size_t n, std::chrono::seconds limit) {
  size_t got = 0;
  while (got < n) {
    // Each wait gets the whole limit, so the limit bounds every pause between bytes, not the whole
    // read.
    if (!Readable(fd, limit)) return false;
    ssize_t r = recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

Connection::Connection(int port, const std::string& from, std::chrono::milliseconds limit,
                       int receiveBuffer) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The buffer is set before connect so the size applies to the window announced when the
  // connection is made.
  if (receiveBuffer > 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (limit.count() > 0) {  // a blocking connect waits no longer than the send time-out
    // The limit is split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
    timeval wait{static_cast<time_t>(limit.count() / 1000),
                 static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  }
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      Close();
      return;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect closes the socket and sets fd_ to -1, so ok() reports it.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Close();
}

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Connection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A send broken by a signal is retried; any other error or a zero return ends with false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

int Connection::ReadPDU(std::string* body, std::chrono::seconds limit) {
  if (fd_ < 0) return -1;
  unsigned char header[6];
  if (!ReadExactly(fd_, reinterpret_cast<char*>(header), 6, limit)) return -1;
  // Bytes 2 to 5 of the header hold the body length big-endian; a header 04 00 00 00 00 4A gives
  // type 4 with a 74-byte body.
  uint32_t length = (uint32_t{header[2]} << 24) | (uint32_t{header[3]} << 16) |
                    (uint32_t{header[4]} << 8) | header[5];
  std::string bytes(length, '\0');
  // An empty body needs no read, and the type is still returned.
  if (length > 0 && !ReadExactly(fd_, bytes.data(), length, limit)) return -1;
  if (body) *body = std::move(bytes);
  return header[0];
}

bool Connection::PeerClosed(std::chrono::seconds limit) {
  if (fd_ < 0) return true;
  char scratch[4096];
  for (;;) {
    if (!Readable(fd_, limit)) return false;
    ssize_t n = recv(fd_, scratch, sizeof scratch, 0);
    // Incoming bytes are read and thrown away until recv reports the close (0) or an error; false
    // only when nothing comes within the limit.
    if (n <= 0) return true;
  }
}

std::string AssociateRQ(const std::string& called, const std::string& calling,
                        const std::string& abstractSyntax) {
  // Context ID 1 and three reserved bytes, then one abstract syntax and the Implicit VR Little
  // Endian transfer syntax.
  std::string context =
      std::string("\x01\0\0\0", 4) + Item(0x30, abstractSyntax) + Item(0x40, "1.2.840.10008.1.2");
  // User information offers a maximum PDU length of 16384 bytes.
  std::string user = Item(0x51, U32(16384));
  // Protocol version 1 and two reserved bytes come first, then the called and calling titles, 32
  // reserved zero bytes and the DICOM application context name.
  std::string body = U16(1) + U16(0) + Title(called) + Title(calling) + std::string(32, '\0') +
                     Item(0x10, "1.2.840.10008.3.1.1.1") + Item(0x20, context) + Item(0x50, user);
  return Pdu(0x01, body);
}

std::string EchoRQ(uint16_t messageID, size_t padding) {
  // Command field 0x0030 is C-ECHO-RQ, and data set type 0x0101 means no data set follows.
  std::string elements = Element(0x0002, std::string("1.2.840.10008.1.1") + '\0') +
                         Element(0x0100, LE16(0x0030)) + Element(0x0110, LE16(messageID)) +
                         Element(0x0800, LE16(0x0101));
  // Values must have an even length, so an odd padding gets one more byte: padding 5 gives 6
  // bytes.
  if (padding > 0) elements += Element(0x4000, std::string(padding + padding % 2, 'p'));
  // The group length counts every element after it, so it is computed last and put in front.
  std::string command = Element(0x0000, LE32(static_cast<uint32_t>(elements.size()))) + elements;
  constexpr size_t kFragment = 16000;
  std::string pdus;
  for (size_t at = 0; at < command.size(); at += kFragment) {
    const std::string piece = command.substr(at, kFragment);
    // The control byte marks each fragment as command (0x01) and also as last (0x03); a
    // 40,000-byte command makes three PDUs at offsets 0, 16000 and 32000, and only the third is
    // 0x03.
    const char control = at + kFragment >= command.size() ? '\x03' : '\x01';
    // The PDV length adds 2 for the context ID byte and the control byte.
    pdus += Pdu(0x04, U32(static_cast<uint32_t>(piece.size() + 2)) + '\x01' + control + piece);
  }
  return pdus;
}

namespace {

// An element of a data set in Implicit VR Little Endian.
std::string DataElement(uint16_t group, uint16_t element, const std::string& value) {
  return LE16(group) + LE16(element) + LE32(static_cast<uint32_t>(value.size())) + value;
}

// The message as P-DATA-TF PDUs on context 1, its fragments at most 16,000
// bytes.
std::string Fragments(const std::string& message, bool command) {
  constexpr size_t kFragment = 16000;
  std::string pdus;
  size_t at = 0;
  // The do-while always makes at least one PDU, so an empty identifier still goes out as one last
  // data fragment of length 2.
  do {
    const std::string piece = message.substr(at, kFragment);
    const bool last = at + kFragment >= message.size();
    // Bit 0 marks a command and bit 1 the last fragment, so an identifier's fragments are 0x00 and
    // then 0x02.
    const char control = static_cast<char>((command ? 1 : 0) | (last ? 2 : 0));
    pdus += Pdu(0x04, U32(static_cast<uint32_t>(piece.size() + 2)) + '\x01' + control + piece);
    at += kFragment;
  } while (at < message.size());
  return pdus;
}

}  // namespace

std::string FindRQ(uint16_t messageID, const std::string& identifier) {
  std::string elements = Element(0x0002, std::string(kWorklistFind) + '\0') +
                         Element(0x0100, LE16(0x0020)) + Element(0x0110, LE16(messageID)) +
                         Element(0x0700, LE16(0)) + Element(0x0800, LE16(0x0102));
  std::string command = Element(0x0000, LE32(static_cast<uint32_t>(elements.size()))) + elements;
  // All command PDUs are sent before the identifier's, as the identifier must come after the whole
  // command.
  return Fragments(command, true) + Fragments(identifier, false);
}

std::string WholeWorklistQuery(size_t padding) {
  std::string id = DataElement(0x0008, 0x0050, "");
  // The private element in group 0009 sits between groups 0008 and 0010, so the tags stay in
  // ascending order.
  if (padding > 0) id += DataElement(0x0009, 0x1010, std::string(padding + padding % 2, 'p'));
  for (uint16_t element : {0x0010, 0x0020, 0x0030, 0x0040}) id += DataElement(0x0010, element, "");
  id += DataElement(0x0020, 0x000D, "") + DataElement(0x0032, 0x1060, "");
  // A step sequence key without an item asks for the whole step.
  id += DataElement(0x0040, 0x0100, "");
  return id;
}

int CommandStatus(const std::string& body) {
  int status = -1;
  // The body is walked one PDV at a time: a 4-byte big-endian length, the context ID, then the
  // control byte at offset 5.
  for (size_t at = 0; at + 6 <= body.size();) {
    const auto byte = [&](size_t i) {
      return static_cast<uint32_t>(static_cast<uint8_t>(body[i]));
    };
    const uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    const uint8_t control = static_cast<uint8_t>(body[at + 5]);
    // The end is clamped to the body, so a length larger than the bytes left cannot read past
    // them.
    const size_t end = std::min(body.size(), at + 4 + length);
    // Only a PDV with both the command and last bits is scanned, so a status must lie in that one
    // PDV to be found.
    if ((control & 3) == 3) {
      // A whole command: its elements, Implicit VR Little Endian.
      for (size_t e = at + 6; e + 8 <= end;) {
        // The group bytes are skipped, and an element number of 0x0900 is taken as the status; a
        // later match overwrites an earlier one.
        const uint32_t tag = byte(e + 2) | byte(e + 3) << 8;
        const uint32_t size =
            byte(e + 4) | byte(e + 5) << 8 | byte(e + 6) << 16 | byte(e + 7) << 24;
        // The element 00 00 00 09 02 00 00 00 00 00 gives status 0.
        if (tag == 0x0900 && size == 2 && e + 10 <= end)
          status = static_cast<int>(byte(e + 8) | byte(e + 9) << 8);
        e += 8 + size;
      }
    }
    at = end;
  }
  return status;
}

std::string WorklistFindRQ(uint16_t messageID) {
  return FindRQ(messageID, DataElement(0x0008, 0x0050, "") + DataElement(0x0010, 0x0010, "") +
                               DataElement(0x0010, 0x0020, ""));
}

bool IsEchoSuccess(const std::string& body) {
  // The patterns are searched anywhere in the body: command field 0x8030 (C-ECHO-RSP) and a 2-byte
  // status of 0.
  const std::string field = LE16(0x0000) + LE16(0x0100) + LE32(2) + LE16(0x8030);
  const std::string status = LE16(0x0000) + LE16(0x0900) + LE32(2) + LE16(0x0000);
  return body.find(field) != std::string::npos && body.find(status) != std::string::npos;
}

// A release request has a 4-byte body of reserved zeros, so the whole PDU is 05 00 00 00 00 04 and
// four zero bytes.
std::string ReleaseRQ() { return Pdu(0x05, std::string(4, '\0')); }

}  // namespace rawpeer
