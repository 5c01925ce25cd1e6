// OrderText: character sets of orders and the checks of their values.
#include "hl7/OrderText.h"

#include <cctype>
#include <utility>

#include "common/TextEncoding.h"
#include "common/Util.h"
#include "platform/Charset.h"

namespace {

// Trims the ends and upper-cases each byte, so the lookups below compare one spelling: " utf-8 "
// becomes "UTF-8".
std::string Normalized(std::string_view name) {
  std::string out = Trim(std::string(name));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The ISO 8859 part number of "8859/n", "ISO-8859-n", "ISO8859-n" or
// "ISO_8859-n", or 0.
int Iso8859Part(const std::string& name) {
  std::string number;
  // Every prefix is tried against the start of the name, and a later match would overwrite an
  // earlier one. The four prefixes cannot match the same name, so at most one of them sets
  // `number`.
  for (const char* prefix : {"8859/", "ISO-8859-", "ISO8859-", "ISO_8859-"}) {
    if (name.rfind(prefix, 0) == 0) number = name.substr(std::string(prefix).size());
  }
  // The number must be one or two characters with no leading zero, so "ISO-8859-01" and
  // "ISO-8859-" give 0.
  if (number.empty() || number.size() > 2 || number[0] == '0') return 0;
  for (char c : number)
    if (c < '0' || c > '9') return 0;
  // std::stoi cannot throw here, because the loop above has let through only one or two digits.
  int n = std::stoi(number);
  // Only parts 1 to 9 and 15 are read: "8859/15" gives 15, while "8859/12" gives 0.
  return (n >= 1 && n <= 9) || n == 15 ? n : 0;
}

// Pure ASCII and text that is not valid UTF-8 both get ISO 8859-1, which accepts every byte. Only
// valid UTF-8 holding at least one non-ASCII byte is taken as UTF-8.
void Guess(std::string_view text, OrderCharset& out) {
  if (!IsAscii(text) && IsValidUtf8(text)) {
    out = {OrderCharset::Kind::Utf8, "", "UTF-8"};
  } else {
    out = {OrderCharset::Kind::Latin1, "", "ISO 8859-1"};
  }
}

// Part 1 uses the built-in Latin1 conversion, and every other part goes through iconv under
// "ISO-8859-n". It always returns true, so the callers can return its result directly.
bool FromIso8859(int part, OrderCharset& out) {
  if (part == 1) {
    out = {OrderCharset::Kind::Latin1, "", "ISO 8859-1"};
  } else {
    std::string name = "ISO-8859-" + std::to_string(part);
    out = {OrderCharset::Kind::Converted, name, name};
  }
  return true;
}

}  // namespace

bool HL7CharsetOf(std::string_view msh18, std::string_view message, OrderCharset& out) {
  const std::string name = Normalized(msh18);
  if (name.empty()) {
    Guess(message, out);
    return true;
  }
  if (name == "ASCII") {
    out = {OrderCharset::Kind::Ascii, "", "ASCII"};
    return true;
  }
  if (name == "UNICODE UTF-8" || name == "UNICODE" || name == "UTF-8" || name == "UTF8") {
    out = {OrderCharset::Kind::Utf8, "", "UTF-8"};
    return true;
  }
  // An unknown name gives part 0, which is false, so the function returns false.
  if (int part = Iso8859Part(name)) return FromIso8859(part, out);
  return false;
}

bool XmlCharsetOf(std::string_view encoding, std::string_view document, OrderCharset& out) {
  const std::string name = Normalized(encoding);
  if (name.empty()) {
    Guess(document, out);
    return true;
  }
  if (name == "UTF-8" || name == "UTF8") {
    out = {OrderCharset::Kind::Utf8, "", "UTF-8"};
    return true;
  }
  if (name == "US-ASCII" || name == "ASCII") {
    out = {OrderCharset::Kind::Ascii, "", "ASCII"};
    return true;
  }
  if (name == "WINDOWS-1252" || name == "CP1252") {
    out = {OrderCharset::Kind::Windows1252, "", "windows-1252"};
    return true;
  }
  if (name == "LATIN1") return FromIso8859(1, out);
  // Only ISO-style names reach Iso8859Part. The HL7 form "8859/1" therefore stays unknown in an
  // XML declaration.
  if (name.rfind("ISO-", 0) == 0 || name.rfind("ISO8859", 0) == 0 ||
      name.rfind("ISO_8859", 0) == 0) {
    if (int part = Iso8859Part(name)) return FromIso8859(part, out);
  }
  return false;
}

std::string XmlDeclaredEncoding(std::string_view document) {
  // A UTF-8 byte order mark before "<?xml" is skipped.
  if (document.substr(0, 3) == "\xEF\xBB\xBF") document.remove_prefix(3);
  if (document.substr(0, 5) != "<?xml") return "";
  // Without "?>", find returns npos and the declaration runs to the end of the document.
  std::string_view declaration = document.substr(0, document.find("?>"));
  size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return "";
  // Adding 8 steps past the word "encoding" itself.
  at = declaration.find_first_not_of(" \t\r\n", at + 8);
  if (at == std::string_view::npos || declaration[at] != '=') return "";
  at = declaration.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string_view::npos || (declaration[at] != '"' && declaration[at] != '\''))
    return "";
  // The closing quote must be the same kind as the opening one: encoding='UTF-8' gives "UTF-8".
  size_t end = declaration.find(declaration[at], at + 1);
  if (end == std::string_view::npos) return "";
  return std::string(declaration.substr(at + 1, end - at - 1));
}

bool OrderTextToUtf8(std::string_view bytes, const OrderCharset& charset, std::string& out,
                     std::string& why) {
  bool ok = true;
  // Latin1 and windows-1252 map every byte, so only Ascii, Utf8 and Converted can fail. When Ascii
  // or Utf8 fails, `out` is left untouched.
  switch (charset.kind) {
    case OrderCharset::Kind::Ascii:
      ok = IsAscii(bytes);
      if (ok) out.assign(bytes);
      break;
    case OrderCharset::Kind::Latin1:
      out = Latin1ToUtf8(bytes);
      break;
    case OrderCharset::Kind::Utf8:
      ok = IsValidUtf8(bytes);
      if (ok) out.assign(bytes);
      break;
    case OrderCharset::Kind::Windows1252:
      out = Windows1252ToUtf8(std::string(bytes));
      break;
    case OrderCharset::Kind::Converted:
      // ASCII bytes are the same in every ISO 8859 part, so they skip iconv.
      ok = IsAscii(bytes) ? (out.assign(bytes), true)
                          : ConvertToUtf8(std::string(bytes), charset.iconvName.c_str(), out);
      break;
  }
  if (!ok) why = "holds bytes that are not valid " + charset.shown + ", the declared character set";
  return ok;
}

std::string OrderTextForLog(std::string_view bytes, const OrderCharset& charset) {
  if (IsAscii(bytes)) return std::string(bytes);
  std::string utf8, why;
  // When the bytes are not valid in the set, the raw bytes are returned, and the log shows them
  // escaped.
  if (OrderTextToUtf8(bytes, charset, utf8, why)) return utf8;
  return std::string(bytes);
}

void BlanksForLineBreaks(std::string& utf8, ValueKind kind) {
  if (kind != ValueKind::FreeText && kind != ValueKind::Description) return;
  // A value without tab, CR or LF returns here without copying.
  if (utf8.find_first_of("\t\r\n") == std::string::npos) return;
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    if (c != '\t' && c != '\r' && c != '\n') {
      out += c;
      continue;
    }
    out += ' ';
    // CR LF becomes a single blank: "a\r\nb\rc" gives "a b c".
    if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
  }
  utf8 = std::move(out);
}

bool StandInForSeparators(std::string& utf8, ValueKind kind) {
  if (kind != ValueKind::FreeText && kind != ValueKind::Description) return false;
  bool replaced = false;
  for (char& c : utf8) {
    // "CT^Head" stays as it is for FreeText and becomes "CT/Head" for Description.
    if (c == '\\' || (c == '^' && kind == ValueKind::Description)) {
      c = kSeparatorStandIn;
      replaced = true;
    }
  }
  return replaced;
}

std::string ValueProblem(std::string_view utf8, ValueKind kind) {
  // The check shared by every stored text runs first. FreeText and Description then pass, because
  // their separators were replaced before this check.
  TextCheck check = CheckEntryText(utf8);
  if (check != TextCheck::Ok) return TextCheckReason(check);
  if (kind == ValueKind::FreeText || kind == ValueKind::Description) return "";
  if (utf8.find('\\') != std::string_view::npos)
    return "holds a backslash, which separates the values of a DICOM element";
  if (kind == ValueKind::NameComponent && utf8.find('^') != std::string_view::npos)
    return "holds a component separator inside one part of the name";
  if (kind == ValueKind::NameComponent && utf8.find('=') != std::string_view::npos)
    return "holds an equals sign, which separates the forms of a DICOM person name";
  // An empty date or time passes.
  if (kind == ValueKind::Date && !utf8.empty() && !IsCalendarDate(utf8))
    return "is not a date of the calendar (yyyymmdd)";
  if (kind == ValueKind::Time && !utf8.empty() && !IsTimeOfDay(utf8))
    return "is not a time of day (hh, hhmm, hhmmss or hhmmss.ffffff)";
  if (kind == ValueKind::AccessionNumber) {
    constexpr size_t kMaxAccession = 16;
    size_t characters = 0;
    // Only UTF-8 continuation bytes (10xxxxxx) are left out of the count, so "Müller", which is 7
    // bytes, counts as 6 characters.
    for (unsigned char c : utf8) characters += (c & 0xC0) != 0x80;
    if (characters > kMaxAccession)
      return "is longer than " + std::to_string(kMaxAccession) + " characters";
  }
  return "";
}
