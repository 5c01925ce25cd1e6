// The SQL function stored_utf8(value): a stored value as the service reads
// it (StoredTextToUtf8): valid UTF-8 as it is, byte for byte, and anything
// else as an older row's Windows-1252, converted to UTF-8. NULL gives NULL.
// It lets a statement build a new value from what a row holds when the
// statement runs, in the one encoding the service reads whole.
//
// Every connection SQLdb opens has the function, as it has folded_like.
#pragma once

struct sqlite3;

inline constexpr const char* kStoredUtf8 = "stored_utf8";

// Adds stored_utf8 to the connection; SQLite's result code.
[[nodiscard]] int AddStoredUtf8(sqlite3* handle);
