/*
** DICOM UIDs below the system's root: GenerateUID builds one from pieces of
** texts (deterministic for its inputs, so two orders with the same pieces
** get the same UID); NewUniqueUID makes one that no other call makes, and
** is what every UID the system makes for an order or a step uses.
*/
#include "common/UID.h"

#include <atomic>
#include <chrono>
#include <random>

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

namespace {

// Drawn once per process: two processes that start in the same
// microsecond still make different UIDs.
unsigned long long ProcessNumber() {
  static const unsigned long long number = [] {
    std::random_device device;
    unsigned long long n = (static_cast<unsigned long long>(device()) << 32) ^ device();
    return 100000000ULL + n % 900000000ULL;  // nine digits, no leading zero
  }();
  return number;
}

std::atomic<long long> lastMicros{0};

}  // namespace

std::string NewUniqueUID() {
  long long now = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Strictly increasing in this process, however fast the calls come or
  // however the clock is set back.
  long long last = lastMicros.load();
  long long mine;
  do {
    mine = now > last ? now : last + 1;
  } while (!lastMicros.compare_exchange_weak(last, mine));
  return std::string(UIDRoot) + ".2." + std::to_string(mine) + "." +
         std::to_string(ProcessNumber());
}

bool IsValidUID(std::string_view uid) {
  if (uid.empty() || uid.size() > 64) return false;
  size_t start = 0;
  while (true) {
    size_t dot = uid.find('.', start);
    std::string_view part =
        uid.substr(start, dot == std::string_view::npos ? uid.npos : dot - start);
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}
