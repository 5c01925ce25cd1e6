// The attributes of an XML order file, read as XML 1.0 defines them: only
// those of start tags (and empty-element tags) count; comments, CDATA
// sections, processing instructions (the XML declaration among them), the
// document type declaration, end tags and character data hold none. The
// rest of the document is not interpreted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct XmlAttribute {
  std::string_view name;
  std::string_view raw;  // the bytes between the quotes, nothing decoded
  size_t tag = 0;        // which start tag of the document holds it, from 0
};

// Every attribute of `document`, in document order. The bytes are those of
// the file: its encoding must keep ASCII as it is (UTF-8, ISO 8859, ...).
// False, with `why` a short phrase, when markup is left open at the end of
// the document or a tag holds something else than attributes.
[[nodiscard]] bool ReadXmlAttributes(std::string_view document, std::vector<XmlAttribute>& out,
                                     std::string& why);

// An attribute value, already read into UTF-8, as XML gives it: the
// references &amp; &lt; &gt; &quot; &apos;, &#NNN; and &#xHHH; replaced by
// their characters in UTF-8, and every literal tab, line feed, carriage
// return or CR LF by one blank (a line feed given as &#10; stays one).
// False, with `why` a short phrase ("holds ..."), for a character reference
// to no character that XML allows, an entity other than the five, or an '&'
// that starts no reference.
[[nodiscard]] bool DecodeXmlAttributeValue(std::string_view raw, std::string& out,
                                           std::string& why);
