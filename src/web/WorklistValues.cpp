// WorklistValues: what a posted worklist value may be.
#include "web/WorklistValues.h"

#include "common/TextEncoding.h"
#include "common/Util.h"
#include "web/WebText.h"

// Checks and converts posted worklist values. Text problems come back as phrases that follow a
// field's name, and an empty phrase means the value may be stored. Dates and times are turned into
// their stored forms and then checked. Code strings lose their surrounding blanks before their own
// check. RefuseValue turns a page, a field, a problem and a value into the page line and the log
// line of one refusal.
std::string EntryTextProblem(const std::string& utf8) {
  const TextCheck check = CheckEntryText(utf8);
  // Parameters are UTF-8 by now unless their bytes were not valid in the
  // set the request named.
  if (check == TextCheck::NotUtf8)
    return "holds bytes that are not valid in the request's character set";
  return TextCheckReason(check);
}

bool PostedDate(const std::string& text, std::string& stored) {
  // Only text holding a "-" or "/" goes through DisplayToDate; eight plain digits are checked as
  // they came, and an empty text passes as empty.
  stored = text.find_first_of("-/") != std::string::npos ? DisplayToDate(text) : text;
  return stored.empty() || IsCalendarDate(stored);
}

bool PostedTime(const std::string& text, std::string& stored) {
  stored = text;
  // Colons are dropped only at their fixed places: "08:30" becomes "0830" and "08:30:15" becomes
  // "083015". Any other text, such as "8:30", goes to IsTimeOfDay unchanged.
  if (text.size() == 5 && text[2] == ':') stored = text.substr(0, 2) + text.substr(3, 2);
  if (text.size() == 8 && text[2] == ':' && text[5] == ':')
    stored = text.substr(0, 2) + text.substr(3, 2) + text.substr(6, 2);
  return stored.empty() || IsTimeOfDay(stored);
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
  // find_last_not_of cannot be npos here, because `first` already found a non-blank; "  CT " gives
  // "CT".
  return posted.substr(first, posted.find_last_not_of(' ') - first + 1);
}

std::string CodeStringProblem(const std::string& value) {
  constexpr size_t kMaxCodeString = 16;
  if (value.empty()) return "is empty";
  // The length check sets the flag first, so a 17-character value fails even when every character
  // is allowed.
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
  // In the log copy, bytes below 0x20 become "?"; the page copy is HTML-escaped instead.
  std::string line = shown;  // a refused value may hold line breaks: one log line stays one
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return {"<b>ERROR, " + field + " " + problem + HtmlEscape(shown) + "</b><br>\r\n",
          "ERROR, " + page + ", " + field + " " + problem + line};
}
