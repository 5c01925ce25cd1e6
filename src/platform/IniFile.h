// IniFile: the settings file in Windows INI form (replaces TIniFile).
//
// Contract:
//  - Section and key names match without regard to ASCII case. When a
//    section or a key appears more than once, the first one wins, for reads
//    and writes alike.
//  - Every call works on the file as it is on disk at that moment; nothing
//    is cached, so several objects on one file see each other's writes.
//  - A missing or unreadable file reads as empty: every Read gives its
//    default. So does a path that names no regular file (a FIFO, a device,
//    a folder; never waited on) and a file larger than kMaxBytes. State()
//    tells which, so the caller can say so. A read never creates or changes
//    the file.
//  - Values are trimmed of surrounding blanks and tabs; one pair of matching
//    surrounding quotes (" or ') is removed. A key present with an empty
//    value reads as "", not as the default.
//  - ReadInteger accepts an optional sign and decimal digits, or hex with
//    "0x" or "$"; anything else, or a number outside int, gives the default.
//    ReadBool is ReadInteger != 0 (default when no number).
//  - A UTF-8 byte-order mark at the start of the file is no part of its
//    first line; a write keeps it.
//  - A write changes only the one line of the key (or adds one): comments,
//    blank lines, the order of lines, unknown keys and the file's line ends
//    (CR LF or LF) are kept. A missing key is added at the end of its
//    section, a missing section at the end of the file, a missing file is
//    created (its folder must exist). The file is replaced atomically and
//    keeps its access rights (and its owner, when run as root). A symbolic
//    link at the path is followed: the file it names is replaced and the
//    link stays. A write returns false and changes nothing when the file
//    exists but is not read whole (see State), is read-only for its owner or
//    not writable for this process, or when the path is a link that names
//    no file (CheckWrite tells which). WriteBool writes "1" or "0".
//  - A write refuses (returns false, file untouched) a section, key or value
//    holding a line break or NUL byte, a section holding ']', or a key that
//    is empty, holds '=' or starts with '[' or ';', so no write can add
//    lines or sections of its own. A write that cannot store the file
//    returns false.
//  - Not thread-safe for writes on the same file from several threads or
//    processes at once (last writer wins); reads are safe.
#pragma once

#include <cstddef>
#include <string>

enum class IniFileState {
  Ok,          // a regular file within the bound, read whole
  Missing,     // nothing at the path
  NotRegular,  // a FIFO, device, socket or folder
  TooLarge,    // more than IniFile::kMaxBytes
  Unreadable,  // no access, or a read error
};

// Whether a write may go ahead now, and why not.
enum class IniWriteCheck {
  Ok,            // a file within the bound, or none yet (then created)
  ReadOnly,      // read-only for its owner, or not writable for this process
  DanglingLink,  // a symbolic link that names no file
  NotRegular,    // a FIFO, device, socket or folder
  TooLarge,      // more than IniFile::kMaxBytes
  Unreadable,    // no access, or a read error
};

class IniFile {
 public:
  // Settings files are small; a larger one is not read at all.
  static constexpr size_t kMaxBytes = 1 << 20;

  explicit IniFile(std::string fileName);

  // What a read finds at the path now.
  [[nodiscard]] IniFileState State() const;
  // Whether a write would be refused for what lies at the path now.
  [[nodiscard]] IniWriteCheck CheckWrite() const;

  const std::string& FileName() const { return fileName_; }

  // What a read gives for a value written as `written` (trimmed, one pair
  // of surrounding quotes removed).
  [[nodiscard]] static std::string ValueAsRead(const std::string& written);

  [[nodiscard]] std::string ReadString(const std::string& section, const std::string& key,
                                       const std::string& defaultValue) const;
  [[nodiscard]] int ReadInteger(const std::string& section, const std::string& key,
                                int defaultValue) const;
  [[nodiscard]] bool ReadBool(const std::string& section, const std::string& key,
                              bool defaultValue) const;

  [[nodiscard]] bool SectionExists(const std::string& section) const;
  [[nodiscard]] bool ValueExists(const std::string& section, const std::string& key) const;

  [[nodiscard]] bool WriteString(const std::string& section, const std::string& key,
                                 const std::string& value);
  [[nodiscard]] bool WriteInteger(const std::string& section, const std::string& key, int value);
  [[nodiscard]] bool WriteBool(const std::string& section, const std::string& key, bool value);

 private:
  std::string fileName_;
};
