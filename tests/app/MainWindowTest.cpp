// Tests of the real main window on Qt's offscreen platform: its controls, rules and handlers,
// the settings through its controls, the event log and session list, the tray and the close
// question.
#include "app/MainWindow.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/AboutBox.h"
#include "app/LogListModel.h"
#include "server/CommonData.h"
#include "tests/e2e/Harness.h"

namespace tessera {
namespace {

// The whole reply to a GET request for "/".
std::string Get(std::uint16_t port) { return e2e::Get(port, "/"); }

// Each test gets a folder of its own, which serves as program folder, settings folder and home of
// the key and instance names. A test calls Open before using the helpers that look into the
// window, since window_ is null until then. Calling Open again stands for a restart of the program
// over the same files.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/tessera-window-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The secret store's key and the single-instance names stay inside the test's folder.
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    ::mkdir((dir_ + "/run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
  }
  // The window goes before the folder, as it still works with files there while it is being
  // destroyed.
  void TearDown() override {
    window_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }

  // FormCreate, then the first show (settings applied, FormShow).
  TfmTesseraMain& Open(std::vector<std::string> args = {}, TWindowHooks hooks = {}, std::string rootOverride = {}) {
    // Without this the new window would be constructed while the old one still lived, because the
    // assignment below destroys the old one last.
    window_.reset();
    TWindowOptions options;
    options.ProgramFolder = dir_ + "/";
    options.SettingsFile = Ini();
    options.Args = std::move(args);
    options.RootOverride = std::move(rootOverride);
    window_ = std::make_unique<TfmTesseraMain>(std::move(options), std::move(hooks));
    window_->show();
    return *window_;
  }
  std::string Ini() const { return dir_ + "/tessera.ini"; }
  // The temporary stream is closed at the end of the statement, so the text is on disk when this
  // returns. Earlier content is replaced.
  void WriteIni(const std::string& text) { std::ofstream(Ini()) << text; }
  // Returns the bytes unchanged, line ends included; a missing file reads as an empty text.
  std::string ReadIni() {
    std::stringstream s;
    s << std::ifstream(Ini()).rdbuf();
    return s.str();
  }

  // Looks a child up by its Qt object name. A missing one, or one of another type, is reported
  // with its name and returned as null.
  template <typename T>
  T* Find(const char* name) {
    T* found = window_->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // The cast relies on lbLog being given a TLogListModel by the window.
  QStringList LogLines() {
    auto* model = static_cast<TLogListModel*>(Find<QListView>("lbLog")->model());
    return model->Lines();
  }
  QStringList Sessions() {
    QStringList ids;
    auto* list = Find<QListWidget>("lbSessionList");
    for (int i = 0; i < list->count(); ++i) ids << list->item(i)->text();
    return ids;
  }
  // Runs the window's event loop until `done` holds (or two seconds pass).
  template <typename F>
  bool Until(F done) {
    // Events are handled between the checks, which is what lets changes queued by other threads
    // reach the controls.
    return QTest::qWaitFor(done, 2000);
  }
  // An empty root: the program folder, whose "web" the window made at its creation.
  void SetRootDirOfProgram() {
    // setText alone does not emit editingFinished, so the signal is sent by hand to run the
    // handler as leaving the field would.
    auto* root = Find<QLineEdit>("RootDir");
    root->setText("");
    emit root->editingFinished();
  }
  // Listens on a free port: the port field takes "0".
  void UseAnyPort() { Find<QLineEdit>("edPort")->setText("0"); }

  std::string dir_;
  // Null until Open is called; tests that need the window's destruction reset it themselves.
  std::unique_ptr<TfmTesseraMain> window_;
};

// Opened with no settings file, so the controls show the defaults of TSettings.
TEST_F(Window, IsCreatedWithItsCaptionsNamesAndDefaults) {
  TfmTesseraMain& w = Open();
  EXPECT_EQ(w.windowTitle(), "Web server Tessera : inactive");
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "Web server Tessera : inactive");
  EXPECT_EQ(w.TrayIcon().toolTip(), "Web tessera. Halvard Co Ltd");
  // The first caption has a small letter; once visitors have been served, the tests below expect
  // "Connections:0".
  EXPECT_EQ(Find<QLabel>("StatusBar1_Panel0")->text(), "connections:0");

  struct {
    const char* pages;
    const char* page;
    const char* caption;
  } pages[] = {
      {"PageControl1", "TabSheet1", "Журнал событий / Event log"},
      {"PageControl1", "TabSheet2", "Настройки / Settings"},
      {"PageControl2", "TabSheet5", "Сервер / Server"},
      {"PageControl2", "TabSheet6", "Обработка PHP / Work w PHP"},
      {"PageControl2", "TabSheet7", "Управление содержимым / Content control"},
      {"PageControl2", "TabSheet8", "Библиотеки / Library"},
      {"PageControl2", "TabSheet9", "Язык / Language"},
      {"PageControl2", "TabSheet10", "Общие / Common"},
      {"PageControl3", "TabSheet3", "Базы данных / Databases"},
      {"PageControl3", "TabSheet4", "Дополнительные тэги / Ext Tags"},
  };
  for (const auto& p : pages) {
    auto* tabs = Find<QTabWidget>(p.pages);
    // The page is searched for under its own tab control. indexOf gives -1 for a page that is not
    // there, and the assertion then stops before tabText is asked for it.
    int index = tabs->indexOf(tabs->findChild<QWidget*>(p.page));
    ASSERT_GE(index, 0) << p.page;
    EXPECT_EQ(tabs->tabText(index), p.caption);
  }
  // These are the defaults PageControl1_ActivePage and PageControl2_ActivePage.
  EXPECT_EQ(Find<QTabWidget>("PageControl1")->currentWidget()->objectName(), "TabSheet2");
  EXPECT_EQ(Find<QTabWidget>("PageControl2")->currentWidget()->objectName(), "TabSheet5");

  // cbSSL is the one box that starts disabled. cbInnerPHP stays ticked here, where no
  // StartInnerPhp hook is given; a hook that returns false clears and disables it, as a later test
  // shows.
  struct {
    const char* name;
    const char* caption;
    bool checked, enabled;
  } boxes[] = {
      {"cbActive", "&Activate", false, true},
      {"cbActiveOnStart", "Запускать сервер автоматически при старте программы", false, true},
      {"cbAuthentication", "Требуется идентификация / Authentication need", false, true},
      {"cbEnableLog", "Включить журнал событий / Event log On", true, true},
      {"cbManageSessions", "Manage user sessions", false, true},
      {"cbSSL", "use SSL", false, false},
      {"cbInnerPHP", "Встроенный интерпретатор PHP / Inner interpreter PHP", true, true},
      {"CB_MinimizeToTray", "Сворачивать в трэй", false, true},
  };
  for (const auto& b : boxes) {
    auto* box = Find<QCheckBox>(b.name);
    EXPECT_EQ(box->text(), b.caption);
    EXPECT_EQ(box->isChecked(), b.checked) << b.name;
    EXPECT_EQ(box->isEnabled(), b.enabled) << b.name;
  }
  // The three disabled fields show the fixed folder names under the root, which are not settings.
  struct {
    const char* name;
    const char* text;
    bool enabled;
  } fields[] = {
      {"edPort", "8079", true},          {"Edit1PhpFullName", "/usr/bin/php-cgi", true},
      {"Edit_DefaultUser", "", true},    {"Edit_DefaultPassword", "", true},
      {"RootDir", "", true},             {"RootAuth", "auth", false},
      {"RootSess", "sessions", false},   {"RootWeb", "web", false},
  };
  for (const auto& f : fields) {
    auto* edit = Find<QLineEdit>(f.name);
    EXPECT_EQ(edit->text(), f.text) << f.name;
    EXPECT_EQ(edit->isEnabled(), f.enabled) << f.name;
  }
  EXPECT_EQ(Find<QLineEdit>("Edit_DefaultPassword")->echoMode(), QLineEdit::Password);
  auto* idle = Find<QSpinBox>("RxSpinEdit_MaxTimeIdle");
  // The range of the control is the one noted for MaxTimeIdle, 2 to 60 minutes.
  EXPECT_EQ(idle->value(), 10);
  EXPECT_EQ(idle->minimum(), 2);
  EXPECT_EQ(idle->maximum(), 60);
  EXPECT_EQ(Find<QPlainTextEdit>("MemoIndexFile")->toPlainText(), "index.html\nindex.htm\nindex.thtml\nindex.php");
  EXPECT_TRUE(Find<QPlainTextEdit>("Memo1")->isReadOnly());
  EXPECT_EQ(Find<QPlainTextEdit>("Memo1")->toPlainText(), "") << "an empty library folder, an empty pane";
  EXPECT_EQ(Find<QPlainTextEdit>("Memo2")->toPlainText(), "");

  // Two commands start disabled: there is no running server to stop, and no entry of the root
  // history is selected.
  struct {
    const char* name;
    const char* caption;
    bool enabled;
  } actions[] = {
      {"Action_Start", "Запустить / Start", true},
      {"Action_Stop", "Остановить / Stop", false},
      {"Action_ExitProgram", "Выход из программы / Exit", true},
      {"ActionSelectDir", "<<<", false},
      {"N2", "О программе... / About...", true},
  };
  for (const auto& a : actions) {
    auto* action = Find<QAction>(a.name);
    EXPECT_EQ(action->text(), a.caption);
    EXPECT_EQ(action->isEnabled(), a.enabled) << a.name;
  }
  EXPECT_EQ(Find<QAction>("Action_Start")->toolTip(), "Запустить Web-сервер");
  EXPECT_EQ(Find<QAction>("Action_Stop")->toolTip(), "Остановить Web-сервер");
  EXPECT_EQ(Find<QAction>("Action_ExitProgram")->shortcut(), QKeySequence("Alt+X"));
  QStringList menus;
  for (QAction* m : w.menuBar()->actions()) menus << m->text();
  EXPECT_EQ(menus, (QStringList{"Общее/Common", "Управление / Control"}));
  // Compares the action objects themselves, so the menu must hold these two, in this order and
  // with nothing between them.
  EXPECT_EQ(Find<QMenu>("N3")->actions(), (QList<QAction*>{Find<QAction>("Action_Start"), Find<QAction>("Action_Stop")}));
}

TEST_F(Window, PortFieldTakesOnlyDigitsAndFallsBackTo8079) {
  Open();
  auto* port = Find<QLineEdit>("edPort");
  port->clear();
  // Of the typed characters 8, 0, 8 and 1 get through, which gives "8081".
  QTest::keyClicks(port, "8a0-8 x1");
  EXPECT_EQ(port->text(), "8081") << "typed letters have no effect";
  // With the old text selected the insertion replaces it, so "1234" comes from the pasted text
  // alone.
  port->selectAll();
  port->insert("12ab3c4");  // a paste
  EXPECT_EQ(port->text(), "1234");
  port->clear();
  // The event is sent straight to the field, so the result does not depend on which window has the
  // focus. An empty port becomes "8079" on leaving.
  QFocusEvent leave(QEvent::FocusOut);
  QCoreApplication::sendEvent(port, &leave);
  EXPECT_EQ(port->text(), "8079");
  auto* ssl = Find<QCheckBox>("cbSSL");
  // setChecked works although the box is disabled for the user. Each switch puts the usual port of
  // its mode into the field: 443 with TLS, 8079 without.
  ssl->setChecked(true);
  EXPECT_EQ(port->text(), "443");
  ssl->setChecked(false);
  EXPECT_EQ(port->text(), "8079");
  // Closing the window is what writes the settings file, so the port is looked for there
  // afterwards.
  port->setText("99");
  window_->close();
  EXPECT_NE(ReadIni().find("edPort_Text=99\n"), std::string::npos);
}

TEST_F(Window, StartAndStopSwitchTheCommandsFieldsCaptionAndTray) {
  TfmTesseraMain& w = Open();
  UseAnyPort();
  // The second round shows that a stop brings back everything a start needs, and that a second
  // start with the same root adds no history entry.
  for (int round = 0; round < 2; ++round) {
    Find<QAction>("Action_Start")->trigger();
    // The rest of the round means nothing without a running server, so a failure ends the test
    // here and prints the log.
    ASSERT_TRUE(w.Core().Listening()) << LogLines().join("\n").toStdString();
    EXPECT_TRUE(Find<QCheckBox>("cbActive")->isChecked());
    EXPECT_FALSE(Find<QAction>("Action_Start")->isEnabled());
    EXPECT_TRUE(Find<QAction>("Action_Stop")->isEnabled());
    // These settings are locked while the server listens; those in the next loop can be changed
    // during the run.
    for (const char* name : {"edPort", "cbAuthentication", "cbEnableLog", "cbManageSessions", "RootDir"})
      EXPECT_FALSE(window_->findChild<QWidget*>(name)->isEnabled()) << name;
    for (const char* name : {"Edit1PhpFullName", "Edit_DefaultUser", "Edit_DefaultPassword", "MemoIndexFile",
                             "RxSpinEdit_MaxTimeIdle"})
      EXPECT_TRUE(window_->findChild<QWidget*>(name)->isEnabled()) << name << " stays editable";
    EXPECT_EQ(w.windowTitle(), "Web server Tessera : active");
    EXPECT_TRUE(w.TrayShowsRunning());
    // Port "0" lets the system choose, so the expected line is built from the port the server
    // really got. Nothing stands before the colon, as no listen address is set.
    std::string listening = "Listening for HTTP connections on :" + std::to_string(w.Core().ListeningPort()) + ".";
    EXPECT_EQ(LogLines().last().toStdString(), listening);
    auto* log = Find<QListView>("lbLog");
    EXPECT_EQ(log->currentIndex().row(), log->model()->rowCount() - 1) << "the view follows the newest line";

    // click() is used instead of setChecked because it also emits the clicked signal, as a user's
    // click does.
    Find<QCheckBox>("cbActive")->click();  // the check box runs the same command
    EXPECT_FALSE(w.Core().Listening());
    EXPECT_FALSE(Find<QCheckBox>("cbActive")->isChecked());
    EXPECT_TRUE(Find<QAction>("Action_Start")->isEnabled());
    EXPECT_FALSE(Find<QAction>("Action_Stop")->isEnabled());
    for (const char* name : {"edPort", "cbAuthentication", "cbEnableLog", "cbManageSessions", "RootDir"})
      EXPECT_TRUE(window_->findChild<QWidget*>(name)->isEnabled()) << name;
    EXPECT_EQ(w.windowTitle(), "Web server Tessera : inactive");
    EXPECT_FALSE(w.TrayShowsRunning());
    EXPECT_EQ(LogLines().last(), "Stop listening.");
  }
  auto* history = Find<QListWidget>("lbDirCollection");
  ASSERT_EQ(history->count(), 1) << "two starts with one root leave one entry";
  // The entry is empty because the root field was empty, which stands for the program folder.
  EXPECT_EQ(history->item(0)->text(), "");

  // "<<<" is enabled once an entry is selected, and takes it into RootDir.
  std::string site = dir_ + "/site";
  ::mkdir(site.c_str(), 0755);
  // Put straight into the list, without a start. It becomes row 1, after the empty entry, and
  // adding it selects nothing.
  history->addItem(QString::fromStdString(site));
  EXPECT_FALSE(Find<QAction>("ActionSelectDir")->isEnabled());
  history->setCurrentRow(1);
  ASSERT_TRUE(Find<QAction>("ActionSelectDir")->isEnabled());
  Find<QAction>("ActionSelectDir")->trigger();
  EXPECT_EQ(Find<QLineEdit>("RootDir")->text().toStdString(), site);
  EXPECT_TRUE(DirectoryExists(site + "/web/cgi-bin")) << "RootDirChange made the folders";
}

TEST_F(Window, ARefusedStartLeavesTheServerOffAndStartEnabled) {
  TfmTesseraMain& w = Open();
  UseAnyPort();
  auto* root = Find<QLineEdit>("RootDir");
  // No editingFinished is sent, yet the start must take the text as it stands in the field; the
  // path in the log line shows that it did.
  root->setText(QString::fromStdString(dir_ + "/nowhere"));  // typed, not yet left
  Find<QAction>("Action_Start")->trigger();
  EXPECT_FALSE(w.Core().Listening());
  EXPECT_EQ(LogLines().last().toStdString(), "Web root folder (" + dir_ + "/nowhere/web) not found.");
  EXPECT_FALSE(Find<QCheckBox>("cbActive")->isChecked());
  EXPECT_TRUE(Find<QAction>("Action_Start")->isEnabled());
  EXPECT_FALSE(Find<QAction>("Action_Stop")->isEnabled());
  EXPECT_TRUE(root->isEnabled());

  // A port in use: the exception line, and Start is offered again.
  SetRootDirOfProgram();
  // A listening socket on every IPv4 address holds the port, so the server's own bind must fail.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof addr;
  // The port in `addr` is zero, so the system picks a free one; getsockname then reads it back for
  // the port field.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), length), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &length);
  Find<QLineEdit>("edPort")->setText(QString::number(ntohs(addr.sin_port)));
  Find<QAction>("Action_Start")->trigger();
  ::close(taken);
  EXPECT_FALSE(w.Core().Listening());
  // Only the beginning is compared, because the rest is the text of the error itself.
  EXPECT_TRUE(LogLines().last().startsWith("Exception ESocketError in Activate. Error is:\"")) << LogLines().last().toStdString();
  EXPECT_TRUE(Find<QAction>("Action_Start")->isEnabled());
  EXPECT_FALSE(Find<QCheckBox>("cbActive")->isChecked());
}

TEST_F(Window, ClosingWhileListeningAsksAndStopsBeforeWritingTheSettings) {
  std::vector<QString> asked;
  bool answerYes = true;
  TWindowHooks hooks;
  // Takes the place of the question box. True means "yes, cancel the exit", so the window stays
  // open.
  hooks.AskCancelExit = [&](const QString& q) {
    asked.push_back(q);
    return answerYes;
  };
  TfmTesseraMain& w = Open({}, hooks);
  UseAnyPort();
  Find<QAction>("Action_Start")->trigger();
  ASSERT_TRUE(w.Core().Listening());

  // close() returns false when the window refuses it, and the server must go on listening.
  EXPECT_FALSE(w.close()) << "Yes cancels the closing";
  EXPECT_TRUE(w.Core().Listening());
  // An assertion, since the next check reads the first element.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].toStdString(),
            "Сервер активен. Отменить выход из программы ?\n\rServer is active. Cancel exit from programm ?");

  answerYes = false;
  EXPECT_TRUE(w.close());
  EXPECT_FALSE(w.Core().Listening());
  EXPECT_EQ(LogLines().last(), "Stop listening.");
  // The False shows the order: the server is stopped before the settings are written. Written
  // earlier, the box would still have been ticked.
  EXPECT_NE(ReadIni().find("cbActive_Checked=False\n"), std::string::npos) << ReadIni();

  // With the server off nothing is asked; Exit closes through the same question.
  asked.clear();
  // Reopened with the same hooks, so a question would be recorded in `asked`.
  Open({}, hooks);
  Find<QAction>("Action_ExitProgram")->trigger();
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(window_->isVisible());
}

TEST_F(Window, StoredSettingsAreAppliedInOrderThroughTheirHandlers) {
  std::string site = dir_ + "/site";
  ::mkdir(site.c_str(), 0755);
  // Each value here meets a rule when applied: 99 is above the largest idle time, the TLS switch
  // changes the port, and the index list is empty.
  WriteIni("[Main]\n"
           "PageControl1_ActivePage=TabSheet1\n"
           "PageControl2_ActivePage=TabSheet7\n"
           "RxSpinEdit_MaxTimeIdle_Value=99\n"
           "edPort_Text=9000\n"
           "cbActive_Checked=True\n"
           "cbSSL_Checked=True\n"
           "RootDir_Text=" + site + "\n"
           "[Main.MemoIndexFile_Lines]\nCount=0\n"
           "[Main.lbDirCollection_Items]\nCount=2\nItem0=/a\nItem1=/b\n");
  TfmTesseraMain& w = Open();
  EXPECT_EQ(Find<QTabWidget>("PageControl1")->currentWidget()->objectName(), "TabSheet1");
  EXPECT_EQ(Find<QTabWidget>("PageControl2")->currentWidget()->objectName(), "TabSheet7");
  // 99 is brought down to the upper limit of 60 and does not fall back to the default of 10.
  EXPECT_EQ(Find<QSpinBox>("RxSpinEdit_MaxTimeIdle")->value(), 60);
  EXPECT_TRUE(Find<QCheckBox>("cbSSL")->isChecked());
  EXPECT_EQ(Find<QLineEdit>("edPort")->text(), "443") << "the TLS switch comes after the port";
  // A stored list with Count=0 shows the four default names, not an empty field.
  EXPECT_EQ(Find<QPlainTextEdit>("MemoIndexFile")->toPlainText(), "index.html\nindex.htm\nindex.thtml\nindex.php");
  EXPECT_TRUE(DirectoryExists(site + "/web/errors")) << "RootDirChange ran for the stored root";
  // The stored "running" state starts the server once everything is applied: over the stored
  // root, which is why it starts at all (the TLS files are missing, so it fails here).
  EXPECT_NE(LogLines().join("\n").indexOf("Exception ETlsError in Activate."), -1) << LogLines().join("\n").toStdString();
  EXPECT_FALSE(w.Core().Listening());
  auto* history = Find<QListWidget>("lbDirCollection");
  // The two stored entries come first and the root of this start is added after them, even though
  // the start failed.
  ASSERT_EQ(history->count(), 3);
  EXPECT_EQ(history->item(2)->text().toStdString(), site);
}

TEST_F(Window, SettingsMakeTheRoundTripThroughTheControls) {
  std::string site = dir_ + "/site";
  ::mkdir(site.c_str(), 0755);
  Open();
  // Any page but the default will do, so that the reopened window shows whether the choice was
  // stored.
  Find<QTabWidget>("PageControl2")->setCurrentWidget(window_->findChild<QWidget*>("TabSheet10"));
  Find<QLineEdit>("edPort")->setText("9090");
  Find<QLineEdit>("Edit1PhpFullName")->setText("/opt/php/php-cgi");
  Find<QPlainTextEdit>("MemoIndexFile")->setPlainText("start.thtml\nindex.html");
  Find<QSpinBox>("RxSpinEdit_MaxTimeIdle")->setValue(33);
  Find<QLineEdit>("Edit_DefaultUser")->setText("guest");
  Find<QLineEdit>("Edit_DefaultPassword")->setText("s3cret word");
  for (const char* name : {"cbActiveOnStart", "cbAuthentication", "cbManageSessions", "CB_MinimizeToTray"})
    Find<QCheckBox>(name)->setChecked(true);
  // These two are on by default, so switching them off proves that a False is stored and read
  // back.
  for (const char* name : {"cbEnableLog", "cbInnerPHP"}) Find<QCheckBox>(name)->setChecked(false);
  // The field is not left before the window closes, so the text must be taken from the control as
  // it is.
  Find<QLineEdit>("RootDir")->setText(QString::fromStdString(site));
  ASSERT_TRUE(window_->close());
  std::string ini = ReadIni();
  EXPECT_EQ(ini.find("s3cret"), std::string::npos) << "the password is kept out of the settings file";
  EXPECT_NE(ini.find("RootDir_Text=" + site + "\n"), std::string::npos);

  // cbActiveOnStart starts the server at the next show: give it a root with a web folder.
  ::mkdir((site + "/web").c_str(), 0755);
  Open({"-multi"});
  EXPECT_EQ(Find<QTabWidget>("PageControl2")->currentWidget()->objectName(), "TabSheet10");
  EXPECT_EQ(Find<QLineEdit>("Edit1PhpFullName")->text(), "/opt/php/php-cgi");
  EXPECT_EQ(Find<QPlainTextEdit>("MemoIndexFile")->toPlainText(), "start.thtml\nindex.html");
  EXPECT_EQ(Find<QSpinBox>("RxSpinEdit_MaxTimeIdle")->value(), 33);
  EXPECT_EQ(Find<QLineEdit>("Edit_DefaultUser")->text(), "guest");
  // The settings file was just shown not to hold the password, so it must have come back through
  // the secret store.
  EXPECT_EQ(Find<QLineEdit>("Edit_DefaultPassword")->text(), "s3cret word");
  for (const char* name : {"cbActiveOnStart", "cbAuthentication", "cbManageSessions", "CB_MinimizeToTray"})
    EXPECT_TRUE(Find<QCheckBox>(name)->isChecked()) << name;
  for (const char* name : {"cbEnableLog", "cbInnerPHP"}) EXPECT_FALSE(Find<QCheckBox>(name)->isChecked()) << name;
  EXPECT_EQ(Find<QLineEdit>("RootDir")->text().toStdString(), site);
  EXPECT_EQ(Find<QLineEdit>("edPort")->text(), "9090");
  // The server was asked to start (port 9090 may be taken here: either way it tried).
  EXPECT_EQ(Find<QCheckBox>("cbActive")->isChecked(), window_->Core().Listening());
  EXPECT_TRUE(LogLines().isEmpty()) << "the log was switched off";
}

// The settings file is its owner's: the window writes only what was changed in it, in place,
// over the file as it is on disk at that moment.
TEST_F(Window, WritesOnlyTheSettingsChangedInTheWindowIntoTheFileAsItIsNow) {
  // Holds what a careless rewrite would lose: Windows line ends, comments, a blank line, spaces
  // around an equals sign, an unknown key and an unknown section.
  const std::string original =
      "; shop settings, kept by hand\r\n"
      "[Main]\r\n"
      "edPort_Text = 9000\r\n"
      "\r\n"
      "# anonymous visitors\r\n"
      "Edit_DefaultUser_Text=anon\r\n"
      "Our_Own_Key=kept\r\n"
      "RxSpinEdit_MaxTimeIdle_Value=10\r\n"
      "[Main.MemoIndexFile_Lines]\r\n"
      "; the start page first\r\n"
      "Count=1\r\n"
      "Item0=start.thtml\r\n"
      "[Other]\r\n"
      "x=1\r\n";
  WriteIni(original);
  Open();
  EXPECT_EQ(Find<QLineEdit>("edPort")->text(), "9000");
  // Only the user name and the index list are changed in the window; these alone may be written.
  Find<QLineEdit>("Edit_DefaultUser")->setText("guest");
  Find<QPlainTextEdit>("MemoIndexFile")->setPlainText("start.thtml\nindex.html");
  // Meanwhile the owner changes another value on disk.
  std::string onDisk = original;
  // The window still shows 10, the value it read, so it counts as unchanged there and the owner's
  // 30 must survive the write.
  onDisk.replace(onDisk.find("MaxTimeIdle_Value=10"), 20, "MaxTimeIdle_Value=30");
  WriteIni(onDisk);
  ASSERT_TRUE(window_->WriteSettings()) << window_->Core().SettingsFailure();
  std::string expected = onDisk;
  // The expected file starts from what is on disk now, not from the text the window read, with
  // three edits made in place.
  expected.replace(expected.find("Edit_DefaultUser_Text=anon"), 26, "Edit_DefaultUser_Text=guest");
  // The new item stands right after the last one and takes the line end of the file; Count goes
  // from 1 to 2 with it.
  expected.replace(expected.find("Item0=start.thtml\r\n"), 19, "Item0=start.thtml\r\nItem1=index.html\r\n");
  expected.replace(expected.find("Count=1"), 7, "Count=2");
  EXPECT_EQ(ReadIni(), expected);
  // Written again without a change: the file stays as it is, byte for byte.
  ASSERT_TRUE(window_->WriteSettings());
  EXPECT_EQ(ReadIni(), expected);
  struct stat st {};
  ASSERT_EQ(::stat(Ini().c_str(), &st), 0);
  // 0644 is the mode WriteIni's file gets under the common umask 022, and writing over the file
  // must keep it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Window, LeavesAReadOnlySettingsFileAloneAndSaysSo) {
  WriteIni("[Main]\nEdit_DefaultUser_Text=anon\n");
  ::chmod(Ini().c_str(), 0444);
  Open();
  // A real change is needed, since only settings that differ from those read are written.
  Find<QLineEdit>("Edit_DefaultUser")->setText("guest");
  EXPECT_FALSE(window_->WriteSettings());
  // The failed write leaves its reason here, with the path of the file, and the content below is
  // unchanged.
  EXPECT_EQ(window_->Core().SettingsFailure(),
            "The settings file " + Ini() + " could not be written: it is read-only.");
  EXPECT_EQ(ReadIni(), "[Main]\nEdit_DefaultUser_Text=anon\n");
  ::chmod(Ini().c_str(), 0644);
}

TEST_F(Window, ARootGivenForTheRunIsWrittenNeitherAsRootNorIntoTheHistory) {
  std::string site = dir_ + "/site";
  ::mkdir(site.c_str(), 0755);
  ::mkdir((site + "/web").c_str(), 0755);
  // The stored history holds one entry other than the root given for the run, so an added line
  // would be noticed in the list and in the file.
  WriteIni("[Main]\nedPort_Text=0\n[Main.lbDirCollection_Items]\nCount=1\nItem0=/a\n");
  TfmTesseraMain& w = Open({"start"}, {}, site);
  ASSERT_TRUE(w.Core().Listening());
  // Stopped first because closing while the server listens asks a question, and this test gives no
  // AskCancelExit hook.
  w.Action_StopExecute();
  auto* history = Find<QListWidget>("lbDirCollection");
  ASSERT_EQ(history->count(), 1);
  EXPECT_EQ(history->item(0)->text(), "/a");
  ASSERT_TRUE(w.close());
  // Neither the root nor the history changed for good: the file is as it was.
  EXPECT_EQ(ReadIni(), "[Main]\nedPort_Text=0\n[Main.lbDirCollection_Items]\nCount=1\nItem0=/a\n");
}

TEST_F(Window, TheStartArgumentStartsTheServerAfterTheEngineWasTried) {
  WriteIni("[Main]\nedPort_Text=0\n");
  std::string engineFolder;
  // Both flags start with the value opposite to the expected one, so the checks pass only if the
  // hooks really ran.
  bool listeningAtEngineStart = true, engineStopped = false;
  TWindowHooks hooks;
  hooks.StartInnerPhp = [&](const std::string& folder) {
    engineFolder = folder;
    // The hook may be called while the window is still being constructed, when window_ is still
    // null.
    listeningAtEngineStart = window_ && window_->Core().Listening();
    return false;  // no engine library
  };
  hooks.StopInnerPhp = [&] { engineStopped = true; };
  TfmTesseraMain& w = Open({"START"}, hooks);
  EXPECT_EQ(engineFolder, dir_ + "/lib-php");
  EXPECT_FALSE(listeningAtEngineStart);
  // The failed engine start clears the box and disables it, so the inner interpreter cannot be
  // chosen in this run.
  EXPECT_FALSE(Find<QCheckBox>("cbInnerPHP")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>("cbInnerPHP")->isEnabled());
  EXPECT_TRUE(w.Core().Listening()) << "\"start\" in any letter case";
  EXPECT_TRUE(Find<QCheckBox>("cbActive")->isChecked());
  EXPECT_FALSE(Find<QAction>("Action_Start")->isEnabled());
  // Destroying the window is what stops the engine, so the flag is checked only after this.
  window_.reset();  // FormDestroy
  EXPECT_TRUE(engineStopped);
  // The cleared box differs from the value the file gave, so it is written.
  EXPECT_NE(ReadIni().find("cbInnerPHP_Checked=False\n"), std::string::npos);
}

TEST_F(Window, LogAndSessionListChangesFromOtherThreadsArriveInOrderAndTheLogKeeps8000Lines) {
  TfmTesseraMain& w = Open();
  // No start has run in this test, so the log is switched on directly.
  w.Core().Log().SetEnabled(true);
  using C = TSessionList::TChange;
  // Session changes and log lines are mixed on one thread, which fixes the order in which they
  // must arrive.
  std::thread worker([&] {
    w.SessionListChanged(C::Added, "S1");
    for (int i = 0; i < 8005; ++i) w.Core().Log().AddLogLine("line " + std::to_string(i));
    w.SessionListChanged(C::Added, "S2");
    w.SessionListChanged(C::Removed, "S1");
    w.SessionListChanged(C::Added, "S3");
  });
  worker.join();
  // The list equals S2, S3 only after the last change has arrived. The log lines were sent before
  // S2, so with the order kept they are all there by then.
  ASSERT_TRUE(Until([&] { return Sessions() == QStringList({"S2", "S3"}); })) << Sessions().join(",").toStdString();
  QStringList lines = LogLines();
  ASSERT_EQ(lines.size(), 8000);
  EXPECT_EQ(lines.first(), "line 5");
  EXPECT_EQ(lines.last(), "line 8004");
  w.Core().Log().AddLogLine("one more");
  ASSERT_TRUE(Until([&] { return LogLines().last() == "one more"; }));
  EXPECT_EQ(LogLines().size(), 8000);
  EXPECT_EQ(LogLines().first(), "line 6");

  // With the log switched off at a start, a visitor's session is neither logged nor listed.
  UseAnyPort();
  // Set before the start, because both boxes are locked while the server listens.
  Find<QCheckBox>("cbManageSessions")->setChecked(true);
  Find<QCheckBox>("cbEnableLog")->setChecked(false);
  Find<QAction>("Action_Start")->trigger();
  ASSERT_TRUE(w.Core().Listening());
  EXPECT_TRUE(Sessions().isEmpty()) << "a start clears the list";
  // The cookie in the reply proves that a session was made, so the empty list below is not for
  // want of one.
  EXPECT_NE(Get(w.Core().ListeningPort()).find("IDHTTPSESSIONID="), std::string::npos);
  // There is no event to wait for when nothing should happen, so a wrong entry is given 100 ms to
  // appear.
  QTest::qWait(100);
  EXPECT_TRUE(Sessions().isEmpty());
  // Still the line from before the start: not even the "Listening" line was logged.
  EXPECT_EQ(LogLines().last(), "one more");
  EXPECT_EQ(Find<QLabel>("StatusBar1_Panel0")->text(), "Connections:0") << "the counter still counts";
}

TEST_F(Window, ListsAVisitorsSessionAndADoubleClickEndsIt) {
  TfmTesseraMain& w = Open();
  UseAnyPort();
  Find<QCheckBox>("cbManageSessions")->setChecked(true);
  Find<QAction>("Action_Start")->trigger();
  ASSERT_TRUE(w.Core().Listening());
  // The request runs on the test's own thread; the list is filled only when Until lets the event
  // loop run.
  Get(w.Core().ListeningPort());
  ASSERT_TRUE(Until([&] { return Sessions().size() == 1; }));
  QString id = Sessions().first();
  EXPECT_EQ(id.size(), 15);
  // The counter returns to zero after the visitor's connection has ended, which happens on another
  // thread.
  EXPECT_TRUE(Until([&] { return Find<QLabel>("StatusBar1_Panel0")->text() == "Connections:0"; }));
  auto* list = Find<QListWidget>("lbSessionList");
  list->setCurrentRow(0);
  // The signal is emitted by hand in place of a real double click, and is given the item it would
  // carry.
  emit list->itemDoubleClicked(list->item(0));
  ASSERT_TRUE(Until([&] { return Sessions().isEmpty(); }));
  EXPECT_TRUE(LogLines().join("\n").contains("Ending session " + id));

  // Stopping the server empties the list.
  Get(w.Core().ListeningPort());
  // A new session must be listed first, or the empty list after the stop would prove nothing.
  ASSERT_TRUE(Until([&] { return Sessions().size() == 1; }));
  Find<QAction>("Action_Stop")->trigger();
  EXPECT_TRUE(Sessions().isEmpty());
}

TEST_F(Window, MinimisesToTheTrayAndComesBackFromIt) {
  TfmTesseraMain& w = Open();
  Find<QCheckBox>("CB_MinimizeToTray")->setChecked(true);
  w.setWindowState(Qt::WindowMinimized);
  // The window is hidden some time after the state change, so the test waits instead of checking
  // at once.
  ASSERT_TRUE(Until([&] { return !w.isVisible(); }));
  EXPECT_TRUE(w.TrayIcon().isVisible());
  // The activation signals are emitted by hand in place of clicks on the icon.
  emit w.TrayIcon().activated(QSystemTrayIcon::Context);  // the right button does nothing
  EXPECT_FALSE(w.isVisible());
  // Trigger is the plain click. The window must come back at its normal size, not minimised, and
  // the icon goes away.
  emit w.TrayIcon().activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.isMinimized());
  EXPECT_FALSE(w.TrayIcon().isVisible());

  // Without the option a minimised window stays on the taskbar.
  Find<QCheckBox>("CB_MinimizeToTray")->setChecked(false);
  w.setWindowState(Qt::WindowMinimized);
  // Hiding would come later through the event loop, so it is given time. Qt counts a minimised
  // window as visible, which makes the next check meaningful.
  QTest::qWait(50);
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.TrayIcon().isVisible());
}

TEST_F(Window, TheAboutBoxIsBorderlessAndShowsTheVersionAndLinks) {
  TfmTesseraMain& w = Open();
  QString seen;
  // Set up before the box is opened, because opening it blocks; the timer then fires inside the
  // box's own event loop.
  QTimer::singleShot(0, [&] {
    QWidget* box = QApplication::activeModalWidget();
    // Without a box `seen` stays empty, and the last check of the test reports it.
    if (!box) return;
    seen = box->objectName();
    EXPECT_TRUE(box->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(box->findChild<QLabel*>("Comments")->text(),
              "Tessera: способ легкой и быстрой\nразработки клиент-серверных приложений\n"
              "с использование web-технологий и СУБД Oracle.");
    EXPECT_EQ(box->findChild<QLabel*>("Version")->text(), "Версия 2.0.0.5 Beta");
    for (const char* name : {"LinkSite", "LinkSession"}) {
      auto* link = box->findChild<QLabel*>(name);
      // With this set, Qt itself opens the link in the browser, without a handler in the program.
      EXPECT_TRUE(link->openExternalLinks()) << name;
      EXPECT_TRUE(link->text().contains("http://localhost:8079/")) << name;
    }
    // The box is centred over the main window, frame included, not over the screen.
    EXPECT_EQ(box->geometry().center(), w.frameGeometry().center());
    auto* close = box->findChild<QPushButton*>("btnClose");
    EXPECT_EQ(close->text(), "Закрыть");
    // Ends the box's event loop; without it the trigger below would not return.
    close->click();
  });
  Find<QAction>("N2")->trigger();  // returns once the box has been closed
  EXPECT_EQ(seen, "AboutBox");
}

}  // namespace
}  // namespace tessera
