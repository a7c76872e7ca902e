// Takes the README's pictures of the window on the screen it is given (a virtual one under
// Xvfb): the event log while the demo is being visited, and the server settings page.
// Usage: window_pictures OUTPUT_DIR PROGRAM_FOLDER ROOT_FOLDER
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>
#include <cstdio>
#include <string>

#include "app/MainWindow.h"
#include "tests/e2e/Harness.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: window_pictures OUTPUT_DIR PROGRAM_FOLDER ROOT_FOLDER\n");
    return 2;
  }
  const std::string out = argv[1], program = argv[2], root = argv[3];
  QApplication app(argc, argv);
  tessera::e2e::TTempDir scratch;  // settings of this run only
  tessera::TWindowOptions options;
  options.ProgramFolder = program + "/";
  options.SettingsFile = scratch.Path() + "/tessera.ini";
  options.RootOverride = root;
  tessera::TfmTesseraMain window(std::move(options), {});
  window.resize(960, 600);
  window.show();
  window.findChild<QLineEdit*>("edPort")->setText("0");
  window.findChild<QAction*>("Action_Start")->trigger();
  if (!window.Core().Listening()) {
    std::fprintf(stderr, "window_pictures: the server did not start\n");
    return 1;
  }
  for (const char* target : {"/", "/products.thtml", "/products.thtml?p=1", "/style.css", "/missing.html"})
    tessera::e2e::Http(window.Core().ListeningPort(),
                       std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  auto* pages = window.findChild<QTabWidget*>("PageControl1");
  auto take = [&](const char* sheet, const std::string& file) {
    pages->setCurrentWidget(window.findChild<QWidget*>(sheet));
    QTest::qWait(500);  // the queued log lines and the repaint
    if (!window.grab().save(QString::fromStdString(out + "/" + file))) {
      std::fprintf(stderr, "window_pictures: %s/%s cannot be written\n", out.c_str(), file.c_str());
      return false;
    }
    return true;
  };
  bool ok = take("TabSheet1", "window-log.png");
  window.findChild<QTabWidget*>("PageControl2")->setCurrentWidget(window.findChild<QWidget*>("TabSheet5"));
  ok = take("TabSheet2", "window-settings.png") && ok;
  window.findChild<QAction*>("Action_Stop")->trigger();
  return ok ? 0 : 1;
}
