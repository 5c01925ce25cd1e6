#pragma once
// Records of the C-FIND client, one class per query level: STUDY, SERIES and
// IMAGE. As a key record a record builds the request identifier (ToDcmObj);
// as a result record it is filled from one response identifier (FromDcmObj),
// which hands each usable top-level element to the setter of its group.
// A record is used by one thread at a time.

#include <cstdint>
#include <string>

class DcmObj;

class StudyInfo {
 public:
  std::string StudyInstanceUID;
  std::string StudyDate;
  std::string StudyTime;
  std::string StudyID;           // at most 16 when filled from a response
  std::string StudyDescription;  // at most 64 when filled from a response
  std::string AccessionNumber;   // at most 16 when filled from a response
  std::string InstitutionName;   // at most 64 when filled from a response
  std::string ReferringPhysicianName;
  std::string ModalitiesInStudy;
  std::string OperatorsName;  // at most 64 when filled from a response
  std::string PatientID;
  std::string PatientName;  // at most 64 when filled from a response
  std::string PatientBirthDate;
  std::string PatientSex;
  std::string PatientAge;
  std::string PatientWeight;
  std::string PatientComments;

  // Appends the 14 STUDY keys to an empty data set; the record is unchanged.
  void ToDcmObj(DcmObj* dco) const;
  // Fills the record from a response identifier; the identifier is unchanged.
  void FromDcmObj(DcmObj* dco);
  void SetGroup0008(uint16_t element, const std::string& value);
  void SetGroup0010(uint16_t element, const std::string& value);
  void SetGroup0020(uint16_t element, const std::string& value);
};

class SeriesInfo {
 public:
  std::string SeriesInstanceUID;
  std::string SeriesNumber;
  std::string SeriesDate;
  std::string SeriesTime;
  std::string SeriesDescription;
  std::string Modality;
  std::string PatientPosition;
  std::string InstitutionName;
  std::string OperatorsName;
  std::string BodyPartExamined;
  std::string ProtocolName;
  std::string FrameOfReferenceUID;
  std::string StudyInstanceUID;

  void ToDcmObj(DcmObj* dco) const;
  void FromDcmObj(DcmObj* dco);
  void SetGroup0008(uint16_t element, const std::string& value);
  void SetGroup0018(uint16_t element, const std::string& value);
  void SetGroup0020(uint16_t element, const std::string& value);
};

class ImageInfo {
 public:
  std::string SOPInstanceUID;
  std::string SOPClassUID;
  std::string InstanceNumber;
  std::string ContentDate;
  std::string ContentTime;
  std::string NumberOfFrames;
  std::string AcquisitionDate;
  std::string AcquisitionTime;
  std::string AcquisitionNumber;
  std::string SliceLocation;
  uint16_t SamplesPerPixel = 0;
  std::string PhotometricInterpretation;
  uint16_t Rows = 0;
  uint16_t Columns = 0;
  uint16_t BitsStored = 0;
  std::string ImageType;
  std::string PresentationIntentType;
  std::string ImageOrientationPatient;
  std::string ImagePositionPatient;
  std::string SeriesInstanceUID;
  std::string StudyInstanceUID;
  std::string ConvolutionKernel;

  void ToDcmObj(DcmObj* dco) const;
  void FromDcmObj(DcmObj* dco);
  void SetGroup0008(uint16_t element, const std::string& value);
  void SetGroup0020(uint16_t element, const std::string& value);
  // Numbers are read as decimal; anything else, or a value above 65535,
  // leaves the field as it was.
  void SetGroup0028(uint16_t element, const std::string& value);
};
