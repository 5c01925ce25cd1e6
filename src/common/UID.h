// New DICOM UIDs below the system's UID root, built from pieces of texts that
// describe what the UID is for (IDs, date and time).
#pragma once

#include <string>
#include <string_view>

// The system's UID root.
inline constexpr const char* UIDRoot = "1.2.826.0.1.3680043.2.7351";

// UIDRoot + "." + sixth + the last 8 characters of first + "." +
// third (its last 4 when longer) + the last 4 of second + "." +
// characters 3 to 10 of fourth + the first 4 of fifth; the cut pieces are
// stripped of blanks and control characters at both ends. In the part after
// the root, a character other than a digit or "." becomes the digit of its
// code modulo 9, and a "0" right after a "." becomes "1".
// "" when `second` is empty. The length is not limited to 64 characters:
// callers keep their pieces short.
[[nodiscard]] std::string GenerateUID(const std::string& first, const std::string& second,
                                      const std::string& third, const std::string& fourth,
                                      const std::string& fifth, const std::string& sixth);

// A UID of its own for every call, below UIDRoot, also across restarts and
// several processes at once: the root, ".2.", the microseconds since 1970
// (never the same twice in one process) and a number drawn at random once
// per process. At most 64 characters.
[[nodiscard]] std::string NewUniqueUID();

// True for a DICOM UID: at most 64 characters, components of digits
// separated by single dots, none empty and none with a leading zero.
[[nodiscard]] bool IsValidUID(std::string_view uid);
