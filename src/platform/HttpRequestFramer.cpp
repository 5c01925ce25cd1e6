// RequestFramer: the scan of an HTTP request's head and chunked body for
// where the request ends.
#include "platform/HttpRequestFramer.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/HttpServer.h"

namespace {

// Chunk sizes, chunk extensions and trailers beyond the body's own bytes.
constexpr size_t kChunkOverhead = 64 * 1024;

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Strips only spaces and tabs from both ends; an all-blank value gives "".
std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The pieces of a comma-separated header value, trimmed; empty ones too.
std::vector<std::string> ListItems(const std::string& value) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    // When no comma is left, comma is npos and substr takes the rest; "5, ,5" gives "5", "" and
    // "5".
    items.push_back(Trimmed(value.substr(start, comma - start)));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// Why a header or trailer line cannot be read; null when it can.
const char* FieldLineFault(const std::string& line) {
  // Callers pass only non-empty lines, so line[0] exists.
  if (line[0] == ' ' || line[0] == '\t') return "a folded header line";
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return "a header line without a name";
  // With no blank in the line, find_first_of gives npos, which is never below colon.
  if (line.find_first_of(" \t") < colon) return "a blank before a header's colon";
  return nullptr;
}

}  // namespace

Framed RequestFramer::Scan(const std::string& buf) {
  // headEnd_ stays 0 until the empty line is found, so the head is searched for only once; later
  // calls go straight to the body.
  if (headEnd_ == 0) {
    // Every line ends in CRLF: the library reads the head again and
    // takes a bare LF otherwise than this scan would.
    size_t i = searched_;
    // Scanning resumes at searched_, so a growing buffer is not scanned again from its start.
    for (; i < buf.size(); ++i) {
      if (buf[i] == '\r') {
        // A CR at the very end is left for the next call: searched_ stops on it, so it is checked
        // again once its LF arrives.
        if (i + 1 == buf.size()) break;  // its LF may come next
        if (buf[i + 1] != '\n') return Refuse(Framed::Bad, "a bare CR in the head");
      } else if (buf[i] == '\n') {
        if (i == 0 || buf[i - 1] != '\r') return Refuse(Framed::Bad, "a line ending in a bare LF");
        // buf[i - 1] is CR here, and every earlier LF was checked to follow a CR, so an LF at i -
        // 2 means the bytes end in "\r\n\r\n"; headEnd_ is just past them.
        if (i >= 3 && buf[i - 2] == '\n') {
          headEnd_ = i + 1;
          break;
        }
      }
    }
    searched_ = i;
    // Without the empty line yet, holding more than kHeadLimit bytes already means the head cannot
    // fit.
    if (headEnd_ == 0)
      return buf.size() > HttpServer::kHeadLimit ? Framed::HeadTooLarge : Framed::NeedMore;
    if (headEnd_ > HttpServer::kHeadLimit) return Framed::HeadTooLarge;
    const Framed head = ReadHead(buf);
    // ReadHead answers NeedMore when the head is acceptable; any other result is the final
    // verdict.
    if (head != Framed::NeedMore) return head;
    pos_ = headEnd_;
  }
  if (chunked_) return ScanChunks(buf);
  // Without chunks the body is exactly length_ bytes, 0 when no Content-Length came, so a request
  // without a body is Whole as soon as its head is.
  if (buf.size() - headEnd_ < length_) return Framed::NeedMore;
  end_ = headEnd_ + length_;
  return Framed::Whole;
}

void RequestFramer::DropTrailers(std::string& buf) {
  // end_ - trailerStart_ == 2 means only the final empty line followed the last chunk, so there
  // are no trailers to drop.
  if (!chunked_ || end_ - trailerStart_ <= 2) return;
  // After "0\r\n", the trailer "X: y\r\n" and the empty line span 8 bytes; 6 are erased, leaving
  // "0\r\n\r\n", and end_ shrinks by 6.
  const size_t trailers = end_ - 2 - trailerStart_;
  buf.erase(trailerStart_, trailers);
  end_ -= trailers;
}

Framed RequestFramer::Refuse(Framed result, const std::string& reason) {
  reason_ = reason;
  return result;
}

Framed RequestFramer::ReadHead(const std::string& buf) {
  bool http10 = false, haveLength = false, haveCodings = false, expect = false;
  std::uint64_t length = 0;
  std::vector<std::string> codings;
  size_t start = 0;
  for (bool first = true; start < headEnd_; first = false) {
    size_t nl = buf.find('\n', start);
    std::string line = buf.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      // Only the version at the end of the request line matters here; anything but HTTP/1.0 is
      // handled as HTTP/1.1.
      http10 = line.size() >= 9 && line.compare(line.size() - 9, 9, " HTTP/1.0") == 0;
      continue;
    }
    if (line.empty()) break;
    if (const char* fault = FieldLineFault(line)) return Refuse(Framed::Bad, fault);
    const size_t colon = line.find(':');
    const std::string name = Lower(line.substr(0, colon));
    const std::string value = Trimmed(line.substr(colon + 1));
    if (name == "content-length") {
      // "5, 5" and repeated fields carrying the same number are accepted; any differing number is
      // refused.
      for (const std::string& item : ListItems(value)) {
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos)
          return Refuse(Framed::Bad, "a Content-Length that is not a number");
        std::uint64_t v = 0;
        // Each step is capped at 2^62, so a long run of digits cannot overflow and still ends far
        // above kBodyLimit.
        for (char c : item) v = std::min<std::uint64_t>(v * 10 + (c - '0'), 1ULL << 62);
        if (haveLength && v != length) return Refuse(Framed::Bad, "differing Content-Lengths");
        length = v;
        haveLength = true;
      }
    } else if (name == "transfer-encoding") {
      haveCodings = true;
      // Codings from every Transfer-Encoding field collect in order, so the field sent last
      // supplies the final coding.
      for (const std::string& item : ListItems(value))
        if (!item.empty()) codings.push_back(Lower(item));
    } else if (name == "expect") {
      // Only the last Expect field counts.
      expect = Lower(value) == "100-continue";
    }
  }
  if (haveCodings) {
    if (haveLength) return Refuse(Framed::Bad, "Content-Length and Transfer-Encoding together");
    if (http10) return Refuse(Framed::Bad, "Transfer-Encoding in HTTP/1.0");
    if (codings.empty() || codings.back() != "chunked")
      return Refuse(Framed::Bad, "a Transfer-Encoding that does not end in chunked");
    // The first coding before the final chunked decides: chunked there is Bad, any other coding is
    // NotImplemented.
    for (size_t i = 0; i + 1 < codings.size(); ++i) {
      if (codings[i] == "chunked") return Refuse(Framed::Bad, "chunked twice");
      return Refuse(Framed::NotImplemented, "the transfer coding " + codings[i]);
    }
    chunked_ = true;
  } else if (length > HttpServer::kBodyLimit) {
    return Framed::TooLarge;
  } else {
    length_ = static_cast<size_t>(length);
  }
  // An HTTP/1.0 client is never asked to wait for 100 Continue.
  wantsContinue_ = expect && !http10;
  return Framed::NeedMore;
}

Framed RequestFramer::ScanChunks(const std::string& buf) {
  for (;;) {
    // pos_ - headEnd_ counts the framing bytes too, so they are bounded by kBodyLimit plus
    // kChunkOverhead.
    if (pos_ - headEnd_ > HttpServer::kBodyLimit + kChunkOverhead) return Framed::TooLarge;
    if (stage_ == Chunk::Data) {
      // Chunk data is skipped without copying; only left_ bytes need to be present.
      if (buf.size() - pos_ < left_) return Framed::NeedMore;
      pos_ += left_;
      stage_ = Chunk::DataEnd;
      continue;
    }
    if (stage_ == Chunk::DataEnd) {
      if (buf.size() - pos_ < 2) return Framed::NeedMore;
      if (buf.compare(pos_, 2, "\r\n") != 0) return Refuse(Framed::Bad, "a chunk without CRLF");
      pos_ += 2;
      stage_ = Chunk::Size;
      continue;
    }
    const size_t nl = buf.find('\n', pos_);
    if (nl == std::string::npos) {
      // A size or trailer line still without its LF after kChunkOverhead bytes is refused rather
      // than waited for.
      if (buf.size() - pos_ > kChunkOverhead) return Refuse(Framed::Bad, "a chunk line too long");
      return Framed::NeedMore;
    }
    std::string line = buf.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    if (line.empty() || line.back() != '\r')
      return Refuse(Framed::Bad, "a line ending in a bare LF");
    line.pop_back();
    if (stage_ == Chunk::Trailer) {
      if (line.empty()) {
        end_ = pos_;
        return Framed::Whole;
      }
      if (const char* fault = FieldLineFault(line)) return Refuse(Framed::Bad, fault);
      continue;
    }
    // Extensions after ';' are dropped and blanks around the digits are allowed: "1A ;x=y" reads
    // as 0x1A = 26.
    const std::string digits = Trimmed(line.substr(0, line.find(';')));
    if (digits.empty() || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return Refuse(Framed::Bad, "a chunk size that is not a number");
    // Eight hexadecimal digits at most fit in 32 bits, so stoul cannot overflow; a longer size is
    // TooLarge, even one with leading zeros.
    if (digits.size() > 8) return Framed::TooLarge;
    left_ = std::stoul(digits, nullptr, 16);
    // body_ sums the data bytes across chunks, so many small chunks together cannot pass
    // kBodyLimit.
    body_ += left_;
    if (body_ > HttpServer::kBodyLimit) return Framed::TooLarge;
    stage_ = left_ == 0 ? Chunk::Trailer : Chunk::Data;
    // Set after every size line; once the last chunk "0" is read, the stage is Trailer and it
    // stays at that position, where DropTrailers starts.
    trailerStart_ = pos_;
  }
}
