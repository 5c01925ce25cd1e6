// Case folding of UTF-8 text, so that names compare the same whatever the
// case of their letters, in every script.
//
// The folding is Unicode's full case folding as ICU gives it (the default
// mappings, no Turkic special case): "ß" and "SS" both fold to "ss", "Σ",
// "σ" and the final "ς" all to "σ", "Ł" to "ł". A folded text can be longer
// than the original. Full case folding maps each character on its own,
// whatever stands beside it, so a text folds character by character.
// ASCII letters fold by lower-casing, without ICU.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Replaces `out` with the folded form of the UTF-8 `text` (its capacity is
// kept, so a caller that folds many texts reuses one buffer). False, with
// `out` unspecified, when `text` is not valid UTF-8. Without memory, throws
// std::bad_alloc, as the string itself would.
[[nodiscard]] bool FoldCase(std::string_view text, std::string& out);

// The folded form of `text`; a text that is not valid UTF-8 as it is.
[[nodiscard]] std::string FoldCase(std::string_view text);

// Folds many texts, one after another, as FoldCase does: it remembers how
// each character of two bytes (U+0080 to U+07FF: Latin, Greek, Cyrillic and
// more) folds once ICU has told it, so names in those scripts fold without
// ICU after their first letters were seen. Characters of three or four
// bytes go through ICU each time. One object serves one thread at a time.
class CaseFolder {
 public:
  // FoldCase for a text the caller has found to be valid UTF-8 (it is not
  // checked again).
  void FoldValidUtf8(std::string_view utf8, std::string& out);
  // Whether the folded form of the valid UTF-8 `utf8` begins with
  // `foldedPrefix`: folds only as far as it must to tell.
  [[nodiscard]] bool FoldedStartsWith(std::string_view utf8, std::string_view foldedPrefix);

 private:
  struct Folded {
    int8_t size = -1;  // bytes of `bytes`; -1 not yet known
    char bytes[7];
  };
  // Folds `utf8` into `out` character by character; with a `prefix`, only
  // until `out` differs from it (false) or holds all of it.
  bool Fold(std::string_view utf8, std::string& out, const std::string_view* prefix);

  std::vector<Folded> twoByte_;  // U+0080 to U+07FF, filled as met
  std::string scratch_;
  std::string start_;  // FoldedStartsWith's folding
};
