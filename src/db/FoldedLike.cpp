// folded_like: SQLite's own LIKE matcher (sqlite3_strlike) on case-folded
// texts.
#include "db/FoldedLike.h"

#include <sqlite3.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "common/CaseFold.h"
#include "common/TextEncoding.h"

namespace {

// Buffers of one connection, reused by every call on it: a connection
// runs one statement at a time.
struct FoldBuffers {
  std::string utf8;
  std::string folded;
};

// The value as text (NUL-terminated behind the view); false when SQLite
// had no memory for the conversion.
bool Text(sqlite3_value* value, std::string_view& text) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  if (!bytes) return false;
  text = std::string_view(bytes, static_cast<size_t>(sqlite3_value_bytes(value)));
  return true;
}

// UTF-8 text as it is, anything else read as Windows-1252, then folded.
void FoldStored(std::string_view text, FoldBuffers& buffers) {
  if (FoldCase(text, buffers.folded)) return;
  buffers.utf8 = StoredTextToUtf8(text);
  if (!FoldCase(buffers.utf8, buffers.folded)) buffers.folded = buffers.utf8;
}

// The folded pattern kept with the statement; folded now (into `fresh`)
// when SQLite keeps none. Null after an error was set.
const std::string* Pattern(sqlite3_context* context, sqlite3_value* arg,
                           std::unique_ptr<std::string>& fresh) {
  if (auto* kept = static_cast<const std::string*>(sqlite3_get_auxdata(context, 0))) return kept;
  std::string_view raw;
  if (!Text(arg, raw)) {
    sqlite3_result_error_nomem(context);
    return nullptr;
  }
  // LIKE's own bound: a pattern is matched by backtracking.
  const int limit =
      sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  if (raw.size() > static_cast<size_t>(limit)) {
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return nullptr;
  }
  FoldBuffers scratch;
  FoldStored(raw, scratch);
  fresh = std::make_unique<std::string>(std::move(scratch.folded));
  return fresh.get();
}

void FoldedLike(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL || sqlite3_value_type(args[1]) == SQLITE_NULL)
    return;  // NULL, as LIKE gives
  try {
    std::unique_ptr<std::string> fresh;
    const std::string* pattern = Pattern(context, args[0], fresh);
    if (!pattern) return;
    std::string_view value;
    if (!Text(args[1], value)) return sqlite3_result_error_nomem(context);
    const char* folded = value.data();
    if (!IsAscii(value)) {  // sqlite3_strlike ignores the case of ASCII letters itself
      auto& buffers = *static_cast<FoldBuffers*>(sqlite3_user_data(context));
      FoldStored(value, buffers);
      folded = buffers.folded.c_str();
    }
    sqlite3_result_int(context, sqlite3_strlike(pattern->c_str(), folded, 0) == 0);
    // Last: SQLite may let the pattern go at once when the argument is no
    // constant.
    if (fresh)
      sqlite3_set_auxdata(context, 0, fresh.release(),
                          [](void* p) { delete static_cast<std::string*>(p); });
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

}  // namespace

int AddFoldedLike(sqlite3* handle) {
  return sqlite3_create_function_v2(
      handle, kFoldedLike, 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
      new FoldBuffers, FoldedLike, nullptr, nullptr,
      [](void* buffers) { delete static_cast<FoldBuffers*>(buffers); });
}
