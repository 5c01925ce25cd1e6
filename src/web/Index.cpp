// Index: the first page a browser gets.
#include "web/Index.h"

#include "web/Abm.h"
#include "web/WebText.h"

namespace {

std::string Entry(const char* page, const char* picture, const char* title,
                  const char* description) {
  return std::string("<tr onclick=\"document.location = '") + page + "';\"><td><img src=\"" +
         picture + "\" align=\"left\"><b>" + title + "</b><br>" + description + "</td></tr>\r\n";
}

}  // namespace

std::string IndexPage(const std::string& userName, int rights) {
  std::string out = PageHead("WEB Server") + "</HEAD><BODY>\r\n";
  out += "<center><table class=\"hoverTable\" width=\"60%\">\r\n";
  out += "<tr><th align=\"center\"><h2><b>Worklist WEB Server</b> - " + HtmlEscape(userName) +
         "</h2></th></tr>\r\n";
  if (rights == 1)
    out +=
        Entry("UserQuery", "javascript/card.png", "Manage Users", "View and manage User database");
  out += Entry("worklist", "javascript/list.png", "Query Worklist", "Browse worklist entries");
  out += Entry("add2wl", "javascript/list.png", "Add to Worklist", "Add a new worklist entry");
  out += "</table></center>\r\n</BODY></HTML>\r\n";
  return out;
}
