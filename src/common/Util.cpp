// Text, date, version and memory helpers shared by the subsystems. Texts
// are 8-bit; positions taken beyond the end of a text give a shorter or
// empty piece, never an error.
#include "common/Util.h"

#include <cstdio>
#include <optional>

#include "platform/ElfVersion.h"
#include "platform/Locale.h"
#include "platform/ProcessMemory.h"

namespace {

// Characters `from` (1-based) to `to` inclusive, shorter past the end.
std::string Chars(const std::string& text, size_t from, size_t to) {
  // A start past the last character gives an empty piece; otherwise substr cuts the count down, so
  // Chars("20240", 4, 8) gives "40".
  if (from > text.size()) return "";
  return text.substr(from - 1, to - from + 1);
}

// Decides the order of shown dates in both conversions; the territory is asked for on every call,
// not kept here.
bool MonthFirst() { return TimeLocaleTerritory() == "US"; }

// The first three of one to four dot-separated 16-bit numbers, the
// missing ones as 0; nullopt for anything else.
std::optional<std::string> VersionText(const std::string& record) {
  // Parts not given stay 0, so "1.2" gives "1.2.0"; a fourth part is read and checked but not
  // shown.
  unsigned parts[4] = {0, 0, 0, 0};
  size_t count = 0;
  size_t i = 0;
  while (true) {
    // Each part must start with a digit, so an empty record, a leading or doubled dot, a trailing
    // dot or a fifth part give nullopt.
    if (count == 4 || i >= record.size() || record[i] < '0' || record[i] > '9') return std::nullopt;
    unsigned value = 0;
    while (i < record.size() && record[i] >= '0' && record[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(record[i++] - '0');
      if (value > 0xFFFF) return std::nullopt;
    }
    parts[count++] = value;
    if (i < record.size() && record[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  // Only the terminating zero byte may follow.
  if (i < record.size() && !(record[i] == '\0' && i + 1 == record.size())) return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u", parts[0], parts[1], parts[2]);
  return std::string(text);
}

// The unsigned cast keeps bytes from 128 up, negative where char is signed, from counting as
// blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

std::string TrimLeft(const std::string& text) {
  size_t b = 0;
  while (b < text.size() && IsBlank(text[b])) ++b;
  return text.substr(b);
}

std::string TrimRight(const std::string& text) {
  size_t e = text.size();
  while (e > 0 && IsBlank(text[e - 1])) --e;
  return text.substr(0, e);
}

std::string Trim(const std::string& text) { return TrimLeft(TrimRight(text)); }

std::string StringReplaceAll(const std::string& source, const std::string& find,
                             const std::string& replacement) {
  // An empty pattern would match at every position without moving `from`, so the loop below would
  // never end.
  if (find.empty()) return source;
  std::string result;
  size_t from = 0;
  size_t at;
  // The search resumes after the match, so "aaa" with "aa" replaced by "b" gives "ba".
  while ((at = source.find(find, from)) != std::string::npos) {
    result.append(source, from, at - from);
    result += replacement;
    from = at + find.size();
  }
  result.append(source, from, std::string::npos);
  return result;
}

std::string GetField(int n, const std::string& delimiter, const std::string& text) {
  if (n < 1) return "";
  // With no delimiter there is nothing to split at: the whole text is field 1.
  if (delimiter.empty()) return n == 1 ? text : "";
  size_t start = 0;
  // Skips n - 1 delimiters: GetField(2, ",", "a,,c") starts at index 2, finds the next comma right
  // there and gives an empty field.
  for (int field = 1; field < n; ++field) {
    size_t at = text.find(delimiter, start);
    if (at == std::string::npos) return "";
    start = at + delimiter.size();
  }
  size_t end = text.find(delimiter, start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string DateToDisplay(const std::string& date) {
  if (date.empty()) return "";
  // Pieces of a short date come out short: "202401" gives an empty day, shown as "01//2024" in the
  // US order.
  std::string year = Chars(date, 1, 4), month = Chars(date, 5, 6), day = Chars(date, 7, 8);
  if (MonthFirst()) return month + "/" + day + "/" + year;
  return day + "/" + month + "/" + year;
}

std::string DisplayToDate(const std::string& text) {
  if (text.empty()) return "";
  // A hyphen at the fifth character marks yyyy-mm-dd: "2024-03-05" gives "20240305"; the other
  // separator is not checked.
  if (text.find('-') == 4) return Chars(text, 1, 4) + Chars(text, 6, 7) + Chars(text, 9, 10);
  std::string year = Chars(text, 7, 10);
  if (MonthFirst()) return year + Chars(text, 1, 2) + Chars(text, 4, 5);
  // Outside the US the day comes first: "05/03/2024" gives "20240305".
  return year + Chars(text, 4, 5) + Chars(text, 1, 2);
}

std::string TimeToDisplay(const std::string& time) {
  if (time.empty()) return "";
  return Chars(time, 1, 2) + ":" + Chars(time, 3, 4);
}

namespace {

bool AllDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

// The value of a text of digits (AllDigits).
int DigitsValue(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

bool IsCalendarDate(std::string_view date) {
  if (date.size() != 8 || !AllDigits(date)) return false;
  const int year = DigitsValue(date.substr(0, 4)), month = DigitsValue(date.substr(4, 2)),
            day = DigitsValue(date.substr(6, 2));
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Year 0000, month 00 or 13 and day 00 are refused before the month table is indexed.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // "20240229" passes with 28 + 1 days; "20230229" fails.
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool IsTimeOfDay(std::string_view time) {
  const size_t dot = time.find('.');
  const std::string_view whole = time.substr(0, dot);
  if (dot != std::string_view::npos) {
    const std::string_view fraction = time.substr(dot + 1);
    // A fraction needs all of hhmmss before it and one to six digits, so "1200.5" and "120000."
    // fail.
    if (whole.size() != 6 || fraction.size() > 6 || !AllDigits(fraction)) return false;
  }
  if (!AllDigits(whole) || (whole.size() != 2 && whole.size() != 4 && whole.size() != 6))
    return false;
  if (DigitsValue(whole.substr(0, 2)) > 23) return false;
  if (whole.size() >= 4 && DigitsValue(whole.substr(2, 2)) > 59) return false;
  return whole.size() < 6 || DigitsValue(whole.substr(4, 2)) <= 60;
}

std::string GetFileVersion(const std::string& path) {
  std::optional<std::string> record = ReadElfSection(path, kVersionSection);
  if (!record) return "";
  // A record that is not a valid version also gives "".
  return VersionText(*record).value_or("");
}

// Decimal millions, truncated: a process under 1000000 bytes shows 0.
long long GetMemoryUsageMB() { return static_cast<long long>(ResidentSetBytes() / 1000000); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High half first: the byte 0x1F gives "1F".
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

bool FromHex(std::string_view hex, std::string& bytes) {
  // Cleared first, so after a failure `bytes` holds only what was decoded before the bad pair.
  bytes.clear();
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Two digits make one byte: "1f" gives 31.
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return true;
}
