// Small files read with open(2) in non-blocking mode and fstat(2), so a FIFO
// at the path is recognised before anything waits for a writer.
#include "platform/SmallFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

FileStamp FromStat(const struct stat& st) {
  FileStamp stamp;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  stamp.regular = S_ISREG(st.st_mode);
  return stamp;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<FileStamp> StampPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FromStat(st);
}

SmallFileResult ReadSmallFile(const std::string& path, size_t maxBytes, std::string& content,
                              FileStamp& stamp) {
  content.clear();
  stamp = FileStamp{};
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return SmallFileResult::Missing;
    // A FIFO or socket may refuse the open itself (ENXIO): look at it.
    std::optional<FileStamp> seen = StampPath(path);
    if (seen && !seen->regular) {
      stamp = *seen;
      return SmallFileResult::NotRegular;
    }
    return SmallFileResult::Failed;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return SmallFileResult::Failed;
  stamp = FromStat(st);
  if (!stamp.regular) return SmallFileResult::NotRegular;
  if (stamp.size > maxBytes) return SmallFileResult::TooLarge;
  // Read to the end (a file may grow meanwhile), but never past the bound.
  std::string bytes(stamp.size, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > maxBytes) return SmallFileResult::TooLarge;
      bytes.resize(bytes.size() + 4096);
    }
    ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SmallFileResult::Failed;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled > maxBytes) return SmallFileResult::TooLarge;
  bytes.resize(filled);
  content = std::move(bytes);
  return SmallFileResult::Read;
}
