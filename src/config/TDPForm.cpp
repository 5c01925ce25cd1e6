// TDPForm: the main window, the database check at start and the service
// restart at close.
#include "config/TDPForm.h"

#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <utility>
#include <vector>

#include "common/Util.h"
#include "config/BannerPicture.h"
#include "config/FormFonts.h"
#include "config/ServiceControl.h"
#include "config/ShowMessage.h"
#include "db/CreateTables.h"
#include "db/SQLdb.h"
#include "platform/TickClock.h"

namespace {

// Every button sits at x = 16 with a 92 by 40 size. The callers space them 46 pixels apart (tops
// 36, 82 and 128), which leaves a 6-pixel gap between buttons.
QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, int top) {
  auto* button = new QPushButton(caption, parent);  // owned by the window
  button->setObjectName(name);
  button->setGeometry(16, top, 92, 40);
  return button;
}

}  // namespace

// When the file carries no version, the result is just "Worklist Server, V".
std::string AboutText(const std::string& programFile) {
  return "Worklist Server, V" + GetFileVersion(programFile);
}

TDPForm::TDPForm(std::string appFolder, std::string programFile, ServiceManager& manager,
                 TickClock& clock, QWidget* parent)
    : QWidget(parent),
      appFolder_(std::move(appFolder)),
      programFile_(std::move(programFile)),
      manager_(manager),
      clock_(clock) {
  setObjectName("DPForm");
  setWindowTitle("DICOM Worklist Server");
  setFixedSize(473, 290);

  // The children are created and connected before FormCreate runs, so a database error can already
  // be shown with this window as its parent.
  Button4 = MakeButton(this, "Button4", "Setup", 36);
  Button1 = MakeButton(this, "Button1", "About", 82);
  Button3 = MakeButton(this, "Button3", "End", 128);
  Image1 = new QLabel(this);  // owned by the window
  Image1->setObjectName("Image1");
  Image1->setGeometry(128, 24, kBannerWidth, kBannerHeight);
  Image1->setPixmap(BannerPicture());

  SetFormFont(this, FormFont(14));
  connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });

  // The database check runs inside the constructor, before the caller gets a chance to show the
  // window.
  FormCreate();
}

void TDPForm::FormCreate() {
  std::vector<std::string> failures;
  // Only a failed setup is reported. A database that already exists or was just created returns
  // without any message.
  if (EnsureDatabase(appFolder_, &failures) != DatabaseSetup::Failed) return;
  QStringList lines;
  lines
      << QString("ERROR, Can't create the database %1").arg(FromFileName(DatabaseFile(appFolder_)));
  // Each failure text goes on its own line under the header line.
  for (const std::string& failure : failures) lines << FromSystemText(failure);
  ShowMessage(this, lines.join('\n'));
}

void TDPForm::Button4Click() {
  // When no dialog has been set, Setup does nothing. Otherwise exec blocks until the dialog is
  // closed.
  if (setup_ != nullptr) setup_->exec();
}

void TDPForm::Button1Click() { ShowMessage(this, AboutText(programFile_)); }

// close() ends up in closeEvent, so both End and the window's own close button restart the
// service.
void TDPForm::Button3Click() { close(); }

void TDPForm::FormClose() {
  // On stopping, only a failure and a missing service show a message. Every other result,
  // including one already in the wanted state, passes silently.
  switch (StopSvc(manager_, clock_, kOstrapelServiceName)) {
    case kSvcFailed:
      ShowMessage(this, std::string("ERROR, Can't Stop Ostrapel Service"));
      break;
    case kSvcNotOpened:
      ShowMessage(this, std::string("WARNING, Ostrapel Service does not exists"));
      break;
    default:
      break;
  }
  // The start is only attempted after a 1000 ms wait on the injected clock.
  clock_.Sleep(1000);
  switch (StartSvc(manager_, clock_, kOstrapelServiceName)) {
    case kSvcFailed:
      ShowMessage(this, std::string("ERROR, Can't Start Ostrapel Service"));
      break;
    case kSvcNotOpened:
      ShowMessage(this, std::string("WARNING, Ostrapel Service does not exists"));
      break;
    case kSvcAlreadyInState:
      ShowMessage(this, std::string("WARNING, Ostrapel Service already running"));
      break;
    case kSvcStopWaitTimeout:
      ShowMessage(this, std::string("WARNING, Ostrapel Service start timeout"));
      break;
    default:
      break;
  }
}

// The close is always accepted. No result of the restart, and no message box shown during it,
// keeps the window open.
void TDPForm::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
}
