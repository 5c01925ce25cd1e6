// The parts of one HL7 v2 message as the order parser reads them: the
// delimiters its MSH segment defines, its segments, fields and components,
// and component texts with their escape sequences decoded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct HL7Delimiters {
  char field = '|';
  char component = '^';
  char repetition = '~';
  char escape = '\\';
  char subcomponent = '&';
  char truncation = 0;  // none unless MSH-2 names one
};

// The segments of a message, split at CR, LF or CR LF; empty ones are left
// out, and so are a start block 0x0B before the first and an end block 0x1C
// after the last (a connection without framing hands them over as text).
[[nodiscard]] std::vector<std::string_view> HL7Segments(std::string_view text);

// The first segment whose name is MSH (a UTF-8 byte order mark before it is
// passed over); an empty view when there is none.
[[nodiscard]] std::string_view FindMSH(const std::vector<std::string_view>& segments);

// MSH-1 and MSH-2 of an MSH segment; the standard delimiters where it gives
// none.
[[nodiscard]] HL7Delimiters DelimitersOf(std::string_view msh);

// Piece n (from 1) of `text` split at `separator`; empty when missing.
[[nodiscard]] std::string_view Piece(std::string_view text, char separator, int n);

// The segment's name (the text before its first field separator).
[[nodiscard]] std::string_view SegmentName(std::string_view segment, const HL7Delimiters& d);

// Field n in HL7's numbering: PID-3 is Field(pid, 3, d). In MSH, MSH-1 is the
// field separator itself, so MSH-9 is the ninth piece. Empty when missing.
[[nodiscard]] std::string_view Field(std::string_view segment, int n, const HL7Delimiters& d);

// The first repetition of a field.
[[nodiscard]] std::string_view FirstRepetition(std::string_view field, const HL7Delimiters& d);

// Component n (from 1) of a field.
[[nodiscard]] std::string_view Component(std::string_view field, int n, const HL7Delimiters& d);

// Decodes the escape sequences of a component text (shown here with the
// usual escape character, a backslash): \F\ \S\ \T\ \R\ \E\ and, when MSH-2
// names a truncation character, \P\ give the delimiter; \Xhh..\ gives the
// bytes; \H\ and \N\ (highlighting on and off) give nothing. Returns false,
// with `why` a short phrase, for an escape without its end, a formatting
// command (\.br\ and the like), a switch of character set (\C..\, \M..\),
// a locally defined sequence (\Z..\) or any other: what it stands for
// cannot be carried into a worklist value.
[[nodiscard]] bool DecodeEscapes(std::string_view raw, const HL7Delimiters& d, std::string& out,
                                 std::string& why);

// The day and the time of day of an HL7 date and time (TS).
struct HL7Timestamp {
  std::string date;  // yyyymmdd
  std::string time;  // as precise as it came: "", hh, hhmm or hhmmss
};

// Reads an HL7 TS, its escapes decoded and its degree of precision (a
// component of its own) cut off: YYYYMMDD[HH[MM[SS[.S...]]]][+/-ZZZZ].
// Returns "" when it names a day of the calendar and a time of day that
// exist; otherwise why not, as a short phrase that holds no HL7 delimiter.
// A date of a year or a month only names no day: DICOM dates are whole.
[[nodiscard]] std::string ReadHL7Timestamp(std::string_view text, HL7Timestamp& out);
