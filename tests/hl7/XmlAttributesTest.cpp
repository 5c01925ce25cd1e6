// The XML reader of order files: which attributes a document holds, and
// their values as XML decodes them or the reason they are refused.
#include "hl7/XmlAttributes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "name=raw|name=raw", or "refused: " + the reason.
std::string Read(const std::string& document) {
  // Any refusal replaces the whole listing with its reason, so a case expects either every
  // attribute or none. Each entry pairs a name with its raw, still undecoded value, joined by '|'
  // in document order; an empty document gives an empty string.
  std::vector<XmlAttribute> attributes;
  std::string why;
  if (!ReadXmlAttributes(document, attributes, why)) return "refused: " + why;
  std::string out;
  for (const auto& a : attributes)
    out += (out.empty() ? "" : "|") + std::string(a.name) + "=" + std::string(a.raw);
  return out;
}

// Works like Read but for one value: the decoded text, or "refused: " followed by the reason
// DecodeXmlAttributeValue gave.
std::string Decode(const std::string& raw) {
  std::string value, why;
  return DecodeXmlAttributeValue(raw, value, why) ? value : "refused: " + why;
}

}  // namespace

// Only attributes inside element tags are listed. The XML declaration, comments, CDATA sections,
// processing instructions, text and a DOCTYPE internal subset give none, even when the subset
// holds '>' or ']' inside quotes or a comment. Whitespace may surround '=', and a value may hold
// the other quote character and '<' or '>'. A document that stops inside any construct is refused,
// and the reason names that construct.
TEST(XmlAttributes, OnlyTheAttributesOfTagsCount) {
  const struct {
    const char* document;
    const char* read;
  } cases[] = {
      // As Python's ElementTree writes it: the declaration is no attribute.
      {"<?xml version='1.0' encoding='iso-8859-2'?>\n<Order PatientID=\"P1\" "
       "PatientsBirthDate=\"19700101\" />",
       "PatientID=P1|PatientsBirthDate=19700101"},
      {"<Order\nPatientID = 'P1'\tPatientsName=\"O'HARA\"><Step Modality='CT'/></Order>",
       "PatientID=P1|PatientsName=O'HARA|Modality=CT"},
      {"<Order PatientsName=\"A>B<C\" a='\"'/>", "PatientsName=A>B<C|a=\""},
      {"<!-- <Order PatientID=\"OLD\"/> --><Order PatientID=\"NEW\">PatientID=\"TEXT\""
       "<![CDATA[<Order PatientID=\"CDATA\"/>]]><?pi PatientID=\"PI\"?></Order>",
       "PatientID=NEW"},
      {"<!DOCTYPE Order [<!ATTLIST Order PatientID CDATA \"DTD>\"> <!-- ] > -->]>"
       "<Order PatientID=\"P1\"/>",
       "PatientID=P1"},
      {"", ""},
      {"<Order PatientID=\"P1", "refused: ends inside a tag"},
      {"<Order PatientID=\"P1\"", "refused: ends inside a tag"},
      {"<!-- <Order PatientID=\"P1\"/>", "refused: ends inside a comment"},
      {"<Order><![CDATA[", "refused: ends inside a CDATA section"},
      {"<?xml version='1.0'", "refused: ends inside a processing instruction"},
      {"<Order PatientID PatientsName=\"A\"/>",
       "refused: holds the attribute PatientID without a value"},
      {"<Order PatientID=P1/>", "refused: holds the attribute PatientID with an unquoted value"},
      {"<Order =\"P1\"/>", "refused: holds a tag with a stray '='"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.document), c.read) << c.document;
}

// Raw values are decoded as XML does for attributes. The five predefined entities and decimal or
// hex character references become UTF-8. Each tab, CR, LF or CR LF pair becomes one space, while
// runs of spaces stay. A reference such as &#9; keeps its character, so controls reach the caller.
// The overlong 23-byte reference is quoted by its first 16 bytes followed by '...'.
TEST(XmlAttributes, ValuesAreDecodedAsXmlDefines) {
  const struct {
    const char* raw;
    const char* value;  // or "refused: " + why
  } cases[] = {
      {"MÜLLER &amp; SÖHNE^KLAUS", "MÜLLER & SÖHNE^KLAUS"},
      {"&#321;ASZEWSKI^PIOTR", "ŁASZEWSKI^PIOTR"},
      {"&#x141;&#X;", "refused: holds a character reference that is not one: &#X"},
      {"CT &quot;Thorax&quot; &lt;KM&gt; &apos;li&apos;", "CT \"Thorax\" <KM> 'li'"},
      {"&#x3b1;&#946; &#128512; &#x10FFFF; &#0000065;", "αβ 😀 \xF4\x8F\xBF\xBF A"},
      {"a\tb\r\nc\rd\ne  f", "a b c d e  f"},
      {"&#10;&#xD;&#9;&#x7F;&#133;", "\n\r\t\x7F\xC2\x85"},  // the caller refuses controls
      {"", ""},
      {"&#0;", "refused: holds the character reference &#0; to no character that XML allows"},
      {"&#1;", "refused: holds the character reference &#1; to no character that XML allows"},
      {"&#xD800;",
       "refused: holds the character reference &#xD800; to no character that XML allows"},
      {"&#xFFFE;",
       "refused: holds the character reference &#xFFFE; to no character that XML allows"},
      {"&#x110000;",
       "refused: holds the character reference &#x110000; to no character that XML allows"},
      {"&#99999999999999999999;",
       "refused: holds the character reference &#99999999999999... (23 bytes) to no character "
       "that XML allows"},
      {"&#;", "refused: holds a character reference that is not one: &#;"},
      {"&#12a;", "refused: holds a character reference that is not one: &#12a"},
      {"&#65", "refused: holds a character reference that is not one: &#65"},
      {"&bogus;", "refused: holds the unknown entity &bogus;"},
      {"&AMP;", "refused: holds the unknown entity &AMP;"},
      {"A & B", "refused: holds an '&' that starts no reference (write it as &amp;)"},
      {"A &amp B", "refused: holds an '&' that starts no reference (write it as &amp;)"},
      {"A&", "refused: holds an '&' that starts no reference (write it as &amp;)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.raw), c.value) << c.raw;
}
