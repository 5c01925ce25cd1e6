// ShowMessage: QMessageBox with the program's caption.
#include "config/ShowMessage.h"

#include <QMessageBox>

#include "platform/Charset.h"

void ShowMessage(QWidget* parent, const QString& text) {
  // The caption, a plain ASCII constant, is read as Latin-1.
  QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kMessageTitle), text, QMessageBox::Ok,
                  parent);
  box.exec();
}

void ShowMessage(QWidget* parent, const std::string& text) {
  ShowMessage(parent, FromSystemText(text));
}

QString FromSystemText(const std::string& text) {
  // fromStdString reads UTF-8, so the Windows-1252 bytes are converted first.
  return QString::fromStdString(Windows1252ToUtf8(text));
}

// toStdString gives UTF-8, which is then converted back to Windows-1252.
std::string ToSystemText(const QString& text) { return Utf8ToWindows1252(text.toStdString()); }

QString FromFileName(const std::string& path) { return QString::fromLocal8Bit(path); }
