// Test helpers for the network layer: a connected loopback pair of Buffers,
// a log file per test, and the size of the largest single allocation seen
// (the allocation functions are replaced in BufferTest.cpp).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "net/Buffer.h"
#include "support/TestSupport.h"

// Largest size passed to operator new since the last ResetLargestAllocation.
std::size_t LargestAllocation();
void ResetLargestAllocation();

// Two Buffers joined by a real TCP connection on 127.0.0.1: `local` is the
// side under test (adopted from an accept, as the association layer does),
// `peer` plays the remote end.
struct LoopbackPair {
  LoopbackPair() {
    Socket listener;
    std::string port;
    for (int attempt = 0; attempt < 20 && port.empty(); ++attempt) {
      std::string candidate = std::to_string(testsupport::FreePort());
      if (listener.Listen(candidate)) port = candidate;
    }
    EXPECT_FALSE(port.empty());
    bool accepted = false;
    std::thread acceptor([&listener, &accepted] { accepted = listener.Accept(); });
    bool connected = peer.dsocket->Connect("127.0.0.1", port);
    if (!connected) {
      // Wake the acceptor so the thread can end.
      Socket wake;
      (void)wake.Connect("127.0.0.1", port);
    }
    acceptor.join();
    EXPECT_TRUE(connected);
    EXPECT_TRUE(accepted);
    local.dsocket->Socketfd = listener.Socketfd;
    local.dsocket->Connected = listener.Connected;
    listener.Socketfd = 0;
    listener.Connected = false;
    local.SetIncomingEndian(BIG_ENDIAN_ORDER);
    local.SetOutgoingEndian(BIG_ENDIAN_ORDER);
    peer.SetIncomingEndian(BIG_ENDIAN_ORDER);
    peer.SetOutgoingEndian(BIG_ENDIAN_ORDER);
  }

  // The peer sends the bytes at once.
  void PeerSends(const std::vector<unsigned char>& bytes) {
    peer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_TRUE(peer.Flush());
  }

  // The peer reads exactly n bytes of what local sent.
  std::vector<unsigned char> PeerReceives(size_t n) {
    std::vector<unsigned char> bytes(n);
    EXPECT_TRUE(peer.Read(bytes.data(), static_cast<uint32_t>(n)));
    return bytes;
  }

  Buffer local;
  Buffer peer;
};

// Sends the log of one test into a file of its own, at the given level.
struct LogCapture {
  explicit LogCapture(int level = 1) {
    LogLevel = level;
    SetLogTargets(dir.file("test.log"), "", "");
  }
  ~LogCapture() {
    ClearLogTargets();
    LogLevel = 0;
  }
  std::string Text() const {
    return testsupport::FileExists(dir.file("test.log"))
               ? testsupport::ReadFile(dir.file("test.log"))
               : std::string();
  }
  bool Has(const std::string& part) const { return Text().find(part) != std::string::npos; }
  int Count(const std::string& part) const {
    std::string text = Text();
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  testsupport::TempDir dir;
};

// Big-endian helpers for building raw PDUs.
inline void PutU16(std::vector<unsigned char>& out, uint32_t value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}
inline void PutU32(std::vector<unsigned char>& out, uint32_t value) {
  PutU16(out, value >> 16);
  PutU16(out, value & 0xFFFF);
}
inline void PutText(std::vector<unsigned char>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}
inline uint32_t GetU16(const std::vector<unsigned char>& in, size_t at) {
  return uint32_t(in.at(at)) << 8 | in.at(at + 1);
}
inline uint32_t GetU32(const std::vector<unsigned char>& in, size_t at) {
  return GetU16(in, at) << 16 | GetU16(in, at + 2);
}
