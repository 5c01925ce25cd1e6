// Raw TCP client and acknowledgement readers for the HL7 order tests.
#include "support/HL7TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "common/Util.h"

namespace hl7test {

// On a failed bind or connect the socket is closed and fd_ stays -1, so callers check ok() before
// Send or ReadAcks.
RawClient::RawClient(int port, const std::string& from) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The socket is bound before connect, with port 0 so the system picks one; the listener then
  // sees `from` as the peer address.
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take only part of the bytes, so the loop resumes at the offset; MSG_NOSIGNAL
    // makes a closed peer return false instead of raising SIGPIPE.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::vector<std::string> RawClient::ReadAcks(size_t count) {
  std::vector<std::string> acks;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[65536];
  while (true) {
    size_t end;
    // Each ack keeps its 0x1C 0x0D, hence end + 2; bytes past the count-th ack stay in pending_
    // for the next call or for Quiet.
    while (acks.size() < count && (end = pending_.find("\x1C\x0D")) != std::string::npos) {
      acks.push_back(pending_.substr(0, end + 2));
      pending_.erase(0, end + 2);
    }
    // The deadline is checked only between 200 ms polls, so a call can run a little past 30 s; a
    // time-out or a close returns fewer than count acks.
    if (acks.size() >= count || std::chrono::steady_clock::now() > deadline) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending_.append(buf, static_cast<size_t>(n));
  }
  return acks;
}

bool RawClient::Quiet(int ms) {
  if (!pending_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return true;
  char c;
  // MSG_PEEK leaves the byte in the socket for a later ReadAcks, and recv returns 0 on an orderly
  // close.
  ssize_t n = recv(fd_, &c, 1, MSG_PEEK);
  return n <= 0;  // a close is quiet too
}

std::string AckField(const std::string& ack, const std::string& name, int n) {
  // The first "name|" anywhere in the ack is used; the text from it up to the next CR, or to the
  // end, goes to GetField with '|' as separator.
  size_t at = ack.find(name + "|");
  if (at == std::string::npos) return "";
  size_t end = ack.find('\r', at);
  return GetField(n, "|", ack.substr(at, end == std::string::npos ? std::string::npos : end - at));
}

}  // namespace hl7test
