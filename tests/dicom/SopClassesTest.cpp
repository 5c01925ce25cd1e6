// SOP-class acceptance lists: exact matching and which list takes what.

#include "dicom/SopClasses.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One UID and whether each of the four acceptance lists should accept it. At most one flag is set
// per row.
struct Expect {
  const char* uid;
  bool service, vl, nonImage, image;
};

}  // namespace

TEST(SopClasses, EachUidBelongsToItsListsOnly) {
  const Expect cases[] = {
      {"1.2.840.10008.1.1", true, false, false, false},
      {"1.2.840.10008.5.1.4.31", true, false, false, false},
      {"1.2.840.10008.5.1.4.1.2.2.1", true, false, false, false},
      {"1.2.840.10008.3.1.2.3.3", true, false, false, false},
      {"1.2.840.10008.5.1.4.1.2.2.2", true, false, false, false},
      {"1.2.840.10008.5.1.4.1.1.77.1.1.1", false, true, false, false},
      {"1.2.840.10008.5.1.4.1.1.77.1.2.1", false, true, false, false},
      {"1.2.840.10008.5.1.4.1.1.77.1.4.1", false, true, false, false},
      {"1.2.840.10008.5.1.4.1.1.9.1.3", false, false, true, false},
      {"1.2.840.10008.5.1.4.1.1.88.11", false, false, true, false},
      {"1.2.840.10008.5.1.4.1.1.104.1", false, false, true, false},
      {"1.2.840.10008.5.1.4.1.1.11.3", false, false, true, false},
      {"1.2.840.10008.5.1.4.1.1.1", false, false, false, true},
      {"1.2.840.10008.5.1.4.1.1.2", false, false, false, true},
      {"1.2.840.10008.5.1.1.29", false, false, false, true},
      {"1.2.840.10008.5.1.4.1.1.481.1", false, false, false, true},
      {"1.2.840.10008.5.1.4.1.1.77.1.4", false, false, false, true},
      {"1.2.840.10008.5.1.4.1.1.13.1.3", false, false, false, true},
      {"1.2.392.200036.9125.1.1.2", false, false, false, true},
      // not listed anywhere: MPPS-like prefixes, Patient Root, RT plan
      {"1.2.840.10008.3.1.2.3", false, false, false, false},
      {"1.2.840.10008.5.1.4.1.2.1.1", false, false, false, false},
      {"1.2.840.10008.5.1.4.1.1.481.5", false, false, false, false},
      {"1.2.840.10008.1.1.1", false, false, false, false},
  };
  // Every UID is checked against all four lists. A UID meant for one list therefore also proves it
  // is absent from the other three, and a UID with no flag proves it is in none.
  for (const Expect& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(IsSupportedServiceClass(c.uid), c.service);
    EXPECT_EQ(IsVLImageClass(c.uid), c.vl);
    EXPECT_EQ(IsNonImageClass(c.uid), c.nonImage);
    EXPECT_EQ(IsImageStorageClass(c.uid), c.image);
  }
}

// No list trims its input. A trailing blank, a trailing NUL, a leading blank or the empty string
// makes a listed UID match nothing.
TEST(SopClasses, MatchIsExact) {
  // The explicit lengths keep the trailing NUL in the string: 17 characters plus NUL give 18, 32
  // give 33 and 25 give 26.
  const std::string padded[] = {
      "",
      "1.2.840.10008.1.1 ",
      std::string("1.2.840.10008.1.1\0", 18),
      std::string("1.2.840.10008.5.1.4.1.1.77.1.1.1\0", 33),
      std::string("1.2.840.10008.5.1.4.1.1.9.1.3 "),
      std::string("1.2.840.10008.5.1.4.1.1.2\0", 26),
      " 1.2.840.10008.5.1.4.1.1.2",
  };
  // SCOPED_TRACE labels any failure with the padded UID, so the failing form can be seen.
  for (const std::string& uid : padded) {
    SCOPED_TRACE(uid);
    EXPECT_FALSE(IsSupportedServiceClass(uid));
    EXPECT_FALSE(IsVLImageClass(uid));
    EXPECT_FALSE(IsNonImageClass(uid));
    EXPECT_FALSE(IsImageStorageClass(uid));
  }
}
