// DcmObj: one data set in memory. Keeps the item list in the order it was
// built or read, places new elements in tag order among the top-level items,
// keeps group lengths up to date, expands and encodes nested sequences, and
// dumps the set for the log.

#include "dicom/DcmObj.h"

#include <utility>

#include "dicom/BufData.h"

namespace {

bool IsTag(const DcmTag& tag, uint16_t group, uint16_t element) {
  return tag.Group == group && tag.Element == element;
}

bool IsUndefinedSequence(const DcmTag& tag) {
  return tag.VR == "SQ" && tag.Length == UndefinedLength;
}

bool IsSequenceDelimiter(const DcmTag& tag) { return IsTag(tag, 0xFFFE, 0xE0DD); }

// A nested set's header is a sequence unless it is an item.
void SetHeaderTag(DcmTag& header, uint16_t group, uint16_t element) {
  header.Group = group;
  header.Element = element;
  // The VR becomes "SQ" only when the group is not FFFE and the element is not E000; in every
  // other case the header keeps the VR it already had.
  if (group != 0xFFFE && element != 0xE000) header.VR = "SQ";
}

// Adds delta to the little-endian 32-bit value of a group-length element.
void AdjustGroupLength(DcmTag* groupLength, uint32_t delta) {
  // Nothing changes when no group-length element was found or its value holds fewer than four
  // bytes.
  if (!groupLength || groupLength->Data.size() < 4) return;
  std::vector<uint8_t>& bytes = groupLength->Data;
  // The value is read and written little-endian whatever the set's BigEndian says. Adding wraps
  // modulo 2^32, so a delta computed as a negative difference subtracts.
  uint32_t value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                   static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  value += delta;
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// Tag is null only for a nested set, so Obj must then be set.
DcmTag& DcmItem::Element() const { return Tag ? *Tag : Obj->Header; }

DcmObj::DcmObj() = default;

// Clear hands back the charged Memory, so destroying a set returns what was charged for it.
DcmObj::~DcmObj() { Clear(); }

void DcmObj::Clear() {
  Items.clear();
  Memory.ReleaseAll();
  TooManyElements = false;
  MemoryRefused = ChargeResult::Taken;
}

const char* DcmObj::ItemClassName(size_t index) const {
  if (index >= Items.size()) return "";
  return Items[index].Tag ? "DcmTag" : "DcmObj";
}

void DcmObj::AppendTag(uint16_t group, uint16_t element, const std::string& text) {
  Append(std::make_unique<DcmTag>(group, element, text));
}

void DcmObj::Append(std::unique_ptr<DcmTag> tag) {
  DcmItem item;
  // The key is taken before the move empties tag.
  item.Key = tag->Key();
  item.Tag = std::move(tag);
  Items.push_back(std::move(item));
}

void DcmObj::Append(DcmTag tag) { Append(std::make_unique<DcmTag>(std::move(tag))); }

void DcmObj::Append(std::unique_ptr<DcmObj> set) {
  DcmItem item;
  item.Key = set->Header.Key();
  item.Obj = std::move(set);
  Items.push_back(std::move(item));
}

void DcmObj::AddTag(uint16_t group, uint16_t element, const std::string& text) {
  InsertTag(std::make_unique<DcmTag>(group, element, text));
}

void DcmObj::InsertTag(std::unique_ptr<DcmTag> tag) {
  // nesting counts the flat sequences and items that are open at this point; inPixelData is set by
  // pixel data of undefined length.
  int nesting = 0;
  bool inPixelData = false;
  DcmTag* groupLength = nullptr;
  for (size_t i = 0; i < Items.size(); ++i) {
    DcmTag& here = Items[i].Element();
    // Flat sequences, items and pixel data open before they are compared,
    // so their own tags never take part in the ordering.
    if ((here.VR == "SQ" || IsTag(here, 0xFFFE, 0xE000)) && here.Length == UndefinedLength)
      ++nesting;
    if (IsTag(here, 0x7FE0, 0x0010) && here.Length == UndefinedLength) inPixelData = true;
    if (nesting == 0 && !inPixelData) {
      // (gggg,0000) sorts first in its group, so it is seen before any element of that group where
      // the tag is replaced or inserted.
      if (here.Group == tag->Group && here.Element == 0 && here.Length == 4) groupLength = &here;
      if (IsTag(here, tag->Group, tag->Element)) {
        uint32_t oldLength = here.Length;
        here.Length = tag->Length;
        here.Data = tag->Data;
        // The difference is unsigned. For example, old length 10 and new length 6 pass 0xFFFFFFFC,
        // which turns a group length of 100 into 96.
        AdjustGroupLength(groupLength, tag->Length - oldLength);
        return;
      }
      // The new element goes just before the first top-level item with a greater (group, element).
      if ((here.Group == tag->Group && tag->Element < here.Element) || tag->Group < here.Group) {
        // Eight header bytes are counted, whatever the form the set is later written in.
        uint32_t added = tag->Length + 8;
        DcmItem item;
        item.Key = tag->Key();
        item.Tag = std::move(tag);
        Items.insert(Items.begin() + static_cast<std::ptrdiff_t>(i), std::move(item));
        AdjustGroupLength(groupLength, added);
        return;
      }
    }
    // Item and sequence delimiters close what an undefined length opened. A sequence delimiter
    // also ends undefined-length pixel data.
    if (IsTag(here, 0xFFFE, 0xE00D) || IsSequenceDelimiter(here)) --nesting;
    if (IsSequenceDelimiter(here)) inPixelData = false;
  }
  // When no greater top-level tag exists, the element is appended, and a group length found on the
  // way is still raised.
  uint32_t added = tag->Length + 8;
  Append(std::move(tag));
  AdjustGroupLength(groupLength, added);
}

void DcmObj::AddSequence(uint16_t group, uint16_t element, std::unique_ptr<DcmObj> set) {
  set->ExplicitVR = ExplicitVR;
  SetHeaderTag(set->Header, group, element);
  // This is a flag, not a count. The first sequence delimiter after any undefined-length sequence
  // starts the comparisons again.
  bool inSequence = false;
  for (size_t i = 0; i < Items.size(); ++i) {
    const DcmTag& here = Items[i].Element();
    if (IsUndefinedSequence(here)) inSequence = true;
    // The comparison is strict, so the new set lands after an equal tag.
    if (!inSequence && ((here.Group == group && element < here.Element) || group < here.Group)) {
      DcmItem item;
      item.Key = TagKey(group, element);
      item.Obj = std::move(set);
      Items.insert(Items.begin() + static_cast<std::ptrdiff_t>(i), std::move(item));
      return;
    }
    if (IsSequenceDelimiter(here)) inSequence = false;
  }
  Append(std::move(set));
}

bool DcmObj::ExpandSequence(const DcmTag& tag) { return ExpandSequence(tag, tag.Data); }

bool DcmObj::ExpandSequence(const DcmTag& tag, std::span<const uint8_t> value) {
  auto set = std::make_unique<DcmObj>();
  // Expand_SQ reads the set's ExplicitVR and BigEndian, so both must be copied before the parse.
  // When the parse fails, the partly filled set is destroyed.
  set->ExplicitVR = ExplicitVR;
  set->BigEndian = BigEndian;
  if (!Expand_SQ(*set, tag, value)) return false;
  SetHeaderTag(set->Header, tag.Group, tag.Element);
  set->Header.Length = tag.Length;
  Append(std::move(set));
  return true;
}

void DcmObj::EncodeSequence(DcmTag& header) {
  BufData coder(BigEndian);
  // Nested sets are encoded recursively into their own Header and written as defined-length
  // elements. Each Header's data is then released, so only the outer encoding holds the bytes.
  for (DcmItem& item : Items) {
    if (item.Tag) {
      coder.WriteTag(*item.Tag, ExplicitVR);
      continue;
    }
    DcmObj& nested = *item.Obj;
    nested.ExplicitVR = ExplicitVR;
    nested.BigEndian = BigEndian;
    nested.EncodeSequence(nested.Header);
    coder.WriteTag(nested.Header, ExplicitVR);
    nested.Header.ReleaseData();
  }
  header.Length = static_cast<uint32_t>(coder.Stream.Size());
  // The coder never views, so Bytes holds all that was written.
  header.Data = std::move(coder.Stream.Bytes);
}

namespace {

uint32_t EncodedLength(const DcmObj& set, bool explicitVR) {
  uint32_t total = 0;
  for (const DcmItem& item : set.Items) {
    const DcmTag& tag = item.Element();
    // Nested sets count by recursion rather than by their Header length, and undefined-length
    // elements count only their header. For example, in explicit form an SQ header (12) with one
    // LO element of length 8 (8+8) totals 28.
    total += ElementHeaderSize(tag.Group, tag.VR, explicitVR);
    if (item.Obj)
      total += EncodedLength(*item.Obj, explicitVR);
    else if (tag.Length != UndefinedLength)
      total += tag.Length;
  }
  return total;
}

}  // namespace

uint32_t DcmObj::Length() const { return EncodedLength(*this, ExplicitVR); }

namespace {

// The top-level element with that tag, or null.
const DcmTag* FindTopLevel(const DcmObj& set, uint16_t group, uint16_t element) {
  int nesting = 0;
  for (const DcmItem& item : set.Items) {
    // Nested sets are skipped entirely. Undefined-length items do not raise nesting here, unlike
    // in InsertTag.
    if (!item.Tag) continue;
    const DcmTag& here = *item.Tag;
    if (IsUndefinedSequence(here)) ++nesting;
    if (nesting == 0 && IsTag(here, group, element)) return &here;
    if (IsSequenceDelimiter(here)) --nesting;
  }
  return nullptr;
}

}  // namespace

uint16_t DcmObj::GetUS(uint16_t group, uint16_t element) const {
  const DcmTag* tag = FindTopLevel(*this, group, element);
  // A missing element and a stored 0 give the same result.
  return tag ? tag->GetUS() : 0;
}

std::string DcmObj::GetString(uint16_t group, uint16_t element) const {
  const DcmTag* tag = FindTopLevel(*this, group, element);
  return tag ? tag->GetString() : "";
}

void DcmObj::Dump(std::vector<std::string>& lines, int depth) {
  for (DcmItem& item : Items) {
    if (item.Tag) {
      // Group 0000 elements take their VR from the dictionary again before they are printed.
      if (item.Tag->Group == 0x0000) item.Tag->LookupVR();
      lines.push_back(item.Tag->ToString(depth));
      continue;
    }
    // The header prints at the parent's depth and its items one level deeper.
    lines.push_back(item.Obj->Header.ToString(depth));
    item.Obj->Dump(lines, depth + 1);
  }
}
