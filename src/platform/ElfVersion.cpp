// A small ELF section reader: finds a section by name through the section
// header table and its name string table, checking every offset against the
// file size, and returns the section's bytes.
#include "platform/ElfVersion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint64_t kMaxSections = 1 << 20;
constexpr std::uint64_t kMaxNameTable = 1 << 20;
constexpr std::uint32_t kNoBits = 8;

class ElfFile {
 public:
  explicit ElfFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st;
    if (fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
      size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~ElfFile() {
    if (fd_ >= 0) close(fd_);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // Reads `n` bytes at `offset`; false when they are not all in the file.
  bool Read(std::uint64_t offset, void* out, std::size_t n) const {
    if (fd_ < 0 || offset > size_ || n > size_ - offset) return false;
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
      ssize_t got = pread(fd_, p, n, static_cast<off_t>(offset));
      if (got <= 0) return false;
      p += got;
      offset += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  bool Bytes(std::uint64_t offset, std::uint64_t n, std::string& out) const {
    if (offset > size_ || n > size_ - offset) return false;
    out.resize(static_cast<std::size_t>(n));
    return n == 0 || Read(offset, out.data(), out.size());
  }

  // An unsigned integer of `width` bytes in the file's byte order.
  bool Uint(std::uint64_t offset, int width, std::uint64_t& value) const {
    unsigned char b[8];
    if (!Read(offset, b, static_cast<std::size_t>(width))) return false;
    value = 0;
    for (int i = 0; i < width; ++i) {
      int k = bigEndian ? i : width - 1 - i;
      value = (value << 8) | b[k];
    }
    return true;
  }

  bool bigEndian = false;

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

// Field offsets and widths of the two ELF classes.
struct Layout {
  int word;                                         // width of addresses and offsets
  std::uint64_t shoff, shentsize, shnum, shstrndx;  // in the file header
  std::uint64_t entrySize;                          // smallest section header
  std::uint64_t name, type, link, offset, size;     // in a section header
};

constexpr Layout kElf32{4, 0x20, 0x2E, 0x30, 0x32, 40, 0, 4, 24, 16, 20};
constexpr Layout kElf64{8, 0x28, 0x3A, 0x3C, 0x3E, 64, 0, 4, 40, 24, 32};

struct Section {
  std::uint64_t name = 0, type = 0, link = 0, offset = 0, size = 0;
};

bool ReadSection(const ElfFile& f, const Layout& l, std::uint64_t at, Section& s) {
  return f.Uint(at + l.name, 4, s.name) && f.Uint(at + l.type, 4, s.type) &&
         f.Uint(at + l.link, 4, s.link) && f.Uint(at + l.offset, l.word, s.offset) &&
         f.Uint(at + l.size, l.word, s.size);
}

}  // namespace

std::optional<std::string> ReadElfSection(const std::string& path, const std::string& name,
                                          std::size_t maxSize) {
  ElfFile f(path);
  unsigned char ident[16];
  if (!f.Read(0, ident, sizeof ident) || std::memcmp(ident,
                                                     "\x7f"
                                                     "ELF",
                                                     4) != 0)
    return std::nullopt;
  if (ident[5] != 1 && ident[5] != 2) return std::nullopt;
  f.bigEndian = ident[5] == 2;
  const Layout* l = ident[4] == 1 ? &kElf32 : ident[4] == 2 ? &kElf64 : nullptr;
  if (!l) return std::nullopt;

  std::uint64_t shoff, entsize, count, strndx;
  if (!f.Uint(l->shoff, l->word, shoff) || !f.Uint(l->shentsize, 2, entsize) ||
      !f.Uint(l->shnum, 2, count) || !f.Uint(l->shstrndx, 2, strndx))
    return std::nullopt;
  if (shoff == 0 || entsize < l->entrySize) return std::nullopt;

  // Large files keep the real count and name table index in section 0.
  Section first;
  if (!ReadSection(f, *l, shoff, first)) return std::nullopt;
  if (count == 0) count = first.size;
  if (strndx == 0xFFFF) strndx = first.link;
  if (count > kMaxSections || strndx >= count) return std::nullopt;

  Section names;
  std::string table;
  if (!ReadSection(f, *l, shoff + strndx * entsize, names) || names.size > kMaxNameTable ||
      !f.Bytes(names.offset, names.size, table))
    return std::nullopt;

  for (std::uint64_t i = 0; i < count; ++i) {
    Section s;
    if (!ReadSection(f, *l, shoff + i * entsize, s)) return std::nullopt;
    // The name and its terminating zero byte must both be in the table.
    if (s.name >= table.size() ||
        table.compare(s.name, name.size() + 1, name.c_str(), name.size() + 1) != 0)
      continue;
    std::string bytes;
    if (s.type == kNoBits || s.size > maxSize || !f.Bytes(s.offset, s.size, bytes))
      return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}
