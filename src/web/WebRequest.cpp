// WebRequest: the request handler of the web administration. Pages that
// change data refuse requests that a browser marks as coming from another
// site, since a browser sends its stored Basic credentials along with them.
#include "web/WebRequest.h"

#include <filesystem>
#include <functional>
#include <initializer_list>

#include "common/Log.h"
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
#include "web/Worklist_web.h"

namespace {

// The folder below the program folder from which files are served.
constexpr const char* kStaticFolder = "javascript";

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// "%XX" gives a byte, "%uXXXX" a UTF-16 unit written as UTF-8; everything
// else stands for itself ("+" too).
std::string UrlDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 5 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'U')) {
        int a = Hex(text[i + 2]), b = Hex(text[i + 3]), c = Hex(text[i + 4]), d = Hex(text[i + 5]);
        if (a >= 0 && b >= 0 && c >= 0 && d >= 0) {
          AppendUtf8(out, static_cast<unsigned>((a << 12) | (b << 8) | (c << 4) | d));
          i += 5;
          continue;
        }
      }
      if (i + 2 < text.size()) {
        int hi = Hex(text[i + 1]), lo = Hex(text[i + 2]);
        if (hi >= 0 && lo >= 0) {
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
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

// Pages that change data.
bool ChangesData(const std::string& page) {
  static const char* const kPages[] = {"wlprocess",  "wlsetstatus",  "edit_wlquery",
                                       "wledit",     "form_wlquery", "display_users",
                                       "form_users", "edit_users"};
  for (const char* p : kPages)
    if (page == p) return true;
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
  WriteLog("ERROR, The URL does not exists: " + page);
  response.ResponseNo = 404;
}

bool OneOf(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

std::string ParamToUtf8(const std::string& bytes, const std::string& charSet) {
  if (IsAscii(bytes)) return bytes;
  const std::string set = Lower(charSet);
  if (set.empty()) return IsValidUtf8(bytes) ? bytes : Windows1252ToUtf8(bytes);
  if (OneOf(set, {"utf-8", "utf8"})) return bytes;
  // Browsers read and send "ISO-8859-1" as Windows-1252, its superset.
  if (OneOf(set, {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1", "windows-1252", "cp1252",
                  "us-ascii", "ascii"}))
    return Windows1252ToUtf8(bytes);
  std::string utf8;
  return ConvertToUtf8(bytes, charSet.c_str(), utf8) ? utf8 : bytes;
}

WebParams DecodeParams(const WebParams& params, const std::string& charSet) {
  WebParams out;
  out.reserve(params.size());
  for (const std::string& p : params) out.push_back(ParamToUtf8(p, charSet));
  return out;
}

void SplitFormParams(WebParams& list, const std::string& text, const std::string& charSet) {
  list.clear();
  for (int n = 1;; ++n) {
    const std::string piece = GetField(n, "&", text);
    if (piece.empty()) break;
    // A declared set's pieces are not percent-decoded.
    list.push_back(charSet.empty() ? ParamToUtf8(UrlDecode(piece), "")
                                   : ParamToUtf8(piece, charSet));
  }
}

bool IsCrossSite(const HttpRequestInfo& request) {
  if (Lower(request.Header("Sec-Fetch-Site")) == "cross-site") return true;
  const std::string origin = request.Header("Origin");
  if (origin.empty()) return false;
  const size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return true;  // "null" and the like
  std::string host = origin.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  return Lower(host) != Lower(request.Header("Host"));
}

void HandleCommandGet(const HttpRequestInfo& request, HttpResponseInfo& response) {
  const std::string page = PageName(request.Document);
  int rights = 0;
  if (ServiceSettings::Authentication_Enabled &&
      !Authenticate(request.AuthUsername, request.AuthPassword, rights)) {
    response.AuthRealm = "authenticate";
    response.CloseConnection = true;
    WriteLog("ERROR, User=" + request.AuthUsername + ", Page=" + page + ", not authenticated");
    return;
  }
  try {
    WebParams collected;
    if (request.Command == "POST" && request.HasPostStream)
      SplitFormParams(collected, request.PostStream, request.CharSet);
    else if (request.Command == "POST")
      collected = DecodeParams(request.Params, request.CharSet);
    else if (!request.UnparsedParams.empty())
      SplitFormParams(collected, request.UnparsedParams, request.CharSet);

    if (LogLevel > 0) WriteLog("INFO, User=" + request.AuthUsername + ", Page=" + page);

    if (ChangesData(page) && IsCrossSite(request)) {
      WriteLog("ERROR, User=" + request.AuthUsername + ", Page=" + page +
               ", refused a request from another site");
      response.ResponseNo = 403;
      return;
    }

    const WebParams params = DecodeParams(request.Params, request.CharSet);
    using Page = std::function<std::string()>;
    const struct {
      const char* name;
      bool adminOnly;
      Page build;
    } table[] = {
        {"index.htm", false, [&] { return IndexPage(request.AuthUsername, rights); }},
        {"worklist", false, [&] { return WorklistQueryPage(rights); }},
        {"display_wlquery", false, [&] { return DisplayWLQuery(params, rights); }},
        {"form_wlquery", false, [&] { return FormWLQuery(params, rights); }},
        {"edit_wlquery", false, [&] { return WLQueryEdit(params, rights); }},
        {"wledit", false, [&] { return WLQueryEdit(params, rights); }},
        {"add2wl", false, [&] { return AddToWorklistPage(rights); }},
        {"wlprocess", false,
         [&] {
           WriteLog("INFO, wlprocess URL: " + request.UnparsedParams);
           WriteLog("INFO, wlprocess CharSet: " + request.CharSet);
           return WorklistProcess(collected, rights);
         }},
        {"wlsetstatus", false, [&] { return WLSetStatus(params, rights); }},
        {"proc_description", false, [&] { return ProcedureDescriptionSelect(params, ""); }},
        {"UserQuery", true, [&] { return UserQueryPage(rights); }},
        {"display_users", true, [&] { return DisplayUsers(params, rights); }},
        {"form_users", true, [&] { return FormUsers(params, rights); }},
        {"edit_users", true, [&] { return EditUsers(params, rights); }},
    };
    for (const auto& entry : table) {
      if (page != entry.name || (entry.adminOnly && rights != 1)) continue;
      response.ContentType = "text/html";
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
