// The one handler of every web request: the page name from the document,
// Basic authentication, the parameters, then a page from the page table or
// a file from the folder "javascript" below the program folder.
#pragma once

#include <string>

#include "platform/HttpServer.h"
#include "web/FormParams.h"
#include "web/WebText.h"

// Answers one request (the service's OnCommandGet).
void HandleCommandGet(const HttpRequestInfo& request, HttpResponseInfo& response);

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
