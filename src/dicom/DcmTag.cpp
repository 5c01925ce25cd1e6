// DcmTag: one data element of a data set, with its dictionary lookups and
// its dump line. Value bytes are kept exactly as encoded; only the
// constructors lay numbers out (little-endian) and pad odd values.

#include "dicom/DcmTag.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dicom/DataDictionary.h"
#include "dicom/UIDName.h"

namespace {

// Values shorter than this are shown in a dump line.
constexpr uint32_t kDumpValueLimit = 255;

std::string CopyVR(std::string_view vr) {
  std::string result(vr.substr(0, 2));
  result.resize(2, '\0');
  return result;
}

bool IsTrimmed(unsigned char c) { return c <= 32; }

}  // namespace

std::string TagKey(uint16_t group, uint16_t element) {
  // Every element read or built gets a key: formatted by hand, since a
  // printf costs more here than the rest of an element's handling.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key(11, '(');
  for (int i = 0; i < 4; ++i) {
    key[1 + i] = kHex[(group >> (12 - 4 * i)) & 0xF];
    key[6 + i] = kHex[(element >> (12 - 4 * i)) & 0xF];
  }
  key[5] = ',';
  key[10] = ')';
  return key;
}

DcmTag::DcmTag(uint16_t group, uint16_t element, uint32_t length, const uint8_t* bytes,
               std::string_view vr)
    : Group(group), Element(element), Length(length) {
  if (vr.empty()) {
    LookupVR();
    if (VR == "UN" && Length == UndefinedLength) VR = "SQ";
  } else {
    VR = CopyVR(vr);
  }
  if (Length == 0 || Length == UndefinedLength) return;
  if (bytes)
    Data.assign(bytes, bytes + Length);
  else
    Data.assign(Length, 0);
  if (Length % 2 != 0) {
    Data.push_back(VR == "UI" ? '\0' : ' ');
    ++Length;
  }
}

DcmTag::DcmTag(uint16_t group, uint16_t element, uint16_t value, std::string_view vr)
    : DcmTag(group, element, 0, nullptr, vr) {
  Length = 2;
  Data = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}

DcmTag::DcmTag(uint16_t group, uint16_t element, uint32_t value, std::string_view vr)
    : DcmTag(group, element, 0, nullptr, vr) {
  Length = 4;
  Data = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF),
          static_cast<uint8_t>((value >> 16) & 0xFF), static_cast<uint8_t>(value >> 24)};
}

DcmTag::DcmTag(uint16_t group, uint16_t element, const std::string& text, std::string_view vr)
    : DcmTag(group, element, static_cast<uint32_t>(text.size()),
             reinterpret_cast<const uint8_t*>(text.data()), vr) {}

uint16_t DcmTag::GetUS() const {
  if (Length != 2 || Data.size() < 2) return 0;
  if (BigEndian) return static_cast<uint16_t>(Data[0] << 8 | Data[1]);
  return static_cast<uint16_t>(Data[1] << 8 | Data[0]);
}

std::string DcmTag::GetString() const {
  if (Length == 0 || Data.empty()) return "";
  size_t end = 0;
  while (end < Data.size() && Data[end] != 0) ++end;
  size_t begin = 0;
  while (begin < end && IsTrimmed(Data[begin])) ++begin;
  while (end > begin && IsTrimmed(Data[end - 1])) --end;
  return std::string(Data.begin() + begin, Data.begin() + end);
}

void DcmTag::LookupVR() {
  const DictEntry* entry = FindDictEntry(Group, Element);
  VR = entry ? CopyVR(entry->VR) : "UN";
}

std::string DcmTag::LookupName() {
  const DictEntry* entry = FindDictEntry(Group, Element);
  if (!entry) return "*** Unidentified ***";
  VR = CopyVR(entry->VR);
  return entry->Name;
}

namespace {

// The value part of a dump line; "" when the value is not shown.
std::string DumpValue(const DcmTag& tag) {
  if (tag.VR == "SQ" || tag.Length >= kDumpValueLimit || tag.Data.empty()) return "";
  // Copied and closed with a zero byte, so short numbers read as zero-filled.
  std::vector<uint8_t> value(tag.Data.begin(), tag.Data.end());
  value.resize(std::max<size_t>(value.size(), 8) + 1, 0);
  // Room for every digit of the largest double in "%5.2f".
  char text[400];
  if (tag.VR == "FL" && tag.Length == 4) {
    float number;
    std::memcpy(&number, value.data(), sizeof number);
    std::snprintf(text, sizeof text, "%5.2f", number);
    return text;
  }
  if (tag.VR == "FD" && tag.Length == 8) {
    double number;
    std::memcpy(&number, value.data(), sizeof number);
    std::snprintf(text, sizeof text, "%5.2f", number);
    return text;
  }
  if (tag.VR == "SL" || tag.VR == "SS" || tag.VR == "UL" || tag.VR == "US") {
    if (tag.Length >= 5) return "Vector!!";
    uint32_t bits = 0;
    for (size_t i = 0; i < 4 && i < tag.Data.size(); ++i)
      bits |= static_cast<uint32_t>(tag.Data[i]) << (8 * i);
    std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(bits));
    return text;
  }
  std::string result(reinterpret_cast<const char*>(value.data()));
  if (tag.VR == "UI") {
    std::string name = UIDName(result);
    if (!name.empty()) result += " (" + name + ") ";
  }
  return result;
}

}  // namespace

std::string DcmTag::ToString(int depth) {
  std::string line;
  for (int i = 1; i < depth; ++i) line += "...";
  std::string name = LookupName();
  char header[64];
  std::snprintf(header, sizeof header, "(%04X,%04X), %2d, %s, ", Group, Element,
                static_cast<int32_t>(Length), VR.c_str());
  line += header;
  line += name;
  line += ": ";
  line += DumpValue(*this);
  return line;
}

std::string DcmTag::Key() const { return TagKey(Group, Element); }

void DcmTag::ReleaseData() {
  Data.clear();
  Data.shrink_to_fit();
}
