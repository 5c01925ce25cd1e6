// Helpers of the configuration program's tests: the message boxes the
// windows show, answered and written down; the log lines; a folder with
// the program's installation files.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/Log.h"
#include "platform/TickClock.h"
#include "support/TestSupport.h"

// Values the Setup dialog does not save, nor do its Echo and Ping use: AE
// titles (WL_AET, PACS_AET) and addresses (PACS_IP), each with the rule its
// message gives after the key.
inline const std::string kAETitleRule =
    " must be an AE title: 1 to 16 ASCII characters without a backslash or control character";
inline const std::string kAddressRule = " must be an IPv4 address or a host name";
inline std::vector<QString> UnusableAETitles() {
  return {"",        "   ",     "SEVENTEEN_CHARS_1",       "THIRTY_CHARACTERS_LONG_TITLE_X",
          "WL\\AET", "WL\tAET", QString::fromUtf8("ÄRZTE")};
}
inline std::vector<QString> UnusableAddresses() {
  return {"300.1.2.3", "", "pacs host", "pacs..lan"};
}

// Answers every modal message box with OK while it lives and keeps what
// each one said, and the clock's ticks when it came up.
class MessageBoxes {
 public:
  struct Box {
    std::string title;
    std::string text;
    std::uint32_t ticks = 0;
  };

  explicit MessageBoxes(TickClock* clock = nullptr) : clock_(clock) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Answer(); });
    timer_.start(1);
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Box& box : boxes) texts.push_back(box.text);
    return texts;
  }

  std::vector<Box> boxes;

 private:
  void Answer() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    boxes.push_back({box->windowTitle().toStdString(), box->text().toStdString(),
                     clock_ != nullptr ? clock_->Ticks() : 0});
    box->done(QMessageBox::Ok);
  }

  TickClock* clock_;
  QTimer timer_;
};

// Runs `step` once the next modal dialog is up (from inside its event loop).
inline void WhenModal(std::function<void(QWidget*)> step) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, step] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    step(modal);
  });
  timer->start(1);
}

// The log lines written while it lives, without their times.
class LogLines {
 public:
  LogLines() { SetLogTargets(dir_.file("log.txt"), "", ""); }
  ~LogLines() { ClearLogTargets(); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    if (!testsupport::FileExists(dir_.file("log.txt"))) return lines;
    const std::string all = testsupport::ReadFile(dir_.file("log.txt"));
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(start, end - start);
      const std::size_t comma = line.find(", ");
      lines.push_back(comma == std::string::npos ? line : line.substr(comma + 2));
      start = end + 1;
    }
    return lines;
  }

 private:
  testsupport::TempDir dir_;
};
