// Pictures of the main window and both pages of the Setup dialog, written
// to the build folder (screenshots/) for a look by eye.
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QTabWidget>
#include <QtTest/QTest>
#include <filesystem>
#include <string>

#include "config/ConfigTestSupport.h"
#include "config/TDPForm.h"
#include "config/TForm2.h"
#include "platform/ProgramFolder.h"
#include "platform/ScriptedServiceManager.h"
#include "support/TestSupport.h"

namespace {

// Save shows the window, waits until it is on screen, grabs it, writes the PNG and reads the file
// back, so the size is checked on both the grab and the stored file. An ASSERT here returns only
// from Save; the test goes on to the next picture.
void Save(QWidget& window, const std::string& name, QSize size) {
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const std::string file = std::string(OSTRAPEL_SCREENSHOT_DIR) + "/" + name;
  const QPixmap picture = window.grab();
  EXPECT_EQ(picture.size(), size);
  ASSERT_TRUE(picture.save(QString::fromStdString(file), "PNG")) << file;
  const QImage saved(QString::fromStdString(file));
  EXPECT_EQ(saved.size(), size);
}

TEST(Screenshots, MainWindowAndBothSetupPages) {
  // The folder must exist before the first save, since saving the picture does not create it.
  std::filesystem::create_directories(OSTRAPEL_SCREENSHOT_DIR);
  testsupport::TempDir dir;
  // The main window is given this folder, which holds a settings file with these values.
  testsupport::WriteFile(dir.file("PELOMA.ini"),
                         "[VANTIK]\nWL_Port=11112\nDeletePACS=1\nPACS_AET=ARCHIVE\n"
                         "PACS_IP=192.168.10.20\nPACS_Port=104\n");
  ManualTickClock clock;
  ScriptedServiceManager services(clock);
  TDPForm form(dir.path(), ProgramFile(), services, clock);
  Save(form, "PELOMA-main.png", QSize(473, 290));
  // The main window is hidden before the Setup dialog is shown and grabbed.
  form.hide();

  TForm2 setup(dir.file("PELOMA.ini"));
  Save(setup, "PELOMA-setup-server.png", QSize(512, 297));
  // The same dialog is grabbed again after switching its tab control to the second page, at the
  // same size.
  setup.PageControl1->setCurrentWidget(setup.TabSheet5);
  Save(setup, "PELOMA-setup-delete-rules.png", QSize(512, 297));
  setup.hide();
}

}  // namespace
