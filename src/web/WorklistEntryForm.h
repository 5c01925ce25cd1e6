// The fields of one worklist entry as an HTML table, shared by the add page
// and the edit form, with the referring physician and procedure description
// lists read from the database and the script that refreshes the procedure
// list when another modality is picked.
#pragma once

#include <string>

#include "web/WebText.h"

// The script block that defines ModalityChange(value).
std::string ModalityChangeScript();
// The list of table Referrers, or a text input when it would be empty.
std::string ReferringPhysicianSelect(const std::string& preset);
// The descriptions of table StudyDescription for the modality that
// `params` names ("CR" when none), or a text input when there are none.
std::string ProcedureDescriptionSelect(const WebParams& params, const std::string& preset);
// The entry table; `modality` is the position of the modality code.
std::string WorklistEntryForm(const std::string& patientID, const std::string& lastName,
                              const std::string& firstName, const std::string& patientBD,
                              const std::string& patientSex, int modality,
                              const std::string& referringPhysician,
                              const std::string& procedureDescription, const std::string& startDate,
                              const std::string& startTime, const std::string& status);
