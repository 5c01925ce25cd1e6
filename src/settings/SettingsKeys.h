// SettingsKeys: every key of the settings file PELOMA.ini in one table, with
// its section, its kind and its defaults. The service, the web pages and
// the setup dialog of the configuration program all read and write the file
// through these entries, so a key's name and default are written once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

class IniFile;

// Name of the settings file in the program folder, and its sections.
inline constexpr const char* kSettingsFileName = "PELOMA.ini";
inline constexpr const char* kSettingsSection = "VANTIK";
inline constexpr const char* kWebSettingsSection = "VANTK";

enum class SettingKind { Text, Bool, Integer };

struct SettingKey {
  const char* section;
  const char* name;
  SettingKind kind;
  // What the service takes when the key is missing ("0"/"1" for a bool).
  const char* serviceDefault;
  // What the setup dialog shows when the key is missing; nullptr when the
  // dialog does not edit the key.
  const char* dialogDefault;
};

namespace setting {

inline constexpr SettingKey WL_AET{kSettingsSection, "WL_AET", SettingKind::Text, "OSTRAPEL",
                                   "OSTRAPEL"};
inline constexpr SettingKey WL_Port{kSettingsSection, "WL_Port", SettingKind::Text, "104", "104"};
inline constexpr SettingKey DebugLog{kSettingsSection, "DebugLog", SettingKind::Bool, "0", "0"};
inline constexpr SettingKey Authentication_Enabled{kSettingsSection, "Authentication_Enabled",
                                                   SettingKind::Bool, "1", "1"};
inline constexpr SettingKey HL7Port{kSettingsSection, "HL7Port", SettingKind::Text, "2100", "2100"};
// The dialog proposes 8080; the service's own default is 80.
inline constexpr SettingKey WEBPort{kSettingsSection, "WEBPort", SettingKind::Text, "80", "8080"};
inline constexpr SettingKey DeleteOld{kSettingsSection, "DeleteOld", SettingKind::Bool, "0", "0"};
inline constexpr SettingKey DeletePACS{kSettingsSection, "DeletePACS", SettingKind::Bool, "0", "0"};
inline constexpr SettingKey PACS_AET{kSettingsSection, "PACS_AET", SettingKind::Text, "PACS",
                                     "PACS"};
inline constexpr SettingKey PACS_IP{kSettingsSection, "PACS_IP", SettingKind::Text, "127.0.0.1",
                                    "127.0.0.1"};
inline constexpr SettingKey PACS_Port{kSettingsSection, "PACS_Port", SettingKind::Text, "11112",
                                      "11112"};
// Index of the preset modality of the web entry forms; its low 8 bits count.
inline constexpr SettingKey DefaultModality{kWebSettingsSection, "DefaultModality",
                                            SettingKind::Integer, "0", nullptr};
// The first administrator's password when the database is created.
inline constexpr SettingKey InitialAdminPassword{kSettingsSection, "InitialAdminPassword",
                                                 SettingKind::Text, "vexol", nullptr};
// MSH-3 to MSH-6 of every HL7 acknowledgement, joined by '|'.
inline constexpr SettingKey AckApplications{
    kSettingsSection, "AckApplications", SettingKind::Text,
    "QUILLON_HL7_CLIENT|HOSPITAL_XYZ|QUILLON_HL7_SERVER|RADIOLOGY_XYZ", nullptr};

}  // namespace setting

// Every key, in the order in which the service reads them, then the keys
// that only other readers use.
inline constexpr const SettingKey* kSettingKeys[] = {&setting::WL_AET,
                                                     &setting::WL_Port,
                                                     &setting::DebugLog,
                                                     &setting::HL7Port,
                                                     &setting::WEBPort,
                                                     &setting::DeleteOld,
                                                     &setting::DeletePACS,
                                                     &setting::PACS_AET,
                                                     &setting::PACS_IP,
                                                     &setting::PACS_Port,
                                                     &setting::Authentication_Enabled,
                                                     &setting::DefaultModality,
                                                     &setting::InitialAdminPassword,
                                                     &setting::AckApplications};

// The keys of the setup dialog, in the order in which it reads and writes
// them.
inline constexpr const SettingKey* kSetupDialogKeys[] = {
    &setting::WL_AET,   &setting::WL_Port, &setting::DebugLog,  &setting::Authentication_Enabled,
    &setting::HL7Port,  &setting::WEBPort, &setting::DeleteOld, &setting::DeletePACS,
    &setting::PACS_AET, &setting::PACS_IP, &setting::PACS_Port};

// The port keys, whose values must be plain decimal numbers from 1 to 65535.
inline constexpr const SettingKey* kPortKeys[] = {&setting::WL_Port, &setting::HL7Port,
                                                  &setting::WEBPort, &setting::PACS_Port};

// The ports of the service's own listeners (DICOM, HL7, web): each needs
// one of its own. PACS_Port is another machine's.
inline constexpr const SettingKey* kServicePortKeys[] = {&setting::WL_Port, &setting::HL7Port,
                                                         &setting::WEBPort};

// The AE title keys and the address keys.
inline constexpr const SettingKey* kAETitleKeys[] = {&setting::WL_AET, &setting::PACS_AET};
inline constexpr const SettingKey* kAddressKeys[] = {&setting::PACS_IP};

// A port setting as a number: its decimal value from 1 to 65535, else
// `fallback` (not a plain decimal number, 0, or too large).
std::uint16_t DecimalPort(const std::string& setting, std::uint16_t fallback);

// Two of the service's ports that are one number, as indexes into
// kServicePortKeys: a later one and the first before it alike.
struct SharedPort {
  size_t earlier, later;
  std::uint16_t port;
};

// Of the service's port settings (`values` in kServicePortKeys order),
// each that a port before it already names, compared as numbers ("0104"
// is 104); a value that is no port names none.
std::vector<SharedPort> SharedServicePorts(
    const std::array<std::string, std::size(kServicePortKeys)>& values);

// True when `setting` is a plain decimal number (digits only, no sign or
// blank) from 1 to 65535: what DecimalPort reads as a port.
bool IsPortNumber(const std::string& setting);

// True when `setting` (as read, blanks around it dropped) can be an AE
// title on the wire: 1 to 16 characters of printable ASCII without a
// backslash.
bool IsAETitle(const std::string& setting);

// True when `setting` is a dotted IPv4 address (four decimal parts of 0-255)
// or the syntax of a host name: dot-separated labels of 1 to 63 letters,
// digits, hyphens or underscores, no label beginning or ending with a hyphen,
// at most 253 characters (a trailing dot allowed) and a last label that is
// not all digits, so "300.1.2.3" is neither.
bool IsHostAddress(const std::string& setting);

// <baseDir>PELOMA.ini; baseDir ends with '/'.
std::string SettingsFile(const std::string& baseDir);

// Which default a read falls back on when the key is missing.
enum class SettingDefault { Service, Dialog };

// The key's value from `ini`, or the chosen default when it is missing. A
// key present with an empty value gives "". Bool and integer keys follow the
// INI reader's number rules (no number gives the default).
[[nodiscard]] std::string ReadSettingText(const IniFile& ini, const SettingKey& key,
                                          SettingDefault use = SettingDefault::Service);
[[nodiscard]] bool ReadSettingBool(const IniFile& ini, const SettingKey& key,
                                   SettingDefault use = SettingDefault::Service);
[[nodiscard]] int ReadSettingInteger(const IniFile& ini, const SettingKey& key,
                                     SettingDefault use = SettingDefault::Service);

// Writes the key into its section (bools as "1"/"0"), keeping every other
// line of the file. False when the file could not be written.
[[nodiscard]] bool WriteSettingText(IniFile& ini, const SettingKey& key, const std::string& value);
[[nodiscard]] bool WriteSettingBool(IniFile& ini, const SettingKey& key, bool value);
