// The About box.
#include "app/AboutBox.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessera {

namespace {
QLabel* Link(const QString& address, const char* name) {
  auto* link = new QLabel(QString("<a href=\"%1\">%1</a>").arg(address));
  link->setObjectName(name);
  link->setTextFormat(Qt::RichText);
  link->setTextInteractionFlags(Qt::TextBrowserInteraction);
  link->setOpenExternalLinks(true);  // the system's browser
  return link;
}
}  // namespace

TAboutBox::TAboutBox(QWidget* parent, long port) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  setObjectName("AboutBox");
  setModal(true);
  auto* frame = new QFrame;
  frame->setFrameShape(QFrame::Box);
  // The dialog has no window border, so the zero margins let the frame's line run along its very
  // edge and act as the border.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(frame);
  auto* layout = new QVBoxLayout(frame);
  auto* picture = new QLabel;
  picture->setObjectName("ProgramIcon");
  picture->setPixmap(QPixmap(":/tessera/tessera.png"));
  picture->setAlignment(Qt::AlignCenter);
  layout->addWidget(picture);
  auto* description = new QLabel(
      "Tessera: способ легкой и быстрой\n"
      "разработки клиент-серверных приложений\n"
      "с использование web-технологий и СУБД Oracle.");
  description->setObjectName("Comments");
  description->setAlignment(Qt::AlignCenter);
  layout->addWidget(description);
  auto* version = new QLabel(QString("Версия ") + VersionText);
  version->setObjectName("Version");
  version->setAlignment(Qt::AlignCenter);
  layout->addWidget(version);
  // Both links lead to the local server: its start page and its session page.
  QString site = QString("http://localhost:%1/").arg(port);
  layout->addWidget(Link(site, "LinkSite"), 0, Qt::AlignCenter);
  layout->addWidget(Link(site + "session", "LinkSession"), 0, Qt::AlignCenter);
  auto* close = new QPushButton("Закрыть");
  close->setObjectName("btnClose");
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(close, 0, Qt::AlignCenter);
}

// Both centres are taken in different coordinates: the owner's on the screen, the box's own as
// half its size. For an owner at 100,100 sized 800x600 and a box of 400x300, 499,399 minus 199,149
// moves the box to 300,250. Without a parent the default placement stays.
void TAboutBox::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (QWidget* owner = parentWidget()) {
    QRect frame = owner->frameGeometry();
    move(frame.center() - rect().center());
  }
}

}  // namespace tessera
