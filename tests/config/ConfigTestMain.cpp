// The configuration program's tests run with one QApplication on the
// offscreen platform (no display needed), in the program's own look.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>

#include "config/SlateStyle.h"

namespace {

// The offscreen platform's remarks about what it cannot do are no news.
void QuietMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (message.contains("propagateSizeHints") || message.contains("XDG_RUNTIME_DIR")) return;
  fprintf(stderr, "%s%s\n",
          type == QtWarningMsg ? "Qt warning: " : "Qt: ", message.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qInstallMessageHandler(QuietMessages);
  QApplication application(argc, argv);
  ApplySlateStyle(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
