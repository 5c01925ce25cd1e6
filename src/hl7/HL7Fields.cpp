// HL7Fields: segments, fields, components and escape sequences of an HL7 v2
// message, with the delimiters that the message itself declares.
#include "hl7/HL7Fields.h"

#include <iterator>

#include "common/Util.h"

namespace {

// Appends only after the whole conversion succeeds, so a bad sequence adds nothing to out; an
// empty sequence (\X\) counts as invalid.
bool DecodeHex(std::string_view hex, std::string& out) {
  std::string bytes;
  if (hex.empty() || !FromHex(hex, bytes)) return false;
  out += bytes;
  return true;
}

}  // namespace

std::vector<std::string_view> HL7Segments(std::string_view text) {
  while (!text.empty() && text.front() == '\x0B') text.remove_prefix(1);
  std::vector<std::string_view> segments;
  size_t start = 0;
  // Runs up to i == size so that a last segment without a break is still pushed: "A\rB" gives "A"
  // and "B".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\r' && text[i] != '\n') continue;
    // Skips the empty segments that come from breaks in a row, such as "\r\r".
    if (i > start) segments.push_back(text.substr(start, i - start));
    // CR LF is one break; LF CR is two, and the empty piece between them is dropped by the check
    // above.
    if (i < text.size() && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // If the end block follows the last break, it is a segment of its own: it is cut to empty and
  // then removed.
  if (!segments.empty() && segments.back().back() == '\x1C') {
    segments.back().remove_suffix(1);
    if (segments.back().empty()) segments.pop_back();
  }
  return segments;
}

std::string_view FindMSH(const std::vector<std::string_view>& segments) {
  for (std::string_view s : segments) {
    // s is a copy of the view, so the returned view starts at "MSH" while the vector entry keeps
    // the byte order mark.
    if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
    // MSH and its field separator, whatever character that is.
    if (s.size() >= 4 && s.substr(0, 3) == "MSH") return s;
  }
  return {};
}

HL7Delimiters DelimitersOf(std::string_view msh) {
  HL7Delimiters d;
  // With no MSH-1, all delimiters keep their defaults.
  if (msh.size() < 4) return d;
  d.field = msh[3];
  std::string_view encoding = msh.substr(4);
  // "MSH|^~\&|APP" gives the encoding "^~\&": component '^', repetition '~', escape '\',
  // subcomponent '&', and truncation stays 0; a fifth character sets truncation, and any further
  // ones are ignored.
  encoding = encoding.substr(0, encoding.find(d.field));
  char* const targets[] = {&d.component, &d.repetition, &d.escape, &d.subcomponent, &d.truncation};
  for (size_t i = 0; i < encoding.size() && i < std::size(targets); ++i) *targets[i] = encoding[i];
  return d;
}

// A missing piece and a present but empty piece both give an empty view: Piece("a|b", '|', 2) is
// "b", and Piece("a|b", '|', 3) is empty.
std::string_view Piece(std::string_view text, char separator, int n) {
  if (n < 1) return {};
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    size_t next = text.find(separator, start);
    if (next == std::string_view::npos) return {};
    start = next + 1;
  }
  size_t end = text.find(separator, start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string_view SegmentName(std::string_view segment, const HL7Delimiters& d) {
  return Piece(segment, d.field, 1);
}

std::string_view Field(std::string_view segment, int n, const HL7Delimiters& d) {
  // In "PID|1||X" field 3 is piece 4, "X"; in "MSH|^~\&|APP" field 3 is piece 3, "APP", because
  // MSH-1 is the separator and is not a piece.
  return Piece(segment, d.field, SegmentName(segment, d) == "MSH" ? n : n + 1);
}

std::string_view FirstRepetition(std::string_view field, const HL7Delimiters& d) {
  return Piece(field, d.repetition, 1);
}

std::string_view Component(std::string_view field, int n, const HL7Delimiters& d) {
  return Piece(field, d.component, n);
}

bool DecodeEscapes(std::string_view raw, const HL7Delimiters& d, std::string& out,
                   std::string& why) {
  // out is cleared first; on false it keeps the text decoded so far, and why is set only on false.
  out.clear();
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    size_t esc = raw.find(d.escape, i);
    if (esc == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, esc - i));
    // The sequence ends at the next escape character, so the sequence itself can never contain
    // one; two escapes in a row give an empty sequence, which is "not defined".
    size_t end = raw.find(d.escape, esc + 1);
    if (end == std::string_view::npos) {
      why = "holds an escape character without the end of its sequence";
      return false;
    }
    std::string_view seq = raw.substr(esc + 1, end - esc - 1);
    i = end + 1;
    if (seq.size() == 1) {
      switch (seq[0]) {
        case 'F':
          out += d.field;
          continue;
        case 'S':
          out += d.component;
          continue;
        case 'T':
          out += d.subcomponent;
          continue;
        case 'R':
          out += d.repetition;
          continue;
        case 'E':
          out += d.escape;
          continue;
        case 'P':
          if (d.truncation == 0) break;
          out += d.truncation;
          continue;
        case 'H':
        case 'N':
          continue;  // highlighting: the text itself is whole without it
        default:
          break;
      }
    }
    // Everything after the X is taken as hex digits; a lone "X" gives an empty string and fails.
    if (!seq.empty() && seq[0] == 'X') {
      if (DecodeHex(seq.substr(1), out)) continue;
      why = "holds a hexadecimal escape sequence that is not valid";
      return false;
    }
    // Sequences of several letters that start with H, N or another defined letter also end up in
    // the last case.
    if (!seq.empty() && seq[0] == '.') {
      why =
          "holds a formatting command (a line break or the like), which a worklist value "
          "cannot carry";
    } else if (!seq.empty() && (seq[0] == 'C' || seq[0] == 'M')) {
      why = "switches the character set inside the text";
    } else if (!seq.empty() && seq[0] == 'Z') {
      why = "holds a locally defined escape sequence";
    } else {
      why = "holds an escape sequence that is not defined";
    }
    return false;
  }
  return true;
}

std::string ReadHL7Timestamp(std::string_view text, HL7Timestamp& out) {
  // Counts the run of ASCII digits that starts at `at`; it is 0 at the end of the text.
  auto digitsFrom = [text](size_t at) {
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return end - at;
  };
  const size_t digits = digitsFrom(0);
  size_t end = digits;
  // A fraction is read only after a full 14 digits; a dot with no digits after it sets end to
  // npos, which fails below.
  if (digits == 14 && end < text.size() && text[end] == '.') {
    const size_t fraction = digitsFrom(end + 1);
    end = fraction == 0 ? std::string_view::npos : end + 1 + fraction;
  }
  // The offset must be exactly four digits: "+0100" moves end by 5, and "+01" fails.
  if (end != std::string_view::npos && end < text.size() && (text[end] == '+' || text[end] == '-'))
    end = digitsFrom(end + 1) == 4 ? end + 5 : std::string_view::npos;
  // Example: six digits (year and month) and nothing after them get this reason rather than the
  // general one.
  if (digits < 8 && end == text.size()) return "holds no whole date (YYYYMMDD)";
  // An odd count such as 9 or 11, more than 14 digits, or text left over all fail; 12 digits give
  // a time of hhmm.
  if (end != text.size() || digits % 2 != 0 || digits > 14)
    return "is not an HL7 date and time (YYYYMMDD[HHMM[SS]])";
  // At this point there are at least 8 digits; the fraction and offset are read past and then
  // dropped.
  out.date = std::string(text.substr(0, 8));
  out.time = std::string(text.substr(8, digits - 8));
  // out is already filled when a check fails, so callers must act on the returned reason and not
  // on out.
  if (!IsCalendarDate(out.date)) return "holds a date that does not exist";
  if (!out.time.empty() && !IsTimeOfDay(out.time)) return "holds a time that does not exist";
  return "";
}
