#pragma once
// The data dictionary: VR and name of every standard data element.
//
// DataDictionary is a constant table of DictEntry rows in strictly ascending
// tag order, each tag once, ended by one row whose fields are all zero (its VR
// begins with a zero character).
// The table is generated (tools/gen_dictionary.py) into DataDictionaryTable.cpp.
// Names are 8-bit Windows-1252 text. Nothing here is ever written, so the
// table may be read from any thread.

#include <cstdint>

struct DictEntry {
  uint16_t Group;
  uint16_t Element;
  char VR[3];        // two characters, zero-terminated; "\0\0" in the end row
  const char* Name;  // nullptr in the end row
};

// The table, terminated by the all-zero row.
extern const DictEntry DataDictionary[];

// The row whose group and element match; nullptr when the tag is not in the
// dictionary. The rows before the end row must stay in strictly ascending
// (group, element) order: the search is binary and relies on it.
const DictEntry* FindDictEntry(uint16_t group, uint16_t element);
