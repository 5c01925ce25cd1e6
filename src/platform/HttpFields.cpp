// The request and response fields: decoding, dates, MIME types and the
// answer from a file.
#include "platform/HttpFields.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Lowers ASCII letters only; every byte outside A to Z, non-ASCII bytes included, is kept as it
// is.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The value of one hexadecimal digit in either case, or -1 so that PercentDecode keeps a malformed
// escape as plain text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A linear scan that lowers both sides, so "content-type" finds "Content-Type"; when a header is
// repeated, the first one sent wins.
std::string HttpRequestInfo::Header(const std::string& name) const {
  const std::string want = Lower(name);
  for (const auto& [key, value] : Headers)
    if (Lower(key) == want) return value;
  return "";
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // text[i + 2] must exist for an escape to be read; a '%' nearer the end is copied as an
    // ordinary byte below.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F", hi is 2 and lo is 15, giving the byte 2 * 16 + 15 = 47 ('/'), and i moves
        // past both digits.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Day and month names come from fixed tables rather than strftime's %a and %b, so the date stays
  // in English whatever the process locale is.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::time_t ParseHttpDate(const std::string& text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 06 Nov 1994 08:49:37 GMT"; the weekday is not checked.
  size_t comma = text.find(',');
  // Parsing starts after the first comma, so the weekday is skipped; a text with no comma cannot
  // be read.
  if (comma == std::string::npos) return -1;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[4] = "";
  // All six fields must convert; the month takes at most three letters, which must then match a
  // table entry exactly, case included, so "nov" gives -1.
  if (std::sscanf(text.c_str() + comma + 1, " %2d %3s %4d %2d:%2d:%2d", &day, month, &year, &hour,
                  &minute, &second) != 6)
    return -1;
  int mon = -1;
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(month, kMonths[i]) == 0) mon = i;
  if (mon < 0) return -1;
  std::tm tm{};
  tm.tm_mday = day;
  tm.tm_mon = mon;
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, matching the GMT that the format carries.
  return timegm(&tm);
}

std::string GetFileMIMEType(const std::string& fileName) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"htm", "text/html"},      {"html", "text/html"},        {"css", "text/css"},
      {"js", "text/javascript"}, {"json", "application/json"}, {"txt", "text/plain"},
      {"xml", "text/xml"},       {"png", "image/png"},         {"gif", "image/gif"},
      {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},       {"ico", "image/x-icon"},
      {"svg", "image/svg+xml"},  {"pdf", "application/pdf"},   {"zip", "application/zip"},
      {"woff", "font/woff"},     {"woff2", "font/woff2"},      {"map", "application/json"}};
  size_t dot = fileName.find_last_of('.');
  size_t slash = fileName.find_last_of("/\\");
  // A dot counts only after the last slash or backslash, so "dir.d/README" has no extension; for
  // "a.tar.gz" only "gz" is looked up, and the table lacks it.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    // The extension is lowered first, so "Photo.PNG" gives image/png.
    const std::string ext = Lower(fileName.substr(dot + 1));
    for (const auto& [e, type] : kTypes)
      if (ext == e) return type;
  }
  return "application/octet-stream";
}

bool HttpResponseInfo::SmartServeFile(const HttpRequestInfo& request, const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Besides being a regular file, the file must be readable by this process; access checks with
  // the real user and group IDs.
  if (access(path.c_str(), R_OK) != 0) return false;
  const std::string since = request.Header("If-Modified-Since");
  if (!since.empty()) {
    std::time_t t = ParseHttpDate(since);
    // Two seconds of tolerance: with a modification time of 1000 and an If-Modified-Since of 998
    // the answer is still 304; an unreadable date (-1) never gives 304.
    if (t >= 0 && st.st_mtime <= t + 2) {
      ResponseNo = 304;
      servePath = path;
      // A 304 carries no body, so nothing of the file is sent.
      serveSize = 0;
      return true;
    }
  }
  ResponseNo = 200;
  servePath = path;
  serveSize = st.st_size;
  serveModified = st.st_mtime;
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string quoted;
  // Quotes, backslashes and control bytes are dropped so the name cannot end the quoted filename
  // early or split the header line; 'a"b.txt' becomes 'ab.txt'.
  for (char c : name)
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) quoted += c;
  extraHeaders.emplace_back("Last-Modified", HttpDate(st.st_mtime));
  extraHeaders.emplace_back("Content-Disposition", "attachment; filename=\"" + quoted + "\"");
  return true;
}
