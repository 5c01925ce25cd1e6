/*
** Generation of DICOM UIDs below the system's root from caller-supplied
** pieces (IDs, date, time). The result is deterministic for its inputs, so
** the same order always gets the same study UID.
*/
#include "common/UID.h"

namespace {

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsBlankOrControl(text[begin])) ++begin;
  while (end > begin && IsBlankOrControl(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string Last(const std::string& text, std::size_t count) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

// Characters `from` (1-based) up to `from + count - 1`; fewer or none when
// the text is shorter.
std::string Middle(const std::string& text, std::size_t from, std::size_t count) {
  return text.size() < from ? std::string() : text.substr(from - 1, count);
}

// Every character but a digit or "." becomes a digit; no component may then
// start with a "0". The walk sees the characters already rewritten.
void MakeNumeric(std::string& text, std::size_t start) {
  for (std::size_t i = start; i < text.size(); ++i) {
    char& c = text[i];
    if ((c < '0' || c > '9') && c != '.') {
      c = static_cast<char>('0' + static_cast<unsigned char>(c) % 9);
    }
    if (c == '0' && i > 0 && text[i - 1] == '.') c = '1';
  }
}

}  // namespace

std::string GenerateUID(const std::string& first, const std::string& second,
                        const std::string& third, const std::string& fourth,
                        const std::string& fifth, const std::string& sixth) {
  if (second.empty()) return "";
  std::string uid = UIDRoot;
  const std::size_t suffix = uid.size();
  uid += "." + sixth + Trim(Last(first, 8)) + ".";
  uid += third.size() <= 4 ? third : Trim(Last(third, 4));
  uid += Trim(Last(second, 4)) + ".";
  uid += Trim(Middle(fourth, 3, 8)) + Trim(fifth.substr(0, 4));
  // The root itself has a component "0" and stays as it is.
  MakeNumeric(uid, suffix);
  return uid;
}
