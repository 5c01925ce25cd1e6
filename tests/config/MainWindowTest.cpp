// The main window: the database it creates at start (or leaves alone), the
// About box, the Setup button, and the service restart with its message
// boxes when it closes.
#include "config/TDPForm.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>
#include <filesystem>
#include <string>
#include <vector>

#include "config/ConfigTestSupport.h"
#include "config/ServiceControl.h"
#include "config/TForm2.h"
#include "db/CreateTables.h"
#include "db/PasswordHash.h"
#include "db/SQLdb.h"
#include "platform/ProgramFolder.h"
#include "platform/ScriptedServiceManager.h"
#include "support/TestSupport.h"

// This is the version text built into the program file. The About test expects it right after "V"
// and checks that it holds only digits and dots.
extern const char kOstrapelVersionRecord[];

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kName = kOstrapelServiceName;

// The database is opened read-only in the given base folder, and each row comes back through
// RowTexts as its fields, each followed by ';' (for example "admin;1;"). A failed query is
// reported with its SQL and error text, and an empty list is returned.
std::vector<std::string> Rows(const std::string& baseDir, const std::string& sql) {
  SQLdb db(kDatabaseName, kOpenReadOnly, baseDir);
  std::vector<SQLRow> rows;
  EXPECT_EQ(db.Query(sql, rows), 0) << sql << ": " << db.errorText;
  return testsupport::RowTexts(rows);
}

// Each test gets a manual clock starting at 5000 ticks, a scripted service manager driven by that
// same clock, and its own empty folder as the program's base directory.
class MainWindow : public ::testing::Test {
 protected:
  ManualTickClock clock{5000};
  ScriptedServiceManager services{clock};
  TempDir dir;
};

// The password comes from the VANTIK section of PELOMA.ini. The database and all five tables are
// made in the form's constructor, with no message box. sqlite_master lists the tables by name,
// which sets the expected order.
TEST_F(MainWindow, FirstStartCreatesTheDatabaseWithTheConfiguredAdmin) {
  WriteFile(dir.file("PELOMA.ini"), "[VANTIK]\nInitialAdminPassword=Fj0rd-7;x\n");
  MessageBoxes boxes;
  TDPForm form(dir.path(), ProgramFile(), services, clock);
  EXPECT_TRUE(boxes.boxes.empty());
  ASSERT_TRUE(FileExists(dir.file("database/quillon.db")));
  EXPECT_EQ(Rows(dir.path(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{"MPPS;", "Referrers;", "StudyDescription;", "Users;",
                                      "Worklist;"}));
  const auto users = Rows(dir.path(), "SELECT UserName, Rights FROM Users");
  EXPECT_EQ(users, std::vector<std::string>{"admin;1;"});
  const auto hash = Rows(dir.path(), "SELECT PassWord FROM Users");
  ASSERT_EQ(hash.size(), 1u);
  // This drops the ';' that RowTexts adds after the field, leaving the stored value. The value
  // verifies against the password but does not contain its text.
  const std::string stored = hash[0].substr(0, hash[0].size() - 1);
  EXPECT_TRUE(VerifyPassword("Fj0rd-7;x", stored));
  EXPECT_EQ(stored.find("Fj0rd"), std::string::npos);
}

// While the program still runs, the file it just made holds everything: a
// copy of that one file has the tables and the administrator.
TEST_F(MainWindow, TheNewDatabaseIsWholeInItsOneFileRightAfterCreation) {
  // Here there is no PELOMA.ini, yet the admin row is still created. Because there is no -wal file
  // right after the constructor, the tables and rows must sit in the main file, so a copy of that
  // file alone in a new folder reads the same.
  TDPForm form(dir.path(), ProgramFile(), services, clock);
  ASSERT_TRUE(FileExists(dir.file("database/quillon.db")));
  EXPECT_FALSE(FileExists(dir.file("database/quillon.db-wal")));
  TempDir alone;
  std::filesystem::create_directories(alone.file("database"));
  std::filesystem::copy_file(dir.file("database/quillon.db"), alone.file("database/quillon.db"));
  EXPECT_EQ(Rows(alone.path(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{"MPPS;", "Referrers;", "StudyDescription;", "Users;",
                                      "Worklist;"}));
  EXPECT_EQ(Rows(alone.path(), "SELECT UserName, Rights FROM Users"),
            std::vector<std::string>{"admin;1;"});
}

// An InitialAdminPassword present but empty would make an administrator
// who can never log in: nothing is created, and the message box says why.
TEST_F(MainWindow, AnEmptyInitialAdminPasswordCreatesNoDatabaseAndSaysWhy) {
  // The box shows the path and then, after a newline, the kEmptyAdminPassword text, and no
  // database file is left behind.
  WriteFile(dir.file("PELOMA.ini"), "[VANTIK]\nInitialAdminPassword=\n");
  MessageBoxes boxes;
  TDPForm form(dir.path(), ProgramFile(), services, clock);
  EXPECT_EQ(boxes.Texts(),
            std::vector<std::string>{"ERROR, Can't create the database " +
                                     dir.file("database/quillon.db") + "\n" + kEmptyAdminPassword});
  EXPECT_FALSE(FileExists(dir.file("database/quillon.db")));
}

// An existing file stops creation whatever it holds: an empty, foreign or binary file is neither
// rewritten nor reported. Each case uses a fresh folder, so the cases do not affect each other.
TEST_F(MainWindow, AnExistingDatabaseFileIsLeftAsItIs) {
  const struct {
    const char* what;
    std::string content;
  } cases[] = {{"empty", ""},
               {"foreign", "SQLite format 3 but not really; someone else's file"},
               {"binary", std::string("\0\1\2\3\xff", 5)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    std::filesystem::create_directories(folder.file("database"));
    WriteFile(folder.file("database/quillon.db"), c.content);
    MessageBoxes boxes;
    TDPForm form(folder.path(), ProgramFile(), services, clock);
    EXPECT_EQ(ReadFile(folder.file("database/quillon.db")), c.content);
    EXPECT_TRUE(boxes.boxes.empty());
  }
}

// The text starts with the database path and then holds one "ERROR, creating ... Table" line for
// each of the four creation steps. The plain file in the way is left unchanged.
TEST_F(MainWindow, ADatabaseThatCannotBeCreatedIsShown) {
  // "database" is a plain file, so neither the folder nor the file can be made.
  WriteFile(dir.file("database"), "in the way");
  MessageBoxes boxes;
  TDPForm form(dir.path(), ProgramFile(), services, clock);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].title, "Worklist Server");
  const std::string& text = boxes.boxes[0].text;
  EXPECT_EQ(text.rfind("ERROR, Can't create the database " + dir.file("database/quillon.db"), 0),
            0u)
      << text;
  for (const char* step : {"Worklist", "User", "Referrers", "StudyDescription"})
    EXPECT_NE(text.find(std::string("\nERROR, creating ") + step + " Table: "), std::string::npos)
        << text;
  EXPECT_EQ(ReadFile(dir.file("database")), "in the way");
}

// AboutText reads the version record from the file it is given. A file without a record, or a
// missing file, leaves nothing after "V". The configuration program's own file gives 2.9.0, while
// the service's file gives its own record.
TEST_F(MainWindow, AboutShowsTheProgramFilesVersion) {
  EXPECT_EQ(AboutText(ProgramFile()), std::string("Worklist Server, V") + kOstrapelVersionRecord);
  EXPECT_EQ(std::string(kOstrapelVersionRecord).find_first_not_of("0123456789."),
            std::string::npos);
  WriteFile(dir.file("plain"), "no version record here");
  EXPECT_EQ(AboutText(dir.file("plain")), "Worklist Server, V");
  EXPECT_EQ(AboutText(dir.file("missing")), "Worklist Server, V");

  // The configuration program's own version, not the service's.
  EXPECT_EQ(AboutText(OSTRAPEL_PELOMA), "Worklist Server, V2.9.0");

  TDPForm form(dir.path(), ProgramFile(), services, clock);
  // The boxes are watched only from here on, so the single box counted is the one from the About
  // click.
  MessageBoxes boxes;
  form.Button1->click();
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].title, "Worklist Server");
  EXPECT_EQ(boxes.boxes[0].text, AboutText(ProgramFile()));
}

// These pin the window's object name, caption and size. They also pin each button's name, caption,
// place and 14-pixel font, and the image's place and pixmap size.
TEST_F(MainWindow, FormsKeepTheirNamesCaptionsAndPlaces) {
  TDPForm form(dir.path(), ProgramFile(), services, clock);
  EXPECT_EQ(form.objectName(), "DPForm");
  EXPECT_EQ(form.windowTitle(), "DICOM Worklist Server");
  EXPECT_EQ(form.size(), QSize(473, 290));
  const struct {
    const char* name;
    const char* caption;
    QRect place;
  } buttons[] = {{"Button4", "Setup", {16, 36, 92, 40}},
                 {"Button1", "About", {16, 82, 92, 40}},
                 {"Button3", "End", {16, 128, 92, 40}}};
  for (const auto& b : buttons) {
    auto* button = form.findChild<QPushButton*>(b.name);
    ASSERT_NE(button, nullptr) << b.name;
    EXPECT_EQ(button->text(), b.caption);
    EXPECT_EQ(button->geometry(), b.place) << b.name;
    EXPECT_EQ(button->font().pixelSize(), 14) << b.name;
  }
  auto* image = form.findChild<QLabel*>("Image1");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->geometry(), QRect(128, 24, 313, 160));
  EXPECT_EQ(image->pixmap().size(), QSize(313, 160));
}

// WhenModal's step runs inside the dialog's event loop, and the reject there is what lets click()
// return. The dialog caught must be the one handed to SetSetupDialog, and it must be hidden
// afterwards.
TEST_F(MainWindow, SetupShowsTheDialogModally) {
  TDPForm form(dir.path(), ProgramFile(), services, clock);
  TForm2 setup(dir.file("PELOMA.ini"), &form);
  form.SetSetupDialog(&setup);
  QWidget* shown = nullptr;
  WhenModal([&shown](QWidget* modal) {
    shown = modal;
    static_cast<QDialog*>(modal)->reject();
  });
  form.Button4->click();
  EXPECT_EQ(shown, &setup);
  EXPECT_FALSE(setup.isVisible());
}

// This builds a ServiceStatus with the given state, checkpoint and wait hint, keeping the rest of
// the fields at their defaults.
ServiceStatus Status(std::uint32_t state, std::uint32_t checkPoint = 0,
                     std::uint32_t waitHint = 0) {
  ServiceStatus status;
  status.CurrentState = state;
  status.CheckPoint = checkPoint;
  status.WaitHint = waitHint;
  return status;
}

// The stop result picks its box: -1 gives "Can't Stop" and 1 gives "does not exists", while 0 and
// 2 give none. The start result picks the next one: -1 gives "Can't Start", 1 gives "does not
// exists", 2 gives "already running" and 3 gives "start timeout", while 0 gives none.
TEST_F(MainWindow, ClosingRestartsTheServiceWithAMessageBoxPerFailure) {
  const std::string cantStop = "ERROR, Can't Stop Ostrapel Service";
  const std::string cantStart = "ERROR, Can't Start Ostrapel Service";
  const std::string missing = "WARNING, Ostrapel Service does not exists";
  const std::string running = "WARNING, Ostrapel Service already running";
  const std::string timeout = "WARNING, Ostrapel Service start timeout";
  // This single phase puts the service at stopped with no delay, and it is shared by the cases
  // whose stop succeeds.
  const ScriptedPhase stopsAtOnce[] = {{0, Status(kServiceStopped)}};
  const struct {
    const char* what;  // StopSvc result, StartSvc result
    std::function<void(ScriptedServiceManager&)> script;
    std::vector<std::string> boxes;
  } cases[] = {
      {"0, 0: running service restarted",
       [&](auto& m) {
         ScriptedService s;
         s.timeline = {{0, Status(kServiceRunning, 0, 1000)}};
         s.onStop = {stopsAtOnce[0]};
         // The start first reports pending with checkpoint 1 and a 2000-tick wait hint, then
         // reports running 1000 ticks later. The form has to keep polling through the pending
         // phase before it calls the start a success.
         s.onStart = {{0, Status(kServiceStartPending, 1, 2000)}, {1000, Status(kServiceRunning)}};
         m.Add(kName, s);
       },
       {}},
      {"2, 0: stopped service started",
       [&](auto& m) {
         ScriptedService s;
         s.timeline = {{0, Status(kServiceStopped)}};
         s.onStart = {{0, Status(kServiceRunning)}};
         m.Add(kName, s);
       },
       {}},
      {"1, 1: not installed", [](auto&) {}, {missing, missing}},
      {"1, 1: access denied",
       [](auto& m) {
         ScriptedService s;
         s.openError = EACCES;
         m.Add(kName, s);
       },
       {missing, missing}},
      {"-1, -1: no service manager",
       [](auto& m) { m.FailConnect(ECONNREFUSED); },
       {cantStop, cantStart}},
      {"-1, 2: stop refused, still running",
       [](auto& m) {
         ScriptedService s;
         s.timeline = {{0, Status(kServiceRunning)}};
         s.stopError = EPERM;
         m.Add(kName, s);
       },
       {cantStop, running}},
      {"2, 3: a stop begun meanwhile does not end",
       [](auto& m) {
         ScriptedService s;
         // The service is stopped at first, so the stop has nothing to do and shows no box. From
         // tick 500 it reports stop pending and never leaves that state, so the later start runs
         // into it and ends in the timeout box.
         s.timeline = {{0, Status(kServiceStopped)}, {500, Status(kServiceStopPending, 1, 2000)}};
         m.Add(kName, s);
       },
       {timeout}},
      {"0, -1: start falls back to stopped",
       [&](auto& m) {
         ScriptedService s;
         s.timeline = {{0, Status(kServiceRunning)}};
         s.onStop = {stopsAtOnce[0]};
         s.onStart = {{0, Status(kServiceStartPending, 1, 2000)}, {1000, Status(kServiceStopped)}};
         m.Add(kName, s);
       },
       {cantStart}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own clock at 70000 and its own manager, so journals and ticks never mix
    // between cases. Giving the clock to MessageBoxes stamps each box with the tick at which it
    // came up.
    ManualTickClock ticks(70000);
    ScriptedServiceManager manager(ticks);
    c.script(manager);
    TDPForm form(dir.path(), ProgramFile(), manager, ticks);
    MessageBoxes boxes(&ticks);
    // Closing stops and then starts the service before it returns. Each failure box is answered by
    // the MessageBoxes timer inside the box's own event loop.
    form.FormClose();
    EXPECT_EQ(boxes.Texts(), c.boxes);
    for (const auto& box : boxes.boxes) EXPECT_EQ(box.title, "Worklist Server");
    // One second between the end of the stop and the start.
    const auto& journal = manager.Journal();
    // Each journal entry begins with its tick, which stoul reads. The loop keeps the last "
    // connect" entry after the first, which is the start's connection. The entry just before it
    // ends the stop, and the two must lie exactly 1000 ticks apart.
    std::size_t secondConnect = 0;
    for (std::size_t i = 1; i < journal.size(); ++i)
      if (journal[i].find(" connect") != std::string::npos) secondConnect = i;
    ASSERT_GT(secondConnect, 0u);
    EXPECT_EQ(std::stoul(journal[secondConnect]) - std::stoul(journal[secondConnect - 1]), 1000u)
        << journal[secondConnect - 1] << " / " << journal[secondConnect];
    // The stop's boxes come before the pause, the start's after it.
    if (c.boxes.size() == 2) {
      // With two boxes, the stop's box came up before the start's connect tick, and the start's
      // box came up at or after it.
      EXPECT_LT(boxes.boxes[0].ticks, std::stoul(journal[secondConnect]));
      EXPECT_GE(boxes.boxes[1].ticks, std::stoul(journal[secondConnect]));
    }
  }
}

// A real mouse click on End, on a window that is actually exposed, closes the window. The
// journal's stop and start entries, with their leading tick cut off at the first space, must be
// exactly one stop and then one start, and the service must end up running.
TEST_F(MainWindow, EndClosesTheWindowAfterTheRestart) {
  ScriptedService s;
  s.timeline = {{0, Status(kServiceRunning)}};
  s.onStop = {{0, Status(kServiceStopped)}};
  s.onStart = {{0, Status(kServiceRunning)}};
  services.Add(kName, s);
  TDPForm form(dir.path(), ProgramFile(), services, clock);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  MessageBoxes boxes;
  QTest::mouseClick(form.Button3, Qt::LeftButton);
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(boxes.boxes.empty());
  const auto& journal = services.Journal();
  std::vector<std::string> requests;
  for (const std::string& entry : journal)
    if (entry.find(" stop ") != std::string::npos || entry.find(" start ") != std::string::npos)
      requests.push_back(entry.substr(entry.find(' ') + 1));
  EXPECT_EQ(requests, (std::vector<std::string>{"stop " + kName, "start " + kName}));
  EXPECT_EQ(services.StatusNow(kName).CurrentState, kServiceRunning);
}

}  // namespace
