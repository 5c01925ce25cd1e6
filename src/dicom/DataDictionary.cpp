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
  static const size_t rows = RowCount();
  const DictEntry* end = DataDictionary + rows;
  const uint32_t key = TagKey(group, element);
  const DictEntry* row =
      std::lower_bound(DataDictionary, end, key, [](const DictEntry& entry, uint32_t wanted) {
        return TagKey(entry.Group, entry.Element) < wanted;
      });
  if (row == end || TagKey(row->Group, row->Element) != key) return nullptr;
  return row;
}
