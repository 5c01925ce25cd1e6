// WebRequest: the request handler of the web administration.
//
// A browser sends its stored Basic credentials with every request to this
// server, whichever page asked for it, so a page of another site could
// change data through a link, a script or a form. Chromium and others send
// neither Origin nor Sec-Fetch-Site on a top-level GET to a plain-HTTP
// name on the LAN, so a GET from a browser cannot tell who made it. Hence:
// this server's own pages change data only by POST, and a POST from a
// browser must show this server as its origin (Origin, or where a browser
// sends none, Referer); a GET or HEAD that would change data is refused
// when a browser sent it, and a HEAD never changes data. Other systems
// (no browser marks) keep calling wlprocess and wlsetstatus by GET or POST.
#include "web/WebRequest.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>

#include "common/Log.h"
#include "common/LogFlood.h"
#include "common/TextEncoding.h"
#include "common/Util.h"
#include "platform/Charset.h"
#include "settings/ServiceSettings.h"
#include "web/Abm.h"
#include "web/Authenticate.h"
#include "web/Index.h"
#include "web/UserPages.h"
#include "web/WorklistAdd.h"
#include "web/WorklistEntryForm.h"
#include "web/WorklistValues.h"
#include "web/Worklist_web.h"

namespace {

// The folder below the program folder from which files are served.
constexpr const char* kStaticFolder = "javascript";

// Every page is UTF-8, as its head says too.
constexpr const char* kPageContentType = "text/html; charset=UTF-8";

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The page name of a document: one leading "\" and then one leading "/"
// removed, "index.htm" for nothing, every "/" as "\".
std::string PageName(const std::string& document) {
  std::string page = document;
  if (!page.empty() && page[0] == '\\') page.erase(0, 1);
  if (!page.empty() && page[0] == '/') page.erase(0, 1);
  if (page.empty()) page = "index.htm";
  return StringReplaceAll(page, "/", "\\");
}

// Pages that change data (some only with certain parameters; they are
// guarded whole, since this server's pages always post to them).
bool ChangesData(const std::string& page) {
  static const char* const kPages[] = {"wlprocess",  "wlsetstatus",  "edit_wlquery",
                                       "wledit",     "form_wlquery", "display_users",
                                       "form_users", "edit_users"};
  for (const char* p : kPages)
    if (page == p) return true;
  return false;
}

// The host (and port) of an absolute URL, "" when it has none.
std::string UrlHost(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::string host = url.substr(scheme + 3);
  return host.substr(0, host.find_first_of("/?#"));
}

// A text from the request as it may appear in the log: at most `limit`
// bytes, control characters as "?", so that no text a client sent writes a
// line of its own.
std::string LogText(const std::string& text, size_t limit) {
  std::string out = text.substr(0, limit);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text.size() > limit ? out + "..." : out;
}
std::string LogName(const std::string& name) { return LogText(name, 64); }

LogFlood& Refusals() {
  static LogFlood flood("lines of refused web requests");
  return flood;
}

// Answers a request for a page that changes data when it may not: a HEAD,
// a GET from a browser, or a POST from another site's page. False when the
// request may go on.
bool RefuseChange(const HttpRequestInfo& request, const std::string& page,
                  HttpResponseInfo& response) {
  if (!ChangesData(page)) return false;
  const std::string who =
      "ERROR, User=" + LogName(request.AuthUsername) + ", Page=" + LogText(page, 256);
  if (request.Command == "HEAD") {
    LogRefusal(who + ", refused a HEAD: it never changes data");
    response.ResponseNo = 405;
    response.extraHeaders.emplace_back("Allow", "GET, POST");
    return true;
  }
  if (request.Command == "POST" ? IsCrossSite(request) : IsFromBrowser(request)) {
    LogRefusal(who + ", refused a request from another site");
    response.ResponseNo = 403;
    response.ContentType = kPageContentType;
    response.ContentText =
        "<HTML><BODY><B>Refused:</B> data is changed only from the pages of this server."
        "</BODY></HTML>";
    return true;
  }
  return false;
}

// The file of a page name when it lies inside the static folder (symlinks
// resolved); "" otherwise.
std::string StaticFile(const std::string& page) {
  if (page.find('\0') != std::string::npos) return "";
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = fs::canonical(ServiceSettings::BaseDir + kStaticFolder, ec);
  if (ec) return "";
  const fs::path file =
      fs::canonical(ServiceSettings::BaseDir + StringReplaceAll(page, "\\", "/"), ec);
  if (ec) return "";
  const std::string inside = folder.string() + "/";
  if (file.string().compare(0, inside.size(), inside) != 0) return "";
  if (!fs::is_regular_file(file, ec)) return "";
  return file.string();
}

void ServeFile(const HttpRequestInfo& request, HttpResponseInfo& response,
               const std::string& page) {
  const std::string file = StaticFile(page);
  if (!file.empty()) {
    response.ContentType = GetFileMIMEType(page);
    if (response.SmartServeFile(request, file)) return;
    response.ContentType.clear();
  }
  LogRefusal("ERROR, The URL does not exists: " + LogText(page, 256));
  response.ResponseNo = 404;
}

// Whether a parameter holds a control character: a byte below 0x20, DEL,
// or a C1 control in UTF-8 (C2 80 to C2 9F). No field of a page can take
// one (no value a page stores, looks for or checks may hold it, and
// SQLite takes no NUL inside a statement), and none of them is a text
// where a line break belongs, so the parameters are refused here for
// every page alike.
bool HoldsControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80)
      return true;
  }
  return false;
}

// The name of a parameter's field as the pages' messages give it; the
// parameter's own name (control characters as "?") for any other.
std::string FieldLabel(std::string name) {
  const std::string shown = kShownPrefix;  // an edit form's copy of what it showed
  if (name.rfind(shown, 0) == 0) name.erase(0, shown.size());
  static const struct {
    std::initializer_list<const char*> names;
    const char* label;
  } kLabels[] = {
      {{"PatientID"}, "Patient ID"},
      {{"PatientName", "LastName", "FirstName"}, "Patient Name"},
      {{"PatientBD"}, "Patient BirthDate"},
      {{"PatientSex"}, "Patient Sex"},
      {{"MedicalAlerts"}, "Medical Alerts"},
      {{"ReferringPhysician", "ReferringPysician"}, "Referring Physician"},
      {{"ProcedureDescription", "StudyDescription", "SPSDescription"}, "Procedure Description"},
      {{"ProcedureCode", "ProtocolCode"}, "Procedure Code"},
      {{"StartDate", "SPSDate"}, "Start Date"},
      {{"StartTime", "HOUR", "MINUTES", "SPSTime"}, "Start Time"},
      {{"AccessionNumber"}, "Accession Number"},
      {{"ScheduledStation", "StationAET"}, "Scheduled Station"},
      {{"RequestedProcedureID"}, "Requested Procedure ID"},
      {{"StudyInstanceUID"}, "Study Instance UID"},
      {{"Status"}, "Status"},
      {{"DateFrom"}, "Date From"},
      {{"DateTo"}, "Date To"},
      {{"UserName"}, "User Name"},
      {{"PassWord"}, "Password"},
  };
  for (const auto& entry : kLabels)
    for (const char* n : entry.names)
      if (name == n) return entry.label;
  return LogText(name, 64);
}

}  // namespace

bool IsFromBrowser(const HttpRequestInfo& request) {
  for (const char* mark :
       {"Origin", "Referer", "Sec-Fetch-Site", "Sec-Fetch-Mode", "Upgrade-Insecure-Requests"})
    if (!request.Header(mark).empty()) return true;
  return request.Header("User-Agent").rfind("Mozilla/", 0) == 0;
}

bool IsCrossSite(const HttpRequestInfo& request) {
  const std::string host = Lower(request.Header("Host"));
  const std::string site = Lower(request.Header("Sec-Fetch-Site"));
  if (!site.empty() && site != "same-origin" && site != "none") return true;
  const std::string origin = request.Header("Origin");
  if (!origin.empty()) return host.empty() || Lower(UrlHost(origin)) != host;  // "null" too
  if (site == "same-origin") return false;  // a header no page can set
  // A browser that sends no Origin (older ones, on a POST of their own
  // page) sends the page's address.
  if (!IsFromBrowser(request)) return false;
  const std::string referer = request.Header("Referer");
  return host.empty() || Lower(UrlHost(referer)) != host;
}

void LogRefusal(const std::string& line) { Refusals().Write(line); }

void FlushRefusals() { Refusals().Flush(); }

void HandleCommandGet(const HttpRequestInfo& request, HttpResponseInfo& response) {
  Refusals().Tick();
  // No answer of this server is shown inside another page, where a click
  // would act for the user logged in here.
  response.extraHeaders.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  response.extraHeaders.emplace_back("X-Frame-Options", "DENY");
  const std::string page = PageName(request.Document);
  int rights = 0;
  if (ServiceSettings::Authentication_Enabled) {
    std::shared_ptr<HttpWait> wait = request.Waited;
    switch (AuthenticateClient(request.RemoteIP, request.AuthUsername, request.AuthPassword, rights,
                               wait)) {
      case AuthResult::Waiting:  // the server keeps the request meanwhile
        response.WaitFor = std::move(wait);
        return;
      case AuthResult::Accepted:
        break;
      case AuthResult::Refused:
        response.AuthRealm = "authenticate";
        response.CloseConnection = true;
        LogRefusal("ERROR, User=" + LogName(request.AuthUsername) + ", Page=" + LogText(page, 256) +
                   ", not authenticated");
        return;
      case AuthResult::Busy:
        response.ResponseNo = 503;
        response.CloseConnection = true;
        response.extraHeaders.emplace_back("Retry-After", "2");
        response.ContentType = kPageContentType;
        response.ContentText =
            "<HTML><BODY><B>Too many password checks at once; please try again.</B>"
            "</BODY></HTML>";
        LogRefusal("ERROR, User=" + LogName(request.AuthUsername) + ", Page=" + LogText(page, 256) +
                   ", not authenticated: too many password checks from " + request.RemoteIP);
        return;
    }
  }
  try {
    if (LogLevel > 0)
      WriteLog("INFO, User=" + LogName(request.AuthUsername) + ", Page=" + LogText(page, 256));

    if (RefuseChange(request, page, response)) return;

    const ReadParams read = ReadRequestParams(request.Params, request.CharSet);
    const WebParams& params = read.params;
    // wlprocess takes every value as sent, repeated names too: the body of
    // a POST, else the query.
    ReadParams wlprocess;
    if (page == "wlprocess") {
      WriteLog("INFO, wlprocess URL: " + request.UnparsedParams);
      WriteLog("INFO, wlprocess CharSet: " + request.CharSet);
      if (request.Command == "POST" && request.HasPostStream)
        wlprocess =
            ReadRequestParams(FormPieces(request.PostStream, request.CharSet), request.CharSet);
      else if (request.Command == "POST")
        wlprocess = read;
      else if (!request.UnparsedParams.empty())
        wlprocess =
            ReadRequestParams(FormPieces(request.UnparsedParams, request.CharSet), request.CharSet);
    }
    const WebParams& collected = wlprocess.params;
    using Page = std::function<std::string()>;
    const struct {
      const char* name;
      const char* routine;  // as the page's log lines name it
      bool adminOnly;
      // The page's title; for the pages whose title begins with the
      // pressed button's name, what follows it; none for a fragment that
      // a page's script shows inside itself.
      const char* title;
      bool titleAfterAction;
      const ReadParams& given;
      Page build;
    } table[] = {
        {"index.htm", "IndexPage", false, "WEB Server", false, read,
         [&] { return IndexPage(request.AuthUsername, rights); }},
        {"worklist", "WorklistQueryPage", false, "Worklist Query", false, read,
         [&] { return WorklistQueryPage(rights); }},
        {"display_wlquery", "DisplayWLQuery", false, nullptr, false, read,
         [&] { return DisplayWLQuery(params, rights); }},
        {"form_wlquery", "FormWLQuery", false, " WLQuery", true, read,
         [&] { return FormWLQuery(params, rights); }},
        {"edit_wlquery", "WLQueryEdit", false, "Edit entry in Worklist", false, read,
         [&] { return WLQueryEdit(params, rights); }},
        {"wledit", "WLQueryEdit", false, "Edit entry in Worklist", false, read,
         [&] { return WLQueryEdit(params, rights); }},
        {"add2wl", "AddToWorklistPage", false, "Add to Worklist", false, read,
         [&] { return AddToWorklistPage(rights); }},
        {"wlprocess", "WorklistProcess", false, "Worklist Process", false, wlprocess,
         [&] { return WorklistProcess(collected, rights); }},
        {"wlsetstatus", "WLSetStatus", false, "Worklist Delete", false, read,
         [&] { return WLSetStatus(params, rights); }},
        {"proc_description", "ProcedureDescriptionSelect", false, nullptr, false, read,
         [&] { return ProcedureDescriptionSelect(params, ""); }},
        {"UserQuery", "UserQueryPage", true, "User Query", false, read,
         [&] { return UserQueryPage(rights); }},
        {"display_users", "DisplayUsers", true, nullptr, false, read,
         [&] { return DisplayUsers(params, rights); }},
        {"form_users", "FormUsers", true, " Users", true, read,
         [&] { return FormUsers(params, rights); }},
        {"edit_users", "EditUsers", true, "Edit entry in Users", false, read,
         [&] { return EditUsers(params, rights); }},
    };
    for (const auto& entry : table) {
      if (page != entry.name || (entry.adminOnly && rights != 1)) continue;
      response.ContentType = kPageContentType;
      // Pages show patients and users: no copy stays in a cache.
      response.extraHeaders.emplace_back("Cache-Control", "no-store");
      // A parameter no page can take is refused before any page runs, in
      // the page's own frame (a fragment alone, as its other errors).
      auto refuse = [&](const std::string& name, const std::string& problem) {
        const Refusal r = RefuseValue(entry.routine, HtmlEscape(FieldLabel(name)), problem, "");
        LogRefusal(r.log);
        response.ResponseNo = kStatusRefused;
        if (!entry.title) {
          response.ContentText = r.body;
          return;
        }
        std::string title = entry.title;
        if (entry.titleAfterAction)
          title = entry.given.params.empty()
                      ? title.substr(1)
                      : HtmlEscape(ParamName(entry.given.params.back())) + title;
        response.ContentText =
            PageHead(title) + "</HEAD><BODY>\r\n" + MenuBar(rights) + r.body + PageFooter();
      };
      if (entry.given.Refused()) {
        refuse(entry.given.refusedName, entry.given.problem);
        return;
      }
      for (const std::string& p : entry.given.params) {
        if (!HoldsControl(p)) continue;
        refuse(ParamName(p), "holds a control character");
        return;
      }
      (void)TakePageStatus();
      response.ContentText = entry.build();
      response.ResponseNo = TakePageStatus();  // a page that refused or failed says so
      return;
    }
    ServeFile(request, response, page);
  } catch (...) {
    response.ResponseNo = 500;
  }
}
