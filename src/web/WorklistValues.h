// The values that the web pages and the documents wlprocess, wlsetstatus
// and edit_wlquery accept for a worklist entry, and their stored forms: a
// value that does not exist or that a modality could not be sent is
// refused with a message naming the field, never stored changed.
#pragma once

#include <string>

// Why a text may not be stored, as a phrase after the field's name ("" when
// it may): bytes that are not valid in the character set the request named
// (they stay as they came, so they are no UTF-8), or a control character.
[[nodiscard]] std::string EntryTextProblem(const std::string& utf8);

// A posted date as stored ("yyyymmdd"): the "yyyy-mm-dd" of a date input,
// a date as the pages show it (with "/"), or "yyyymmdd" itself. False when
// it names no day of the calendar. "" stays "".
[[nodiscard]] bool PostedDate(const std::string& text, std::string& stored);

// A posted time as stored (a DICOM time: hh, hhmm, hhmmss or
// hhmmss.ffffff; "hh:mm" and "hh:mm:ss" are taken without their colons).
// False for any other text or an hour above 23, a minute above 59 or a
// second above 60. "" stays "".
[[nodiscard]] bool PostedTime(const std::string& text, std::string& stored);

// Why a text may not be stored as one value of a DICOM element ("" when
// it may): EntryTextProblem, or a backslash, which separates values. A
// patient sex is such a text: the order roads store PID-8 and PatientsSex
// as sent, and the web takes what they take.
[[nodiscard]] std::string OneValueProblem(const std::string& utf8);

// A modality or status as stored: a DICOM code string without the blanks
// around it, which DICOM does not count.
[[nodiscard]] std::string CodeStringValue(const std::string& posted);
// Why it may not be stored ("" when it may): a DICOM code string holds 1 to
// 16 upper-case letters, digits, blanks and underscores.
[[nodiscard]] std::string CodeStringProblem(const std::string& value);

// The body line of a refusal, "<b>ERROR, " + field + " " + problem +
// "</b><br>\r\n" (the value shown as page text when given), and the same
// text for the log with the page's name: "ERROR, " + page + ", " + ...
struct Refusal {
  std::string body;
  std::string log;
};
[[nodiscard]] Refusal RefuseValue(const std::string& page, const std::string& field,
                                  const std::string& problem, const std::string& value);
