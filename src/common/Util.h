// Small helpers on 8-bit texts shared by the subsystems: delimited fields,
// replacing, the stored and shown forms of dates and times, the program
// version and the process memory figure.
#pragma once

#include <string>
#include <string_view>

// The source with every occurrence of `find` replaced, left to right, never
// rescanning an inserted replacement. An empty `find` changes nothing.
[[nodiscard]] std::string StringReplaceAll(const std::string& source, const std::string& find,
                                           const std::string& replacement);

// The text without leading, trailing or both leading and trailing bytes up
// to 32 (blanks and control characters).
[[nodiscard]] std::string TrimLeft(const std::string& text);
[[nodiscard]] std::string TrimRight(const std::string& text);
[[nodiscard]] std::string Trim(const std::string& text);

// The n-th field (from 1) of `text` split at `delimiter` (taken as a whole).
// The last field runs to the end; a missing field or n < 1 gives "".
[[nodiscard]] std::string GetField(int n, const std::string& delimiter, const std::string& text);

// "yyyymmdd" as shown: mm/dd/yyyy when the time locale's territory is US,
// dd/mm/yyyy otherwise; "" stays "".
[[nodiscard]] std::string DateToDisplay(const std::string& date);

// A typed or shown date back to "yyyymmdd": yyyy-mm-dd whatever the locale,
// otherwise the locale's order as in DateToDisplay; "" stays "".
[[nodiscard]] std::string DisplayToDate(const std::string& text);

// "hhmm..." as "hh:mm"; "" stays "".
[[nodiscard]] std::string TimeToDisplay(const std::string& time);

// Whether a stored date ("yyyymmdd", a DICOM DA) names a day of the
// calendar: the worklist of no day shows an entry dated otherwise.
[[nodiscard]] bool IsCalendarDate(std::string_view date);

// Whether a stored time (a DICOM TM: hh, hhmm, hhmmss or hhmmss.ffffff)
// names a time of day: an hour up to 23, a minute up to 59, a second up
// to 60 (a leap second).
[[nodiscard]] bool IsTimeOfDay(std::string_view time);

// "major.minor.release" from the version record of the program file at
// `path`, or "" when the file has none.
[[nodiscard]] std::string GetFileVersion(const std::string& path);

// Resident memory of this process in millions of bytes; 0 when unknown.
[[nodiscard]] long long GetMemoryUsageMB();

// The value of a hexadecimal digit (either case); -1 for any other character.
[[nodiscard]] int HexDigit(char c);
// Bytes as the hexadecimal text of their values (upper case), and back.
// FromHex answers false for a text that is not an even number of
// hexadecimal digits; `bytes` is then unspecified.
[[nodiscard]] std::string ToHex(const std::string& bytes);
[[nodiscard]] bool FromHex(std::string_view hex, std::string& bytes);
