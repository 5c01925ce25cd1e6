// Small text files that people keep beside the program (a filter list, a
// settings file): read whole, never blocking, and told apart cheaply when
// they change.
//
// Contract:
// - ReadSmallFile never blocks: whatever the path names (a FIFO with no
//   writer, a socket, a device) it answers at once, and only a regular file
//   is read.
// - A regular file larger than the given bound is not read at all.
// - The stamp of a file changes whenever its content may have: another
//   file at the path, another size, another modification or status-change
//   time. Equal stamps mean the file can be taken as unchanged.
// - Nothing here logs; callers decide what a refusal means to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// What the path named when it was looked at.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool regular = false;  // a regular file (not a FIFO, socket, device, folder)
  bool operator==(const FileStamp&) const = default;
};

// The stamp of what the path names (symbolic links followed); none when it
// names nothing or cannot be examined.
std::optional<FileStamp> StampPath(const std::string& path);

enum class SmallFileResult {
  Read = 0,        // content holds the whole file
  Missing = 1,     // nothing at the path
  NotRegular = 2,  // a FIFO, socket, device or folder: not opened for reading
  TooLarge = 3,    // larger than the bound: not read
  Failed = 4,      // it could not be opened or read
};

// Reads the regular file at the path into `content` when it holds at most
// `maxBytes`; `stamp` receives what was read (or refused). On any result
// but Read, `content` is empty.
[[nodiscard]] SmallFileResult ReadSmallFile(const std::string& path, size_t maxBytes,
                                            std::string& content, FileStamp& stamp);
