// The Modality Worklist C-FIND handler: turns the keys of a request
// identifier into one SELECT on table Worklist and answers with one pending
// response per scheduled entry, then the final response.
#pragma once

#include <string>
#include <vector>

class DcmObj;
class PDU_Service;

// Answers one C-FIND-RQ that arrived on the Modality Worklist model: reads
// the identifier, applies the caller's wlfilter.txt line, queries and sends
// the responses. False when the identifier could not be read, the query
// failed or a pending response could not be sent; the caller then ends the
// association. Safe to run on many association threads at once.
bool ProcessWorklistFind(PDU_Service& association, DcmObj& command);

// The first line of BaseDir + "wlfilter.txt" whose first "|"-field equals
// `callingAET` exactly, or "" (no such line, no file). Read on every call.
std::string GetWLFilter(const std::string& callingAET);

// Appends to `response`, in the order of `request`, each request element
// with its value from `row` (the fill map), or the request's own element
// when the row has nothing for it. Group lengths are dropped.
void CreateWLResponse(DcmObj& request, DcmObj& response, const std::string& row,
                      const std::string& columns, int count);

// The value of column `name` in `row` ("v1;v2;...;"), found by its position
// in `columns` ("A, B, ..."); "" when the column is not in the list.
std::string GetColumnValue(const std::string& name, const std::string& row,
                           const std::string& columns, int count);
