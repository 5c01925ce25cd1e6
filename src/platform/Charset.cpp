// Windows-1252 <-> UTF-8 through iconv, with the few gaps of the 8-bit set
// filled the way Windows fills them.
#include "platform/Charset.h"

#include <iconv.h>

#include <cerrno>

namespace {

// One iconv conversion, opened once per thread and direction.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv_open gives (iconv_t)-1 when the pair of sets is unknown; the destructor then has nothing
  // to close.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much of [in, in + left) as it can, appending to `out`.
  // Returns 0 when all was converted, otherwise the errno that stopped it.
  int Run(const char*& in, size_t& left, std::string& out) {
    char buf[1024];
    while (left > 0) {
      char* dst = buf;
      size_t room = sizeof buf;
      char* src = const_cast<char*>(in);
      // Output goes through a 1024-byte buffer; E2BIG only means that buffer filled, so what it
      // holds is appended and the loop goes on.
      size_t rc = iconv(cd_, &src, &left, &dst, &room);
      int error = rc == static_cast<size_t>(-1) ? errno : 0;
      in = src;
      out.append(buf, static_cast<size_t>(dst - buf));
      if (error != 0 && error != E2BIG) {
        // On any other error, the conversion state is reset, and `in` is left at the byte that
        // stopped it for the caller to handle.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        return error;
      }
    }
    return 0;
  }

 private:
  iconv_t cd_;
};

bool Undefined1252(unsigned c) {
  // Byte values Windows-1252 leaves undefined, which the conversion rejects; they are carried as
  // the control character of the same number.
  return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

}  // namespace

// E.g. cp 0xE9 gives C3 A9, and 0x81 gives C2 81.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t Utf8Sequence(const unsigned char* p, size_t n, unsigned& cp) {
  unsigned c = p[0];
  // The lead byte gives the length: 0xC3 gives 2; a continuation byte or 0xF8 and above gives 0,
  // meaning invalid.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || len > n) return 0;
  // The mask keeps the lead byte's payload bits: for length 2, 0x7F >> 2 = 0x1F keeps five.
  cp = len == 1 ? c : c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past 0x10FFFF and surrogates.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string Windows1252ToUtf8(const std::string& text) {
  // Each thread has its own converter and shift state, so no lock is taken.
  thread_local Converter conv("UTF-8", "CP1252");
  std::string out;
  out.reserve(text.size());
  const char* in = text.data();
  size_t left = text.size();
  while (left > 0) {
    // A zero result means the whole rest was converted; otherwise `in` points at the byte iconv
    // refused, handled below one at a time.
    if (conv.ok() && conv.Run(in, left, out) == 0) break;
    // A byte iconv does not take: the control character of that number.
    unsigned c = static_cast<unsigned char>(*in);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (Undefined1252(c) || !conv.ok()) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += '?';
    }
    ++in;
    --left;
  }
  return out;
}

std::string Utf8ToWindows1252(const std::string& text) {
  thread_local Converter conv("CP1252", "UTF-8");
  std::string out;
  out.reserve(text.size());
  const char* in = text.data();
  size_t left = text.size();
  while (left > 0) {
    if (conv.ok() && conv.Run(in, left, out) == 0) break;
    // Invalid UTF-8 (one '?' per byte) or a character the set lacks.
    unsigned cp = 0;
    // An invalid sequence gives one '?' and moves one byte, so a bad byte never swallows valid
    // ones after it.
    size_t len = Utf8Sequence(reinterpret_cast<const unsigned char*>(in), left, cp);
    if (len == 0) {
      out += '?';
      len = 1;
    } else if (cp < 0x80 || Undefined1252(cp)) {
      out += static_cast<char>(cp);
    } else {
      out += '?';
    }
    in += len;
    left -= len;
  }
  return out;
}

bool ConvertToUtf8(const std::string& text, const char* charset, std::string& out) {
  out.clear();
  // A fresh converter for each call, since the charset varies; false for an unknown charset, and
  // on a conversion error out holds what came before it.
  Converter conv("UTF-8", charset);
  if (!conv.ok()) return false;
  const char* in = text.data();
  size_t left = text.size();
  return conv.Run(in, left, out) == 0;
}
