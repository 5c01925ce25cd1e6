// The text of orders on its way into the worklist: the character set an HL7
// message (MSH-18) or an XML order file (its declaration) is written in, the
// conversion to the UTF-8 that the database holds, and the checks a value
// passes before it may be stored.
#pragma once

#include <string>
#include <string_view>

struct OrderCharset {
  enum class Kind { Ascii, Latin1, Utf8, Windows1252, Converted };
  Kind kind = Kind::Latin1;
  std::string iconvName;  // Converted: the set as iconv knows it
  std::string shown;      // the set's name for messages
};

// The set that MSH-18 names (its first repetition; case and blanks at the
// ends do not matter): "ASCII", "8859/1" to "8859/9", "8859/15",
// "UNICODE UTF-8" and "UNICODE" (and the common spellings "UTF-8" and
// "ISO-8859-n"). An empty MSH-18 means UTF-8 for a message that is valid
// UTF-8 and holds non-ASCII bytes, and ISO 8859-1 otherwise. False for a name
// this system does not read.
[[nodiscard]] bool HL7CharsetOf(std::string_view msh18, std::string_view message,
                                OrderCharset& out);

// The same for the encoding of an XML declaration ("UTF-8", "ISO-8859-n",
// "US-ASCII", "windows-1252"; case does not matter); an empty one chooses as
// an empty MSH-18 does.
[[nodiscard]] bool XmlCharsetOf(std::string_view encoding, std::string_view document,
                                OrderCharset& out);

// The encoding named in the XML declaration at the start of `document`, or
// "" when it has none.
[[nodiscard]] std::string XmlDeclaredEncoding(std::string_view document);

// Bytes in `charset` as UTF-8. False, with `why` a short phrase, when they
// are not valid in that set.
[[nodiscard]] bool OrderTextToUtf8(std::string_view bytes, const OrderCharset& charset,
                                   std::string& out, std::string& why);

// Bytes of an order, read in `charset`, as UTF-8 for a log line; when they
// are not valid in that set, the bytes as they are (WriteLog shows what is
// not UTF-8 as \xHH).
[[nodiscard]] std::string OrderTextForLog(std::string_view bytes, const OrderCharset& charset);

// What a value may hold besides what every stored text may (any character
// of its set, no control character).
enum class ValueKind {
  Text,             // a code, ID, UID or date: no backslash, which separates DICOM values
  NameComponent,    // one component of a person name: no backslash, '^' or '='
  FreeText,         // free text such as alerts: a backslash is carried as a stand-in
  Description,      // a step description, whose '^' the worklist answer reads as a
                    // separator: a backslash and a '^' are carried as a stand-in
  AccessionNumber,  // as Text, and at most 16 characters, as the column and a DICOM SH hold
  Date,             // empty, or a DICOM date (yyyymmdd) that names a day of the calendar
  Time,             // empty, or a DICOM time (hh, hhmm, hhmmss, hhmmss.ffffff) that exists
};

// What stands in a free text for a separator that one DICOM value cannot
// carry, and the phrase of the log line that says so.
inline constexpr char kSeparatorStandIn = '/';
inline constexpr const char* kStandInNote =
    "holds a separator that one DICOM value cannot carry, stored with '/' in its place";

// Replaces every tab and line break (CR LF, CR or LF) of a FreeText or
// Description value by one blank, as XML reads a line break in an
// attribute: the text stays one line of one DICOM value, and the order
// keeps its place on the worklist. Values of other kinds are left as they
// are (ValueProblem refuses their control characters).
void BlanksForLineBreaks(std::string& utf8, ValueKind kind);

// Replaces the separators that a FreeText or Description value cannot
// carry by kSeparatorStandIn; true when there were any. Values of other
// kinds are left as they are (ValueProblem refuses their separators).
[[nodiscard]] bool StandInForSeparators(std::string& utf8, ValueKind kind);

// "" when the UTF-8 value may be stored; otherwise why not, as a short
// phrase that holds no HL7 delimiter.
[[nodiscard]] std::string ValueProblem(std::string_view utf8, ValueKind kind);
