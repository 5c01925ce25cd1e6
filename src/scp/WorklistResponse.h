// The response of a worklist C-FIND for one entry: each element of the
// request filled from the entry's columns, built as a data set or encoded
// straight into bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/SQLdb.h"

class DcmObj;

// Appends to `response`, in the order of `request`, each request element
// with its value from `row` (the fill map; an empty column gives an empty
// value), or the request's own element when the row does not answer it
// (empty when it held only wildcards). Group lengths are dropped. Values
// are in ISO 8859-1, and (0008,0005) says "ISO_IR 100"; an answer whose
// values do not fit there is in UTF-8 and says "ISO_IR 192". The request's
// text is taken as UTF-8 (see IdentifierTextToUtf8).
void CreateWLResponse(DcmObj& request, DcmObj& response, const SQLRow& row,
                      const std::string& columns, int count);

// Whether the elements `request` gets back as they came hold text outside
// ISO 8859-1, so that every answer to it is in UTF-8.
bool CopiesNeedUtf8(const DcmObj& request);

// CreateWLResponse with CopiesNeedUtf8(request) worked out once by the
// caller; one "Patient=" line per patient name filled in goes to
// `patientLines` when given (CreateWLResponse writes them to the log).
void FillWLResponse(DcmObj& request, DcmObj& response, const SQLRow& row,
                    const std::string& columns, bool copiesNeedUtf8,
                    std::vector<std::string>* patientLines);

// The bytes of CreateWLResponse's response for `row`, encoded in Implicit
// or Explicit VR Little Endian, made without building the set: what the
// handler sends when nothing needs the set itself.
void EncodeWLResponse(DcmObj& request, const SQLRow& row, const std::string& columns,
                      bool explicitVR, std::vector<uint8_t>& out);

// The value of column `name` in `row`, found by its position in `columns`
// ("A, B, ..."); "" when the column is not in the list.
std::string GetColumnValue(const std::string& name, const SQLRow& row, const std::string& columns,
                           int count);

// The responses to one request all have the same layout: the same
// elements in the same order, each filled from the same column or copied
// from the request. The layout is worked out once per request, and each
// row is then encoded straight into bytes: the bytes CreateWLResponse's
// set would encode to, without building that set for every row.
class ResponseLayout {
 public:
  // `request` as CreateWLResponse reads it, `columns` the query's column
  // list.
  ResponseLayout(DcmObj& request, const std::string& columns, bool explicitVR);
  ~ResponseLayout();
  ResponseLayout(const ResponseLayout&) = delete;
  ResponseLayout& operator=(const ResponseLayout&) = delete;

  // True when the responses hold no element (none is then sent).
  bool Empty() const;
  // The response to `row` into `out`; one "Patient=" line per patient
  // name filled in goes to `patientLines` when given.
  void Encode(const SQLRow& row, std::vector<uint8_t>& out, std::vector<std::string>* patientLines);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};
