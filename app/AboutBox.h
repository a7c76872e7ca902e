// The About box: the program's picture, description, version, two links and a close button.
#pragma once

#include <QDialog>

#include "server/Version.h"

namespace tessera {

class TAboutBox : public QDialog {
  Q_OBJECT
 public:
  // Called by the menu item "О программе... / About...": a borderless modal box over `parent`;
  // its links point at the local server on `port`.
  TAboutBox(QWidget* parent, long port);

 protected:
  // Centres the box on the main window.
  void showEvent(QShowEvent* event) override;
};

}  // namespace tessera
