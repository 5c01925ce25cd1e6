// FormParams: the parameters of a web request, read as UTF-8.
#include "web/FormParams.h"

#include <algorithm>
#include <initializer_list>

#include "common/TextEncoding.h"
#include "common/Util.h"
#include "platform/Charset.h"

namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool OneOf(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

// The names of UTF-8, and of the sets browsers read and send as
// Windows-1252 ("ISO-8859-1" and "US-ASCII" among them), lower case.
bool IsUtf8Name(const std::string& lower) { return OneOf(lower, {"utf-8", "utf8"}); }
bool IsWindows1252Name(const std::string& lower) {
  return OneOf(lower, {"iso-8859-1", "iso8859-1", "iso88591", "iso_8859-1", "iso-ir-100", "latin1",
                       "l1", "cp819", "windows-1252", "cp1252", "x-cp1252", "us-ascii", "ascii"});
}

// The numeric character reference at text[at] ("&#" decimal ";" or "&#x"
// hexadecimal ";"): its length, with `code` the character; 0 when there is
// none there or it names no character.
size_t ReferenceAt(const std::string& text, size_t at, unsigned& code) {
  if (text.compare(at, 2, "&#") != 0) return 0;
  size_t i = at + 2;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  unsigned long value = 0;
  size_t digits = 0;
  for (; i < text.size() && digits < 8; ++i, ++digits) {
    const int d = hex ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (d < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<unsigned long>(d);
  }
  if (digits == 0 || i >= text.size() || text[i] != ';') return 0;
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code = static_cast<unsigned>(value);
  return i + 1 - at;
}

// A browser sends a character that a Windows-1252 page's set lacks (the
// C1 controls U+0080 to U+009F among them) as a numeric character
// reference. Such references stand for their character, so a control
// character sent that way is refused like one sent as itself; any other
// reference stays text as it was typed.
std::string BrowserReferencesToUtf8(const std::string& utf8) {
  if (utf8.find("&#") == std::string::npos) return utf8;
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    unsigned code = 0;
    const size_t length = ReferenceAt(utf8, i, code);
    std::string character;
    if (length > 0 && code >= 0x80) AppendUtf8(character, code);
    if (!character.empty() && Utf8ToWindows1252(character) == "?") {
      out += character;
      i += length;
    } else {
      out += utf8[i++];
    }
  }
  return out;
}

// "%XX" gives a byte, "%uXXXX" a UTF-16 unit written as UTF-8; everything
// else stands for itself ("+" too).
std::string UrlDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 5 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'U')) {
        int a = HexDigit(text[i + 2]), b = HexDigit(text[i + 3]), c = HexDigit(text[i + 4]),
            d = HexDigit(text[i + 5]);
        if (a >= 0 && b >= 0 && c >= 0 && d >= 0) {
          AppendUtf8(out, static_cast<unsigned>((a << 12) | (b << 8) | (c << 4) | d));
          i += 5;
          continue;
        }
      }
      if (i + 2 < text.size()) {
        int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
        if (hi >= 0 && lo >= 0) {
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

// Whether a parameter is the field "_charset_" (its name in any case, as
// browsers fill it); `value` gets its value.
bool IsCharsetField(const std::string& param, std::string& value) {
  const size_t length = std::char_traits<char>::length(kCharsetField);
  if (param.size() < length || (param.size() > length && param[length] != '=')) return false;
  if (Lower(param.substr(0, length)) != kCharsetField) return false;
  value = param.size() > length ? ParamValue(param) : std::string();
  return true;
}

// A character set name as iconv may take it: letters, digits and "-_.:"
// only, so that no suffix ("//IGNORE") makes a reading lenient.
bool PlainSetName(const std::string& name) {
  if (name.empty() || name.size() > 40) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':';
  });
}

}  // namespace

std::string ParamToUtf8(const std::string& bytes, const std::string& charSet) {
  const std::string set = Lower(charSet);
  if (set.empty())
    return BrowserReferencesToUtf8(IsAscii(bytes) || IsValidUtf8(bytes) ? bytes
                                                                        : Windows1252ToUtf8(bytes));
  if (IsAscii(bytes) && bytes.find("&#") == std::string::npos) return bytes;
  if (IsUtf8Name(set)) return bytes;
  // Browsers read and send "ISO-8859-1" as Windows-1252, its superset.
  if (IsWindows1252Name(set)) return BrowserReferencesToUtf8(Windows1252ToUtf8(bytes));
  std::string utf8;
  return ConvertToUtf8(bytes, charSet.c_str(), utf8) ? utf8 : bytes;
}

WebParams FormPieces(const std::string& text, const std::string& charSet) {
  WebParams pieces;
  // One pass: each piece starts where the last one ended.
  for (size_t start = 0; start < text.size();) {
    const size_t amp = std::min(text.find('&', start), text.size());
    std::string piece = text.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) break;
    // A declared set's pieces are not percent-decoded.
    pieces.push_back(charSet.empty() ? UrlDecode(piece) : std::move(piece));
  }
  return pieces;
}

void SplitFormParams(WebParams& list, const std::string& text, const std::string& charSet) {
  list = FormPieces(text, charSet);
  for (std::string& piece : list) piece = ParamToUtf8(piece, charSet);
}

ReadParams ReadRequestParams(const WebParams& raw, const std::string& requestCharSet) {
  ReadParams out;
  out.params.reserve(raw.size());
  std::string declared;
  bool formSet = false;
  for (const std::string& p : raw)
    if (IsCharsetField(p, declared)) {
      formSet = true;
      break;
    }
  if (!formSet) {
    for (const std::string& p : raw) out.params.push_back(ParamToUtf8(p, requestCharSet));
    return out;
  }
  declared = Trim(declared);
  const std::string set = Lower(declared);
  const bool utf8 = IsUtf8Name(set), windows1252 = IsWindows1252Name(set);
  std::string converted;
  if (!utf8 && !windows1252 &&
      (!PlainSetName(declared) || !ConvertToUtf8("", declared.c_str(), converted))) {
    out.refusedName = kCharsetField;
    out.problem = "names a character set that the service does not read";
    return out;
  }
  std::string ignored;
  for (const std::string& p : raw) {
    if (IsCharsetField(p, ignored)) continue;
    if (utf8 && IsValidUtf8(p)) {
      out.params.push_back(p);
    } else if (windows1252) {
      out.params.push_back(BrowserReferencesToUtf8(IsAscii(p) ? p : Windows1252ToUtf8(p)));
    } else if (!utf8 && ConvertToUtf8(p, declared.c_str(), converted)) {
      out.params.push_back(converted);
    } else {
      out.refusedName = ParamName(p);
      out.problem = "holds bytes that are not valid in the character set the form names, " +
                    (utf8 ? std::string("UTF-8") : declared);
      out.params.clear();
      return out;
    }
  }
  return out;
}
