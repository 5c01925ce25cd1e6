// UTF-8 inside, ISO 8859-1 or UTF-8 to modalities, and whatever the edges
// declare.
#include "common/TextEncoding.h"

#include <cstdint>
#include <cstring>

#include "platform/Charset.h"

namespace {

// Strips spaces and NULs, the pads a value may carry, from both ends.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

// Single-byte and ASCII-compatible sets read through iconv.
struct SetName {
  const char* dicom;  // after "ISO_IR " or "ISO 2022 IR "
  const char* iconv;
};
// Numbers are matched exactly. "6", "100" and "192" are handled before this table, and the GB sets
// by name.
constexpr SetName kSets[] = {
    {"101", "ISO-8859-2"},  {"109", "ISO-8859-3"}, {"110", "ISO-8859-4"}, {"144", "ISO-8859-5"},
    {"127", "ISO-8859-6"},  {"126", "ISO-8859-7"}, {"138", "ISO-8859-8"}, {"148", "ISO-8859-9"},
    {"203", "ISO-8859-15"}, {"166", "TIS-620"},    {"13", "JIS_X0201"},
};

}  // namespace

bool IsAscii(std::string_view text) {
  // Eight bytes at a time: every worklist answer row passes here.
  const char* p = text.data();
  size_t n = text.size();
  uint64_t any = 0;
  // All words are ORed together, so one high bit in any byte shows up in `any`. memcpy reads words
  // without alignment.
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    any |= word;
  }
  // Tail bytes land in the low byte, which the mask tests the same way.
  for (; n > 0; ++p, --n) any |= static_cast<unsigned char>(*p);
  return (any & 0x8080808080808080ull) == 0;
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  while (n > 0) {
    if (*p < 0x80) {
      ++p;
      --n;
      continue;
    }
    // Two bytes (Latin, Greek, Cyrillic letters), the most common beyond
    // ASCII: a lead byte C2 to DF and one continuation byte.
    if (*p >= 0xC2 && *p <= 0xDF && n >= 2 && (p[1] & 0xC0) == 0x80) {
      p += 2;
      n -= 2;
      continue;
    }
    // Longer or less common sequences go through Utf8Sequence, where a length of 0 marks an
    // invalid one.
    unsigned cp = 0;
    size_t len = Utf8Sequence(p, n, cp);
    if (len == 0) return false;
    p += len;
    n -= len;
  }
  return true;
}

std::string Latin1ToUtf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size() + 8);
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Every byte from 0x80 becomes two: 0xE9 gives 0xC3 0xA9 (c >> 6 is 2 or 3, so the lead is
      // C2 or C3).
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool Utf8ToLatin1(std::string_view utf8, std::string& out) {
  out.clear();
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  while (n > 0) {
    unsigned cp = 0;
    size_t len = Utf8Sequence(p, n, cp);
    // A character above U+00FF fails, such as the euro sign U+20AC. `out` then keeps what was
    // written before it.
    if (len == 0 || cp > 0xFF) return false;
    out += static_cast<char>(cp);
    p += len;
    n -= len;
  }
  return true;
}

std::string StoredTextToUtf8(std::string_view stored) {
  // Valid UTF-8 wins, so an older row whose bytes happen to form valid UTF-8 is read as UTF-8.
  if (IsValidUtf8(stored)) return std::string(stored);
  return Windows1252ToUtf8(std::string(stored));
}

std::string StoredLegacyForm(std::string_view text) {
  // ASCII is the same in both forms and invalid UTF-8 has no form, so both give "".
  if (IsAscii(text) || !IsValidUtf8(text)) return "";
  std::string legacy = Utf8ToWindows1252(std::string(text));
  // Only an exact form can match an older row; '?' stands for a lost character.
  if (legacy == text || Windows1252ToUtf8(legacy) != text) return "";
  return legacy;
}

TextCheck CheckEntryText(std::string_view utf8, bool allowLineBreaks) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  while (n > 0) {
    unsigned cp = 0;
    size_t len = Utf8Sequence(p, n, cp);
    if (len == 0) return TextCheck::NotUtf8;
    // C0 controls (tab included), DEL and C1 controls 0x80 to 0x9F. Only CR and LF pass, and only
    // with allowLineBreaks.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      if (!(allowLineBreaks && (cp == '\r' || cp == '\n'))) return TextCheck::ControlCharacter;
    }
    p += len;
    n -= len;
  }
  return TextCheck::Ok;
}

const char* TextCheckReason(TextCheck check) {
  switch (check) {
    case TextCheck::Ok:
      return "";
    case TextCheck::NotUtf8:
      return "is not valid UTF-8";
    case TextCheck::ControlCharacter:
      return "holds a control character";
  }
  return "";
}

bool DicomTextToUtf8(std::string_view value, std::string_view specificCharacterSet,
                     std::string& out) {
  // ESC (0x1B) is ASCII, so the escape is looked for before the ASCII shortcut could pass it.
  bool hasEscape = value.find('\x1B') != std::string_view::npos;
  if (IsAscii(value) && !hasEscape) {
    out.assign(value);
    return true;
  }
  if (hasEscape) return false;  // ISO 2022 code extensions are not read
  // Only the first value is read: "ISO 2022 IR 6\ISO 2022 IR 100" gives number "6".
  std::string_view set = specificCharacterSet.substr(0, specificCharacterSet.find('\\'));
  set = Trimmed(set);
  std::string_view number;
  // No declared set is treated as "6" and read as Latin-1 below.
  if (set.empty()) {
    number = "6";
  } else if (set.rfind("ISO_IR ", 0) == 0) {
    number = set.substr(7);
  } else if (set.rfind("ISO 2022 IR ", 0) == 0) {
    number = set.substr(12);
  } else if (set == "GB18030" || set == "GBK") {
    return ConvertToUtf8(std::string(value), set == "GBK" ? "GBK" : "GB18030", out);
  } else {
    return false;
  }
  // Pure ASCII returned earlier, so only values with high bytes reach this Latin-1 reading.
  if (number == "6" || number == "100") {
    out = Latin1ToUtf8(value);
    return true;
  }
  // "ISO 2022 IR 192" falls through to the table, finds no match and gives false.
  if (number == "192" && set.rfind("ISO_IR", 0) == 0) {
    if (!IsValidUtf8(value)) return false;
    out.assign(value);
    return true;
  }
  for (const auto& s : kSets) {
    if (number == s.dicom) return ConvertToUtf8(std::string(value), s.iconv, out);
  }
  return false;
}

bool StoredTextToDicom(std::string_view stored, std::string& out) {
  // ASCII needs no conversion and holds the same bytes under either declared set.
  if (IsAscii(stored)) {
    out.assign(stored);
    return true;
  }
  std::string utf8 = StoredTextToUtf8(stored);
  if (Utf8ToLatin1(utf8, out)) return true;
  // The UTF-8 bytes replace whatever the failed Latin-1 conversion left in `out`.
  out = std::move(utf8);
  return false;
}
