// PELOMA: the configuration program of the worklist service. It prepares
// the installation folder it lies in (database, settings) and restarts the
// service when its window closes.
#include <QApplication>

#include "common/Log.h"
#include "config/SlateStyle.h"
#include "config/TDPForm.h"
#include "config/TForm2.h"
#include "platform/ProgramFolder.h"
#include "platform/SystemdServiceManager.h"
#include "platform/TickClock.h"
#include "settings/SettingsKeys.h"

int main(int argc, char** argv) {
  try {
    QApplication application(argc, argv);
    ApplySlateStyle(application);
    SystemdServiceManager services;
    TDPForm DPForm(ProgramFolder(), ProgramFile(), services, SystemTickClock());
    TForm2 Form2(SettingsFile(ProgramFolder()), &DPForm);
    DPForm.SetSetupDialog(&Form2);
    DPForm.show();
    application.exec();
  } catch (...) {
    WriteLog("*** WinMain un-Handled Exception ---");
  }
  return 0;
}
