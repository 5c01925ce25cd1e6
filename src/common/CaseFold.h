// Case folding of UTF-8 text, so that names compare the same whatever the
// case of their letters, in every script.
//
// The folding is Unicode's full case folding as ICU gives it (the default
// mappings, no Turkic special case): "ß" and "SS" both fold to "ss", "Σ",
// "σ" and the final "ς" all to "σ", "Ł" to "ł". A folded text can be longer
// than the original. ASCII text folds by lower-casing its letters, without
// ICU.
#pragma once

#include <string>
#include <string_view>

// Replaces `out` with the folded form of the UTF-8 `text` (its capacity is
// kept, so a caller that folds many texts reuses one buffer). False, with
// `out` unspecified, when `text` is not valid UTF-8.
[[nodiscard]] bool FoldCase(std::string_view text, std::string& out);

// The folded form of `text`; a text that is not valid UTF-8 as it is.
[[nodiscard]] std::string FoldCase(std::string_view text);
