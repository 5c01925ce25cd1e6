// One whole request as cpp-httplib reads it, and the connection its answer
// is written to.
//
// Contract:
// - The request's bytes are all in memory already (the server reads them
//   before it hands the request on): reads never wait.
// - Writes go to the connection within HttpServer::kIoTime from the
//   answer's first byte; a write that cannot finish in that time fails.
//   The library's "100 Continue" is not sent (the body is here already).
// - While `*held` is set (the handler waits for something and answers
//   later), what is written is dropped.
// - AnswerStatus() is the status code of the answer written, 0 before one.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/HttpServer.h"

class RequestStream : public httplib::Stream {
 public:
  RequestStream(int fd, const std::string& address, const char* data, size_t size,
                const std::shared_ptr<HttpWait>* held);

  int AnswerStatus() const { return status_; }

  bool is_readable() const override { return pos_ < size_; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return fd_; }

 private:
  int fd_;
  std::string address_;
  const char* data_;
  size_t size_;
  const std::shared_ptr<HttpWait>* held_;
  size_t pos_ = 0;
  int status_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};
