/*
 * Builds SQL string literals: SQLQuote wraps a value in quotes and doubles each quote, SqlLiteral
 * first cuts it at its first NUL, and SqlPrefixPattern escapes LIKE wildcards before quoting.
 */
#include "db/SQLQuote.h"

namespace {

std::string CutAtNul(const std::string& s) { return s.substr(0, s.find('\0')); }

}  // namespace

std::string SQLQuote(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string SqlLiteral(const std::string& value) { return SQLQuote(CutAtNul(value)); }

std::string SqlPrefixPattern(const std::string& value) {
  std::string pattern;
  for (char c : CutAtNul(value)) {
    // For example "a_b" becomes 'a\_b%', matching only values that begin with "a_b" under ESCAPE
    // '\'.
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return SQLQuote(pattern + "%");
}
