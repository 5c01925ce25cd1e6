#pragma once
// One DICOM data element: its tag, VR, length and value bytes exactly as
// they are encoded. There is no typed value model; numbers inside values
// keep the byte order of the stream they came from.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Length value that marks an undefined-length sequence or item.
inline constexpr uint32_t UndefinedLength = 0xFFFFFFFF;

// Key under which an item is listed in a data set: "(GGGG,EEEE)", upper-case
// hexadecimal.
std::string TagKey(uint16_t group, uint16_t element);

class DcmTag {
 public:
  uint16_t Group = 0;
  uint16_t Element = 0;
  // Two characters ("UI", "SQ", ...), or empty while no VR is set.
  std::string VR;
  // Value length in bytes; UndefinedLength for undefined.
  uint32_t Length = 0;
  // The value bytes; empty when Length is 0 or UndefinedLength. A header
  // element of a nested set holds bytes only while it is being written.
  std::vector<uint8_t> Data;
  // The element came from a big-endian stream (GetUS reads high byte first).
  bool BigEndian = false;

  // Group 0, element 0, no VR, length 0, no value, little-endian.
  DcmTag() = default;

  // Constructors below: an empty vr means "none", and the VR is then taken
  // from the data dictionary (LookupVR); a dictionary "UN" with undefined
  // length becomes "SQ". Numbers are stored little-endian. Bytes and text
  // of odd length are padded to even: a zero byte for "UI", a blank else.

  // A copy of `length` bytes from `bytes` (nothing is read for a length of
  // 0 or UndefinedLength; `bytes` may then be null).
  DcmTag(uint16_t group, uint16_t element, uint32_t length, const uint8_t* bytes,
         std::string_view vr = {});
  // Length 2. Pass a uint16_t: a plain int is ambiguous on purpose.
  DcmTag(uint16_t group, uint16_t element, uint16_t value, std::string_view vr = {});
  // Length 4. Pass a uint32_t.
  DcmTag(uint16_t group, uint16_t element, uint32_t value, std::string_view vr = {});
  // The text's bytes; an empty text gives length 0.
  DcmTag(uint16_t group, uint16_t element, const std::string& text, std::string_view vr = {});

  // 0 unless Length is 2; else the two value bytes in the element's order.
  uint16_t GetUS() const;
  // "" for length 0; else the bytes up to the first zero byte, with every
  // leading and trailing character of code 32 or less removed.
  std::string GetString() const;

  // Copies the dictionary's VR into VR; "UN" when the tag is not listed.
  void LookupVR();
  // The dictionary name (and its VR copied into VR); "*** Unidentified ***"
  // with VR untouched when the tag is not listed.
  std::string LookupName();

  // One dump line at the given depth; may set VR through LookupName.
  std::string ToString(int depth);

  // TagKey of this element.
  std::string Key() const;
  // Releases the value bytes; Length stays.
  void ReleaseData();
};
