// The order file import: HL7 and XML order files dropped into the input
// folder become worklist entries; each leaves one result file of the same
// name in the output folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class WorklistDB;

// Input files are read whole; a larger one is not read: its result is an
// error text.
inline constexpr std::uintmax_t HL7FileImportMaxBytes = 64u << 20;

// Processes every regular file of ServiceSettings::HL7InDir (subfolders and
// other special files are left alone; a link is left alone and reported
// once). A file is deleted only after its result file was written; a file
// that cannot be read, or whose result file cannot be written, is logged and
// left for the next poll. A file that cannot be deleted is not imported
// again while it stays unchanged (in this run of the service). Runs on the
// timer thread only. Once `stopped` (when given) answers true, the files not
// yet begun are left for the next poll.
void CheckHL7Messages(const std::function<bool()>& stopped = nullptr);

// Processes one input file (never through a link) and returns its result
// text: "Message Processed", "ERROR processing XML document", "ERROR
// processing HL7 Message", "ERROR, " + path + " does not exists!", or
// "ERROR, " + path + " is larger than 67108864 bytes". Returns "" (and logs)
// when the file exists but cannot be read: nothing was processed.
[[nodiscard]] std::string HL7FileProcess(const std::string& path);

// An XML order file (or its bytes) into one new entry: "Message Processed"
// or "ERROR processing XML document".
[[nodiscard]] std::string ProcessXML(const std::string& path);
[[nodiscard]] std::string ProcessXMLText(const std::string& bytes);

// Stores `value` into the field that the attribute `name` stands for;
// other names are ignored. Names are case-sensitive.
void SetXMLField(WorklistDB& record, const std::string& name, const std::string& value);
