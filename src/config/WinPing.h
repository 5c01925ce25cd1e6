// WinPing: the ping test of the remote PACS, one ICMP echo request.
#pragma once

#include <cstdint>
#include <string>

struct PingReply;

// The ICMP request's data: "Data Buffer" and a zero byte.
inline constexpr char kPingData[] = "Data Buffer";
inline constexpr int kPingTimeoutMs = 1000;
// What a name that cannot be resolved gives (the resolver's "host not
// found").
inline constexpr int kPingHostNotFound = 11001;

// 0 when `host` (a dotted IPv4 address or a host name) answered one echo
// request within 1 s; 1, or kPingHostNotFound, when it did not. An empty
// host gives 1 at once: nothing is sent and nothing logged.
[[nodiscard]] int WinPing(const std::string& host);

// The result and the log lines of an echo that was sent to `host`:
// `replies` and `reply` as the echo gave them, `error` its error when there
// was no reply.
[[nodiscard]] int PingResult(const std::string& host, int replies, const PingReply& reply,
                             int error);
