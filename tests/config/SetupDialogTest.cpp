// The Setup dialog: its defaults, what OK writes into PELOMA.ini and what
// it keeps, the remote PACS controls, Cancel, and a file that cannot be
// written.
#include "config/TForm2.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest/QTest>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/ConfigTestSupport.h"
#include "platform/IniFile.h"
#include "support/TestSupport.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

struct Shown {
  std::string WL_AET, WL_Port;
  bool DebugLog, Authentication;
  std::string HL7Port, WEBPort;
  bool DeleteOld, DeletePACS;
  std::string PACS_AET, PACS_IP, PACS_Port;
};

void ExpectShows(const TForm2& form, const Shown& want) {
  EXPECT_EQ(form.Edit4->text().toStdString(), want.WL_AET);
  EXPECT_EQ(form.Edit7->text().toStdString(), want.WL_Port);
  EXPECT_EQ(form.CheckBox3->isChecked(), want.DebugLog);
  EXPECT_EQ(form.CheckBox4->isChecked(), want.Authentication);
  EXPECT_EQ(form.Edit2->text().toStdString(), want.HL7Port);
  EXPECT_EQ(form.Edit1->text().toStdString(), want.WEBPort);
  EXPECT_EQ(form.CheckBox1->isChecked(), want.DeleteOld);
  EXPECT_EQ(form.CheckBox2->isChecked(), want.DeletePACS);
  EXPECT_EQ(form.Edit3->text().toStdString(), want.PACS_AET);
  EXPECT_EQ(form.Edit9->text().toStdString(), want.PACS_IP);
  EXPECT_EQ(form.Edit5->text().toStdString(), want.PACS_Port);
}

// The edits and buttons that "Delete if Study in PACS" switches.
void ExpectPacsControls(const TForm2& form, bool enabled) {
  for (QWidget* control : {static_cast<QWidget*>(form.Edit3), static_cast<QWidget*>(form.Edit9),
                           static_cast<QWidget*>(form.Edit5), static_cast<QWidget*>(form.Button5),
                           static_cast<QWidget*>(form.Button4)})
    EXPECT_EQ(control->isEnabled(), enabled) << control->objectName().toStdString();
  // The labels keep their disabled look either way; the box itself stays on.
  for (QLabel* label : {form.Label1, form.Label8, form.Label4})
    EXPECT_FALSE(label->isEnabled()) << label->objectName().toStdString();
  EXPECT_TRUE(form.CheckBox2->isEnabled());
}

class SetupDialog : public ::testing::Test {
 protected:
  std::string Ini() const { return dir.file("PELOMA.ini"); }
  // OK with `bad` typed into `edit`, from the other page: refused with the
  // one message "ERROR, <key><rule>; ...", the page of the edit shown, the
  // file as it was. The edit gets its text back.
  void ExpectRefused(TForm2& form, QLineEdit* edit, QWidget* page, const QString& bad,
                     const std::string& keyAndRule) {
    SCOPED_TRACE(keyAndRule + " <- '" + bad.toStdString() + "'");
    const std::string before = FileExists(Ini()) ? ReadFile(Ini()) : "<none>";
    const QString good = edit->text();
    edit->setText(bad);
    form.PageControl1->setCurrentWidget(page == form.TabSheet1 ? form.TabSheet5 : form.TabSheet1);
    MessageBoxes boxes;
    EXPECT_FALSE(form.BitBtn1Click());
    EXPECT_EQ(boxes.Texts(),
              std::vector<std::string>{"ERROR, " + keyAndRule + "; the settings were not saved"});
    EXPECT_EQ(form.PageControl1->currentWidget(), page);
    EXPECT_EQ(FileExists(Ini()) ? ReadFile(Ini()) : "<none>", before);
    edit->setText(good);
  }
  TempDir dir;
};

TEST_F(SetupDialog, DefaultsWithoutASettingsFileAndWhatOkWrites) {
  TForm2 form(Ini());
  ExpectShows(form, {"OSTRAPEL", "104", false, true, "2100", "8080", false, false, "PACS",
                     "127.0.0.1", "11112"});
  ExpectPacsControls(form, false);
  EXPECT_EQ(form.PageControl1->currentWidget(), form.TabSheet1);
  EXPECT_FALSE(FileExists(Ini()));  // reading creates nothing

  ASSERT_TRUE(form.BitBtn1Click());
  EXPECT_EQ(ReadFile(Ini()),
            "[VANTIK]\nWL_AET=OSTRAPEL\nWL_Port=104\nDebugLog=0\nAuthentication_Enabled=1\n"
            "HL7Port=2100\nWEBPort=8080\nDeleteOld=0\nDeletePACS=0\nPACS_AET=PACS\n"
            "PACS_IP=127.0.0.1\nPACS_Port=11112\n");
}

TEST_F(SetupDialog, OkWritesItsKeysAndKeepsEverythingElse) {
  WriteFile(Ini(),
            "; Ostrapel settings, edited by hand\r\n"
            "[VANTIK]\r\n"
            "WL_AET=OLD\r\n"
            "InitialAdminPassword=s3cret\r\n"
            "AckApplications=A|B|C|D\r\n"
            "; a comment inside the section\r\n"
            "Custom=keep me\r\n"
            "debuglog=1\r\n"
            "WEBPort=\r\n"
            "\r\n"
            "[VANTK]\r\n"
            "DefaultModality=3\r\n"
            "[Other]\r\n"
            "WL_AET=not this one\r\n");
  TForm2 form(Ini());
  // Read: present keys (an empty one stays empty), missing ones default.
  ExpectShows(form,
              {"OLD", "104", true, true, "2100", "", false, false, "PACS", "127.0.0.1", "11112"});
  form.Edit4->setText("NEWAET");
  form.CheckBox3->setChecked(false);
  form.Edit1->setText("8081");
  form.CheckBox2->setChecked(true);
  form.Edit9->setText("10.0.0.7");
  ASSERT_TRUE(form.BitBtn1Click());
  EXPECT_EQ(ReadFile(Ini()),
            "; Ostrapel settings, edited by hand\r\n"
            "[VANTIK]\r\n"
            "WL_AET=NEWAET\r\n"
            "InitialAdminPassword=s3cret\r\n"
            "AckApplications=A|B|C|D\r\n"
            "; a comment inside the section\r\n"
            "Custom=keep me\r\n"
            "debuglog=0\r\n"
            "WEBPort=8081\r\n"
            "WL_Port=104\r\n"
            "Authentication_Enabled=1\r\n"
            "HL7Port=2100\r\n"
            "DeleteOld=0\r\n"
            "DeletePACS=1\r\n"
            "PACS_AET=PACS\r\n"
            "PACS_IP=10.0.0.7\r\n"
            "PACS_Port=11112\r\n"
            "\r\n"
            "[VANTK]\r\n"
            "DefaultModality=3\r\n"
            "[Other]\r\n"
            "WL_AET=not this one\r\n");
  // What was written reads back the same.
  TForm2 again(Ini());
  ExpectShows(again, {"NEWAET", "104", false, true, "2100", "8081", false, true, "PACS", "10.0.0.7",
                      "11112"});
}

TEST_F(SetupDialog, BoolsAreReadAsNumbers) {
  const struct {
    const char* value;
    bool checked;
  } cases[] = {{"1", true}, {"0", false}, {"2", true}, {"-1", true}, {"yes", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Authentication defaults to on, so a text that is no number shows on.
    WriteFile(Ini(), std::string("[VANTIK]\nDeleteOld=") + c.value +
                         "\nAuthentication_Enabled=" + c.value + "\n");
    TForm2 form(Ini());
    EXPECT_EQ(form.CheckBox1->isChecked(), c.checked);
    const bool isNumber =
        std::string(c.value).find_first_not_of("-0123456789") == std::string::npos &&
        *c.value != '\0';
    EXPECT_EQ(form.CheckBox4->isChecked(), isNumber ? c.checked : true);
  }
}

TEST_F(SetupDialog, DeletePacsTurnsTheRemotePacsControlsOnAndOff) {
  WriteFile(Ini(), "[VANTIK]\nDeletePACS=1\n");
  TForm2 form(Ini());
  EXPECT_TRUE(form.CheckBox2->isChecked());
  ExpectPacsControls(form, true);

  form.show();
  form.PageControl1->setCurrentWidget(form.TabSheet5);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QTest::mouseClick(form.CheckBox2, Qt::LeftButton);
  EXPECT_FALSE(form.CheckBox2->isChecked());
  ExpectPacsControls(form, false);
  QTest::mouseClick(form.CheckBox2, Qt::LeftButton);
  ExpectPacsControls(form, true);
  form.hide();
}

// Cancel throws away what was typed: the next showing reads the file again
// (or the defaults) and keeps only the page last chosen, so OK then saves
// nothing of it. A file changed meanwhile shows as it now is.
TEST_F(SetupDialog, CancelDiscardsWhatWasTypedAndEachShowingReadsTheFile) {
  for (bool fileExists : {false, true}) {
    SCOPED_TRACE(fileExists ? "with a file" : "without a file");
    TempDir folder;
    const std::string ini = folder.file("PELOMA.ini");
    const std::string original = "[VANTIK]\nWL_AET=FILEAET\n";
    if (fileExists) WriteFile(ini, original);
    TForm2 form(ini);
    WhenModal([&form](QWidget*) {
      form.Edit4->selectAll();
      QTest::keyClicks(form.Edit4, "CANCELLED_AET");
      form.PageControl1->setCurrentWidget(form.TabSheet5);
      QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    });
    EXPECT_EQ(form.exec(), QDialog::Rejected);
    EXPECT_EQ(FileExists(ini), fileExists);
    if (fileExists) {
      EXPECT_EQ(ReadFile(ini), original);
    }

    const std::string inFile = fileExists ? "FILEAET" : "OSTRAPEL";
    std::string shown;
    bool onSecondPage = false;
    WhenModal([&](QWidget*) {
      shown = form.Edit4->text().toStdString();
      onSecondPage = form.PageControl1->currentWidget() == form.TabSheet5;
      QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    });
    EXPECT_EQ(form.exec(), QDialog::Accepted);
    EXPECT_EQ(shown, inFile);
    EXPECT_TRUE(onSecondPage);
    EXPECT_EQ(IniFile(ini).ReadString("VANTIK", "WL_AET", ""), inFile) << ReadFile(ini);

    WriteFile(ini, "[VANTIK]\nWL_AET=BYHAND\n");
    WhenModal([&](QWidget*) {
      shown = form.Edit4->text().toStdString();
      QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    });
    EXPECT_EQ(form.exec(), QDialog::Rejected);
    EXPECT_EQ(shown, "BYHAND");
  }
}

TEST_F(SetupDialog, ASettingsFileThatCannotBeWrittenIsShownAndTheDialogStaysOpen) {
  // The folder of the file is missing, so no key can be stored.
  const std::string ini = dir.file("gone/PELOMA.ini");
  TForm2 form(ini);
  MessageBoxes boxes;
  bool stillOpen = false;
  WhenModal([&](QWidget*) {
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    stillOpen = form.isVisible();
    QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
  });
  EXPECT_EQ(form.exec(), QDialog::Rejected);
  EXPECT_TRUE(stillOpen);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].title, "Worklist Server");
  EXPECT_EQ(boxes.boxes[0].text, "ERROR, Can't write WL_AET to the settings file " + ini +
                                     "; it and the settings after it were not saved");
  EXPECT_FALSE(FileExists(ini));
}

// A file saved with a UTF-8 byte-order mark is read like any other, and OK
// changes its keys in their one section, keeping the mark.
TEST_F(SetupDialog, AFileWithAByteOrderMarkIsReadAndKeptWhole) {
  WriteFile(Ini(), "\xEF\xBB\xBF[VANTIK]\r\nWL_AET=BOMAET\r\nWL_Port=1104\r\nDeletePACS=1\r\n");
  TForm2 form(Ini());
  ExpectShows(form, {"BOMAET", "1104", false, true, "2100", "8080", false, true, "PACS",
                     "127.0.0.1", "11112"});
  form.Edit4->setText("EDITED");
  ASSERT_TRUE(form.BitBtn1Click());
  const std::string text = ReadFile(Ini());
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF[VANTIK]\r\nWL_AET=EDITED\r\nWL_Port=1104\r\n", 0), 0u) << text;
  EXPECT_EQ(text.find("[VANTIK]", 1), text.rfind("[VANTIK]"));  // one section only
}

// OK never writes a read-only settings file nor replaces a link to the
// file by a file of its own: a link is written through, a read-only file
// (or one behind a link) and a link to nothing are refused with a message
// and nothing changes.
TEST_F(SetupDialog, ReadOnlyAndLinkedSettingsFiles) {
  const std::string original = "[VANTIK]\nWL_AET=FILEAET\n";
  const struct {
    const char* what;
    std::function<void(const TempDir&)> make;
    const char* refusal;  // nullptr: saved through the link
  } cases[] = {
      {"read-only",
       [&](const TempDir& d) {
         WriteFile(d.file("PELOMA.ini"), original);
         std::filesystem::permissions(d.file("PELOMA.ini"), std::filesystem::perms::owner_read);
       },
       "is read-only"},
      {"link to the file",
       [&](const TempDir& d) {
         std::filesystem::create_directory(d.file("etc"));
         WriteFile(d.file("etc/PELOMA.ini"), original);
         std::filesystem::create_symlink("etc/PELOMA.ini", d.file("PELOMA.ini"));
       },
       nullptr},
      {"link to a read-only file",
       [&](const TempDir& d) {
         std::filesystem::create_directory(d.file("etc"));
         WriteFile(d.file("etc/PELOMA.ini"), original);
         std::filesystem::permissions(d.file("etc/PELOMA.ini"), std::filesystem::perms::owner_read);
         std::filesystem::create_symlink(d.file("etc/PELOMA.ini"), d.file("PELOMA.ini"));
       },
       "is read-only"},
      {"link to nothing",
       [](const TempDir& d) {
         std::filesystem::create_symlink("etc/PELOMA.ini", d.file("PELOMA.ini"));
       },
       "is a link to a file that does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    c.make(folder);
    const std::string ini = folder.file("PELOMA.ini");
    const std::string behind = folder.file("etc/PELOMA.ini");
    const bool linked = std::filesystem::is_symlink(ini);
    TForm2 form(ini);
    MessageBoxes boxes;
    bool stillOpen = false;
    WhenModal([&](QWidget*) {
      form.Edit4->setText("NEWAET");
      QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
      stillOpen = form.isVisible();
      if (stillOpen) QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    });
    form.exec();
    EXPECT_EQ(std::filesystem::is_symlink(ini), linked);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(stillOpen);
      EXPECT_TRUE(boxes.boxes.empty());
      EXPECT_NE(ReadFile(behind).find("WL_AET=NEWAET\n"), std::string::npos) << ReadFile(behind);
      continue;
    }
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"ERROR, The settings file " + ini + " " +
                                                      c.refusal + "; the settings were not saved"});
    if (!FileExists(ini)) {
      EXPECT_FALSE(FileExists(behind));  // nothing made behind a link to nothing
      continue;
    }
    EXPECT_EQ(ReadFile(ini), original);
    EXPECT_EQ(std::filesystem::status(ini).permissions(), std::filesystem::perms::owner_read);
  }
}

// A port the service would not take is not saved: the message names the
// key, the dialog shows the page with the edit, and the file is untouched.
TEST_F(SetupDialog, PortsThatAreNoNumberFrom1To65535AreNotSaved) {
  const std::string original = "[VANTIK]\nWL_AET=FILEAET\n";
  WriteFile(Ini(), original);
  TForm2 form(Ini());
  form.CheckBox2->setChecked(true);
  const struct {
    QLineEdit* edit;
    const char* key;
    QWidget* page;
  } ports[] = {{form.Edit7, "WL_Port", form.TabSheet1},
               {form.Edit2, "HL7Port", form.TabSheet1},
               {form.Edit1, "WEBPort", form.TabSheet1},
               {form.Edit5, "PACS_Port", form.TabSheet5}};
  for (const auto& port : ports) {
    for (const char* bad : {"-1", "0", "65536", "70000x", "+70000", "dicom", "", "1 04"})
      ExpectRefused(form, port.edit, port.page, bad,
                    std::string(port.key) + " must be a number from 1 to 65535");
  }
  EXPECT_EQ(ReadFile(Ini()), original);
  // Blanks around a number are what the service reads past too.
  form.Edit7->setText(" 1104 ");
  ASSERT_TRUE(form.BitBtn1Click());
  EXPECT_EQ(IniFile(Ini()).ReadString("VANTIK", "WL_Port", ""), "1104");
}

// Nor are two of the service's own ports that are one number, compared as
// the service reads them: the message names both keys, the page with the
// later edit shows, and the file is untouched. PACS_Port is another
// machine's port and may be any of them.
TEST_F(SetupDialog, TwoOfTheServicesPortsAlikeAreNotSaved) {
  const std::string original = "[VANTIK]\nWL_AET=FILEAET\n";
  WriteFile(Ini(), original);
  TForm2 form(Ini());
  const struct {
    const char *wl, *hl7, *web;
    std::string said;
  } cases[] = {
      {"104", "104", "8080", "WL_Port and HL7Port are both 104"},
      {"104", "2100", " 0104 ", "WL_Port and WEBPort are both 104"},
      {"104", "8080", "8080", "HL7Port and WEBPort are both 8080"},
      {"2100", "2100", "2100", "WL_Port and HL7Port are both 2100"},
      // A value that is no port is refused for that first.
      {"0", "0", "8080", "WL_Port must be a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    form.Edit7->setText(c.wl);
    form.Edit2->setText(c.hl7);
    form.Edit1->setText(c.web);
    form.PageControl1->setCurrentWidget(form.TabSheet5);
    MessageBoxes boxes;
    EXPECT_FALSE(form.BitBtn1Click());
    const std::string why = c.said.find(" and ") != std::string::npos
                                ? ": each listener of the service needs a port of its own"
                                : "";
    EXPECT_EQ(boxes.Texts(),
              std::vector<std::string>{"ERROR, " + c.said + why + "; the settings were not saved"});
    EXPECT_EQ(form.PageControl1->currentWidget(), form.TabSheet1);
    EXPECT_EQ(ReadFile(Ini()), original);
  }
  form.Edit7->setText("11112");
  form.Edit2->setText("2100");
  form.Edit1->setText("8080");
  form.CheckBox2->setChecked(true);
  form.Edit5->setText("11112");
  ASSERT_TRUE(form.BitBtn1Click());
  const IniFile saved(Ini());
  EXPECT_EQ(saved.ReadString("VANTIK", "WL_Port", ""), "11112");
  EXPECT_EQ(saved.ReadString("VANTIK", "PACS_Port", ""), "11112");
}

// Nor is an AE title or an address the service could not use. Blanks around
// a value are dropped as the service drops them.
TEST_F(SetupDialog, AETitlesAndAddressesTheServiceCannotUseAreNotSaved) {
  const std::string original = "[VANTIK]\nWL_AET=FILEAET\n";
  WriteFile(Ini(), original);
  TForm2 form(Ini());
  form.CheckBox2->setChecked(true);
  const struct {
    QLineEdit* edit;
    const char* key;
    QWidget* page;
    std::vector<QString> bad;
    std::string rule;
  } fields[] = {
      {form.Edit4, "WL_AET", form.TabSheet1, UnusableAETitles(), kAETitleRule},
      {form.Edit3, "PACS_AET", form.TabSheet5, UnusableAETitles(), kAETitleRule},
      {form.Edit9, "PACS_IP", form.TabSheet5, UnusableAddresses(), kAddressRule},
  };
  for (const auto& field : fields) {
    for (const QString& bad : field.bad)
      ExpectRefused(form, field.edit, field.page, bad, field.key + field.rule);
  }
  EXPECT_EQ(ReadFile(Ini()), original);
  form.Edit4->setText(" SIXTEEN_CHARS_01 ");
  form.Edit3->setText("ARCHIVE 2");
  form.Edit9->setText("pacs-01.radiology.example.org");
  ASSERT_TRUE(form.BitBtn1Click());
  const IniFile saved(Ini());
  EXPECT_EQ(saved.ReadString("VANTIK", "WL_AET", ""), "SIXTEEN_CHARS_01");
  EXPECT_EQ(saved.ReadString("VANTIK", "PACS_AET", ""), "ARCHIVE 2");
  EXPECT_EQ(saved.ReadString("VANTIK", "PACS_IP", ""), "pacs-01.radiology.example.org");

  // With the remote PACS switched off its empty fields are not in use and are
  // kept; a value it could never use is still refused.
  form.CheckBox2->setChecked(false);
  form.Edit3->setText("");
  form.Edit9->setText("");
  ASSERT_TRUE(form.BitBtn1Click());
  EXPECT_EQ(IniFile(Ini()).ReadString("VANTIK", "PACS_IP", "unset"), "");
  ExpectRefused(form, form.Edit9, form.TabSheet5, "300.1.2.3",
                "PACS_IP must be an IPv4 address or a host name");
}

TEST_F(SetupDialog, FormKeepsItsNamesAndCaptions) {
  TForm2 form(Ini());
  EXPECT_EQ(form.objectName(), "Form2");
  EXPECT_EQ(form.windowTitle(), "Setup");
  EXPECT_EQ(form.size(), QSize(512, 297));
  EXPECT_EQ(form.PageControl1->count(), 2);
  EXPECT_EQ(form.PageControl1->tabText(0), "Server Configuration");
  EXPECT_EQ(form.PageControl1->tabText(1), "Delete Rules");
  const std::pair<const char*, const char*> captions[] = {
      {"GroupBox1", "DICOM"},
      {"GroupBox3", "HL7 Port"},
      {"GroupBox4", "HTTP Port"},
      {"GroupBox6", "Delete Old Entries"},
      {"GroupBox5", "Remote PACS"},
      {"Label5", "Port"},
      {"Label6", "AET"},
      {"Label1", "AET"},
      {"Label8", "IP"},
      {"Label4", "Port"},
      {"CheckBox3", "Debug Log"},
      {"CheckBox4", "Authentication"},
      {"CheckBox1", "Delete Older than 2 hours"},
      {"CheckBox2", "Delete if Study in PACS"},
      {"Button5", "Ping"},
      {"Button4", "Echo"},
      {"BitBtn1", "OK"},
      {"BitBtn2", "Cancel"}};
  for (const auto& [name, caption] : captions) {
    QObject* control = form.findChild<QObject*>(name);
    ASSERT_NE(control, nullptr) << name;
    QString text;
    if (auto* group = qobject_cast<QGroupBox*>(control)) text = group->title();
    if (auto* label = qobject_cast<QLabel*>(control)) text = label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(control)) text = button->text();
    EXPECT_EQ(text.toStdString(), caption) << name;
  }
  for (const char* edit : {"Edit7", "Edit4", "Edit2", "Edit1", "Edit3", "Edit9", "Edit5"})
    EXPECT_NE(form.findChild<QLineEdit*>(edit), nullptr) << edit;
  EXPECT_EQ(form.findChild<QWidget*>("TabSheet1"), form.TabSheet1);
  // The first page in bold 13 pixels, the rest of the dialog in 11.
  for (QWidget* control : {static_cast<QWidget*>(form.Label5), static_cast<QWidget*>(form.Edit4),
                           static_cast<QWidget*>(form.CheckBox4)}) {
    EXPECT_TRUE(control->font().bold());
    EXPECT_EQ(control->font().pixelSize(), 13);
  }
  for (QWidget* control :
       {static_cast<QWidget*>(form.Label1), static_cast<QWidget*>(form.BitBtn1)}) {
    EXPECT_FALSE(control->font().bold());
    EXPECT_EQ(control->font().pixelSize(), 11);
  }
  EXPECT_EQ(form.findChild<QWidget*>("TabSheet5"), form.TabSheet5);
}

}  // namespace
