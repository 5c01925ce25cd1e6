// WebText: small text helpers of the web pages.
#include "web/WebText.h"

#include <climits>
#include <cstdio>

#include "common/TextEncoding.h"
#include "common/Util.h"
#include "platform/Clock.h"

namespace {

thread_local int PageStatus = 200;

// The code point of the UTF-8 sequence at text[i] (which is valid) and
// its length.
unsigned NextCodePoint(const std::string& text, size_t& i) {
  const auto c = static_cast<unsigned char>(text[i]);
  const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  unsigned cp = len == 1 ? c : c & (0x7Fu >> len);
  for (size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return cp;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HtmlEscape(const std::string& text) {
  const std::string utf8 = IsAscii(text) ? text : StoredTextToUtf8(text);
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const unsigned cp = NextCodePoint(utf8, i);
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // The pages are ISO 8859-1, which a browser reads as Windows-1252:
        // its bytes 0x80 to 0x9F would show other characters.
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
          out += static_cast<char>(cp);
        else
          out += "&#" + std::to_string(cp) + ";";
    }
  }
  return out;
}

std::string ParamName(const std::string& param) { return GetField(1, "=", param); }
std::string ParamValue(const std::string& param) { return GetField(2, "=", param); }

int DecimalOr(const std::string& text, int fallback) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return fallback;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return fallback;
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return fallback;
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return fallback;
  return static_cast<int>(value);
}

std::string TodayForInput() { return FormatClockTime("%Y-%m-%d", ClockNow()); }

void SetPageStatus(int status) {
  if (PageStatus == 200) PageStatus = status;
}

int TakePageStatus() {
  const int status = PageStatus;
  PageStatus = 200;
  return status;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

bool FromHex(const std::string& hex, std::string& bytes) {
  bytes.clear();
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return true;
}
