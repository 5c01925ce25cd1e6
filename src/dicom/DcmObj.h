#pragma once
// One DICOM data set in memory: an ordered list of elements and nested sets.
//
// A sequence or item of defined length is a nested DcmObj whose Header holds
// its tag and length. Sequences and items of undefined length stay flat: the
// sequence element (length UndefinedLength), its items, their elements and
// the delimiters follow one another in the same list, as in the stream.
// "Top level" below means outside every such flat sequence.
//
// A set and its elements are used by one thread at a time; nothing is locked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/RequestMemory.h"
#include "dicom/DcmTag.h"
#include "dicom/WellKnownUIDs.h"

class DcmObj;

// Elements, nested ones included, that the reader keeps of one message. A
// worklist identifier holds tens of them and a large MPPS a few thousand;
// past this a message costs memory out of all proportion and is refused.
inline constexpr size_t kMaxMessageElements = 65536;

// One entry of Items: exactly one of Tag and Obj is set.
struct DcmItem {
  std::string Key;              // TagKey of the element or of the header
  std::unique_ptr<DcmTag> Tag;  // a plain element
  std::unique_ptr<DcmObj> Obj;  // a nested set (sequence or item)

  // The element used for comparisons: Tag itself, or Obj's Header.
  DcmTag& Element() const;
};

class DcmObj {
 public:
  // In list order; not sorted by itself and may hold equal keys.
  std::vector<DcmItem> Items;
  // Transfer syntax UID the set was received in or is to be sent in.
  std::string TransferSyntax = ImplicitLittleEndian;
  bool ExplicitVR = false;
  // Encoded big-endian; used when nested sets are encoded or parsed.
  bool BigEndian = false;
  // For a nested set, its sequence or item element in the parent.
  DcmTag Header;
  // Set by the reader when the message held more than kMaxMessageElements
  // elements: the set then holds only the first of them and must not be
  // acted on. Cleared by Clear.
  bool TooManyElements = false;
  // The memory this set holds for its request: the reader charges what it
  // keeps, a handler what it builds from the set. Returned by Clear and the
  // destructor.
  MemoryCharge Memory;
  // Set by the reader when the message could not be held within the
  // request memory bounds (Taken otherwise): the set is then empty and the
  // request must be refused. Cleared by Clear.
  ChargeResult MemoryRefused = ChargeResult::Taken;

  DcmObj();
  ~DcmObj();
  DcmObj(const DcmObj&) = delete;
  DcmObj& operator=(const DcmObj&) = delete;

  // Deletes every item, returns Memory and clears TooManyElements and
  // MemoryRefused; Header, TransferSyntax and the encoding flags stay.
  void Clear();

  // "DcmTag" or "DcmObj" for the item at index.
  const char* ItemClassName(size_t index) const;

  // Text element with the dictionary's VR, appended at the end: no
  // ordering, no replacement, no group-length upkeep.
  void AppendTag(uint16_t group, uint16_t element, const std::string& text);
  // Appends an element or nested set as it is, under its key (a nested
  // set's key comes from its Header).
  void Append(std::unique_ptr<DcmTag> tag);
  void Append(DcmTag tag);
  void Append(std::unique_ptr<DcmObj> set);

  // Text element with the dictionary's VR, handed to InsertTag.
  void AddTag(uint16_t group, uint16_t element, const std::string& text);
  // Puts the element at its place in tag order among the top-level items,
  // or gives its value to an equal element already there (which keeps its
  // VR, key and place); keeps a group-length element of its group up to
  // date.
  void InsertTag(std::unique_ptr<DcmTag> tag);
  // Puts the nested set at its place in tag order (after an equal tag, no
  // replacement, no group-length upkeep). Its Header gets the tag and VR
  // "SQ" (not for items); its Header length stays as the caller set it.
  void AddSequence(uint16_t group, uint16_t element, std::unique_ptr<DcmObj> set);

  // Parses the value of a defined-length sequence or item element into a
  // new nested set appended at the end. The element stays the caller's.
  // False (nothing appended) when the value cannot be parsed.
  [[nodiscard]] bool ExpandSequence(const DcmTag& tag);
  // The same for a value read in place from the stream (see Expand_SQ).
  [[nodiscard]] bool ExpandSequence(const DcmTag& tag, std::span<const uint8_t> value);
  // Encodes the items into header's value (Length and Data), nested sets
  // as defined-length elements without delimiters.
  void EncodeSequence(DcmTag& header);

  // Encoded size of the items.
  uint32_t Length() const;

  // Value of a top-level element with that tag (nested sets are skipped);
  // 0 or "" when there is none.
  uint16_t GetUS(uint16_t group, uint16_t element) const;
  std::string GetString(uint16_t group, uint16_t element) const;

  // Appends one dump line per element to lines, nested sets indented.
  // Callers pass depth 0 for a whole set.
  void Dump(std::vector<std::string>& lines, int depth);
};
