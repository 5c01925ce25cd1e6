// WorklistValues: what a posted worklist value may be.
#include "web/WorklistValues.h"

#include "common/TextEncoding.h"
#include "common/Util.h"
#include "web/WebText.h"

namespace {

bool AllDigits(const std::string& text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

int Number(const std::string& digits) { return DecimalOr(digits, -1); }

}  // namespace

std::string EntryTextProblem(const std::string& utf8) {
  const TextCheck check = CheckEntryText(utf8);
  // Parameters are UTF-8 by now unless their bytes were not valid in the
  // set the request named.
  if (check == TextCheck::NotUtf8)
    return "holds bytes that are not valid in the request's character set";
  return TextCheckReason(check);
}

bool PostedDate(const std::string& text, std::string& stored) {
  stored = text.find_first_of("-/") != std::string::npos ? DisplayToDate(text) : text;
  if (stored.empty()) return true;
  if (stored.size() != 8 || !AllDigits(stored)) return false;
  const int year = Number(stored.substr(0, 4)), month = Number(stored.substr(4, 2)),
            day = Number(stored.substr(6, 2));
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool PostedTime(const std::string& text, std::string& stored) {
  stored = text;
  if (text.size() == 5 && text[2] == ':') stored = text.substr(0, 2) + text.substr(3, 2);
  if (text.size() == 8 && text[2] == ':' && text[5] == ':')
    stored = text.substr(0, 2) + text.substr(3, 2) + text.substr(6, 2);
  if (stored.empty()) return true;
  const size_t dot = stored.find('.');
  const std::string whole = stored.substr(0, dot);
  if (dot != std::string::npos) {
    const std::string fraction = stored.substr(dot + 1);
    if (whole.size() != 6 || fraction.empty() || fraction.size() > 6 || !AllDigits(fraction))
      return false;
  }
  if (!AllDigits(whole) || (whole.size() != 2 && whole.size() != 4 && whole.size() != 6))
    return false;
  if (Number(whole.substr(0, 2)) > 23) return false;
  if (whole.size() >= 4 && Number(whole.substr(2, 2)) > 59) return false;
  return whole.size() < 6 || Number(whole.substr(4, 2)) <= 60;
}

std::string OneValueProblem(const std::string& utf8) {
  const std::string problem = EntryTextProblem(utf8);
  if (!problem.empty()) return problem;
  return utf8.find('\\') == std::string::npos
             ? ""
             : "holds a backslash, which separates the values of a DICOM element";
}

std::string CodeStringValue(const std::string& posted) {
  const size_t first = posted.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return posted.substr(first, posted.find_last_not_of(' ') - first + 1);
}

std::string CodeStringProblem(const std::string& value) {
  constexpr size_t kMaxCodeString = 16;
  if (value.empty()) return "is empty";
  bool valid = value.size() <= kMaxCodeString;
  for (char c : value)
    valid = valid && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_');
  return valid ? ""
               : "is not a DICOM code string (1 to 16 upper-case letters, digits, blanks or "
                 "underscores)";
}

Refusal RefuseValue(const std::string& page, const std::string& field, const std::string& problem,
                    const std::string& value) {
  const std::string shown = value.empty() ? "" : ": " + value;
  std::string line = shown;  // a refused value may hold line breaks: one log line stays one
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return {"<b>ERROR, " + field + " " + problem + HtmlEscape(shown) + "</b><br>\r\n",
          "ERROR, " + page + ", " + field + " " + problem + line};
}
