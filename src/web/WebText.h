// Helpers shared by the web pages: values as page text, the name and value
// of a request parameter, numbers typed into forms, today's date for the
// forms, the HTTP status of the page being built, and the exact keys that
// the result tables carry.
#pragma once

#include <string>
#include <vector>

// A request's parameters: texts of the form name=value, in request order.
// Once the request handler has read them (ReadRequestParams), names and
// values are UTF-8 (from a request that names no set through its form,
// bytes that are not valid in the request's character set stay as they
// came, and the checks of the pages refuse them).
using WebParams = std::vector<std::string>;

// A value as text of a page: a stored value (UTF-8, or an older row's
// Windows-1252) or a UTF-8 value, as UTF-8 (the pages' character set),
// with &, <, >, " and ' written as character references so that it shows
// as text in an element or an attribute value. A control character, which
// no parameter may hold, shows as U+FFFD.
std::string HtmlEscape(const std::string& text);

// Field 1 and field 2 of a parameter split at "=": a value ends at a second
// "=".
std::string ParamName(const std::string& param);
std::string ParamValue(const std::string& param);

// Whether a value is empty or blanks only: a required field so filled is
// empty.
[[nodiscard]] bool IsBlankValue(const std::string& value);

// A decimal integer with an optional sign and nothing else; `fallback`
// for any other text or one that does not fit.
int DecimalOr(const std::string& text, int fallback);

// The current local date as "yyyy-mm-dd", the form a date input shows.
std::string TodayForInput();

// The HTTP status of the page that this thread is building: 200 until a
// page routine records a refusal or a failure (the first one recorded
// stays). The request handler takes it for the answer; taking resets it.
void SetPageStatus(int status);
[[nodiscard]] int TakePageStatus();

// Page statuses the routines record.
inline constexpr int kStatusRefused = 400;    // a value the page cannot take
inline constexpr int kStatusForbidden = 403;  // not allowed for this user or entry
inline constexpr int kStatusNotFound = 404;   // the entry is not (or no longer) stored
inline constexpr int kStatusConflict = 409;   // the key is already used
inline constexpr int kStatusFailed = 500;     // the database could not be opened or written

