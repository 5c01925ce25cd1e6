// File identities from stat(2) and fstat(2): device and inode numbers.
#include "platform/FileIdentity.h"

#include <sys/stat.h>

namespace {

// Both calls end here, so an identity taken from a path and one taken from an open stream compare
// equal when they name the same device and inode.
FileIdentity FromStat(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

std::optional<FileIdentity> IdentifyPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FromStat(st);
}

std::optional<FileIdentity> IdentifyStream(std::FILE* stream) {
  struct stat st {};
  // A null stream gives no identity before fileno is ever reached.
  if (!stream || ::fstat(::fileno(stream), &st) != 0) return std::nullopt;
  return FromStat(st);
}
