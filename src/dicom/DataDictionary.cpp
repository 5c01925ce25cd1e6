/*
** Lookups in the data dictionary.
**
** Decoding an implicit-VR stream looks up every element, so the lookup is a
** binary search: the generated table is in strictly ascending tag order with
** each tag once (a test holds it to that), which makes the row found the same
** one a scan from the top would find.
*/
#include "dicom/DataDictionary.h"

#include <algorithm>
#include <cstddef>

namespace {

uint32_t TagKey(uint16_t group, uint16_t element) {
  return static_cast<uint32_t>(group) << 16 | element;
}

// Rows before the terminating one.
size_t RowCount() {
  size_t count = 0;
  while (DataDictionary[count].VR[0] != '\0') ++count;
  return count;
}

}  // namespace

const DictEntry* FindDictEntry(uint16_t group, uint16_t element) {
  // A message repeats the same few tags, and the next message of its kind
  // the same ones again: each thread keeps its last answers, one per slot.
  // The empty slot's key is (FFFF,FFFF), which the table does not hold.
  struct Answer {
    uint32_t key = 0xFFFFFFFF;
    const DictEntry* row = nullptr;
  };
  thread_local Answer answers[256];
  const uint32_t key = TagKey(group, element);
  // Multiplicative hashing: the command and worklist tags each get a slot.
  Answer& answer = answers[(key * 0x85EBCA6Bu) >> 24];
  if (answer.key == key) return answer.row;
  static const size_t rows = RowCount();
  const DictEntry* end = DataDictionary + rows;
  const DictEntry* row =
      std::lower_bound(DataDictionary, end, key, [](const DictEntry& entry, uint32_t wanted) {
        return TagKey(entry.Group, entry.Element) < wanted;
      });
  if (row == end || TagKey(row->Group, row->Element) != key) row = nullptr;
  answer = {key, row};
  return row;
}
