// Where an HTTP/1.1 request ends, decided once for the whole server
// (RFC 9112 6.3): the head up to its empty line, then the body by
// Content-Length or by chunks.
//
// Contract:
// - Scan() looks at the request at the start of a buffer that only ever
//   grows between calls, and keeps where it got to: NeedMore until the
//   request is whole, then Whole with End() its length. A new request
//   needs a new framer.
// - Whatever leaves the length unclear is refused (Bad, with Reason()), so
//   that no byte after an unclear body is ever read as the next request:
//   Content-Length must be digits only and the same in every field;
//   Transfer-Encoding must end in chunked (another coding before it is
//   NotImplemented), never comes with Content-Length nor in HTTP/1.0;
//   header lines may not be folded nor have blanks before the colon; every
//   line of the head and of the chunk framing ends in CRLF.
// - Heads past HttpServer::kHeadLimit are HeadTooLarge, bodies past
//   HttpServer::kBodyLimit TooLarge.
// - Trailer fields after the last chunk follow the rules of header lines;
//   DropTrailers() takes them out of a whole request.
#pragma once

#include <cstddef>
#include <string>

enum class Framed { NeedMore, Whole, Bad, NotImplemented, TooLarge, HeadTooLarge };

class RequestFramer {
 public:
  // Looks at the message at the start of `buf`, which only ever grows
  // between calls. After Whole, End() is the request's length.
  Framed Scan(const std::string& buf);

  size_t End() const { return end_; }
  bool HeadDone() const { return headEnd_ != 0; }
  // The head asks for "100 Continue" before a body that has not come yet.
  bool WantsContinue(size_t have) const {
    return wantsContinue_ && (chunked_ || have < headEnd_ + length_);
  }
  const std::string& Reason() const { return reason_; }

  // Takes the trailer fields out of a whole chunked request: they are
  // read and dropped (RFC 9112 7.1.2), and the library, which refuses
  // them, then reads the same request.
  void DropTrailers(std::string& buf);

 private:
  Framed Refuse(Framed result, const std::string& reason);

  Framed ReadHead(const std::string& buf);

  // Chunk sizes in hexadecimal digits (extensions after ";" ignored), each
  // chunk's data and its line end, then the last chunk "0" and trailer
  // lines up to an empty one; every line ends in CRLF.
  Framed ScanChunks(const std::string& buf);

  enum class Chunk { Size, Data, DataEnd, Trailer };
  size_t searched_ = 0;
  size_t headEnd_ = 0;
  size_t end_ = 0;
  size_t length_ = 0;
  bool chunked_ = false;
  bool wantsContinue_ = false;
  Chunk stage_ = Chunk::Size;
  size_t pos_ = 0;
  size_t left_ = 0;
  size_t body_ = 0;
  size_t trailerStart_ = 0;  // after the last chunk's line
  std::string reason_;
};
