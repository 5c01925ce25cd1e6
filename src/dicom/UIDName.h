#pragma once
// Display names of the well-known transfer syntax and SOP class UIDs, used
// in data set dumps.

#include <string>

// The name of the UID, or "" when it is not a known one. The comparison is
// exact (case and length, so a padded UID does not match).
std::string UIDName(const std::string& uid);
