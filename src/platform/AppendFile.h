// A file that many threads append whole pieces of text to, each piece with
// one system call, so that no writer has to hold a lock while the system
// writes.
//
// Contract:
// - Open creates the file when it is missing (permissions 0666 less the
//   umask) and never truncates it; the descriptor is not inherited by
//   child programs. Null when the path cannot be opened for writing.
// - Append hands its bytes to the system in one write at the file's end:
//   on a local regular file, pieces appended at once by several threads or
//   processes never mix. A write the system cuts short (a full disk) is
//   continued with the rest; false when not every byte could be written.
// - Append may be called from many threads at once; the file closes when
//   the object goes, so a holder keeps it open for as long as it writes.
// - Identity names the open file as IdentifyPath names a path's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileIdentity.h"

class AppendFile {
 public:
  [[nodiscard]] static std::unique_ptr<AppendFile> Open(const std::string& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  [[nodiscard]] bool Append(std::string_view bytes);
  [[nodiscard]] std::optional<FileIdentity> Identity() const;

 private:
  explicit AppendFile(int descriptor) : descriptor_(descriptor) {}
  int descriptor_;
};
