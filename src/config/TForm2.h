// TForm2: the Setup dialog. It edits the service's settings in PELOMA.ini
// (section VANTIK) and tests the remote PACS with a ping and a DICOM echo.
// Created once at program start and shown modally whenever asked; each
// showing reads the file afresh, so what a Cancel left behind is gone.
#pragma once

#include <QDialog>
#include <initializer_list>
#include <string>
#include <vector>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QTabWidget;
class QWidget;
struct SettingKey;

class TForm2 : public QDialog {
 public:
  // `settingsFile` is the full path of PELOMA.ini. Fills the controls from
  // it (FormCreate).
  explicit TForm2(std::string settingsFile, QWidget* parent = nullptr);

  // Fills the controls from the settings file, or with the dialog's
  // defaults where it has no value: at creation and at each showing.
  void FormCreate();
  // OK: writes every key of the dialog, in order, into the file; true when
  // all were written. A value the service cannot use (a port that is no
  // number from 1 to 65535, an AE title that is empty, longer than 16
  // characters or holds a backslash, a control or non-ASCII character, an
  // address that is neither an IPv4 address nor a host name), two of the
  // service's own ports (WL_Port, HL7Port, WEBPort) that are one number,
  // or a file that must not be written (read-only, a link to nothing; a
  // link to a file is written through), writes nothing. On the first key that cannot
  // be written it stops. Each refusal shows a message box and returns
  // false: the dialog then stays open.
  [[nodiscard]] bool BitBtn1Click();
  // "Delete if Study in PACS": enables or disables the PACS edits and the
  // two test buttons.
  void CheckBox2Click();
  // Echo and Ping, with the values as they stand in the dialog, as the
  // service will read them once saved (blanks around them dropped). A value
  // they use that OK would not save (the two AE titles, the PACS address
  // and port for Echo, the address for Ping) is refused with OK's message,
  // and nothing is sent; Echo also refuses two of the service's ports that
  // are one number, as OK does.
  void Button4Click();
  void Button5Click();

  QTabWidget* PageControl1;
  QWidget* TabSheet1;
  QWidget* TabSheet5;
  QGroupBox* GroupBox1;
  QLabel* Label5;
  QLineEdit* Edit7;
  QLabel* Label6;
  QLineEdit* Edit4;
  QCheckBox* CheckBox3;
  QCheckBox* CheckBox4;
  QGroupBox* GroupBox3;
  QLineEdit* Edit2;
  QGroupBox* GroupBox4;
  QLineEdit* Edit1;
  QGroupBox* GroupBox6;
  QCheckBox* CheckBox1;
  QGroupBox* GroupBox5;
  QCheckBox* CheckBox2;
  QLabel* Label1;
  QLineEdit* Edit3;
  QLabel* Label8;
  QLineEdit* Edit9;
  QLabel* Label4;
  QLineEdit* Edit5;
  QPushButton* Button5;
  QPushButton* Button4;
  QPushButton* BitBtn1;
  QPushButton* BitBtn2;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // One setting and the control that shows it.
  struct Field {
    const SettingKey* key;
    QLineEdit* edit;
    QCheckBox* check;
  };

  void BuildServerPage();
  void BuildDeleteRulesPage();
  std::vector<Field> Fields() const;
  std::vector<Field> FieldsOf(std::initializer_list<const SettingKey*> keys) const;
  // The first edit of `fields` whose value the service could not use: a
  // message box naming its key and why, with `after` appended; its page is
  // shown and it gets the focus. False when all are usable.
  bool RefuseUnusable(const std::vector<Field>& fields, const QString& after);
  // Two of the service's own ports that are one number: a message box
  // naming both keys, with `after` appended; the later edit's page is shown
  // and it gets the focus. False when each has its own (a value that is no
  // port is left to RefuseUnusable).
  bool RefuseSharedPort(const QString& after);
  // Shows the page of the edit and gives it the focus.
  void ShowEdit(QLineEdit* edit);

  std::string settingsFile_;
};
