/*
** The SOP-class acceptance lists asked by association negotiation.
** Plain lists scanned in order: they are short and asked once per offered
** presentation context.
*/
#include "dicom/SopClasses.h"

#include <algorithm>
#include <array>

namespace {

// Exact, case-sensitive membership test by a front-to-back scan; N comes from the list's type, so
// the count in each list's declaration must equal its number of entries, or the unfilled slots
// become empty views and an empty UID would be accepted.
template <std::size_t N>
bool Listed(const std::array<std::string_view, N>& list, std::string_view uid) {
  return std::find(list.begin(), list.end(), uid) != list.end();
}

// Three of these five strings also appear in WellKnownUIDs.h, so a change here has to be made
// there too.
constexpr std::array<std::string_view, 5> ServiceClasses = {
    "1.2.840.10008.1.1",            // Verification
    "1.2.840.10008.5.1.4.31",       // Modality Worklist - FIND
    "1.2.840.10008.5.1.4.1.2.2.1",  // Study Root Q/R - FIND
    "1.2.840.10008.3.1.2.3.3",      // Modality Performed Procedure Step
    "1.2.840.10008.5.1.4.1.2.2.2",  // Study Root Q/R - MOVE
};

// These three UIDs end in a further ".1", so they do not equal the shorter 77.1.1, 77.1.2 and
// 77.1.4 entries of ImageStorageClasses.
constexpr std::array<std::string_view, 3> VLImageClasses = {
    "1.2.840.10008.5.1.4.1.1.77.1.1.1",  // VL Endoscopic
    "1.2.840.10008.5.1.4.1.1.77.1.2.1",  // VL Microscopic
    "1.2.840.10008.5.1.4.1.1.77.1.4.1",  // VL Photographic
};

// Fourteen entries in no particular order; order does not matter because each test only asks
// whether the UID is present.
constexpr std::array<std::string_view, 14> NonImageClasses = {
    "1.2.840.10008.5.1.4.1.1.9.1.3", "1.2.840.10008.5.1.4.1.1.88.11",
    "1.2.840.10008.5.1.4.1.1.88.65", "1.2.840.10008.5.1.4.1.1.88.67",
    "1.2.840.10008.5.1.4.1.1.11.2",  "1.2.840.10008.5.1.4.1.1.88.33",
    "1.2.840.10008.5.1.4.1.1.104.1", "1.2.840.10008.5.1.4.1.1.88.22",
    "1.2.840.10008.5.1.4.1.1.9.1.1", "1.2.840.10008.5.1.4.1.1.9.1.2",
    "1.2.840.10008.5.1.4.1.1.11.1",  "1.2.840.10008.5.1.4.1.1.88.59",
    "1.2.840.10008.5.1.4.1.1.88.50", "1.2.840.10008.5.1.4.1.1.11.3",
};

// Forty-one entries: forty standard classes in pairs, then one more, which matches the declared
// size.
constexpr std::array<std::string_view, 41> ImageStorageClasses = {
    "1.2.840.10008.5.1.4.1.1.1",        "1.2.840.10008.5.1.4.1.1.2",
    "1.2.840.10008.5.1.4.1.1.1.2",      "1.2.840.10008.5.1.4.1.1.1.2.1",
    "1.2.840.10008.5.1.4.1.1.1.3",      "1.2.840.10008.5.1.4.1.1.1.3.1",
    "1.2.840.10008.5.1.4.1.1.1.1",      "1.2.840.10008.5.1.4.1.1.1.1.1",
    "1.2.840.10008.5.1.4.1.1.2.1",      "1.2.840.10008.5.1.4.1.1.4.1",
    "1.2.840.10008.5.1.4.1.1.12.1.1",   "1.2.840.10008.5.1.4.1.1.12.2.1",
    "1.2.840.10008.5.1.1.30",           "1.2.840.10008.5.1.1.29",
    "1.2.840.10008.5.1.4.1.1.4",        "1.2.840.10008.5.1.4.1.1.7.2",
    "1.2.840.10008.5.1.4.1.1.7.3",      "1.2.840.10008.5.1.4.1.1.7.1",
    "1.2.840.10008.5.1.4.1.1.7.4",      "1.2.840.10008.5.1.4.1.1.20",
    "1.2.840.10008.5.1.4.1.1.77.1.5.1", "1.2.840.10008.5.1.4.1.1.77.1.5.2",
    "1.2.840.10008.5.1.4.1.1.128",      "1.2.840.10008.5.1.4.1.1.5",
    "1.2.840.10008.5.1.4.1.1.6",        "1.2.840.10008.5.1.4.1.1.3",
    "1.2.840.10008.5.1.4.1.1.77.1",     "1.2.840.10008.5.1.4.1.1.77.2",
    "1.2.840.10008.5.1.4.1.1.12.3",     "1.2.840.10008.5.1.4.1.1.481.1",
    "1.2.840.10008.5.1.4.1.1.7",        "1.2.840.10008.5.1.4.1.1.6.1",
    "1.2.840.10008.5.1.4.1.1.3.1",      "1.2.840.10008.5.1.4.1.1.77.1.1",
    "1.2.840.10008.5.1.4.1.1.77.1.2",   "1.2.840.10008.5.1.4.1.1.77.1.4",
    "1.2.840.10008.5.1.4.1.1.13.1.2",   "1.2.840.10008.5.1.4.1.1.12.1",
    "1.2.840.10008.5.1.4.1.1.12.2",     "1.2.840.10008.5.1.4.1.1.13.1.3",
    "1.2.392.200036.9125.1.1.2",  // private class of a modality maker
};

}  // namespace

// Each public test searches exactly one list, and the caller chooses which list applies to an
// offered context.
bool IsSupportedServiceClass(std::string_view uid) { return Listed(ServiceClasses, uid); }

bool IsVLImageClass(std::string_view uid) { return Listed(VLImageClasses, uid); }

bool IsNonImageClass(std::string_view uid) { return Listed(NonImageClasses, uid); }

bool IsImageStorageClass(std::string_view uid) { return Listed(ImageStorageClasses, uid); }
