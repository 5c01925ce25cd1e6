// Query records of the C-FIND client: building the request identifier of a
// level from a key record, and filling a result record from one response
// identifier, element by element through the setters of each group.

#include "net/QueryRecords.h"

#include <charconv>

#include "common/Log.h"
#include "dicom/DcmObj.h"

namespace {

// Appends the element whatever its value, so an empty string still goes out as a zero-length key;
// each key a level's ToDcmObj lists is therefore in the request whether its record field is set or
// not.
void Key(DcmObj* dco, uint16_t group, uint16_t element, const std::string& value, const char* vr) {
  dco->Append(DcmTag(group, element, value, vr));
}

// Keeps the first `max` characters; a study-level cut is worth a warning.
void StoreCut(std::string& field, const std::string& value, size_t max, const char* warning) {
  // Only a value longer than max is cut. With max 16, a 20-character accession number keeps its
  // first 16 characters and the log line carries all 20. A null warning cuts without a log line.
  if (value.size() > max) {
    if (warning) WriteLog(std::string(warning) + value);
    field = value.substr(0, max);
  } else {
    field = value;
  }
}

// A decimal value that fits 16 bits; anything else leaves the field alone.
void StoreNumber(uint16_t& field, const std::string& value) {
  unsigned parsed = 0;
  // The whole string must be digits: "512" stores 512. "512 " stops before the space, "70000" is
  // above 0xFFFF and "-1" does not parse as unsigned, so each of these leaves the field as it was.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (ec == std::errc() && end == value.data() + value.size() && !value.empty() && parsed <= 0xFFFF)
    field = static_cast<uint16_t>(parsed);
}

// Only (FFFE,E0DD) ends a sequence for Walk; other group FFFE tags leave the depth alone.
bool IsSequenceDelimiter(const DcmTag& tag) { return tag.Group == 0xFFFE && tag.Element == 0xE0DD; }

// The walk shared by the three levels. Nested sets are skipped whole; the
// contents of undefined-length sequences are never taken. `take` gets each
// usable top-level element; `delimiterAtTopLevel` tells whether a stray
// sequence delimiter at depth 0 still counts down (STUDY, SERIES) or not.
template <typename Take>
void Walk(DcmObj* dco, bool delimiterAtTopLevel, Take take) {
  // A null data set leaves the record untouched.
  if (!dco) return;
  int depth = 0;
  for (const DcmItem& item : dco->Items) {
    // Entries without a tag are passed over and do not change the depth.
    if (!item.Tag) continue;
    const DcmTag& tag = *item.Tag;
    // An undefined-length sequence opens a level before the take test, so the sequence element
    // itself and everything up to its delimiter stay out. For example, SQ (undefined), item,
    // delimiter moves the depth 0 to 1, keeps it at 1, then back to 0.
    if (tag.VR == "SQ" && tag.Length == UndefinedLength) ++depth;
    // Zero-length and undefined-length elements are never handed on, so a field the response left
    // empty keeps its old value rather than being cleared.
    if (depth == 0 && tag.Length != 0 && tag.Length != UndefinedLength) take(tag);
    // With delimiterAtTopLevel, a stray delimiter at depth 0 takes the depth to -1, and no later
    // element is taken until an undefined-length sequence brings it back to 0. Without it the
    // depth never drops below 0.
    if (IsSequenceDelimiter(tag) && (delimiterAtTopLevel || depth > 0)) --depth;
  }
}

}  // namespace

// ---- StudyInfo ----

void StudyInfo::ToDcmObj(DcmObj* dco) const {
  // The level key is fixed to "STUDY". Every other key carries its record field, so fields left
  // empty go out as return keys and filled ones are sent as given.
  Key(dco, 0x0008, 0x0020, StudyDate, "DA");
  Key(dco, 0x0008, 0x0030, StudyTime, "TM");
  Key(dco, 0x0008, 0x0050, AccessionNumber, "SH");
  Key(dco, 0x0008, 0x0052, "STUDY", "CS");
  Key(dco, 0x0008, 0x0061, ModalitiesInStudy, "CS");
  Key(dco, 0x0008, 0x0080, InstitutionName, "LO");
  Key(dco, 0x0008, 0x0090, ReferringPhysicianName, "PN");
  Key(dco, 0x0008, 0x1030, StudyDescription, "LO");
  Key(dco, 0x0010, 0x0010, PatientName, "PN");
  Key(dco, 0x0010, 0x0020, PatientID, "LO");
  Key(dco, 0x0010, 0x0030, PatientBirthDate, "DA");
  Key(dco, 0x0010, 0x0040, PatientSex, "CS");
  Key(dco, 0x0010, 0x4000, PatientComments, "LT");
  Key(dco, 0x0020, 0x000D, StudyInstanceUID, "UI");
}

// Only elements found in the response are assigned and nothing is cleared first, so a record
// reused for a second response keeps any field the second one lacks.
void StudyInfo::FromDcmObj(DcmObj* dco) {
  Walk(dco, true, [this](const DcmTag& tag) {
    // At this level every value is read as text, whatever its VR.
    std::string value = tag.GetString();
    switch (tag.Group) {
      case 0x0008:
        SetGroup0008(tag.Element, value);
        break;
      case 0x0010:
        SetGroup0010(tag.Element, value);
        break;
      case 0x0020:
        SetGroup0020(tag.Element, value);
        break;
      default:
        break;
    }
  });
}

// Elements 0x0060 and 0x0061 both land in ModalitiesInStudy, so when a response has both, the one
// later in the walk wins. 0x1070 is taken although ToDcmObj never asks for it.
void StudyInfo::SetGroup0008(uint16_t element, const std::string& value) {
  switch (element) {
    case 0x0020:
      StudyDate = value;
      break;
    case 0x0030:
      StudyTime = value;
      break;
    case 0x0050:
      StoreCut(AccessionNumber, value, 16, "WARNING, Accession number length>16, ");
      break;
    case 0x0060:
      ModalitiesInStudy = value;
      break;
    case 0x0061:
      ModalitiesInStudy = value;
      break;
    case 0x0080:
      StoreCut(InstitutionName, value, 64, "WARNING, InstitutionName length>64, ");
      break;
    case 0x0090:
      ReferringPhysicianName = value;
      break;
    case 0x1030:
      StoreCut(StudyDescription, value, 64, "WARNING, StudyDescription length>64, ");
      break;
    case 0x1070:
      StoreCut(OperatorsName, value, 64, "WARNING, Operators Name length>64, ");
      break;
    default:
      break;
  }
}

// Only PatientName is cut, to 64 with a warning; the other patient fields are stored at any
// length.
void StudyInfo::SetGroup0010(uint16_t element, const std::string& value) {
  switch (element) {
    case 0x0010:
      StoreCut(PatientName, value, 64, "WARNING, PatientName length>64, ");
      break;
    case 0x0020:
      PatientID = value;
      break;
    case 0x0030:
      PatientBirthDate = value;
      break;
    case 0x0040:
      PatientSex = value;
      break;
    case 0x1010:
      PatientAge = value;
      break;
    case 0x1030:
      PatientWeight = value;
      break;
    case 0x4000:
      PatientComments = value;
      break;
    default:
      break;
  }
}

void StudyInfo::SetGroup0020(uint16_t element, const std::string& value) {
  switch (element) {
    case 0x000D:
      StudyInstanceUID = value;
      break;
    case 0x0010:
      // StudyID is cut to 16 without a log line.
      StoreCut(StudyID, value, 16, nullptr);
      break;
    default:
      break;
  }
}

// ---- SeriesInfo ----

void SeriesInfo::ToDcmObj(DcmObj* dco) const {
  // Same pattern at SERIES level. FrameOfReferenceUID is filled by FromDcmObj but is not among
  // these keys.
  Key(dco, 0x0008, 0x0021, SeriesDate, "DA");
  Key(dco, 0x0008, 0x0031, SeriesTime, "TM");
  Key(dco, 0x0008, 0x0052, "SERIES", "CS");
  Key(dco, 0x0008, 0x0060, Modality, "CS");
  Key(dco, 0x0008, 0x0080, InstitutionName, "LO");
  Key(dco, 0x0008, 0x103E, SeriesDescription, "LO");
  Key(dco, 0x0008, 0x1070, OperatorsName, "PN");
  Key(dco, 0x0018, 0x0015, BodyPartExamined, "CS");
  Key(dco, 0x0018, 0x1030, ProtocolName, "LO");
  Key(dco, 0x0018, 0x5100, PatientPosition, "CS");
  Key(dco, 0x0020, 0x000D, StudyInstanceUID, "UI");
  Key(dco, 0x0020, 0x000E, SeriesInstanceUID, "UI");
  Key(dco, 0x0020, 0x0011, SeriesNumber, "IS");
}

// Elements of groups other than 0008, 0018 and 0020 are ignored.
void SeriesInfo::FromDcmObj(DcmObj* dco) {
  Walk(dco, true, [this](const DcmTag& tag) {
    std::string value = tag.GetString();
    switch (tag.Group) {
      case 0x0008:
        SetGroup0008(tag.Element, value);
        break;
      case 0x0018:
        SetGroup0018(tag.Element, value);
        break;
      case 0x0020:
        SetGroup0020(tag.Element, value);
        break;
      default:
        break;
    }
  });
}

// Unlike StudyInfo, no value here is cut: InstitutionName and OperatorsName are kept at full
// length.
void SeriesInfo::SetGroup0008(uint16_t element, const std::string& value) {
  switch (element) {
    case 0x0021:
      SeriesDate = value;
      break;
    case 0x0031:
      SeriesTime = value;
      break;
    case 0x0060:
      Modality = value;
      break;
    case 0x0080:
      InstitutionName = value;
      break;
    case 0x103E:
      SeriesDescription = value;
      break;
    case 0x1070:
      OperatorsName = value;
      break;
    default:
      break;
  }
}

void SeriesInfo::SetGroup0018(uint16_t element, const std::string& value) {
  switch (element) {
    case 0x0015:
      BodyPartExamined = value;
      break;
    case 0x1030:
      ProtocolName = value;
      break;
    case 0x5100:
      PatientPosition = value;
      break;
    default:
      break;
  }
}

void SeriesInfo::SetGroup0020(uint16_t element, const std::string& value) {
  switch (element) {
    case 0x000D:
      StudyInstanceUID = value;
      break;
    case 0x000E:
      SeriesInstanceUID = value;
      break;
    case 0x0011:
      SeriesNumber = value;
      break;
    case 0x0052:
      FrameOfReferenceUID = value;
      break;
    default:
      break;
  }
}

// ---- ImageInfo ----

void ImageInfo::ToDcmObj(DcmObj* dco) const {
  // Ten record fields, the fixed "IMAGE" level and two empty return keys: thirteen keys in all.
  Key(dco, 0x0008, 0x0016, SOPClassUID, "UI");
  Key(dco, 0x0008, 0x0018, SOPInstanceUID, "UI");
  Key(dco, 0x0008, 0x0022, AcquisitionDate, "DA");
  Key(dco, 0x0008, 0x0023, ContentDate, "DA");
  Key(dco, 0x0008, 0x0032, AcquisitionTime, "TM");
  Key(dco, 0x0008, 0x0033, ContentTime, "TM");
  Key(dco, 0x0008, 0x0052, "IMAGE", "CS");
  Key(dco, 0x0020, 0x000D, StudyInstanceUID, "UI");
  Key(dco, 0x0020, 0x000E, SeriesInstanceUID, "UI");
  Key(dco, 0x0020, 0x0012, AcquisitionNumber, "IS");
  Key(dco, 0x0020, 0x0013, InstanceNumber, "IS");
  // Rows and Columns are return keys only: always sent empty.
  Key(dco, 0x0028, 0x0010, std::string(), "US");
  Key(dco, 0x0028, 0x0011, std::string(), "US");
}

void ImageInfo::FromDcmObj(DcmObj* dco) {
  // Passes false, so a stray sequence delimiter at depth 0 is ignored and later elements are still
  // taken, unlike the STUDY and SERIES walks.
  Walk(dco, false, [this](const DcmTag& tag) {
    // A US element is turned into decimal text so that SetGroup0028 can parse it back: Rows held
    // as US 512 becomes "512" and then 512. Other VRs go through as their string.
    std::string value = tag.VR == "US" ? std::to_string(tag.GetUS()) : tag.GetString();
    switch (tag.Group) {
      case 0x0008:
        SetGroup0008(tag.Element, value);
        break;
      case 0x0018:
        // ConvolutionKernel is the one group 0018 element this level keeps, so it has no setter of
        // its own.
        if (tag.Element == 0x1210) ConvolutionKernel = value;
        break;
      case 0x0020:
        SetGroup0020(tag.Element, value);
        break;
      case 0x0028:
        SetGroup0028(tag.Element, value);
        break;
      default:
        break;
    }
  });
}

void ImageInfo::SetGroup0008(uint16_t element, const std::string& value) {
  switch (element) {
    case 0x0008:
      ImageType = value;
      break;
    case 0x0016:
      SOPClassUID = value;
      break;
    case 0x0018:
      SOPInstanceUID = value;
      break;
    case 0x0022:
      AcquisitionDate = value;
      break;
    case 0x0023:
      ContentDate = value;
      break;
    case 0x0032:
      AcquisitionTime = value;
      break;
    case 0x0033:
      ContentTime = value;
      break;
    case 0x0068:
      PresentationIntentType = value;
      break;
    default:
      break;
  }
}

void ImageInfo::SetGroup0020(uint16_t element, const std::string& value) {
  switch (element) {
    case 0x000D:
      StudyInstanceUID = value;
      break;
    case 0x000E:
      SeriesInstanceUID = value;
      break;
    case 0x0012:
      AcquisitionNumber = value;
      break;
    case 0x0013:
      InstanceNumber = value;
      break;
    case 0x0032:
      ImagePositionPatient = value;
      break;
    case 0x0037:
      ImageOrientationPatient = value;
      break;
    case 0x1041:
      SliceLocation = value;
      break;
    default:
      break;
  }
}

// NumberOfFrames stays text, while SamplesPerPixel, Rows, Columns and BitsStored go through
// StoreNumber.
void ImageInfo::SetGroup0028(uint16_t element, const std::string& value) {
  switch (element) {
    case 0x0002:
      StoreNumber(SamplesPerPixel, value);
      break;
    case 0x0004:
      PhotometricInterpretation = value;
      break;
    case 0x0008:
      NumberOfFrames = value;
      break;
    case 0x0010:
      StoreNumber(Rows, value);
      break;
    case 0x0011:
      StoreNumber(Columns, value);
      break;
    case 0x0101:
      StoreNumber(BitsStored, value);
      break;
    default:
      break;
  }
}
