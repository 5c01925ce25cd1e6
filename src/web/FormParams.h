// The parameters of a web request as the pages take them: split from a
// query or a body, and read as UTF-8 in the character set they were sent
// in.
//
// The pages are UTF-8, and each of their forms (and each request their
// scripts make) carries the standard field "_charset_", which a browser
// fills with the encoding it used. A request that carries it is read
// strictly in that set, so nothing is guessed; requests without it (other
// systems calling wlprocess and wlsetstatus) are read by the older rule of
// ParamToUtf8.
#pragma once

#include <string>

#include "web/WebText.h"

// The name of the field in which a form names its character set.
inline constexpr const char* kCharsetField = "_charset_";

// A parameter's bytes as UTF-8, read in the request's character set:
// UTF-8 as it is; ISO-8859-1 (which browsers send as Windows-1252),
// Windows-1252 and US-ASCII as Windows-1252; another set through iconv.
// With no set declared, UTF-8 when the bytes are UTF-8 and Windows-1252
// (what a browser sends for a page in ISO 8859-1) otherwise. With no set or
// one of the Windows-1252 family, a numeric character reference
// ("&#1051;", "&#x5C71;", "&#133;") of a character that Windows-1252 lacks
// is that character: it is how a browser sends what such a page's set
// cannot hold. Bytes that are not valid in a declared set stay as they
// came, for the pages to refuse.
std::string ParamToUtf8(const std::string& bytes, const std::string& charSet);

// The "&"-separated pieces of `text` up to the first empty one: with a
// character set each piece as it is, with none percent-decoded (with
// %uXXXX) to its bytes.
WebParams FormPieces(const std::string& text, const std::string& charSet);

// Clears `list` and fills it with FormPieces of `text`, each through
// ParamToUtf8.
void SplitFormParams(WebParams& list, const std::string& text, const std::string& charSet);

// A request's parameters as the pages take them.
struct ReadParams {
  WebParams params;  // as UTF-8, without the field "_charset_"
  // When a parameter could not be read: its name as it came, and why (a
  // phrase after the field's name). Empty when all were read.
  std::string refusedName;
  std::string problem;
  [[nodiscard]] bool Refused() const { return !problem.empty(); }
};

// Reads the parameters `raw` (bytes as sent, percent escapes decoded).
// With a field "_charset_" (the first one counts) every parameter is read
// in the set it names: UTF-8 as it is, and refused unless it is valid
// UTF-8 (no character reference is read there: a browser posting UTF-8
// never makes one); windows-1252, ISO-8859-1 or US-ASCII as Windows-1252
// with character references read as ParamToUtf8 reads them; another set
// through iconv, refused unless valid in it. A set the service does not
// read is refused naming "_charset_". Without the field, every parameter
// goes through ParamToUtf8 with `requestCharSet`.
[[nodiscard]] ReadParams ReadRequestParams(const WebParams& raw, const std::string& requestCharSet);
