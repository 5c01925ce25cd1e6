/*
** Lookups in the data dictionary.
**
** The table is small and consulted only for a handful of elements per
** message, so a linear scan from the top is enough; it keeps the "first
** matching row" rule exact whatever order the table has.
*/
#include "dicom/DataDictionary.h"

const DictEntry* FindDictEntry(uint16_t group, uint16_t element) {
    for (const DictEntry* row = DataDictionary; row->VR[0] != '\0'; ++row) {
        if (row->Group == group && row->Element == element) return row;
    }
    return nullptr;
}
