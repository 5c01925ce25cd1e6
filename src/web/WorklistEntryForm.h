// The fields of one worklist entry as an HTML table, shared by the add page
// and the edit form, with the referring physician and procedure description
// lists read from the database and the script that refreshes the procedure
// list when another modality is picked.
#pragma once

#include <string>

#include "web/WebText.h"

// The script block that defines blankLN() and blankFN(), which the name
// boxes call when clicked: each empties its box only while it holds its
// preset ("LAST", "FIRST"), never a name.
std::string PresetNameScript();
// The script block that defines ModalityChange(value).
std::string ModalityChangeScript();
// The list of table Referrers, or a text input when it would be empty. The
// list begins with an empty choice, so that a value can be cleared; a
// preset that the list lacks follows it; the preset is selected, so that
// the list never shows a value that is not the entry's.
std::string ReferringPhysicianSelect(const std::string& preset);
// The descriptions of table StudyDescription for the modality that
// `params` names ("CR" when none), or a text input when there are none;
// the preset as in ReferringPhysicianSelect.
std::string ProcedureDescriptionSelect(const WebParams& params, const std::string& preset);

// What an entry table shows.
struct EntryFormValues {
  std::string patientID, lastName, firstName;
  std::string patientBD;  // "yyyy-mm-dd" for the date input; any other text in a text box
  std::string patientSex;
  int modality = -1;          // position in the modality list
  std::string otherModality;  // a code outside the list, shown and selected
  std::string referringPhysician, procedureDescription;
  std::string startDate;  // as patientBD
  std::string startTime;  // "hh:mm"
  std::string status;
  // The edit form: every value is an entry's stored one and is shown as it
  // is, an empty one as an empty choice, and the form sends along what it
  // showed (inputs named kShownPrefix + the field), so that saving changes
  // only what the user changed. Otherwise (the add form) an empty status
  // shows SCHEDULED and an empty time the clock's.
  bool keepStored = false;
};
// The prefix of the hidden inputs that carry the values an edit form showed.
inline constexpr const char* kShownPrefix = "Shown_";

std::string WorklistEntryForm(const EntryFormValues& values);
// The entry table of an add form; `modality` is the position of the
// modality code.
std::string WorklistEntryForm(const std::string& patientID, const std::string& lastName,
                              const std::string& firstName, const std::string& patientBD,
                              const std::string& patientSex, int modality,
                              const std::string& referringPhysician,
                              const std::string& procedureDescription, const std::string& startDate,
                              const std::string& startTime, const std::string& status);
