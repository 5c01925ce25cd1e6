// Helpers shared by the web pages: HTML escaping, the name and value of a
// request parameter, numbers typed into forms, today's date for the forms.
#pragma once

#include <string>
#include <vector>

// A request's parameters: texts of the form name=value, in request order.
using WebParams = std::vector<std::string>;

// The text with &, <, >, " and ' written as character references, so that
// it shows as text in an element or an attribute value.
std::string HtmlEscape(const std::string& text);

// Field 1 and field 2 of a parameter split at "=": a value ends at a second
// "=".
std::string ParamName(const std::string& param);
std::string ParamValue(const std::string& param);

// A decimal integer with an optional sign and nothing else; `fallback`
// for any other text or one that does not fit.
int DecimalOr(const std::string& text, int fallback);

// The current local date as "yyyy-mm-dd", the form a date input shows.
std::string TodayForInput();
