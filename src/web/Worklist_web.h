// The worklist query pages: the search form, its answer (ten entries a
// page), the Edit and Delete actions on ticked entries, and the saving of
// an edited entry.
#pragma once

#include <string>

#include "web/WebText.h"

std::string WorklistQueryPage(int rights);
// A fragment for the result element of the search form.
std::string DisplayWLQuery(const WebParams& params, int rights);
// The action is the last parameter's name; throws std::invalid_argument
// when there is no parameter.
std::string FormWLQuery(const WebParams& params, int rights);
// Throws std::invalid_argument when there is no parameter. A post whose
// last parameter is the Cancel button changes nothing.
std::string WLQueryEdit(const WebParams& params, int rights);
