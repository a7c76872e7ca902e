// The main() of the window tests: one QApplication on the offscreen platform for all of them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QString>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // No screen is needed; the program started by a test inherits this too.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  // The offscreen platform cannot raise or size windows by hints and says so on every show.
  static QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (!message.startsWith("This plugin does not support")) previous(type, context, message);
      });
  return RUN_ALL_TESTS();
}
