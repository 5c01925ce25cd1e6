// ShowMessage: the program's one kind of message box, and the conversion of
// the system's 8-bit texts for the windows.
#pragma once

#include <QString>
#include <string>

class QWidget;

// The caption of every message box.
inline constexpr const char* kMessageTitle = "Worklist Server";

// A modal message box with an OK button; returns when it is closed.
void ShowMessage(QWidget* parent, const QString& text);
// The same for a Windows-1252 text.
void ShowMessage(QWidget* parent, const std::string& text);

// Windows-1252 texts (settings, messages) to and from the windows' text.
QString FromSystemText(const std::string& text);
std::string ToSystemText(const QString& text);

// A file name as the file system holds it (UTF-8).
QString FromFileName(const std::string& path);
