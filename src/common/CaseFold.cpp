// Full case folding through ICU; plain lower-casing for ASCII, which ICU
// would fold the same way.
#include "common/CaseFold.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringoptions.h>
#include <unicode/utypes.h>

#include "common/TextEncoding.h"

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Replaces `out` with the folding of valid UTF-8.
void FoldThroughIcu(std::string_view utf8, std::string& out) {
  out.clear();
  // ICU takes lengths as int32_t.
  if (utf8.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4))
    throw std::bad_alloc();
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(utf8.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT,
                         icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())), sink,
                         nullptr, status);
  // Valid UTF-8 folds without error; ICU fails only without memory.
  if (U_FAILURE(status)) throw std::bad_alloc();
}

}  // namespace

bool FoldCase(std::string_view text, std::string& out) {
  if (IsAscii(text)) {
    out.assign(text);
    for (char& c : out) c = LowerAscii(c);
    return true;
  }
  if (!IsValidUtf8(text)) return false;
  FoldThroughIcu(text, out);
  return true;
}

std::string FoldCase(std::string_view text) {
  std::string out;
  if (!FoldCase(text, out)) return std::string(text);
  return out;
}

void CaseFolder::FoldValidUtf8(std::string_view utf8, std::string& out) {
  (void)Fold(utf8, out, nullptr);  // folds all of it: nothing to compare
}

bool CaseFolder::FoldedStartsWith(std::string_view utf8, std::string_view foldedPrefix) {
  return Fold(utf8, start_, &foldedPrefix);
}

bool CaseFolder::Fold(std::string_view utf8, std::string& out, const std::string_view* prefix) {
  out.clear();
  const size_t wanted = prefix ? prefix->size() : 0;
  size_t compared = 0;  // bytes of `out` found equal to the prefix
  if (prefix && wanted == 0) return true;
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out += LowerAscii(static_cast<char>(lead));
      ++i;
    } else if (lead < 0xC2 || lead >= 0xE0 || i + 1 >= utf8.size()) {
      // Three or four bytes (or bytes that are no UTF-8, should a caller
      // pass them): the rest of the text through ICU.
      FoldThroughIcu(utf8.substr(i), scratch_);
      out += scratch_;
      i = utf8.size();
    } else {
      const unsigned cp = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      if (twoByte_.empty()) twoByte_.resize(0x800 - 0x80);
      Folded& folded = twoByte_[cp - 0x80];
      if (folded.size < 0) {
        FoldThroughIcu(utf8.substr(i, 2), scratch_);
        if (scratch_.size() <= sizeof folded.bytes) {  // all do today
          std::memcpy(folded.bytes, scratch_.data(), scratch_.size());
          folded.size = static_cast<int8_t>(scratch_.size());
        }
      }
      if (folded.size < 0)
        out += scratch_;
      else
        out.append(folded.bytes, static_cast<size_t>(folded.size));
      i += 2;
    }
    if (prefix) {
      const size_t upTo = std::min(out.size(), wanted);
      if (std::memcmp(out.data() + compared, prefix->data() + compared, upTo - compared) != 0)
        return false;
      compared = upTo;
      if (compared == wanted) return true;
    }
  }
  return compared == wanted;
}
