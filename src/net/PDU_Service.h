#pragma once
// One DICOM association, on the accepting or the requesting side, and the
// process-wide ID counter from which presentation context IDs and message IDs
// are drawn.
//
// The counter is shared by every thread of the process; each operation on it
// is one indivisible step, so no two callers get the same value and an odd
// value stays odd between the test and the increment.

#include <cstdint>

// Sets the counter back to 1.
void ResetIDCounter();
// Low 8 bits of the counter; the counter then grows by 1.
uint8_t NextUniqueID();
// Odd 8-bit value: an even counter first grows by 1; returns its low 8 bits
// and grows by 1 again.
uint8_t NextPresentationContextID();
// As NextPresentationContextID, returning the low 16 bits.
uint16_t NextMessageID();
