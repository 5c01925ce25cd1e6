// The order file import: HL7 and XML order files dropped into the input
// folder become worklist entries; each leaves one result file of the same
// name in the output folder.
#pragma once

#include <string>

class WorklistDB;

// Processes every regular file of ServiceSettings::HL7InDir (subfolders and
// other special files are left alone). A file is deleted only after its
// result file was written; a file that cannot be read, or whose result file
// cannot be written, is logged and left for the next poll. Runs on the timer
// thread only.
void CheckHL7Messages();

// Processes one input file and returns its result text: "Message Processed",
// "ERROR processing XML document", "ERROR processing HL7 Message", or
// "ERROR, " + path + " does not exists!". Returns "" (and logs) when the
// file exists but cannot be read: nothing was processed.
std::string HL7FileProcess(const std::string& path);

// An XML order file (or its bytes) into one new entry: "Message Processed"
// or "ERROR processing XML document".
std::string ProcessXML(const std::string& path);
std::string ProcessXMLText(const std::string& bytes);

// Stores `value` into the field that the attribute `name` stands for;
// other names are ignored. Names are case-sensitive.
void SetXMLField(WorklistDB& record, const std::string& name, const std::string& value);
