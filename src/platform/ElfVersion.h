// Reading a named section of an ELF file. Every program of this system
// carries its version record in a section of its own (".ostrapel_version",
// the version text "major.minor.release" and a zero byte), so the version
// of any program file can be read without running it.
//
// Contract:
// - ReadElfSection(path, name, maxSize) returns the bytes of the first
//   section called `name` in the ELF file at `path` (32 or 64 bit, either
//   byte order).
// - It returns nullopt when the file cannot be read, is not ELF, is
//   truncated or inconsistent, has no such section, the section has no
//   bytes in the file (SHT_NOBITS), or it is larger than maxSize. It never
//   allocates more than maxSize plus a bounded amount for the section names.
// - Safe to call from any thread; the file is opened and closed per call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

inline constexpr const char* kVersionSection = ".ostrapel_version";

[[nodiscard]] std::optional<std::string> ReadElfSection(const std::string& path,
                                                        const std::string& name,
                                                        std::size_t maxSize = 4096);
