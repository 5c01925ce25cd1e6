// Full case folding through ICU; plain lower-casing for ASCII, which ICU
// would fold the same way.
#include "common/CaseFold.h"

#include <cstdint>
#include <limits>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringoptions.h>
#include <unicode/utypes.h>

#include "common/TextEncoding.h"

bool FoldCase(std::string_view text, std::string& out) {
  out.clear();
  if (IsAscii(text)) {
    out.assign(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return true;
  }
  if (!IsValidUtf8(text) || text.size() > std::numeric_limits<int32_t>::max() / 4) return false;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT,
                         icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                         nullptr, status);
  return U_SUCCESS(status);
}

std::string FoldCase(std::string_view text) {
  std::string out;
  if (!FoldCase(text, out)) return std::string(text);
  return out;
}
