// The SQL function folded_like(pattern, value): LIKE on the case-folded
// forms of both (FoldCase), so that a search ignores case in every script,
// not only for ASCII letters as LIKE does. '%' and '_' are LIKE's wildcards,
// there is no escape character, and NULL gives NULL, as with LIKE.
//
// A value that is not valid UTF-8 is a row of an older version in
// Windows-1252 and is read as such (StoredTextToUtf8). An ASCII value is
// matched as it is stored, without folding or copying it. Others are folded
// with buffers and a CaseFolder kept with the connection, and only as far as
// the pattern's beginning before its first wildcard decides; the
// connection also keeps its last pattern folded, so a search folds its
// pattern once.
//
// Every connection SQLdb opens has the function (pooled ones too: they were
// opened by it).
#pragma once

struct sqlite3;

inline constexpr const char* kFoldedLike = "folded_like";

// Adds folded_like to the connection; SQLite's result code.
[[nodiscard]] int AddFoldedLike(sqlite3* handle);
