// stored_utf8: StoredTextToUtf8 inside SQL.
#include "db/StoredUtf8.h"

#include <sqlite3.h>

#include <new>
#include <string>
#include <string_view>

#include "common/TextEncoding.h"

namespace {

void StoredUtf8(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) return;  // NULL, as the value
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  // A value that is not NULL has a text; without one SQLite had no memory.
  if (!text) return sqlite3_result_error_nomem(context);
  // Every byte, also past a NUL.
  const std::string_view stored(text, static_cast<size_t>(sqlite3_value_bytes(args[0])));
  if (IsValidUtf8(stored))
    return sqlite3_result_text(context, stored.data(), static_cast<int>(stored.size()),
                               SQLITE_TRANSIENT);
  try {
    const std::string utf8 = StoredTextToUtf8(stored);
    sqlite3_result_text64(context, utf8.data(), utf8.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

}  // namespace

int AddStoredUtf8(sqlite3* handle) {
  return sqlite3_create_function_v2(handle, kStoredUtf8, 1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    StoredUtf8, nullptr, nullptr, nullptr);
}
