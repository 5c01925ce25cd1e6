// TDPForm: the main window of the configuration program. Creating it makes
// the database when the installation has none; its buttons open the Setup
// dialog and the About box; closing it restarts the worklist service, so
// the service reads the settings that the Setup dialog may have changed.
#pragma once

#include <QWidget>
#include <string>

class QCloseEvent;
class QDialog;
class QLabel;
class QPushButton;
class ServiceManager;
class TickClock;

class TDPForm : public QWidget {
 public:
  // `appFolder` is the installation folder (ends with '/'), `programFile`
  // the program file whose version the About box shows. The service
  // control runs on `manager` and waits on `clock`. Runs FormCreate.
  TDPForm(std::string appFolder, std::string programFile, ServiceManager& manager, TickClock& clock,
          QWidget* parent = nullptr);

  // The dialog that "Setup" shows.
  void SetSetupDialog(QDialog* dialog) { setup_ = dialog; }

  // Creates the database when the file is missing; a creation that failed
  // in any step is shown in a message box.
  void FormCreate();
  void Button4Click();  // Setup
  void Button1Click();  // About
  void Button3Click();  // End: closes the window
  // Stops and, one second later, starts the service, with a message box
  // for each result that is not plain success.
  void FormClose();

  const std::string& AppFolder() const { return appFolder_; }

  QPushButton* Button4;
  QPushButton* Button1;
  QPushButton* Button3;
  QLabel* Image1;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::string appFolder_;
  std::string programFile_;
  ServiceManager& manager_;
  TickClock& clock_;
  QDialog* setup_ = nullptr;
};

// The About box's text for a program file: "Worklist Server, V" and the
// version it carries ("" when it carries none).
std::string AboutText(const std::string& programFile);
