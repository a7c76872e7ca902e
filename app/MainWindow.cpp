// The main window: its controls, their rules and handlers, and its part in the program's life.
#include "app/MainWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include "app/AboutBox.h"
#include "app/LogListModel.h"
#include "app/WindowRules.h"
#include "parser/ParserData.h"
#include "plugins/DbLibraryUnit.h"
#include "plugins/TagLibraryUnit.h"

// The pictures are compiled into this static library; nothing else would pull them in.
static void InitWindowResources() { Q_INIT_RESOURCE(window); }

namespace tessera {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// A library list's description as the pane shows it: its CR-ended lines, one per row.
QString PaneText(const std::string& described) {
  // Only one trailing line end is dropped, so that the pane shows no empty last row: "a\rb\r"
  // becomes "a\nb", while a deliberate blank line before the end survives.
  QString text = Q(described);
  text.replace('\r', '\n');
  if (text.endsWith('\n')) text.chop(1);
  return text;
}

// Hands back the widget with its own type, so that one expression can create, name and assign it.
// The names are more than labels: those of the tab pages are stored in the settings, and
// ApplyStoredSettings looks the pages up by them, so renaming a page loses the stored choice.
template <typename T>
T* Named(T* widget, const char* name) {
  widget->setObjectName(name);
  return widget;
}

QWidget* Page(const char* name) { return Named(new QWidget, name); }

}  // namespace

// The controls must exist before the panes are filled and the handlers connected, and the handlers
// come after the controls' initial values so that setting those stores nothing. The settings file
// is not read here but at the first show, by ApplyStoredSettings.
TfmTesseraMain::TfmTesseraMain(TWindowOptions options, TWindowHooks hooks, QWidget* parent)
    : QMainWindow(parent),
      options_(std::move(options)),
      hooks_(std::move(hooks)),
      // Posting a call to the window's thread never waits for that thread.
      queue_([this] { QMetaObject::invokeMethod(this, [this] { DrainQueue(); }, Qt::QueuedConnection); }),
      core_(options_.ProgramFolder, options_.SettingsFile) {
  setObjectName("fmTesseraMain");
  // Has to come before BuildControls, which loads its icons from this resource. The helper sits
  // outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
  InitWindowResources();
  BuildControls();
  // Tray hint: the application's title.
  RxTrayIcon1->setToolTip(ApplicationTitle);
  UpdateCaption();
  // The library lists, DbLibs first, and their panes.
  DbLibs = std::make_unique<TDbLibList>(core_.Folders().LibDbFolder);
  TagLibs = std::make_unique<TTagLibList>(core_.Folders().LibTagFolder);
  core_.SetLibraries(DbLibs.get(), TagLibs.get());
  Memo1->setPlainText(PaneText(DbLibs->DescribeLibraries()));
  Memo2->setPlainText(PaneText(TagLibs->DescribeLibraries()));
  StatusPanel0->setText("connections:0");
  // Log lines and the connection count reach the window through the queue; the log calls its
  // sink under its own lock, so the sink only queues.
  core_.Log().SetSink([this](const std::string& line) { queue_.Push(TWindowQueue::TKind::LogLine, line); });
  // The entry carries no number. DrainQueue asks the core for the count when it shows it, so
  // several queued entries end up showing the latest value.
  core_.SetConnectionCountSink([this](const std::string&) { queue_.Push(TWindowQueue::TKind::Connections); });
  core_.SetSessionListSink([this](TSessionList::TChange change, const std::string& id) { SessionListChanged(change, id); });
  ConnectHandlers();
  UpdateEnables();
}

TfmTesseraMain::~TfmTesseraMain() {
  if (!settingsWritten_) WriteSettings();
  core_.Stop();
  core_.Log().SetSink(nullptr);
  core_.SetConnectionCountSink(nullptr);
  core_.SetSessionListSink(nullptr);
  core_.SetLibraries(nullptr, nullptr);
  DbLibs.reset();
  TagLibs.reset();
  if (hooks_.StopInnerPhp) {
    try {
      hooks_.StopInnerPhp();
    } catch (...) {
    }
  }
}

void TfmTesseraMain::BuildControls() {
  resize(820, 520);
  setWindowIcon(QIcon(":/tessera/tessera.png"));

  // Commands, their menus and tool buttons.
  Action_Start = Named(new QAction(QIcon(":/tessera/tray-running.png"), "Запустить / Start", this), "Action_Start");
  Action_Start->setToolTip("Запустить Web-сервер");
  Action_Start->setStatusTip("Запустить Web-сервер");
  Action_Stop = Named(new QAction(QIcon(":/tessera/tray-stopped.png"), "Остановить / Stop", this), "Action_Stop");
  Action_Stop->setToolTip("Остановить Web-сервер");
  Action_Stop->setStatusTip("Остановить Web-сервер");
  Action_ExitProgram = Named(new QAction("Выход из программы / Exit", this), "Action_ExitProgram");
  Action_ExitProgram->setShortcut(QKeySequence(Qt::ALT | Qt::Key_X));
  N2 = Named(new QAction("О программе... / About...", this), "N2");
  ActionSelectDir = Named(new QAction("<<<", this), "ActionSelectDir");

  QMenu* common = Named(menuBar()->addMenu("Общее/Common"), "N1");
  common->addAction(N2);
  common->addSeparator();
  common->addAction(Action_ExitProgram);
  QMenu* control = Named(menuBar()->addMenu("Управление / Control"), "N3");
  control->addAction(Action_Start);
  control->addAction(Action_Stop);

  QToolBar* tools = Named(addToolBar("ToolBar1"), "ToolBar1");
  tools->setMovable(false);
  tools->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  tools->addAction(Action_Start);
  tools->addAction(Action_Stop);
  tools->addSeparator();
  cbActive = Named(new QCheckBox("&Activate"), "cbActive");
  tools->addWidget(cbActive);
  tools->addSeparator();
  tools->addAction(Action_ExitProgram);

  // Page 1: the event log and, beside it, the open sessions.
  PageControl1 = Named(new QTabWidget, "PageControl1");
  setCentralWidget(PageControl1);
  QWidget* sheet1 = Page("TabSheet1");
  auto* split = new QSplitter(Qt::Horizontal);
  lbLog = Named(new QListView, "lbLog");
  // setModel does not take ownership, so the model is made a child of the list view and is deleted
  // with it.
  logModel_ = new TLogListModel(lbLog);
  lbLog->setModel(logModel_);
  // Lets the view measure one row instead of each of up to 8000.
  lbLog->setUniformItemSizes(true);
  lbLog->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lbSessionList = Named(new QListWidget, "lbSessionList");
  split->addWidget(lbLog);
  split->addWidget(lbSessionList);
  split->setStretchFactor(0, 4);
  split->setStretchFactor(1, 1);
  (new QVBoxLayout(sheet1))->addWidget(split);
  PageControl1->addTab(sheet1, "Журнал событий / Event log");

  // Page 2: the settings pages.
  QWidget* sheet2 = Page("TabSheet2");
  PageControl2 = Named(new QTabWidget, "PageControl2");
  (new QVBoxLayout(sheet2))->addWidget(PageControl2);
  PageControl1->addTab(sheet2, "Настройки / Settings");

  // Server.
  QWidget* server = Page("TabSheet5");
  auto* g = new QGridLayout(server);
  int row = 0;
  g->addWidget(new QLabel("Port:"), row, 0);
  edPort = Named(new QLineEdit(DefaultPort), "edPort");
  g->addWidget(edPort, row, 1);
  cbSSL = Named(new QCheckBox("use SSL"), "cbSSL");
  cbSSL->setEnabled(false);  // switched in the settings file only
  g->addWidget(cbSSL, row++, 2);
  cbActiveOnStart = Named(new QCheckBox("Запускать сервер автоматически при старте программы"), "cbActiveOnStart");
  g->addWidget(cbActiveOnStart, row++, 0, 1, 3);
  cbAuthentication = Named(new QCheckBox("Требуется идентификация / Authentication need"), "cbAuthentication");
  g->addWidget(cbAuthentication, row++, 0, 1, 3);
  cbManageSessions = Named(new QCheckBox("Manage user sessions"), "cbManageSessions");
  g->addWidget(cbManageSessions, row++, 0, 1, 3);
  g->addWidget(new QLabel("Максимальное время\nбездействия сессии\n(в минутах) :"), row, 0);
  RxSpinEdit_MaxTimeIdle = Named(new QSpinBox, "RxSpinEdit_MaxTimeIdle");
  // The range also corrects what the settings file holds: a stored 90 is shown as 60, and the
  // StoreControls call at the end of ApplyStoredSettings passes that 60 on to the core.
  RxSpinEdit_MaxTimeIdle->setRange(2, 60);
  RxSpinEdit_MaxTimeIdle->setValue(10);
  g->addWidget(RxSpinEdit_MaxTimeIdle, row++, 1);
  g->addWidget(new QLabel("Пользователь:"), row, 0);
  Edit_DefaultUser = Named(new QLineEdit, "Edit_DefaultUser");
  g->addWidget(Edit_DefaultUser, row++, 1, 1, 2);
  g->addWidget(new QLabel("Пароль:"), row, 0);
  Edit_DefaultPassword = Named(new QLineEdit, "Edit_DefaultPassword");
  Edit_DefaultPassword->setEchoMode(QLineEdit::Password);
  Edit_DefaultPassword->setStyleSheet("lineedit-password-character: 42");  // "*"
  g->addWidget(Edit_DefaultPassword, row++, 1, 1, 2);
  g->setRowStretch(row, 1);
  g->setColumnStretch(2, 1);

  // PHP.
  QWidget* php = Page("TabSheet6");
  auto* pl = new QVBoxLayout(php);
  cbInnerPHP = Named(new QCheckBox("Встроенный интерпретатор PHP / Inner interpreter PHP"), "cbInnerPHP");
  cbInnerPHP->setChecked(true);
  pl->addWidget(cbInnerPHP);
  pl->addWidget(new QLabel("Программа для обработки PHP-скриптов:"));
  Edit1PhpFullName = Named(new QLineEdit(Q(TSettings{}.Edit1PhpFullName)), "Edit1PhpFullName");
  pl->addWidget(Edit1PhpFullName);
  pl->addStretch(1);

  // Content.
  QWidget* content = Page("TabSheet7");
  auto* c = new QGridLayout(content);
  row = 0;
  c->addWidget(new QLabel("Root directory:"), row, 0);
  RootDir = Named(new QLineEdit, "RootDir");
  c->addWidget(RootDir, row, 1);
  RootDirButton = Named(new QToolButton, "RootDirButton");
  RootDirButton->setText("...");
  c->addWidget(RootDirButton, row++, 2);
  RootWeb = Named(new QLineEdit("web"), "RootWeb");
  RootSess = Named(new QLineEdit("sessions"), "RootSess");
  RootAuth = Named(new QLineEdit("auth"), "RootAuth");
  for (QLineEdit* fixed : {RootWeb, RootSess, RootAuth}) {
    fixed->setEnabled(false);  // the folder names are fixed; these only show them
    c->addWidget(fixed, row++, 1);
  }
  auto* history = new QHBoxLayout;
  lbDirCollection = Named(new QListWidget, "lbDirCollection");
  auto* select = Named(new QToolButton, "btnSelectDir");
  // The button takes its text and enabled state from the action, so UpdateEnables only has to
  // switch the action.
  select->setDefaultAction(ActionSelectDir);
  history->addWidget(select, 0, Qt::AlignTop);
  history->addWidget(lbDirCollection, 1);
  c->addLayout(history, row++, 1, 1, 2);
  c->addWidget(new QLabel("Порядок поиска главного файла в корневом каталоге:"), row++, 0, 1, 3);
  MemoIndexFile = Named(new QPlainTextEdit, "MemoIndexFile");
  MemoIndexFile->setPlainText(Q(JoinLines(TSettings{}.MemoIndexFile)));
  c->addWidget(MemoIndexFile, row++, 0, 1, 3);
  c->setColumnStretch(1, 1);

  // Libraries: the two read-only panes.
  QWidget* libraries = Page("TabSheet8");
  PageControl3 = Named(new QTabWidget, "PageControl3");
  (new QVBoxLayout(libraries))->addWidget(PageControl3);
  QWidget* dbPage = Page("TabSheet3");
  Memo1 = Named(new QPlainTextEdit, "Memo1");
  Memo1->setReadOnly(true);
  (new QVBoxLayout(dbPage))->addWidget(Memo1);
  PageControl3->addTab(dbPage, "Базы данных / Databases");
  QWidget* tagPage = Page("TabSheet4");
  Memo2 = Named(new QPlainTextEdit, "Memo2");
  Memo2->setReadOnly(true);
  (new QVBoxLayout(tagPage))->addWidget(Memo2);
  PageControl3->addTab(tagPage, "Дополнительные тэги / Ext Tags");

  QWidget* language = Page("TabSheet9");

  // Common.
  QWidget* general = Page("TabSheet10");
  auto* gl = new QVBoxLayout(general);
  cbEnableLog = Named(new QCheckBox("Включить журнал событий / Event log On"), "cbEnableLog");
  cbEnableLog->setChecked(true);
  gl->addWidget(cbEnableLog);
  CB_MinimizeToTray = Named(new QCheckBox("Сворачивать в трэй"), "CB_MinimizeToTray");
  gl->addWidget(CB_MinimizeToTray);
  gl->addStretch(1);

  PageControl2->addTab(server, "Сервер / Server");
  PageControl2->addTab(php, "Обработка PHP / Work w PHP");
  PageControl2->addTab(content, "Управление содержимым / Content control");
  PageControl2->addTab(libraries, "Библиотеки / Library");
  PageControl2->addTab(language, "Язык / Language");
  PageControl2->addTab(general, "Общие / Common");
  PageControl1->setCurrentWidget(sheet2);
  PageControl2->setCurrentWidget(server);

  StatusPanel0 = Named(new QLabel, "StatusBar1_Panel0");
  Named(statusBar(), "StatusBar1")->addWidget(StatusPanel0);

  // The icon has no parent and is owned by the pointer alone. It stays invisible until AppMinimize
  // or some other caller shows it.
  RxTrayIcon1 = std::make_unique<QSystemTrayIcon>(QIcon(":/tessera/tray-stopped.png"));
  RxTrayIcon1->setObjectName("RxTrayIcon1");
}

void TfmTesseraMain::ConnectHandlers() {
  // Uses clicked and not toggled, because acActivateExecute itself calls setChecked on this box.
  // With toggled, that call would flip the server again. The settings boxes below use toggled on
  // purpose, so that values applied by code reach the core as well.
  connect(cbActive, &QCheckBox::clicked, this, [this] { acActivateExecute(); });
  connect(Action_Start, &QAction::triggered, this, [this] { Action_StartExecute(); });
  connect(Action_Stop, &QAction::triggered, this, [this] { Action_StopExecute(); });
  connect(Action_ExitProgram, &QAction::triggered, this, [this] { close(); });
  connect(ActionSelectDir, &QAction::triggered, this, [this] { ActionSelectDirExecute(); });
  connect(N2, &QAction::triggered, this, [this] { N2Click(); });
  connect(lbDirCollection, &QListWidget::itemSelectionChanged, this, [this] { UpdateEnables(); });
  connect(lbSessionList, &QListWidget::itemDoubleClicked, this, [this] { lbSessionListDblClick(); });

  // The filter sees key presses before the field does and also notices when the field loses focus.
  // Pasted text does not come through it as characters and is cleaned by edPortChange instead.
  edPort->installEventFilter(this);
  connect(edPort, &QLineEdit::textChanged, this, [this] { edPortChange(); });
  connect(edPort, &QLineEdit::returnPressed, this, [this] { edPortExit(); });
  connect(cbSSL, &QCheckBox::toggled, this, [this](bool on) { cbSSLClick(on); });
  // A typed root folder takes effect when the operator leaves the field, so that the
  // folders are not made under every folder that an unfinished text happens to name.
  connect(RootDir, &QLineEdit::editingFinished, this, [this] { RootDirChange(); });
  connect(RootDirButton, &QToolButton::clicked, this, [this] {
    QString chosen = QFileDialog::getExistingDirectory(this, "Root directory:", RootDir->text());
    if (!chosen.isEmpty()) SetRootDirText(chosen);
  });

  // Every other control hands its value to the core at once: the editable ones take effect at
  // the next request.
  auto store = [this] { StoreControls(); };
  for (QCheckBox* box : {cbActiveOnStart, cbAuthentication, cbEnableLog, cbManageSessions, cbInnerPHP, CB_MinimizeToTray})
    connect(box, &QCheckBox::toggled, this, store);
  for (QLineEdit* edit : {Edit1PhpFullName, Edit_DefaultPassword, Edit_DefaultUser})
    connect(edit, &QLineEdit::textChanged, this, store);
  connect(MemoIndexFile, &QPlainTextEdit::textChanged, this, store);
  connect(RxSpinEdit_MaxTimeIdle, &QSpinBox::valueChanged, this, store);
  connect(PageControl1, &QTabWidget::currentChanged, this, store);
  connect(PageControl2, &QTabWidget::currentChanged, this, store);
  connect(RxTrayIcon1.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) { RxTrayIcon1Click(reason); });
}

bool TfmTesseraMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edPort) {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      QString text = key->text();
      // Editing keys and shortcuts (no text, control characters, Ctrl+...) pass; of the
      // characters only digits do.
      bool typed = text.size() == 1 && text[0].unicode() >= 0x20 && text[0].unicode() != 0x7f &&
                   !(key->modifiers() & Qt::ControlModifier);
      // A character beyond ASCII is passed on as 0x7f instead of being cut to one byte, since
      // cutting could turn it into a digit: U+0130 would become 0x30, which is "0". Returning true
      // swallows the key, so the field never sees it.
      if (typed && !edPortKeyPress(text[0].unicode() < 0x80 ? static_cast<char>(text[0].unicode()) : '\x7f'))
        return true;
    } else if (event->type() == QEvent::FocusOut) {
      edPortExit();
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

// Keeps the stored port equal to the cleaned text, whether it was typed, pasted or set by code.
// The nested call made by setText does the storing, so the uncleaned text never reaches the core.
// This relies on the rule function leaving text that is already clean unchanged; otherwise the
// calls would not end.
void TfmTesseraMain::edPortChange() {
  // The namespace must be spelled out, as the plain name would find this method.
  std::string digits = tessera::edPortChange(S(edPort->text()));
  if (Q(digits) != edPort->text()) {
    edPort->setText(Q(digits));  // runs this handler again with the clean text
    return;
  }
  StoreControls();
}

// Storing is left to edPortChange, which setText triggers only when the text really differs.
void TfmTesseraMain::edPortExit() { edPort->setText(Q(tessera::edPortExit(S(edPort->text())))); }

// The explicit StoreControls is needed even though a new port would be stored through
// edPortChange: when the rule returns the port already shown, setText signals nothing and the
// changed SSL flag would not reach the core.
void TfmTesseraMain::cbSSLClick(bool on) {
  edPort->setText(Q(tessera::cbSSLClick(on)));
  StoreControls();
}

// Setting the text by code does not emit editingFinished, so the change has to be applied by hand.
// Code that replaces the root folder should go through here and not call setText alone.
void TfmTesseraMain::SetRootDirText(const QString& text) {
  RootDir->setText(text);
  RootDirChange();
}

void TfmTesseraMain::RootDirChange() {
  std::string root = S(RootDir->text());
  core_.UpdateSettings([&](TSettings& s) { s.RootDir = root; });
  core_.RefreshRootFolders();
}

void TfmTesseraMain::ActionSelectDirExecute() {
  QListWidgetItem* item = lbDirCollection->currentItem();
  // While the root field is disabled the folder must not change, so a chosen history entry is
  // ignored then too.
  if (item && RootDir->isEnabled()) SetRootDirText(item->text());
}

// Copies the controls into the core's settings as one update, whichever of them changed. RootDir
// is left out on purpose: its text may be half typed, and a change in another control must not
// make it take effect. It reaches the core through RootDirChange and WriteSettings. Both tab
// widgets need a current page here, since their pages' names are read without a check.
void TfmTesseraMain::StoreControls() {
  core_.UpdateSettings([&](TSettings& s) {
    s.PageControl1_ActivePage = S(PageControl1->currentWidget()->objectName());
    s.PageControl2_ActivePage = S(PageControl2->currentWidget()->objectName());
    s.Edit1PhpFullName = S(Edit1PhpFullName->text());
    s.MemoIndexFile = SplitLines(S(MemoIndexFile->toPlainText()));
    s.MaxTimeIdle = RxSpinEdit_MaxTimeIdle->value();
    s.cbActiveOnStart = cbActiveOnStart->isChecked();
    s.edPort = S(edPort->text());
    s.cbAuthentication = cbAuthentication->isChecked();
    s.cbEnableLog = cbEnableLog->isChecked();
    s.cbManageSessions = cbManageSessions->isChecked();
    s.cbSSL = cbSSL->isChecked();
    s.Edit_DefaultPassword = S(Edit_DefaultPassword->text());
    s.Edit_DefaultUser = S(Edit_DefaultUser->text());
    s.cbInnerPHP = cbInnerPHP->isChecked();
    s.CB_MinimizeToTray = CB_MinimizeToTray->isChecked();
    s.RootAuth = S(RootAuth->text());
    s.RootSess = S(RootSess->text());
    s.RootWeb = S(RootWeb->text());
    // The history is rebuilt from the list widget each time, so the widget holds the true copy and
    // entries must be added there.
    s.lbDirCollection.clear();
    for (int i = 0; i < lbDirCollection->count(); ++i) s.lbDirCollection.push_back(S(lbDirCollection->item(i)->text()));
  });
}

bool TfmTesseraMain::ApplyStoredSettings() {
  bool runAsked = core_.LoadSettings();
  // This must be a copy. The setters below run handlers, and the first one that fires calls
  // StoreControls, which overwrites the core's settings with controls not yet loaded. The values
  // still to be applied would be lost if they were read from the core one by one.
  const TSettings s = core_.Settings();
  auto page = [](QTabWidget* pages, const std::string& name) {
    // An unknown page name leaves the current page alone. The search goes through nested widgets
    // too, so "TabSheet5" asked of PageControl1 is found inside PageControl2, and the index check
    // then rejects it because it is not a page of PageControl1 itself.
    if (auto* w = pages->findChild<QWidget*>(Q(name)); w && pages->indexOf(w) >= 0) pages->setCurrentWidget(w);
  };
  page(PageControl1, s.PageControl1_ActivePage);
  page(PageControl2, s.PageControl2_ActivePage);
  Edit1PhpFullName->setText(Q(s.Edit1PhpFullName));
  MemoIndexFile->setPlainText(Q(JoinLines(s.MemoIndexFile)));
  RxSpinEdit_MaxTimeIdle->setValue(s.MaxTimeIdle);
  cbActiveOnStart->setChecked(s.cbActiveOnStart);
  edPort->setText(Q(s.edPort));
  // cbActive: a stored True is honoured by FormShow.
  cbAuthentication->setChecked(s.cbAuthentication);
  cbEnableLog->setChecked(s.cbEnableLog);
  cbManageSessions->setChecked(s.cbManageSessions);
  cbSSL->setChecked(s.cbSSL);
  Edit_DefaultPassword->setText(Q(s.Edit_DefaultPassword));
  Edit_DefaultUser->setText(Q(s.Edit_DefaultUser));
  cbInnerPHP->setChecked(s.cbInnerPHP);
  CB_MinimizeToTray->setChecked(s.CB_MinimizeToTray);
  SetRootDirText(Q(s.RootDir));
  RootAuth->setText(Q(s.RootAuth));
  RootSess->setText(Q(s.RootSess));
  RootWeb->setText(Q(s.RootWeb));
  lbDirCollection->clear();
  for (const std::string& dir : s.lbDirCollection) lbDirCollection->addItem(Q(dir));
  // The folder names and the history list have no handler that stores them, so this last call
  // hands them over, together with values the controls have corrected.
  StoreControls();
  return runAsked;
}

void TfmTesseraMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // A show event also comes when the window returns from the tray. Loading again then would throw
  // away the operator's changes and could start the server.
  if (firstShown_) return;
  firstShown_ = true;
  bool runAsked = ApplyStoredSettings();
  // --root and --port hold for this run; what was stored is what gets written back.
  storedRoot_ = S(RootDir->text());
  storedPort_ = S(edPort->text());
  if (!options_.RootOverride.empty()) SetRootDirText(Q(options_.RootOverride));
  if (options_.PortOverride) edPort->setText(Q(*options_.PortOverride));
  FormShow(runAsked);
}

void TfmTesseraMain::FormShow(bool runAsked) {
  // Without a hook the check box keeps its stored value; only a hook that returns false clears and
  // locks it. This has to follow ApplyStoredSettings, which would otherwise tick the box again.
  if (hooks_.StartInnerPhp && !hooks_.StartInnerPhp(core_.Folders().LibPhpFolder)) {
    cbInnerPHP->setChecked(false);
    cbInnerPHP->setEnabled(false);
  }
  bool startArg = std::any_of(options_.Args.begin(), options_.Args.end(),
                              [](const std::string& a) { return LowerAscii(a) == "start"; });
  // A stored running state counts like "start": honoured once everything is applied, so that
  // the server never starts over a root folder or switches that are about to change.
  if ((runAsked || startArg || cbActiveOnStart->isChecked()) && !core_.Listening()) acActivateExecute();
  RootDirChange();
}

void TfmTesseraMain::acActivateExecute() {
  // A root folder typed but not yet left takes effect now.
  if (RootDir->isEnabled() && S(RootDir->text()) != core_.Settings().RootDir) RootDirChange();
  StoreControls();
  // The core clears the session list through the queue, so entries queued before cannot
  // come back.
  if (core_.Listening()) core_.Stop();
  else core_.Start();
  const bool on = core_.Listening();
  trayRunning_ = on;
  RxTrayIcon1->setIcon(QIcon(on ? ":/tessera/tray-running.png" : ":/tessera/tray-stopped.png"));
  cbActive->setChecked(on);
  UpdateEnables();
  UpdateCaption();
  // A --root folder holds for this run only, so it does not join the stored history either.
  bool runOnlyRoot = !options_.RootOverride.empty() && S(RootDir->text()) == options_.RootOverride;
  if (!runOnlyRoot && lbDirCollection->findItems(RootDir->text(), Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty())
    lbDirCollection->addItem(RootDir->text());
  StoreControls();
  DrainQueue();
}

// Both actions check the box first because the command behind them is a flip: a second Start would
// otherwise stop the server.
void TfmTesseraMain::Action_StartExecute() {
  if (!cbActive->isChecked()) acActivateExecute();
}

void TfmTesseraMain::Action_StopExecute() {
  if (cbActive->isChecked()) acActivateExecute();
}

void TfmTesseraMain::UpdateCaption() {
  QString caption = Q(CaptionText(core_.Listening()));
  setWindowTitle(caption);
  QGuiApplication::setApplicationDisplayName(caption);
}

void TfmTesseraMain::UpdateEnables() {
  // Qt can keep a current item after its selection is cleared, so both are required before the
  // history entry counts as chosen.
  TEnableRules r = EnableRules(cbActive->isChecked(), lbDirCollection->currentItem() != nullptr &&
                                                          !lbDirCollection->selectedItems().isEmpty());
  Action_Start->setEnabled(r.Start);
  Action_Stop->setEnabled(r.Stop);
  for (QWidget* w : std::initializer_list<QWidget*>{edPort, cbAuthentication, cbEnableLog, cbManageSessions})
    w->setEnabled(r.ServerFields);
  RootDir->setEnabled(r.RootDir);
  RootDirButton->setEnabled(r.RootDir);
  ActionSelectDir->setEnabled(r.SelectDir);
}

void TfmTesseraMain::SessionListChanged(TSessionList::TChange change, const std::string& id) {
  switch (change) {
    case TSessionList::TChange::Added:
      queue_.Push(TWindowQueue::TKind::AddSession, id);
      break;
    case TSessionList::TChange::Removed:
      queue_.Push(TWindowQueue::TKind::RemoveSession, id);
      break;
    case TSessionList::TChange::Cleared:
      queue_.Push(TWindowQueue::TKind::ClearSessions);
      break;
  }
}

// Log lines are gathered and added in batches, because each AppendLines call makes the view
// update. A batch ends at the first entry of another kind, which keeps the queued order: two log
// lines, an added session and one more line give two appends with the session in between.
void TfmTesseraMain::DrainQueue() {
  QStringList lines;
  auto flushLines = [&] {
    if (lines.isEmpty()) return;
    logModel_->AppendLines(lines);
    lines.clear();
    // The view follows the newest line.
    QModelIndex last = logModel_->index(logModel_->rowCount() - 1);
    lbLog->setCurrentIndex(last);
    lbLog->scrollTo(last);
  };
  for (TWindowQueue::TEntry& e : queue_.Drain()) {
    using K = TWindowQueue::TKind;
    if (e.Kind == K::LogLine) {
      lines.push_back(Q(e.Text));
      continue;
    }
    flushLines();
    QString id = Q(e.Text);
    switch (e.Kind) {
      case K::AddSession:
        // An identifier already listed is not added again, so a repeated Added entry has no
        // effect.
        if (lbSessionList->findItems(id, Qt::MatchExactly | Qt::MatchCaseSensitive).isEmpty())
          lbSessionList->addItem(id);
        break;
      case K::RemoveSession:
        // takeItem only detaches the item from the list, so it must be deleted here. The loop runs
        // over the result of the search and not over the list, which is why removing rows inside
        // it works; an unknown identifier gives an empty result.
        for (QListWidgetItem* item : lbSessionList->findItems(id, Qt::MatchExactly | Qt::MatchCaseSensitive))
          delete lbSessionList->takeItem(lbSessionList->row(item));
        break;
      case K::ClearSessions:
        lbSessionList->clear();
        break;
      case K::Connections:
        StatusPanel0->setText(Q(ConnectionsText(core_.ConnectionCount())));
        break;
      case K::LogLine:
        break;
    }
  }
  flushLines();
}

void TfmTesseraMain::lbSessionListDblClick() {
  QListWidgetItem* item = lbSessionList->currentItem();
  if (!item) return;
  if (hooks_.EndSession) hooks_.EndSession(S(item->text()));
  else core_.EndSession(S(item->text()));
}

// The question is asked only while the server runs, and Yes means staying open: the event is
// ignored and nothing is written. Otherwise the server is stopped before the settings are saved. A
// failed save is reported but does not keep the window open.
void TfmTesseraMain::closeEvent(QCloseEvent* event) {
  if (cbActive->isChecked()) {
    QString question = QString::fromUtf8(CloseQuestion);
    bool keepRunning = hooks_.AskCancelExit
                           ? hooks_.AskCancelExit(question)
                           : QMessageBox::question(this, QString(), question, QMessageBox::Yes | QMessageBox::No,
                                                   QMessageBox::Yes) == QMessageBox::Yes;
    if (keepRunning) {
      event->ignore();
      return;
    }
    acActivateExecute();
  }
  // The log goes with the window, so a failed write is shown before it does.
  if (!WriteSettings()) QMessageBox::warning(this, QString(), Q(core_.SettingsFailure()));
  event->accept();
}

// The core keeps the values of this run, so the stored ones are swapped in only for the save and
// then taken out again. With 8080 stored and --port 9000, the file gets 8080 and the core returns
// to 9000. If the operator has changed the field to 9001, it no longer equals the override and
// 9001 is written. StoreControls must run before the swap, as it would put the field's port back.
bool TfmTesseraMain::WriteSettings() {
  StoreControls();
  std::string root = S(RootDir->text()), port = S(edPort->text());
  bool rootOverridden = !options_.RootOverride.empty() && root == options_.RootOverride;
  bool portOverridden = options_.PortOverride && port == *options_.PortOverride;
  core_.UpdateSettings([&](TSettings& s) {
    s.RootDir = rootOverridden ? storedRoot_ : root;
    if (portOverridden) s.edPort = storedPort_;
  });
  bool written = core_.SaveSettings();
  core_.UpdateSettings([&](TSettings& s) {
    s.RootDir = root;
    s.edPort = port;
  });
  // Set even when the save failed, so that the destructor does not try a second time.
  settingsWritten_ = true;
  return written;
}

// Stopping the server first also clears cbActive, so a close event that reaches the window
// afterwards asks no question.
void TfmTesseraMain::Shutdown() {
  if (core_.Listening()) acActivateExecute();
  // Nobody is asked on a stop signal: a failed write goes to standard error.
  if (!WriteSettings()) std::fprintf(stderr, "tessera: %s\n", core_.SettingsFailure().c_str());
  QCoreApplication::quit();
}

void TfmTesseraMain::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && isMinimized()) AppMinimize();
}

void TfmTesseraMain::AppMinimize() {
  if (!CB_MinimizeToTray->isChecked()) return;
  // The icon appears before the window is hidden, so that the operator has something to click to
  // get it back.
  RxTrayIcon1->show();
  // Hidden after the state change has finished, which drops the taskbar entry.
  QTimer::singleShot(0, this, [this] { hide(); });
}

void TfmTesseraMain::AppRestore() {
  if (!CB_MinimizeToTray->isChecked()) return;
  RxTrayIcon1->hide();
  raise();
  activateWindow();
}

void TfmTesseraMain::RxTrayIcon1Click(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::Trigger) return;  // the left button
  // The window is hidden at this point and has to be shown before AppRestore can raise and
  // activate it.
  showNormal();
  AppRestore();
}

// Widgets may be touched only on the window's thread, so the work is posted there. The queued
// connection makes this return at once even when called from that same thread.
void TfmTesseraMain::RequestRaise() {
  QMetaObject::invokeMethod(this, [this] { BringToFront(); }, Qt::QueuedConnection);
}

// Unlike AppRestore, this does not depend on CB_MinimizeToTray, so it also works if the box was
// cleared in the meantime.
void TfmTesseraMain::BringToFront() {
  showNormal();
  RxTrayIcon1->hide();
  raise();
  activateWindow();
}

// The port is taken from the field at each opening, so the links follow its current text. exec
// blocks until the box is closed, which is why it can live on the stack despite having a parent.
void TfmTesseraMain::N2Click() {
  TAboutBox about(this, PortNumber(S(edPort->text())));
  about.exec();
}

}  // namespace tessera
