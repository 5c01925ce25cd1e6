// Which SOP classes the system recognises in proposed presentation contexts.
// Each test is true only for an exact match (case, length, no trimming), so
// a UID with a trailing blank or zero byte is not recognised.
#pragma once

#include <string_view>

// The service classes the system serves: verification, worklist find,
// study root find and move, and modality performed procedure step.
bool IsSupportedServiceClass(std::string_view uid);

// The visible-light video image storage classes (endoscopic, microscopic,
// photographic).
bool IsVLImageClass(std::string_view uid);

// Waveform, structured report, presentation state and encapsulated
// document storage classes.
bool IsNonImageClass(std::string_view uid);

// Image storage classes, including one private class of a modality maker.
bool IsImageStorageClass(std::string_view uid);
