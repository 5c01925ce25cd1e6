// The HL7 order listener: ORM^O01 messages in over TCP, one ACK^O01 out per
// message on the same connection. ProcessHL7Message is shared with the
// order file import.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/TcpServer.h"

// MSH-3 to MSH-6 of every acknowledgement, joined by '|', placed into it
// unchanged. Set before the listener starts, only read afterwards.
inline constexpr const char* kDefaultAckApplications =
    "QUILLON_HL7_CLIENT|HOSPITAL_XYZ|QUILLON_HL7_SERVER|RADIOLOGY_XYZ";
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

// The HL7Port setting as a port number: its decimal value, or 2100 when it
// is no number from 0 to 65535.
uint16_t HL7PortNumber(const std::string& setting);

// -1 when the text holds no "ORM^O01", else ParseORM(text).
int ProcessHL7Message(const std::string& text);

// 0x0B + MSH + MSA + 0x1C 0x0D for a result of ProcessHL7Message.
std::string HL7Acknowledgement(int result, const std::string& receivedControlID,
                               const std::string& receiveTime, const std::string& controlID);

class THL7Server {
 public:
    // Largest MLLP frame accepted; a longer one is answered with an error
    // and its bytes are dropped.
    static constexpr size_t kMaxFrame = 4 << 20;

    // Listens on `port` at once. Throws std::runtime_error when the port
    // cannot be bound. Reads AckApplications from the settings file of
    // `baseDir` when that is not empty.
    THL7Server(uint16_t port, const std::string& baseDir, const std::string& text);
    // Stops listening, ends the open connections and waits for their threads.
    ~THL7Server();
    THL7Server(const THL7Server&) = delete;
    THL7Server& operator=(const THL7Server&) = delete;

    // Called on the connection's own thread whenever bytes have arrived.
    // A connection whose first byte is the start block 0x0B speaks MLLP:
    // each frame up to 0x1C 0x0D is one message, bytes outside frames are
    // dropped, and so is a frame still open when the connection ends. On any
    // other connection, the bytes that have arrived at the moment are one
    // message. Connections beyond TcpServer::kMaxConnections are refused.
    void OnExecute(TcpConnection& context);

 private:
    std::unique_ptr<TcpServer> server_;
    std::string baseDir_;
    std::string text_;
};
