// BufData: the coder between data sets and their byte encoding (implicit or
// explicit VR, either byte order), and Expand_SQ, which parses the value of a
// defined-length sequence or item into a nested set.
//
// The reader checks every header field and every value length against what
// is left of the stream before it uses or allocates anything, so a hostile
// or truncated stream fails cleanly.

#include "dicom/BufData.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "common/Log.h"
#include "common/RequestMemory.h"
#include "dicom/DcmObj.h"
#include "dicom/DcmTag.h"
#include "dicom/WellKnownUIDs.h"

namespace {

// Nested sets deeper than this are refused: every level copies its value
// once more, so unbounded depth would cost quadratic time and deep recursion.
constexpr int kMaxNesting = 64;
thread_local int nestingDepth = 0;

// A VR byte counts as a letter when its code, taken as a signed byte, is 65
// or more.
bool IsLetter(uint8_t byte) { return static_cast<int8_t>(byte) >= 65; }

bool IsExplicitGroup(uint16_t group) { return group != 0x0000 && group != 0xFFFE; }

std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

// Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a
// literal joined to a temporary string.
std::string TagText(const DcmTag& tag) {
  std::string text = "(";
  text += Hex4(tag.Group);
  text += ',';
  text += Hex4(tag.Element);
  text += ')';
  return text;
}

// In an implicit set the VR comes from the dictionary; an unknown element of
// undefined length can only be a sequence.
void TakeDictionaryVR(DcmTag& tag) {
  tag.LookupVR();
  if (tag.VR == "UN" && tag.Length == UndefinedLength) tag.VR = "SQ";
}

bool IsExpandable(const DcmTag& tag) {
  bool sequenceOrItem = tag.VR == "SQ" || (tag.Group == 0xFFFE && tag.Element == 0xE000);
  return sequenceOrItem && tag.Length != 0 && tag.Length != UndefinedLength;
}

// The elements one message may still keep, counted across its nested sets
// while ReadOjb runs on this thread, and the memory they cost charged to
// the reader's charge; none outside a ReadOjb.
class ElementBudget {
 public:
  explicit ElementBudget(MemoryCharge* charge) : outer_(active), charge_(charge) { active = this; }
  ~ElementBudget() { active = outer_; }
  ElementBudget(const ElementBudget&) = delete;
  ElementBudget& operator=(const ElementBudget&) = delete;

  // One element that keeps `valueBytes` of its value; false once the
  // message has used up its elements or its memory.
  static bool Take(size_t valueBytes) {
    if (!active) return true;
    if (active->left_ == 0) {
      active->exceeded_ = true;
      return false;
    }
    --active->left_;
    if (!active->charge_) return true;
    const size_t cost = valueBytes + kElementMemoryOverhead;
    active->refused_ = active->charge_->Take(cost);
    if (active->refused_ != ChargeResult::Taken) return false;
    active->charged_ += cost;
    return true;
  }
  bool Exceeded() const { return exceeded_; }
  ChargeResult Refused() const { return refused_; }
  // Returns what was charged for the elements read.
  void ReturnCharged() {
    if (charge_) charge_->Release(charged_);
    charged_ = 0;
  }

 private:
  static thread_local ElementBudget* active;
  ElementBudget* outer_;
  MemoryCharge* charge_;
  size_t left_ = kMaxMessageElements;
  size_t charged_ = 0;
  bool exceeded_ = false;
  ChargeResult refused_ = ChargeResult::Taken;
};

// The value bytes an element keeps once read: never more than the stream
// holds (a length that claims more fails the read itself).
size_t KeptBytes(const DcmTag& tag, size_t remaining) {
  return tag.Length == UndefinedLength ? 0 : std::min<size_t>(tag.Length, remaining);
}
thread_local ElementBudget* ElementBudget::active = nullptr;

class NestingGuard {
 public:
  NestingGuard() { ++nestingDepth; }
  ~NestingGuard() { --nestingDepth; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

}  // namespace

bool IsLongFormVR(std::string_view vr) {
  static constexpr std::string_view kLongForm[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                                   "SV", "UC", "UN", "UR", "UT", "UV"};
  return std::find(std::begin(kLongForm), std::end(kLongForm), vr) != std::end(kLongForm);
}

bool IsCharacterSetText(std::string_view vr) {
  return vr == "PN" || vr == "SH" || vr == "LO" || vr == "ST" || vr == "LT" || vr == "UT" ||
         vr == "UC";
}

uint32_t ElementHeaderSize(uint16_t group, std::string_view vr, bool explicitVR) {
  return explicitVR && IsExplicitGroup(group) && IsLongFormVR(vr) ? 12 : 8;
}

size_t MemoryStream::Read(void* dest, size_t count) {
  size_t n = std::min(count, Remaining());
  if (n > 0) std::memcpy(dest, Data().data() + Position, n);
  Position += n;
  return n;
}

size_t MemoryStream::Skip(size_t count) {
  size_t n = std::min(count, Remaining());
  Position += n;
  return n;
}

void MemoryStream::View(std::span<const uint8_t> bytes) {
  view_ = bytes;
  viewing_ = true;
  Position = 0;
}

void MemoryStream::Write(const void* src, size_t count) {
  if (count == 0) return;
  if (viewing_) {
    Bytes.assign(view_.begin(), view_.end());
    viewing_ = false;
  }
  const auto* bytes = static_cast<const uint8_t*>(src);
  if (Position == Bytes.size()) {
    // The usual case, writing at the end: no zero-fill before the copy.
    Bytes.insert(Bytes.end(), bytes, bytes + count);
  } else {
    if (Position + count > Bytes.size()) Bytes.resize(Position + count);
    std::memcpy(Bytes.data() + Position, bytes, count);
  }
  Position += count;
}

BufData::BufData(bool bigEndian) : BigEndian(bigEndian) {}

BufData::BufData(std::vector<uint8_t> bytes, bool bigEndian) : BigEndian(bigEndian) {
  Stream.Bytes = std::move(bytes);
}

bool BufData::ReadU16(uint16_t& value) {
  uint8_t b[2];
  value = 0;
  if (Stream.Read(b, 2) != 2) return false;
  value =
      BigEndian ? static_cast<uint16_t>(b[0] << 8 | b[1]) : static_cast<uint16_t>(b[1] << 8 | b[0]);
  return true;
}

bool BufData::ReadU32(uint32_t& value) {
  uint8_t b[4];
  value = 0;
  if (Stream.Read(b, 4) != 4) return false;
  for (int i = 0; i < 4; ++i) {
    int shift = BigEndian ? 8 * (3 - i) : 8 * i;
    value |= static_cast<uint32_t>(b[i]) << shift;
  }
  return true;
}

void BufData::WriteU16(uint16_t value) {
  uint8_t b[2];
  b[BigEndian ? 1 : 0] = static_cast<uint8_t>(value & 0xFF);
  b[BigEndian ? 0 : 1] = static_cast<uint8_t>(value >> 8);
  Stream.Write(b, 2);
}

void BufData::WriteU32(uint32_t value) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) {
    int shift = BigEndian ? 8 * (3 - i) : 8 * i;
    b[i] = static_cast<uint8_t>(value >> shift);
  }
  Stream.Write(b, 4);
}

void BufData::WriteElement(uint16_t group, uint16_t element, uint32_t length,
                           std::span<const uint8_t> value, std::string_view vr, bool explicitVR) {
  WriteU16(group);
  WriteU16(element);
  if (explicitVR && IsExplicitGroup(group)) {
    char letters[2] = {0, 0};
    for (size_t i = 0; i < 2 && i < vr.size(); ++i) letters[i] = vr[i];
    Stream.Write(letters, 2);
    if (IsLongFormVR(vr)) {
      WriteU16(0);
      WriteU32(length);
    } else {
      WriteU16(static_cast<uint16_t>(length & 0xFFFF));
    }
  } else {
    WriteU32(length);
  }
  if (length == 0 || length == UndefinedLength) return;
  size_t present = std::min<size_t>(length, value.size());
  Stream.Write(value.data(), present);
  if (present < length) {
    std::vector<uint8_t> zeros(length - present, 0);
    Stream.Write(zeros.data(), zeros.size());
  }
}

void BufData::WriteTag(const DcmTag& tag, bool explicitVR) {
  WriteElement(tag.Group, tag.Element, tag.Length, tag.Data, tag.VR, explicitVR);
}

bool BufData::ReadTag(DcmTag& tag, bool explicitVR, bool meta) {
  return ReadTagHeader(tag, explicitVR, meta) && ReadTagValue(tag);
}

bool BufData::ReadTagHeader(DcmTag& tag, bool explicitVR, bool meta) {
  auto cutShort = [&]() {
    WriteLog("ERROR, BufData::ReadTag, element header cut short, MS Size=" +
             std::to_string(Stream.Size()) + ", MS Pos=" + std::to_string(Stream.Position));
    return false;
  };
  if (!ReadU16(tag.Group) || !ReadU16(tag.Element)) return cutShort();

  bool explicitForm = IsExplicitGroup(tag.Group) && (explicitVR || (tag.Group == 0x0002 && meta));
  if (explicitForm) {
    uint8_t vr[2];
    if (Stream.Read(vr, 2) != 2) return cutShort();
    if (explicitVR && !(IsLetter(vr[0]) && IsLetter(vr[1]))) {
      // Not a VR after all: these two bytes begin an implicit length.
      uint16_t second;
      if (!ReadU16(second)) return cutShort();
      uint16_t first = BigEndian ? static_cast<uint16_t>(vr[0] << 8 | vr[1])
                                 : static_cast<uint16_t>(vr[1] << 8 | vr[0]);
      tag.Length = BigEndian ? (static_cast<uint32_t>(first) << 16 | second)
                             : (static_cast<uint32_t>(second) << 16 | first);
      tag.LookupVR();
    } else {
      if (explicitVR)
        tag.VR.assign(reinterpret_cast<const char*>(vr), 2);
      else
        tag.LookupVR();
      if (IsLongFormVR(tag.VR)) {
        if (Stream.Skip(2) != 2 || !ReadU32(tag.Length)) return cutShort();
      } else {
        uint16_t shortLength;
        if (!ReadU16(shortLength)) return cutShort();
        tag.Length = shortLength;
      }
    }
  } else if (!ReadU32(tag.Length)) {
    return cutShort();
  }
  return true;
}

bool BufData::TakeValue(const DcmTag& tag, std::span<const uint8_t>& value) {
  value = {};
  if (tag.Length == 0 || tag.Length == UndefinedLength) return true;
  if (tag.Length > Stream.Remaining()) {
    WriteLog("ERROR, BufData::ReadTag, read bytes!=tag->length " + TagText(tag) +
             " count=" + std::to_string(static_cast<int64_t>(Stream.Remaining())) +
             ", tag->length=" + std::to_string(tag.Length));
    return false;
  }
  value = Stream.Data().subspan(Stream.Position, tag.Length);
  Stream.Skip(tag.Length);
  return true;
}

bool BufData::ReadTagValue(DcmTag& tag) {
  tag.Data.clear();
  std::span<const uint8_t> value;
  if (!TakeValue(tag, value)) return false;
  try {
    tag.Data.assign(value.begin(), value.end());
  } catch (const std::bad_alloc&) {
    WriteLog("ERROR, BufData::ReadTag, assigning memory to tag->data");
    return false;
  } catch (const std::exception&) {
    WriteLog("ERROR: BufData::ReadTag, " + TagText(tag) + " tag->length=" +
             std::to_string(tag.Length) + ", MS Size=" + std::to_string(Stream.Size()) +
             ", MS Pos=" + std::to_string(Stream.Position));
    return false;
  }
  return true;
}

void BufData::WriteObj(DcmObj& obj) {
  if (obj.TransferSyntax == ExplicitBigEndian) BigEndian = true;
  for (DcmItem& item : obj.Items) {
    if (item.Tag) {
      WriteTag(*item.Tag, obj.ExplicitVR);
      continue;
    }
    DcmObj& nested = *item.Obj;
    nested.ExplicitVR = obj.ExplicitVR;
    nested.BigEndian = BigEndian;
    nested.EncodeSequence(nested.Header);
    WriteTag(nested.Header, obj.ExplicitVR);
    nested.Header.ReleaseData();
  }
}

bool BufData::ReadOjb(DcmObj& obj) {
  // Nested sets are parsed in the set's byte order, which is the stream's.
  obj.BigEndian = BigEndian;
  obj.TooManyElements = false;
  obj.MemoryRefused = ChargeResult::Taken;
  ElementBudget budget(Charge);
  // Past a bound the rest of the message is left unread: the set is
  // marked, and whoever handles the message refuses it. A set that could
  // not be held is not kept either.
  auto overBound = [&] {
    if (budget.Refused() != ChargeResult::Taken) {
      obj.Items.clear();
      budget.ReturnCharged();
      obj.MemoryRefused = budget.Refused();
      WriteLog(std::string("ERROR, BufData::ReadOjb, message not read: ") +
               ChargeRefusalText(budget.Refused()));
      return true;
    }
    obj.TooManyElements = true;
    WriteLog("ERROR, BufData::ReadOjb, more than " + std::to_string(kMaxMessageElements) +
             " elements in one message");
    return true;
  };
  bool afterPixelData = false;
  while (Stream.Position < Stream.Size()) {
    auto tag = std::make_unique<DcmTag>();
    if (!ReadTagHeader(*tag, obj.ExplicitVR, false)) return false;
    if (tag->Group == 0x0000 && tag->Element == 0x0000 && tag->Length == 0) return true;
    tag->BigEndian = BigEndian;
    if (!obj.ExplicitVR) TakeDictionaryVR(*tag);
    bool pixelData = tag->Group == 0x7FE0 && tag->Element == 0x0010;
    const bool expand = !pixelData && !afterPixelData && IsExpandable(*tag);
    // An expanded sequence keeps none of its value itself: its elements
    // are charged as they are read.
    if (!ElementBudget::Take(expand ? 0 : KeptBytes(*tag, Stream.Remaining()))) return overBound();
    if (expand) {
      // Parsed where it lies: a copy per nesting level would multiply
      // the memory a message takes.
      std::span<const uint8_t> value;
      if (!TakeValue(*tag, value)) return false;
      if (!obj.ExpandSequence(*tag, value))
        return budget.Exceeded() || budget.Refused() != ChargeResult::Taken ? overBound() : false;
      continue;
    }
    if (!ReadTagValue(*tag)) return false;
    if (pixelData) {
      obj.Append(std::move(tag));
      afterPixelData = true;
      continue;
    }
    if (tag->Group == 0x0002) continue;  // file meta never enters a set
    obj.Append(std::move(tag));
  }
  return true;
}

bool Expand_SQ(DcmObj& set, const DcmTag& tag) { return Expand_SQ(set, tag, tag.Data); }

bool Expand_SQ(DcmObj& set, const DcmTag& tag, std::span<const uint8_t> value) {
  if (nestingDepth >= kMaxNesting) {
    WriteLog("ERROR, Expand_SQ: sequences nested too deep " + TagText(tag));
    return false;
  }
  NestingGuard guard;
  BufData coder(set.BigEndian);
  coder.Stream.View(value);
  auto readFailed = [] {
    WriteLog("ERROR, Expand_SQ: Reading tag...");
    return false;
  };
  while (coder.Stream.Position < coder.Stream.Size()) {
    auto element = std::make_unique<DcmTag>();
    if (!coder.ReadTagHeader(*element, set.ExplicitVR, true)) return readFailed();
    element->BigEndian = set.BigEndian;
    if (!set.ExplicitVR) TakeDictionaryVR(*element);
    const bool expand = IsExpandable(*element);
    // The reader marks the message.
    if (!ElementBudget::Take(expand ? 0 : KeptBytes(*element, coder.Stream.Remaining())))
      return false;
    if (expand) {
      std::span<const uint8_t> inner;
      if (!coder.TakeValue(*element, inner)) return readFailed();
      if (!set.ExpandSequence(*element, inner)) return false;
      continue;
    }
    if (!coder.ReadTagValue(*element)) return readFailed();
    set.Append(std::move(element));
  }
  return true;
}
