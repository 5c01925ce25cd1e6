// The one handler of every web request: the page name from the document,
// Basic authentication, the parameters, then a page from the page table or
// a file from the folder "javascript" below the program folder.
#pragma once

#include <string>

#include "platform/HttpServer.h"
#include "web/WebText.h"

// Answers one request (the service's OnCommandGet).
void HandleCommandGet(const HttpRequestInfo& request, HttpResponseInfo& response);

// A parameter's bytes as UTF-8, read in the request's character set:
// UTF-8 as it is; ISO-8859-1 (which browsers send as Windows-1252),
// Windows-1252 and US-ASCII as Windows-1252; another set through iconv.
// With no set declared (a browser's form), UTF-8 when the bytes are UTF-8
// and Windows-1252 (what a browser sends for the pages' ISO 8859-1)
// otherwise. With no set or one of the Windows-1252 family, a numeric
// character reference ("&#1051;", "&#x5C71;") of a character that
// Windows-1252 lacks is that character: it is how a browser sends what the
// page's set cannot hold. Bytes that are not valid in a declared set stay
// as they came, for the pages to refuse.
std::string ParamToUtf8(const std::string& bytes, const std::string& charSet);
// Every parameter through ParamToUtf8.
WebParams DecodeParams(const WebParams& params, const std::string& charSet);

// Clears `list` and fills it with the "&"-separated pieces of `text` up to
// the first empty one, as UTF-8 (ParamToUtf8): with a character set the
// piece as it is, with none percent-decoded (with %uXXXX) first.
void SplitFormParams(WebParams& list, const std::string& text, const std::string& charSet);

// True when the request carries what only browsers send: an Origin, a
// Referer, Sec-Fetch-* or Upgrade-Insecure-Requests, or a User-Agent
// "Mozilla/..." (which a page cannot change on a request it makes).
bool IsFromBrowser(const HttpRequestInfo& request);

// True when the request is not known to come from a page of this server:
// Sec-Fetch-Site other than same-origin, an Origin whose host differs from
// Host ("null" too), or, from a browser that sent neither an Origin nor
// Sec-Fetch-Site, a Referer whose host differs from Host (or none).
bool IsCrossSite(const HttpRequestInfo& request);

// Logs the line of a refused request; a flood of them writes the first
// lines of each second and then one line with the count of the rest.
void LogRefusal(const std::string& line);
// Writes the count of refusal lines left out so far.
void FlushRefusals();
