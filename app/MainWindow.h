// Folder app/: the Qt window and the program's start-up, the only folder that includes Qt. It
// drives server/ through the core's operations; nothing else includes app/.
//
// The operator's main window, `TfmTesseraMain`: a thin shell over the server core that starts
// and stops the server, edits and stores the settings, shows the event log, the open sessions,
// the connection count and the loaded libraries, and lives in the tray when minimised.
#pragma once

#include <QMainWindow>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/WindowQueue.h"
#include "server/ServerCore.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;
class QListWidget;
class QPlainTextEdit;
class QSpinBox;
class QTabWidget;
class QToolButton;

namespace tessera {

class TDbLibList;
class TTagLibList;
class TLogListModel;

struct TWindowOptions {
  std::string ProgramFolder;  // with a trailing "/"
  std::string SettingsFile;
  std::vector<std::string> Args;            // the command line, for "start"
  std::string RootOverride;                 // --root: for this run, not written back
  std::optional<std::string> PortOverride;  // --port: likewise
};

// What the window needs from parts of the server that are wired in by the program.
struct TWindowHooks {
  // Called when the window is first shown with LibPhpFolder: starts the embedded PHP engine;
  // false when it cannot. Empty: this program has no embedded engine to start.
  std::function<bool(const std::string& libPhpFolder)> StartInnerPhp;
  // Called when the window is destroyed: shuts the engine down (failures are ignored).
  std::function<void()> StopInnerPhp;
  // Called on a double click in the session list with the identifier. Empty: the core ends
  // that session.
  std::function<void(const std::string& id)> EndSession;
  // Asks the close question; true when the answer is Yes (keep running). Default: a message box.
  std::function<bool(const QString& question)> AskCancelExit;
};

class TfmTesseraMain : public QMainWindow {
  Q_OBJECT
 public:
  // FormCreate: the core (media types, folders), the controls, the library lists and panes.
  TfmTesseraMain(TWindowOptions options, TWindowHooks hooks = {}, QWidget* parent = nullptr);
  // FormDestroy: writes the settings unless the closing did, stops the server, unloads the
  // libraries and shuts the PHP engine down.
  ~TfmTesseraMain() override;

  // The command behind cbActive, Start and Stop: flips the server's state, then sets the
  // check box, the tray picture, the caption, the enabled controls and the history list.
  void acActivateExecute();
  // Called by Start (while the server is off) and Stop (while it listens).
  void Action_StartExecute();
  void Action_StopExecute();

  // Called from any thread, in order, for each change of the core's session list: queued for
  // the window's thread.
  void SessionListChanged(TSessionList::TChange change, const std::string& id);

  // Called from any thread when a second copy of the program knocks: shows the window
  // (also out of the tray) and brings it to the front.
  void RequestRaise();
  void BringToFront();

  // Called when the program is told to end (a stop signal): stops the server, writes the
  // settings and quits without asking.
  void Shutdown();

  // Writes the settings file from the controls. False when it cannot be written.
  bool WriteSettings();

  // Called on the window's thread whenever something is queued: shows the queued log lines,
  // session list changes and connection count, in order.
  void DrainQueue();

  // The core the window drives; the tray icon; whether it shows the "running" picture.
  TServerCore& Core() { return core_; }
  QSystemTrayIcon& TrayIcon() { return *RxTrayIcon1; }
  bool TrayShowsRunning() const { return trayRunning_; }

 protected:
  // First show: the stored settings, then FormShow. Close: FormCloseQuery. A minimised window
  // goes to the tray (AppMinimize). The port field's key and focus rules.
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void ConnectHandlers();
  // Applies the stored settings through the controls, in the table's order, with their
  // handlers running; returns whether the file asked for the server to run.
  bool ApplyStoredSettings();
  // The engine, the start-up start (also when the stored settings asked for it), RootDirChange.
  void FormShow(bool runAsked);
  void StoreControls();
  void UpdateCaption();
  void UpdateEnables();
  void edPortChange();
  void edPortExit();
  void cbSSLClick(bool on);
  void SetRootDirText(const QString& text);
  void RootDirChange();
  void ActionSelectDirExecute();
  void N2Click();
  void AppMinimize();
  void AppRestore();
  void RxTrayIcon1Click(QSystemTrayIcon::ActivationReason reason);
  void lbSessionListDblClick();

  TWindowOptions options_;
  TWindowHooks hooks_;
  TWindowQueue queue_;  // the window's lock and queue; outlives the core
  TServerCore core_;
  std::unique_ptr<TDbLibList> DbLibs;
  std::unique_ptr<TTagLibList> TagLibs;
  std::string storedRoot_, storedPort_;
  bool firstShown_ = false;
  bool settingsWritten_ = false;
  bool trayRunning_ = false;

  QTabWidget* PageControl1 = nullptr;
  QTabWidget* PageControl2 = nullptr;
  QTabWidget* PageControl3 = nullptr;
  QListView* lbLog = nullptr;
  TLogListModel* logModel_ = nullptr;
  QListWidget* lbSessionList = nullptr;
  QCheckBox* cbActive = nullptr;
  QAction* Action_Start = nullptr;
  QAction* Action_Stop = nullptr;
  QAction* Action_ExitProgram = nullptr;
  QAction* ActionSelectDir = nullptr;
  QAction* N2 = nullptr;
  QLineEdit* Edit1PhpFullName = nullptr;
  QPlainTextEdit* MemoIndexFile = nullptr;
  QSpinBox* RxSpinEdit_MaxTimeIdle = nullptr;
  QCheckBox* cbActiveOnStart = nullptr;
  QLineEdit* edPort = nullptr;
  QCheckBox* cbAuthentication = nullptr;
  QCheckBox* cbEnableLog = nullptr;
  QCheckBox* cbManageSessions = nullptr;
  QCheckBox* cbSSL = nullptr;
  QLineEdit* Edit_DefaultPassword = nullptr;
  QLineEdit* Edit_DefaultUser = nullptr;
  QCheckBox* cbInnerPHP = nullptr;
  QCheckBox* CB_MinimizeToTray = nullptr;
  QLineEdit* RootDir = nullptr;
  QToolButton* RootDirButton = nullptr;
  QLineEdit* RootAuth = nullptr;
  QLineEdit* RootSess = nullptr;
  QLineEdit* RootWeb = nullptr;
  QListWidget* lbDirCollection = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QPlainTextEdit* Memo2 = nullptr;
  QLabel* StatusPanel0 = nullptr;
  std::unique_ptr<QSystemTrayIcon> RxTrayIcon1;
};

}  // namespace tessera
