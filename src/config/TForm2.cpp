// TForm2: the Setup dialog's controls, its reading and writing of the
// settings file and its two PACS tests.
#include "config/TForm2.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTabWidget>
#include <array>
#include <iterator>
#include <utility>

#include "config/EchoSCU.h"
#include "config/FormFonts.h"
#include "config/ShowMessage.h"
#include "config/WinPing.h"
#include "platform/IniFile.h"
#include "settings/SettingsKeys.h"

namespace {

// Every control gets an object name and a fixed geometry, and it is owned by `parent`, which
// deletes it.
template <typename T>
T* Make(QWidget* parent, const char* name, int left, int top, int width, int height) {
  auto* widget = new T(parent);  // owned by its parent
  widget->setObjectName(name);
  widget->setGeometry(left, top, width, height);
  return widget;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* caption, int left, int top,
                  int width) {
  QLabel* label = Make<QLabel>(parent, name, left, top, width, 24);
  label->setText(caption);
  return label;
}

QCheckBox* MakeCheckBox(QWidget* parent, const char* name, const char* caption, int left, int top,
                        int width) {
  QCheckBox* box = Make<QCheckBox>(parent, name, left, top, width, 24);
  box->setText(caption);
  return box;
}

QGroupBox* MakeGroupBox(QWidget* parent, const char* name, const char* caption, int left, int top,
                        int width, int height) {
  QGroupBox* group = Make<QGroupBox>(parent, name, left, top, width, height);
  group->setTitle(caption);
  return group;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, int left, int top,
                        int width, int height) {
  QPushButton* button = Make<QPushButton>(parent, name, left, top, width, height);
  button->setText(caption);
  return button;
}

// The edit's text as the service will read it from the file once saved.
std::string AsRead(const QLineEdit* edit) {
  return IniFile::ValueAsRead(ToSystemText(edit->text()));
}

// Keys are compared by address, not by name. A key matches only if it is the very object listed in
// the table.
template <size_t N>
bool IsOneOf(const SettingKey* const (&keys)[N], const SettingKey& key) {
  for (const SettingKey* k : keys)
    if (k == &key) return true;
  return false;
}

// What the service needs of the value of `key`, when it cannot use `value`;
// "" when it can.
const char* Unusable(const SettingKey& key, const std::string& value) {
  // The checks run in this order and the first list that contains the key decides the answer. A
  // key that is in none of the three lists is always usable.
  if (IsOneOf(kPortKeys, key) && !IsPortNumber(value)) return "must be a number from 1 to 65535";
  if (IsOneOf(kAETitleKeys, key) && !IsAETitle(value))
    return "must be an AE title: 1 to 16 ASCII characters without a backslash or control "
           "character";
  if (IsOneOf(kAddressKeys, key) && !IsHostAddress(value))
    return "must be an IPv4 address or a host name";
  return "";
}

// The message reads "ERROR, ", then the key's name, a space and the reason. Callers append their
// own tail to it.
QString RefusalMessage(const SettingKey& key, const char* why) {
  return QString("ERROR, %1 %2").arg(QString::fromLatin1(key.name), QString::fromLatin1(why));
}

QString WhyNotWritable(IniWriteCheck check) {
  switch (check) {
    case IniWriteCheck::ReadOnly:
      return "is read-only";
    case IniWriteCheck::DanglingLink:
      return "is a link to a file that does not exist";
    case IniWriteCheck::NotRegular:
      return "is not a regular file";
    case IniWriteCheck::TooLarge:
      // For TooLarge, the limit in bytes is put into the text.
      return QString("is larger than %1 bytes").arg(IniFile::kMaxBytes);
    case IniWriteCheck::Unreadable:
      return "cannot be read";
    case IniWriteCheck::Ok:
      break;
  }
  // Ok, or any value outside the switch, gives an empty reason. BitBtn1Click only calls this with
  // a result other than Ok.
  return "";
}

// Shows a wait cursor while a test blocks the window.
class WaitCursor {
 public:
  // The cursor is restored when the object leaves scope, even on an early exit. Copying is deleted
  // so that one override is never restored twice.
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace

TForm2::TForm2(std::string settingsFile, QWidget* parent)
    : QDialog(parent), settingsFile_(std::move(settingsFile)) {
  setObjectName("Form2");
  setWindowTitle("Setup");
  setFixedSize(512, 297);

  // Both pages must be built before the connect calls below, because those calls use CheckBox2,
  // Button4 and Button5 from the Delete Rules page.
  PageControl1 = Make<QTabWidget>(this, "PageControl1", 8, 8, 496, 242);
  BuildServerPage();
  BuildDeleteRulesPage();
  PageControl1->setCurrentWidget(TabSheet1);

  BitBtn1 = MakeButton(this, "BitBtn1", "OK", 330, 258, 84, 30);
  // As the default button, OK is pressed by Enter from any edit.
  BitBtn1->setDefault(true);
  BitBtn2 = MakeButton(this, "BitBtn2", "Cancel", 420, 258, 84, 30);
  connect(BitBtn1, &QPushButton::clicked, this, [this] {
    // The dialog only closes when every check and write succeeded. A refusal leaves it open with
    // the message box shown.
    if (BitBtn1Click()) accept();
  });
  connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);
  connect(CheckBox2, &QCheckBox::toggled, this, [this] { CheckBox2Click(); });
  connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
  connect(Button5, &QPushButton::clicked, this, [this] { Button5Click(); });

  SetFormFont(this, FormFont(11));
  SetFormFont(TabSheet1, FormFont(13, true));
  // FormCreate runs after the toggled connection, so loading a checked CheckBox2 emits toggled and
  // enables the PACS controls. An unchecked value emits nothing, because the box starts unchecked,
  // and the controls stay disabled as built.
  FormCreate();
}

void TForm2::BuildServerPage() {
  TabSheet1 = new QWidget(PageControl1);  // owned by the page control
  TabSheet1->setObjectName("TabSheet1");
  PageControl1->addTab(TabSheet1, "Server Configuration");

  GroupBox1 = MakeGroupBox(TabSheet1, "GroupBox1", "DICOM", 12, 10, 252, 186);
  Label5 = MakeLabel(GroupBox1, "Label5", "Port", 16, 30, 48);
  Edit7 = Make<QLineEdit>(GroupBox1, "Edit7", 70, 30, 164, 26);
  Label6 = MakeLabel(GroupBox1, "Label6", "AET", 16, 66, 48);
  Edit4 = Make<QLineEdit>(GroupBox1, "Edit4", 70, 66, 164, 26);
  CheckBox3 = MakeCheckBox(GroupBox1, "CheckBox3", "Debug Log", 16, 108, 220);
  CheckBox4 = MakeCheckBox(GroupBox1, "CheckBox4", "Authentication", 16, 142, 220);

  GroupBox3 = MakeGroupBox(TabSheet1, "GroupBox3", "HL7 Port", 278, 10, 196, 80);
  Edit2 = Make<QLineEdit>(GroupBox3, "Edit2", 16, 34, 164, 26);
  GroupBox4 = MakeGroupBox(TabSheet1, "GroupBox4", "HTTP Port", 278, 116, 196, 80);
  Edit1 = Make<QLineEdit>(GroupBox4, "Edit1", 16, 34, 164, 26);
}

void TForm2::BuildDeleteRulesPage() {
  TabSheet5 = new QWidget(PageControl1);  // owned by the page control
  TabSheet5->setObjectName("TabSheet5");
  PageControl1->addTab(TabSheet5, "Delete Rules");

  GroupBox6 = MakeGroupBox(TabSheet5, "GroupBox6", "Delete Old Entries", 12, 8, 462, 58);
  CheckBox1 = MakeCheckBox(GroupBox6, "CheckBox1", "Delete Older than 2 hours", 16, 26, 300);

  GroupBox5 = MakeGroupBox(TabSheet5, "GroupBox5", "Remote PACS", 12, 74, 462, 128);
  CheckBox2 = MakeCheckBox(GroupBox5, "CheckBox2", "Delete if Study in PACS", 16, 24, 300);
  Label1 = MakeLabel(GroupBox5, "Label1", "AET", 16, 58, 30);
  Edit3 = Make<QLineEdit>(GroupBox5, "Edit3", 48, 58, 108, 24);
  Label8 = MakeLabel(GroupBox5, "Label8", "IP", 172, 58, 18);
  Edit9 = Make<QLineEdit>(GroupBox5, "Edit9", 192, 58, 128, 24);
  Label4 = MakeLabel(GroupBox5, "Label4", "Port", 336, 58, 30);
  Edit5 = Make<QLineEdit>(GroupBox5, "Edit5", 368, 58, 78, 24);
  Button5 = MakeButton(GroupBox5, "Button5", "Ping", 270, 92, 84, 28);
  Button4 = MakeButton(GroupBox5, "Button4", "Echo", 362, 92, 84, 28);
  // The PACS controls start disabled. CheckBox2 is left out because it is the control that turns
  // them on.
  for (QWidget* control : std::initializer_list<QWidget*>{Label1, Label8, Label4, Edit3, Edit9,
                                                          Edit5, Button5, Button4})
    control->setEnabled(false);
}

// Each control is either an edit or a check box, so exactly one of the two casts gives a non-null
// pointer.
std::vector<TForm2::Field> TForm2::Fields() const {
  const std::pair<const SettingKey*, QWidget*> controls[] = {
      {&setting::WL_AET, Edit4},        {&setting::WL_Port, Edit7},
      {&setting::DebugLog, CheckBox3},  {&setting::Authentication_Enabled, CheckBox4},
      {&setting::HL7Port, Edit2},       {&setting::WEBPort, Edit1},
      {&setting::DeleteOld, CheckBox1}, {&setting::DeletePACS, CheckBox2},
      {&setting::PACS_AET, Edit3},      {&setting::PACS_IP, Edit9},
      {&setting::PACS_Port, Edit5}};
  // In the order of the settings table's dialog keys.
  std::vector<Field> fields;
  // The output follows the order of kSetupDialogKeys, not the order of this table. A dialog key
  // with no control here is left out, and so is a control whose key is not a dialog key.
  for (const SettingKey* key : kSetupDialogKeys)
    for (const auto& [known, control] : controls)
      if (known == key)
        fields.push_back(
            {key, qobject_cast<QLineEdit*>(control), qobject_cast<QCheckBox*>(control)});
  return fields;
}

void TForm2::FormCreate() {
  // The file is read once. Every field then takes either its stored value or the dialog default
  // for its key.
  const IniFile ini(settingsFile_);
  for (const Field& field : Fields()) {
    if (field.edit != nullptr)
      field.edit->setText(FromSystemText(ReadSettingText(ini, *field.key, SettingDefault::Dialog)));
    else
      field.check->setChecked(ReadSettingBool(ini, *field.key, SettingDefault::Dialog));
  }
}

bool TForm2::BitBtn1Click() {
  // A value the service could not use (a port, an AE title, an address) is
  // not saved; nor is anything while one is wrong, so the file never holds
  // half of the dialog.
  // An empty field of the remote PACS while it is switched off is not in
  // use; an older file may hold one, and it must not block the dialog.
  std::vector<Field> inUse;
  // Enabled edits are always checked. A disabled edit is checked only if it is not empty. For
  // example, with the remote PACS off, an empty Edit5 is skipped but "abc" in Edit5 is refused.
  // Check boxes are never checked.
  for (const Field& field : Fields())
    if (field.edit != nullptr && (field.edit->isEnabled() || !AsRead(field.edit).empty()))
      inUse.push_back(field);
  // The short-circuit means the shared port test only runs once every value in use is usable, so
  // its values are known to be port numbers.
  if (RefuseUnusable(inUse, "; the settings were not saved") ||
      RefuseSharedPort("; the settings were not saved"))
    return false;
  IniFile ini(settingsFile_);
  // Whether the file can be written is tested before any key is written, so an unwritable file is
  // left untouched.
  if (const IniWriteCheck check = ini.CheckWrite(); check != IniWriteCheck::Ok) {
    ShowMessage(this, QString("ERROR, The settings file %1 %2; the settings were not saved")
                          .arg(FromFileName(settingsFile_), WhyNotWritable(check)));
    return false;
  }
  // Every field is written, including disabled PACS fields, as the text stands in the edit. The
  // checks above looked at the value as read back.
  for (const Field& field : Fields()) {
    const bool written = field.edit != nullptr
                             ? WriteSettingText(ini, *field.key, ToSystemText(field.edit->text()))
                             : WriteSettingBool(ini, *field.key, field.check->isChecked());
    // The keys written before the failing one stay in the file.
    if (!written) {
      ShowMessage(this,
                  QString("ERROR, Can't write %1 to the settings file %2; it and the "
                          "settings after it were not saved")
                      .arg(QString::fromLatin1(field.key->name), FromFileName(settingsFile_)));
      return false;
    }
  }
  return true;
}

void TForm2::CheckBox2Click() {
  // The box's toggled signal calls this for both states, so switching it off disables the PACS
  // edits and both test buttons again.
  const bool on = CheckBox2->isChecked();
  for (QWidget* control : std::initializer_list<QWidget*>{Edit3, Edit9, Edit5, Button5, Button4})
    control->setEnabled(on);
}

void TForm2::Button4Click() {
  // Echo needs the worklist AE title as well as the three PACS values. The empty tail means the
  // message leaves out the "not saved" wording.
  if (RefuseUnusable(
          FieldsOf({&setting::WL_AET, &setting::PACS_AET, &setting::PACS_IP, &setting::PACS_Port}),
          "") ||
      RefuseSharedPort(""))
    return;
  bool echoed = false;
  {
    WaitCursor wait;
    // The wait cursor is gone before the message box opens, because its scope ends first.
    echoed =
        EchoSCU(AsRead(Edit4), AsRead(Edit3), AsRead(Edit9), AsRead(Edit5), kEchoTimeoutSeconds);
  }
  ShowMessage(this, std::string(echoed ? "DICOM Echo OK!" : "ERROR, DICOM Echo Failed!"));
}

void TForm2::Button5Click() {
  // Ping uses only the address, so a bad port or AE title does not stop it.
  if (RefuseUnusable(FieldsOf({&setting::PACS_IP}), "")) return;
  // The value starts as a failure. Only a 0 from WinPing counts as success.
  int result = 1;
  {
    WaitCursor wait;
    result = WinPing(AsRead(Edit9));
  }
  ShowMessage(this, std::string(result == 0 ? "Ping OK" : "ERROR, Ping Failed!"));
}

// The output order comes from Fields, not from `keys`. A key listed twice in `keys` adds its field
// twice.
std::vector<TForm2::Field> TForm2::FieldsOf(std::initializer_list<const SettingKey*> keys) const {
  std::vector<Field> fields;
  for (const Field& field : Fields())
    for (const SettingKey* key : keys)
      if (field.key == key) fields.push_back(field);
  return fields;
}

bool TForm2::RefuseUnusable(const std::vector<Field>& fields, const QString& after) {
  for (const Field& field : fields) {
    // Check boxes have nothing to validate.
    if (field.edit == nullptr) continue;
    const char* why = Unusable(*field.key, AsRead(field.edit));
    // An empty reason means the value is usable.
    if (*why == '\0') continue;
    ShowMessage(this, RefusalMessage(*field.key, why) + after);
    ShowEdit(field.edit);
    return true;
  }
  return false;
}

bool TForm2::RefuseSharedPort(const QString& after) {
  // In the order of kServicePortKeys, as the dialog's fields are.
  const std::vector<Field> ports =
      FieldsOf({&setting::WL_Port, &setting::HL7Port, &setting::WEBPort});
  // Values are filled by position. If fewer port fields are found than there are service port
  // keys, the rest stay empty strings.
  std::array<std::string, std::size(kServicePortKeys)> values;
  for (size_t i = 0; i < values.size() && i < ports.size(); ++i) values[i] = AsRead(ports[i].edit);
  const std::vector<SharedPort> shared = SharedServicePorts(values);
  if (shared.empty()) return false;
  // Only the first shared pair is reported, even when several exist. Its indices point into
  // kServicePortKeys.
  const SharedPort& first = shared.front();
  ShowMessage(this, QString("ERROR, %1 and %2 are both %3: each listener of the service "
                            "needs a port of its own")
                            .arg(QString::fromLatin1(kServicePortKeys[first.earlier]->name),
                                 QString::fromLatin1(kServicePortKeys[first.later]->name))
                            .arg(static_cast<int>(first.port)) +
                        after);
  // The later key's edit gets the focus. This relies on `ports` having the same order as
  // kServicePortKeys.
  ShowEdit(ports[first.later].edit);
  return true;
}

void TForm2::ShowEdit(QLineEdit* edit) {
  // The loop walks up the parent chain and switches to the ancestor that is a tab page. For
  // example, Edit5 goes to GroupBox5, then TabSheet5 (index 1), and the walk stops at a null
  // parent.
  for (QWidget* page = edit; page != nullptr; page = page->parentWidget())
    if (PageControl1->indexOf(page) >= 0) PageControl1->setCurrentWidget(page);
  edit->setFocus();
}

void TForm2::showEvent(QShowEvent* event) {
  // A window brought back from the task bar is no new showing.
  if (!event->spontaneous()) FormCreate();
  QDialog::showEvent(event);
}
