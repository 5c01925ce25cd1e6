// The one encoding of names and texts inside the system, and the conversions
// at its edges.
//
// The database holds text in UTF-8, any character a declared set can carry.
// Every edge converts: HL7 and order files from the character set they
// declare, the web pages from what a browser or a caller sends, C-FIND keys
// from the Specific Character Set of the request. A worklist answer carries
// ISO 8859-1 under "ISO_IR 100" when all its values fit there, and UTF-8
// under "ISO_IR 192" otherwise. Text that is not valid in its set, or holds
// a control character, is refused where it enters (CheckEntryText), never
// stored changed.
//
// Rows written by older versions may hold Windows-1252 bytes instead of
// UTF-8; StoredTextToUtf8 reads both, and StoredLegacyForm gives the bytes
// such a row would hold so a query can match it too.
#pragma once

#include <string>
#include <string_view>

[[nodiscard]] bool IsAscii(std::string_view text);
[[nodiscard]] bool IsValidUtf8(std::string_view text);

// Every byte as the character of the same number (U+0000 to U+00FF).
[[nodiscard]] std::string Latin1ToUtf8(std::string_view latin1);

// UTF-8 to one byte per character. False when the text is not valid UTF-8 or
// holds a character above U+00FF; `out` is then unspecified.
[[nodiscard]] bool Utf8ToLatin1(std::string_view utf8, std::string& out);

// A stored value as UTF-8: ASCII and valid UTF-8 stay as they are; anything
// else is an older row's Windows-1252 and is converted from it.
[[nodiscard]] std::string StoredTextToUtf8(std::string_view stored);

// The Windows-1252 bytes an older row would hold for the UTF-8 `text`, when
// they differ from `text` (it has non-ASCII characters that Windows-1252
// holds); "" otherwise.
[[nodiscard]] std::string StoredLegacyForm(std::string_view text);

// Whether text may enter the database.
enum class TextCheck {
  Ok,
  NotUtf8,           // a byte sequence that is not UTF-8
  ControlCharacter,  // a C0 or C1 control (tab, CR and LF only where allowed)
};
[[nodiscard]] TextCheck CheckEntryText(std::string_view utf8, bool allowLineBreaks = false);

// The reason a check failed, as a short phrase for messages: "is not valid
// UTF-8", "holds a control character"; "" for Ok.
[[nodiscard]] const char* TextCheckReason(TextCheck check);

// A value of a DICOM data set as UTF-8, read in the character set that the
// data set's Specific Character Set (0008,0005) names (its first value when
// it has several). Empty and "ISO_IR 6" are ASCII; bytes above 0x7F there are
// read as Latin-1, as modalities that leave the element out send them.
// Returns false for a set this system does not read (ISO 2022 code
// extensions other than "ISO 2022 IR 6"/"ISO 2022 IR 100") or for bytes that
// are not valid in the named set.
[[nodiscard]] bool DicomTextToUtf8(std::string_view value, std::string_view specificCharacterSet,
                                   std::string& out);

// A stored value for a DICOM answer: its bytes under "ISO_IR 100" when every
// character fits, and true; otherwise its UTF-8 bytes and false (the answer
// must then declare "ISO_IR 192").
[[nodiscard]] bool StoredTextToDicom(std::string_view stored, std::string& out);
