// WebText: small text helpers of the web pages.
#include "web/WebText.h"

#include <climits>
#include <cstdio>

#include "common/TextEncoding.h"
#include "common/Util.h"
#include "platform/Clock.h"

namespace {

thread_local int PageStatus = 200;

}  // namespace

std::string HtmlEscape(const std::string& text) {
  // Pages are UTF-8: characters go as they are, only markup is escaped.
  std::string converted;
  if (!IsAscii(text) && !IsValidUtf8(text)) converted = StoredTextToUtf8(text);
  const std::string& utf8 = converted.empty() ? text : converted;
  std::string out;
  out.reserve(utf8.size() + 16);
  for (size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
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
        // A control character of an older row (C0, DEL, or C1 as C2 80
        // to C2 9F) would come back from the page's inputs and be refused:
        // a visible stand-in goes instead, and the stored value stays
        // unless the user changes the field.
        if (byte < 0x20 || byte == 0x7F) {
          out += "&#65533;";
        } else if (byte == 0xC2 && i + 1 < utf8.size() &&
                   (static_cast<unsigned char>(utf8[i + 1]) & 0xE0) == 0x80) {
          out += "&#65533;";
          ++i;
        } else {
          out += c;
        }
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
