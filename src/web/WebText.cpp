// WebText: small text helpers of the web pages.
#include "web/WebText.h"

#include <climits>
#include <cstdio>

#include "common/TextEncoding.h"
#include "common/Util.h"
#include "platform/Charset.h"
#include "platform/Clock.h"

namespace {

thread_local int PageStatus = 200;

// The character of the UTF-8 sequence at text[i] (a byte that starts no
// valid sequence stands for itself); i moves past it.
unsigned NextCodePoint(const std::string& text, size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  unsigned cp = 0;
  const size_t len = Utf8Sequence(p, text.size() - i, cp);
  i += len == 0 ? 1 : len;
  return len == 0 ? *p : cp;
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
        // A control character of an older row would come back from the
        // page's inputs and be refused: a visible stand-in goes instead,
        // and the stored value stays unless the user changes the field.
        if (cp < 0x20 || cp == 0x7F) {
          out += "&#65533;";
          break;
        }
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

bool IsBlankValue(const std::string& value) {
  return value.find_first_not_of(' ') == std::string::npos;
}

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
