// Which file a path or an open stream stands for, so that a long-lived
// handle can tell when its path now names another file (moved, deleted,
// replaced).
//
// Contract:
// - Two identities are equal exactly when they name the same file on the
//   same device at the moment they were taken.
// - A path that names nothing (or cannot be examined) gives no identity.
// - Callers pass an open stream; the stream stays theirs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

[[nodiscard]] std::optional<FileIdentity> IdentifyPath(const std::string& path);
[[nodiscard]] std::optional<FileIdentity> IdentifyStream(std::FILE* stream);
