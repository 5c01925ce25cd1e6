// XmlAttributes: the part of XML that the order file import reads. Any XML
// writer may write an order file (Python's ElementTree quotes with single
// quotes in its declaration and escapes what its encoding lacks as &#NNN;),
// so markup is told apart from attributes as XML does, and values are
// decoded as XML does, not taken byte for byte.
#include "hl7/XmlAttributes.h"

#include <cstdint>

#include "common/Log.h"
#include "platform/Charset.h"

namespace {

constexpr size_t npos = std::string_view::npos;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The position after the first `end` at or after `from`, or npos.
size_t After(std::string_view doc, size_t from, std::string_view end) {
  const size_t at = doc.find(end, from);
  return at == npos ? npos : at + end.size();
}

// The position after a markup declaration such as <!DOCTYPE ...> whose
// text starts at `from`: quoted text, a bracketed internal subset and the
// comments inside it are passed over. npos when it does not end.
size_t AfterDeclaration(std::string_view doc, size_t from) {
  int depth = 0;
  for (size_t i = from; i < doc.size(); ++i) {
    const char c = doc[i];
    if (c == '"' || c == '\'') {
      i = doc.find(c, i + 1);
      if (i == npos) return npos;
    } else if (doc.compare(i, 4, "<!--") == 0) {
      i = After(doc, i + 4, "-->");
      if (i == npos) return npos;
      --i;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if (c == '>' && depth == 0) {
      return i + 1;
    }
  }
  return npos;
}

// Stops at what ends a name inside a tag.
bool EndsName(char c) {
  return IsSpace(c) || c == '=' || c == '>' || c == '/' || c == '"' || c == '\'' || c == '<';
}

// Reads the tag that starts at doc[at] ('<' then a name), adding its
// attributes as those of tag number `tag`; returns the position after it,
// or npos with `why`.
size_t ReadStartTag(std::string_view doc, size_t at, size_t tag, std::vector<XmlAttribute>& out,
                    std::string& why) {
  const size_t n = doc.size();
  size_t i = at + 1;
  while (i < n && !EndsName(doc[i])) ++i;
  for (;;) {
    while (i < n && IsSpace(doc[i])) ++i;
    if (i == n) break;
    if (doc[i] == '>') return i + 1;
    if (doc[i] == '/' && i + 1 < n && doc[i + 1] == '>') return i + 2;
    const size_t nameStart = i;
    while (i < n && !EndsName(doc[i])) ++i;
    if (i == nameStart) {
      why = std::string("holds a tag with a stray '") + doc[i] + "'";
      return npos;
    }
    const std::string_view name = doc.substr(nameStart, i - nameStart);
    while (i < n && IsSpace(doc[i])) ++i;
    if (i < n && doc[i] != '=') {
      why = "holds the attribute " + LogPiece(std::string(name)) + " without a value";
      return npos;
    }
    if (i < n) ++i;
    while (i < n && IsSpace(doc[i])) ++i;
    if (i < n && doc[i] != '"' && doc[i] != '\'') {
      why = "holds the attribute " + LogPiece(std::string(name)) + " with an unquoted value";
      return npos;
    }
    if (i == n) break;
    const size_t end = doc.find(doc[i], i + 1);
    if (end == npos) break;
    out.push_back({name, doc.substr(i + 1, end - i - 1), tag});
    i = end + 1;
  }
  why = "ends inside a tag";
  return npos;
}

// XML 1.0's Char: what a character reference may name.
bool IsXmlChar(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsEntityNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == ':' || u >= 0x80;
}

// The character reference that starts at raw[at] ("&#"), appended; the
// position of its ';', or npos with `why`.
size_t CharacterReference(std::string_view raw, size_t at, std::string& out, std::string& why) {
  const bool hex = at + 2 < raw.size() && raw[at + 2] == 'x';
  size_t i = at + 2 + (hex ? 1 : 0);
  const size_t digits = i;
  uint32_t cp = 0;
  for (int d; i < raw.size() && (d = DigitValue(raw[i], hex)) >= 0; ++i)
    cp = cp > 0x10FFFF ? cp : cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
  if (i == digits || i == raw.size() || raw[i] != ';') {
    why = "holds a character reference that is not one: " +
          LogPiece(std::string(raw.substr(at, i + 1 - at)), 16);
    return npos;
  }
  if (!IsXmlChar(cp)) {
    why = "holds the character reference " + LogPiece(std::string(raw.substr(at, i + 1 - at)), 16) +
          " to no character that XML allows";
    return npos;
  }
  AppendUtf8(out, cp);
  return i;
}

// The entity reference that starts at raw[at] ('&', not "&#"), appended;
// the position of its ';', or npos with `why`.
size_t EntityReference(std::string_view raw, size_t at, std::string& out, std::string& why) {
  size_t i = at + 1;
  while (i < raw.size() && IsEntityNameChar(raw[i])) ++i;
  if (i == at + 1 || i == raw.size() || raw[i] != ';') {
    why = "holds an '&' that starts no reference (write it as &amp;)";
    return npos;
  }
  const std::string_view name = raw.substr(at + 1, i - at - 1);
  static const struct {
    std::string_view name;
    char c;
  } kPredefined[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& e : kPredefined) {
    if (name == e.name) {
      out += e.c;
      return i;
    }
  }
  why = "holds the unknown entity &" + LogPiece(std::string(name), 32) + ";";
  return npos;
}

}  // namespace

bool ReadXmlAttributes(std::string_view doc, std::vector<XmlAttribute>& out, std::string& why) {
  out.clear();
  size_t i = 0, tags = 0;
  while ((i = doc.find('<', i)) != npos) {
    const std::string_view rest = doc.substr(i);
    const char* open = nullptr;
    if (rest.starts_with("<!--")) {
      i = After(doc, i + 4, "-->");
      open = "a comment";
    } else if (rest.starts_with("<![CDATA[")) {
      i = After(doc, i + 9, "]]>");
      open = "a CDATA section";
    } else if (rest.starts_with("<?")) {
      i = After(doc, i + 2, "?>");
      open = "a processing instruction";
    } else if (rest.starts_with("<!")) {
      i = AfterDeclaration(doc, i + 2);
      open = "a markup declaration";
    } else if (rest.starts_with("</")) {
      i = After(doc, i + 2, ">");
      open = "an end tag";
    } else {
      i = ReadStartTag(doc, i, tags++, out, why);
      if (i == npos) return false;
    }
    if (i == npos) {
      why = std::string("ends inside ") + open;
      return false;
    }
  }
  return true;
}

bool DecodeXmlAttributeValue(std::string_view raw, std::string& out, std::string& why) {
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r' || c == '\n' || c == '\t') {
      // A line end (CR LF, CR or LF) is one line feed before values are
      // normalized; then every white space character is a blank.
      out += ' ';
      if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else if (c != '&') {
      out += c;
    } else {
      i = i + 1 < raw.size() && raw[i + 1] == '#' ? CharacterReference(raw, i, out, why)
                                                  : EntityReference(raw, i, out, why);
      if (i == npos) return false;
    }
  }
  return true;
}
