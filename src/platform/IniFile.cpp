// IniFile: reads and edits a Windows-style INI file line by line, so that
// everything the program does not touch (comments, order, unknown keys,
// line ends) survives a write.
#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

// The UTF-8 byte-order mark some editors put at the start of a text file.
const char kByteOrderMark[] = "\xEF\xBB\xBF";

struct Lines {
  std::vector<std::string> text;  // without line ends
  bool crlf = false;              // the file used CR LF
  bool endsWithBreak = true;      // the last line had a line end
  bool byteOrderMark = false;     // the file began with one (kept on write)
  IniFileState state = IniFileState::Missing;
};

// The whole file when it is a regular file within the size bound. Opened
// without blocking, so a FIFO or a device at the path cannot hold the
// caller; checked on the open descriptor, so the file cannot be swapped
// between the test and the read.
IniFileState ReadBounded(const std::string& fileName, std::string& all) {
  int fd = open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? IniFileState::Missing : IniFileState::Unreadable;
  struct stat st {};
  IniFileState state = IniFileState::Ok;
  if (fstat(fd, &st) != 0) {
    state = IniFileState::Unreadable;
  } else if (!S_ISREG(st.st_mode)) {
    state = IniFileState::NotRegular;
  } else if (st.st_size > static_cast<off_t>(IniFile::kMaxBytes)) {
    state = IniFileState::TooLarge;
  } else {
    char buf[16384];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        state = IniFileState::Unreadable;
        break;
      }
      if (n == 0) break;
      all.append(buf, static_cast<size_t>(n));
      if (all.size() > IniFile::kMaxBytes) {  // grew while we read it
        state = IniFileState::TooLarge;
        break;
      }
    }
  }
  close(fd);
  if (state != IniFileState::Ok) all.clear();
  return state;
}

Lines Load(const std::string& fileName) {
  Lines lines;
  std::string all;
  lines.state = ReadBounded(fileName, all);
  if (lines.state != IniFileState::Ok) return lines;
  size_t start = 0;
  if (all.starts_with(kByteOrderMark)) {
    lines.byteOrderMark = true;
    start = sizeof kByteOrderMark - 1;
  }
  bool first = true;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    std::string line =
        all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    bool hadCr = !line.empty() && line.back() == '\r';
    if (hadCr) line.pop_back();
    if (first && end != std::string::npos) lines.crlf = hadCr;
    first = false;
    lines.text.push_back(std::move(line));
    if (end == std::string::npos) {
      lines.endsWithBreak = false;
      break;
    }
    start = end + 1;
  }
  return lines;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
    if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
    if (x != y) return false;
  }
  return true;
}

// The section name of a line "[name]", or false when the line opens none.
bool SectionName(const std::string& line, std::string& name) {
  std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  name = Trim(t.substr(1, close - 1));
  return true;
}

// The key and raw value of a line "key=value"; comments give false.
bool KeyLine(const std::string& line, std::string& key, std::string& value) {
  std::string t = Trim(line);
  if (t.empty() || t[0] == ';' || t[0] == '[') return false;
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(t.substr(0, eq));
  value = t.substr(eq + 1);
  return !key.empty();
}

std::string CleanValue(const std::string& raw) {
  std::string v = Trim(raw);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return v;
}

// Where a section and a key lie in the lines.
struct Place {
  int section = -1;     // line of the first "[section]"
  int sectionEnd = -1;  // one past its last line
  int lastEntry = -1;   // last non-blank line of the section
  int key = -1;         // line of the first matching key
  std::string value;    // its cleaned value
};

Place Find(const Lines& lines, const std::string& section, const std::string& key) {
  Place p;
  const int count = static_cast<int>(lines.text.size());
  for (int i = 0; i < count; ++i) {
    std::string name;
    if (!SectionName(lines.text[i], name)) continue;
    if (!SameName(name, section)) continue;
    p.section = i;
    p.lastEntry = i;
    int j = i + 1;
    for (; j < count; ++j) {
      if (SectionName(lines.text[j], name)) break;
      if (!Trim(lines.text[j]).empty()) p.lastEntry = j;
      std::string k, v;
      if (p.key < 0 && !key.empty() && KeyLine(lines.text[j], k, v) && SameName(k, key)) {
        p.key = j;
        p.value = CleanValue(v);
      }
    }
    p.sectionEnd = j;
    break;
  }
  return p;
}

bool ParseInteger(const std::string& text, int& out) {
  std::string t = Trim(text);
  if (t.empty()) return false;
  bool negative = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  int base = 10;
  if (t.compare(i, 1, "$") == 0) {
    base = 16;
    i += 1;
  } else if (t.size() > i + 1 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= t.size()) return false;
  long long value = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    value = value * base + digit;
    if (value > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return false;
  out = static_cast<int>(value);
  return true;
}

bool HasBreak(const std::string& s) {
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Where a write of `fileName` goes: the file itself, or the file a symbolic
// link at that path names (the link stays a link). Empty when the write must
// not go ahead; `check` says why.
std::string WriteTarget(const std::string& fileName, IniWriteCheck& check) {
  check = IniWriteCheck::Ok;
  std::string target = fileName;
  struct stat st {};
  if (lstat(fileName.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = realpath(fileName.c_str(), nullptr);
    if (resolved == nullptr) {
      check = IniWriteCheck::DanglingLink;
      return "";
    }
    target = resolved;
    free(resolved);
  }
  if (stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return target;  // made anew
    check = IniWriteCheck::Unreadable;
    return "";
  }
  // Read-only for its owner means: leave it as it is, even for root (whom
  // access() lets write anything). Nor is a file replaced that this process
  // may not write, only because its folder is writable.
  if (!S_ISREG(st.st_mode)) {
    check = IniWriteCheck::NotRegular;
  } else if ((st.st_mode & S_IWUSR) == 0 || access(target.c_str(), W_OK) != 0) {
    check = IniWriteCheck::ReadOnly;
  }
  return check == IniWriteCheck::Ok ? target : "";
}

bool WriteAll(int fd, const std::string& all) {
  size_t done = 0;
  while (done < all.size()) {
    const ssize_t n = write(fd, all.data() + done, all.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces `target` by a new file with `all` at once: written beside it
// under a name of its own, given the old file's access rights (and owner,
// where the process may set it), synced, then renamed over it.
bool Replace(const std::string& target, const std::string& all) {
  struct stat old {};
  const bool existed = stat(target.c_str(), &old) == 0;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = target + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = WriteAll(fd, all);
  if (ok && existed) {
    ok = fchmod(fd, old.st_mode & 07777) == 0;
    if (geteuid() == 0 && fchown(fd, old.st_uid, old.st_gid) != 0) {
      // The new file stays root's; its rights are the old ones.
    }
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool Store(const std::string& fileName, const Lines& lines) {
  IniWriteCheck check;
  const std::string target = WriteTarget(fileName, check);
  if (target.empty()) return false;
  const std::string eol = lines.crlf ? "\r\n" : "\n";
  std::string all = lines.byteOrderMark ? kByteOrderMark : "";
  for (size_t i = 0; i < lines.text.size(); ++i) {
    all += lines.text[i];
    if (i + 1 < lines.text.size() || lines.endsWithBreak) all += eol;
  }
  return Replace(target, all);
}

}  // namespace

IniFile::IniFile(std::string fileName) : fileName_(std::move(fileName)) {}

IniFileState IniFile::State() const {
  std::string all;
  return ReadBounded(fileName_, all);
}

std::string IniFile::ValueAsRead(const std::string& written) { return CleanValue(written); }

IniWriteCheck IniFile::CheckWrite() const {
  IniWriteCheck check;
  (void)WriteTarget(fileName_, check);
  if (check != IniWriteCheck::Ok) return check;
  switch (State()) {
    case IniFileState::Ok:
    case IniFileState::Missing:
      return IniWriteCheck::Ok;
    case IniFileState::NotRegular:
      return IniWriteCheck::NotRegular;
    case IniFileState::TooLarge:
      return IniWriteCheck::TooLarge;
    case IniFileState::Unreadable:
      break;
  }
  return IniWriteCheck::Unreadable;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const {
  Place p = Find(Load(fileName_), section, key);
  return p.key < 0 ? defaultValue : p.value;
}

int IniFile::ReadInteger(const std::string& section, const std::string& key,
                         int defaultValue) const {
  Place p = Find(Load(fileName_), section, key);
  int value = defaultValue;
  if (p.key < 0 || !ParseInteger(p.value, value)) return defaultValue;
  return value;
}

bool IniFile::ReadBool(const std::string& section, const std::string& key,
                       bool defaultValue) const {
  return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool IniFile::SectionExists(const std::string& section) const {
  return Find(Load(fileName_), section, "").section >= 0;
}

bool IniFile::ValueExists(const std::string& section, const std::string& key) const {
  return Find(Load(fileName_), section, key).key >= 0;
}

bool IniFile::WriteString(const std::string& section, const std::string& key,
                          const std::string& value) {
  std::string cleanSection = Trim(section);
  std::string cleanKey = Trim(key);
  if (HasBreak(section) || HasBreak(key) || HasBreak(value)) return false;
  if (cleanSection.empty() || cleanSection.find(']') != std::string::npos) return false;
  if (cleanKey.empty() || cleanKey.find('=') != std::string::npos || cleanKey[0] == '[' ||
      cleanKey[0] == ';')
    return false;

  Lines lines = Load(fileName_);
  // Only a file read whole may be rewritten: anything else would be lost.
  if (lines.state != IniFileState::Ok && lines.state != IniFileState::Missing) return false;
  Place p = Find(lines, cleanSection, cleanKey);
  const std::string entry = cleanKey + "=" + value;
  if (p.key >= 0) {
    // Keep the key as the file spells it.
    const std::string& old = lines.text[p.key];
    lines.text[p.key] = old.substr(0, old.find('=') + 1) + value;
  } else if (p.section >= 0) {
    lines.text.insert(lines.text.begin() + p.lastEntry + 1, entry);
  } else {
    if (!lines.text.empty() && !Trim(lines.text.back()).empty()) lines.text.push_back("");
    lines.text.push_back("[" + cleanSection + "]");
    lines.text.push_back(entry);
  }
  lines.endsWithBreak = true;
  return Store(fileName_, lines);
}

bool IniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
  return WriteString(section, key, std::to_string(value));
}

bool IniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  return WriteString(section, key, value ? "1" : "0");
}
