// Conversions between the system's 8-bit character set, Windows-1252, and
// UTF-8 (what browsers and some peers send).
//
// Contract:
// - Windows1252ToUtf8 converts every byte; the five bytes that Windows-1252
//   leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the control
//   characters of the same number, as Windows does, so nothing is lost.
// - Utf8ToWindows1252 converts valid UTF-8; a character that Windows-1252
//   cannot show and every byte that is not valid UTF-8 become '?'.
// - Both keep zero bytes and never fail; both are safe to call from any
//   thread.
#pragma once

#include <string>

[[nodiscard]] std::string Windows1252ToUtf8(const std::string& text);
[[nodiscard]] std::string Utf8ToWindows1252(const std::string& text);

// Converts `text` from the character set iconv knows as `charset` to UTF-8.
// Returns false, with `out` unspecified, when iconv does not know the set or
// `text` holds a byte sequence that is not valid in it; nothing is replaced.
[[nodiscard]] bool ConvertToUtf8(const std::string& text, const char* charset, std::string& out);

// Length of the valid UTF-8 sequence at p (at most n bytes, n > 0); 0 when
// the bytes there are not one (overlong, surrogate, past U+10FFFF, cut).
// `cp` gets the character.
[[nodiscard]] size_t Utf8Sequence(const unsigned char* p, size_t n, unsigned& cp);

// Appends character `cp` (at most U+10FFFF, no surrogate) as UTF-8.
void AppendUtf8(std::string& out, unsigned cp);
