// folded_like: SQLite's own LIKE matcher (sqlite3_strlike) on case-folded
// texts.
#include "db/FoldedLike.h"

#include <sqlite3.h>

#include <new>
#include <string>
#include <string_view>

#include "common/CaseFold.h"
#include "common/TextEncoding.h"

namespace {

// What one connection keeps between calls: the last pattern, as given and
// folded, and the buffers a value is folded in. A connection runs on one
// thread at a time.
struct FoldState {
  std::string rawPattern;
  std::string pattern;  // folded; valid while hasPattern
  bool hasPattern = false;
  // The pattern's characters before its first wildcard, and whether only
  // '%' follow them (a prefix search, as the pages make).
  size_t literalBytes = 0;
  bool prefixOnly = false;
  CaseFolder folder;
  std::string utf8;
  std::string folded;
};

bool IsWildcard(char c) { return c == '%' || c == '_'; }

// Takes a new pattern: folds it and finds its literal beginning.
void TakePattern(FoldState& state, std::string_view raw) {
  state.hasPattern = false;
  if (!FoldCase(raw, state.pattern)) {
    state.utf8 = StoredTextToUtf8(raw);
    state.pattern = FoldCase(state.utf8);
  }
  const std::string& p = state.pattern;
  state.literalBytes = 0;
  while (state.literalBytes < p.size() && !IsWildcard(p[state.literalBytes])) ++state.literalBytes;
  state.prefixOnly = state.literalBytes < p.size() &&
                     p.find_first_not_of('%', state.literalBytes) == std::string::npos;
  state.rawPattern.assign(raw);
  state.hasPattern = true;
}

// Whether the text beyond ASCII `value` matches. Its folded form grows
// character by character, so a value whose beginning differs from the
// pattern's literal beginning is told apart at its first differing letter,
// without folding the rest of it.
bool MatchesBeyondAscii(FoldState& state, std::string_view value) {
  std::string_view text = value;
  if (!IsValidUtf8(text)) {  // an older row's Windows-1252
    state.utf8 = StoredTextToUtf8(text);
    text = state.utf8;
  }
  const std::string_view literal(state.pattern.data(), state.literalBytes);
  if (!literal.empty()) {
    if (!state.folder.FoldedStartsWith(text, literal)) return false;
    if (state.prefixOnly) return true;
  }
  state.folder.FoldValidUtf8(text, state.folded);
  return sqlite3_strlike(state.pattern.c_str(), state.folded.c_str(), 0) == 0;
}

// Whether `value` (NUL-terminated at its end) matches the pattern.
bool Matches(FoldState& state, std::string_view value) {
  // An ASCII beginning folds by lower-casing, whatever follows (an older
  // row's Windows-1252 too): most values are told apart from the pattern's
  // literal beginning there, at their first letter, without a look at the
  // rest.
  const std::string_view literal(state.pattern.data(), state.literalBytes);
  size_t i = 0;
  for (; i < literal.size() && i < value.size(); ++i) {
    const char c = value[i];
    if (static_cast<unsigned char>(c) >= 0x80) break;
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != literal[i]) return false;
  }
  if (i == literal.size() && state.prefixOnly) return true;
  if (i == value.size() && i < literal.size()) return false;  // ended inside the literal
  // sqlite3_strlike ignores the case of ASCII letters itself: an ASCII
  // value needs no folding.
  if (IsAscii(value.substr(i))) return sqlite3_strlike(state.pattern.c_str(), value.data(), 0) == 0;
  return MatchesBeyondAscii(state, value);
}

void FoldedLike(sqlite3_context* context, int, sqlite3_value** args) {
  const auto* rawPattern = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const auto* rawValue = reinterpret_cast<const char*>(sqlite3_value_text(args[1]));
  if (!rawPattern || !rawValue) {
    // NULL, as LIKE gives; else SQLite had no memory for the text.
    if (sqlite3_value_type(args[0]) != SQLITE_NULL && sqlite3_value_type(args[1]) != SQLITE_NULL)
      sqlite3_result_error_nomem(context);
    return;
  }
  // Up to a NUL, as LIKE reads them.
  const std::string_view pattern(rawPattern), value(rawValue);
  auto& state = *static_cast<FoldState*>(sqlite3_user_data(context));
  try {
    if (!state.hasPattern || pattern != state.rawPattern) {
      // LIKE's own bound: a pattern is matched by backtracking.
      const int limit =
          sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
      if (pattern.size() > static_cast<size_t>(limit))
        return sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
      TakePattern(state, pattern);
    }
    sqlite3_result_int(context, Matches(state, value));
  } catch (const std::bad_alloc&) {
    state.hasPattern = false;
    sqlite3_result_error_nomem(context);
  }
}

}  // namespace

int AddFoldedLike(sqlite3* handle) {
  return sqlite3_create_function_v2(
      handle, kFoldedLike, 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, new FoldState,
      FoldedLike, nullptr, nullptr, [](void* state) { delete static_cast<FoldState*>(state); });
}
