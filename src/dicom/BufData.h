#pragma once
// The coder between a data set (DcmObj) and its byte encoding: implicit or
// explicit VR, little- or big-endian. Tags and lengths follow the coder's
// byte order; value bytes are copied as they are in both directions.
//
// Reading never trusts the stream: an element header cut short or a value
// length beyond the end of the stream fails the read before anything is
// allocated.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

class DcmTag;
class DcmObj;
class MemoryCharge;

// Bytes in memory with a position that every read and write advances. It
// reads either its own Bytes or, after View, bytes that someone else owns.
class MemoryStream {
 public:
  // What is written, and what is read while no view is set.
  std::vector<uint8_t> Bytes;
  size_t Position = 0;

  size_t Size() const { return Data().size(); }
  size_t Remaining() const { return Size() - Position; }
  // The bytes being read: the view when one is set, else Bytes.
  std::span<const uint8_t> Data() const {
    return viewing_ ? view_ : std::span<const uint8_t>(Bytes);
  }
  // Reads the given bytes in place from their start, without copying
  // them; they must outlive the reads. A write first copies them into Bytes.
  void View(std::span<const uint8_t> bytes);
  // Copies up to count bytes into dest; returns how many were copied.
  size_t Read(void* dest, size_t count);
  // Skips up to count bytes; returns how many were skipped.
  size_t Skip(size_t count);
  // Writes at the position, growing the stream as needed.
  void Write(const void* src, size_t count);
  void Rewind() { Position = 0; }

 private:
  std::span<const uint8_t> view_;
  bool viewing_ = false;
};

class BufData {
 public:
  // Numbers in the stream (tags, lengths) are big-endian.
  bool BigEndian = false;
  MemoryStream Stream;

  // An empty stream, for writing.
  explicit BufData(bool bigEndian = false);
  // A stream holding bytes, positioned at its start, for reading.
  explicit BufData(std::vector<uint8_t> bytes, bool bigEndian = false);

  // The stream's bytes (all of them, whatever the position).
  const std::vector<uint8_t>& Bytes() const { return Stream.Bytes; }

  // False when fewer bytes than needed are left (value then 0).
  [[nodiscard]] bool ReadU16(uint16_t& value);
  [[nodiscard]] bool ReadU32(uint32_t& value);
  void WriteU16(uint16_t value);
  void WriteU32(uint32_t value);

  // One element: explicit form when explicitVR is set and the group is
  // neither 0000 nor FFFE, implicit form otherwise. The value is written
  // unless length is 0 or UndefinedLength; value supplies up to length
  // bytes (missing bytes are written as zeros).
  void WriteElement(uint16_t group, uint16_t element, uint32_t length,
                    std::span<const uint8_t> value, std::string_view vr, bool explicitVR);
  void WriteTag(const DcmTag& tag, bool explicitVR);
  // Reads one element into an empty tag. meta: group 0002 elements are in
  // explicit form even in an implicit stream. False on a short stream
  // (logged); the tag is then to be discarded.
  [[nodiscard]] bool ReadTag(DcmTag& tag, bool explicitVR, bool meta);
  // ReadTag in two steps: the header (tag, VR, length), then the value.
  [[nodiscard]] bool ReadTagHeader(DcmTag& tag, bool explicitVR, bool meta);
  [[nodiscard]] bool ReadTagValue(DcmTag& tag);
  // The value of the element whose header was just read, as a view into
  // the stream, which skips it; false (logged) when the stream is shorter.
  [[nodiscard]] bool TakeValue(const DcmTag& tag, std::span<const uint8_t>& value);

  // Writes all items of the set; a set whose TransferSyntax is explicit
  // big-endian switches the coder to big-endian.
  void WriteObj(DcmObj& obj);
  // Reads elements from the position until the stream ends, or until a
  // (0000,0000) element of length 0. False when an element cannot be read;
  // the set keeps the items read so far. A message of more than
  // kMaxMessageElements elements (nested ones counted) is read no further:
  // the set keeps the first ones, TooManyElements is set (logged) and the
  // result is true, so the message can be answered with a refusal.
  // With Charge set, every element kept is charged to it (its value and
  // what the set spends on it); when the charge is refused, the set is
  // emptied, what was charged for it returned, MemoryRefused set and the
  // result is true, for a refusal too.
  [[nodiscard]] bool ReadOjb(DcmObj& obj);

  // Where ReadOjb charges the memory of what it keeps; none when null.
  MemoryCharge* Charge = nullptr;
};

// VRs whose explicit-VR header is the long one: two reserved bytes and a
// 32-bit length (OB, OD, OF, OL, OV, OW, SQ, SV, UC, UN, UR, UT, UV). Every
// other VR has a 16-bit length. The reader, the writer and DcmObj::Length all
// decide by this one list, so they cannot disagree.
bool IsLongFormVR(std::string_view vr);

// VRs whose text the Specific Character Set governs (PN, SH, LO, ST, LT,
// UT, UC); every other VR is ASCII whatever the set.
bool IsCharacterSetText(std::string_view vr);

// What a set spends on one element besides its value bytes (the element,
// its entry in the list, the allocator's share), as ReadOjb charges it.
inline constexpr size_t kElementMemoryOverhead = 192;

// Bytes of the header that WriteElement writes for an element: 12 for a long
// form VR in explicit form, else 8.
uint32_t ElementHeaderSize(uint16_t group, std::string_view vr, bool explicitVR);

// Parses the value of a sequence or item element into the nested set, using
// the set's ExplicitVR and BigEndian. False when an element cannot be read.
[[nodiscard]] bool Expand_SQ(DcmObj& set, const DcmTag& tag);
// The same for a value that lies elsewhere (the element itself holds none):
// it is parsed in place, and so are the sequences nested in it.
[[nodiscard]] bool Expand_SQ(DcmObj& set, const DcmTag& tag, std::span<const uint8_t> value);
