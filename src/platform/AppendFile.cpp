// AppendFile: a descriptor opened with O_APPEND, written with write(2).
#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::unique_ptr<AppendFile> AppendFile::Open(const std::string& path) {
  int descriptor = -1;
  // Retried while a signal interrupts the open, so only a real failure returns null.
  do {
    descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return nullptr;
  return std::unique_ptr<AppendFile>(new AppendFile(descriptor));
}

AppendFile::~AppendFile() { ::close(descriptor_); }

bool AppendFile::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that moves no bytes ends the loop with false rather than repeating forever.
    if (written == 0) return false;
    // A short write is continued with the rest, so several writes may be needed for one piece.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

std::optional<FileIdentity> AppendFile::Identity() const {
  struct stat st {};
  if (::fstat(descriptor_, &st) != 0) return std::nullopt;
  // The device and inode pair names the open file, even after its path is renamed.
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
