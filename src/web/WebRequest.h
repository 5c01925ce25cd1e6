// The one handler of every web request: the page name from the document,
// Basic authentication, the parameters, then a page from the page table or
// a file from the folder "javascript" below the program folder.
#pragma once

#include <string>

#include "platform/HttpServer.h"
#include "web/WebText.h"

// Answers one request (the service's OnCommandGet).
void HandleCommandGet(const HttpRequestInfo& request, HttpResponseInfo& response);

// Clears `list` and fills it with the "&"-separated pieces of `text` up to
// the first empty one, decoded by the character set: "UTF-8" converts from
// UTF-8, another name keeps the piece, an empty name percent-decodes it
// (with %uXXXX) and reads the bytes as UTF-8.
void SplitFormParams(WebParams& list, const std::string& text, const std::string& charSet);

// True when a browser marks the request as sent by a page of another site:
// an Origin whose host differs from Host, or Sec-Fetch-Site cross-site.
bool IsCrossSite(const HttpRequestInfo& request);
