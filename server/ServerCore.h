// Folder server/: the server host (dispatch, run environment, sessions, settings, event log,
// child processes, start and stop). It may include every folder below it (http/, pages/,
// plugins/, phpengine/, parser/, posix/), never app/ or Qt: the headless program links it alone.
//
// The server's core, which the window and the headless program both drive: the folder table,
// the settings, the event log, the connection counter, and starting and stopping the server.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "server/CommonData.h"
#include "server/Dispatch.h"
#include "server/Authentication.h"
#include "server/EventLog.h"
#include "http/HttpServer.h"
#include "server/HttpSessions.h"
#include "server/IniFile.h"
#include "server/LineWriter.h"
#include "server/Metrics.h"
#include "http/MimeTypes.h"
#include "posix/Fd.h"
#include "server/Sessions.h"
#include "server/SessionsPg.h"
#include "server/Settings.h"

namespace tessera {

class TServerCore {
 public:
  // Called once at program start: reads the media types, fills the folder table from the
  // program folder and creates the missing library and content folders. The settings file
  // defaults to the program file's name with ".ini".
  TServerCore(std::string programFolder, std::string settingsFile);
  ~TServerCore();
  TServerCore(const TServerCore&) = delete;
  TServerCore& operator=(const TServerCore&) = delete;

  // Reads the settings file and applies every setting in table order: a stored TLS switch
  // proposes port 443, the root folder runs RootDirChange. Returns true when the file asked
  // for the server to run (cbActive_Checked), which the caller honours once all is applied.
  bool LoadSettings();
  // Writes the settings back (the server's state as cbActive_Checked): into a settings file that
  // exists, as it is on disk now, only the settings that differ from what LoadSettings read, so
  // whatever else its owner wrote meanwhile stays; a missing file is written whole. The headless
  // program never calls it. False on failure, which is logged and kept in SettingsFailure.
  bool SaveSettings();
  const std::string& SettingsFailure() const { return settingsFailure_; }

  // The settings as they stand; changes go through UpdateSettings, so that request threads
  // always read whole copies.
  const TSettings& Settings() const { return settings_; }
  void UpdateSettings(const std::function<void(TSettings&)>& change);

  // Called when the root folder is set: takes a relative root from the current folder, then
  // refreshes the content folders as below.
  void SetRootFolder(const std::string& root);
  // Called whenever the root folder setting changes: refills the content folders of the table
  // and creates the missing ones.
  void RefreshRootFolders();

  // Starts listening when the server is off, logging what happens; a refused or failed start
  // leaves it off. Returns whether it listens now.
  bool Start();
  // Stops listening, ending every session, when the server listens ("Stop listening.").
  void Stop();
  bool Listening() const { return http_.Listening(); }
  // The log line of the last refused or failed start (also kept while the log is off).
  const std::string& LastFailure() const { return lastFailure_; }
  // The port bound while listening.
  std::uint16_t ListeningPort() const { return http_.Port(); }

  TEventLog& Log() { return log_; }
  const TFolders& Folders() const { return folders_; }
  int ConnectionCount() const { return connections_.load(); }
  // Receives the status bar text "Connections:N" after each change of the counter.
  void SetConnectionCountSink(std::function<void(const std::string&)> sink) {
    connectionSink_ = std::move(sink);
  }
  // The identifiers of the open sessions, oldest first; empty after every start and stop.
  std::vector<std::string> SessionList() const { return sessionList_.Items(); }
  // Receives each change of the session list, in order (see TSessionList::TSink).
  void SetSessionListSink(TSessionList::TSink sink) { sessionList_.SetSink(std::move(sink)); }
  // Ends the session `id`, whatever address it belongs to. False when it has already ended.
  bool EndSession(const std::string& id) { return sessions_.EndSession(id); }

  // The session and authentication steps; the core provides its own, a caller may replace
  // them while the server is off.
  void SetSessionSteps(TSessionSteps steps) { dispatch_.Sessions = std::move(steps); }
  // The embedded PHP engine's worker count, from its start (0: the engine does not run). While
  // it is not 0, requests for PHP pages that the engine runs go to a lane of that many threads
  // of their own: they wait for a worker only while tag pages run PHP through INCLUDE, and
  // pages of other kinds do not wait behind them. Set while the server is off; a start takes it.
  void SetPhpLane(int workers) { phpLaneThreads_ = workers; }
  // The PHP page runner handed to every page run; set while the server is off.
  void SetPhpRunner(TPhpRunner runner) { dispatch_.PhpRunner = std::move(runner); }
  // The runner of a PHP page that is the requested document; set while the server is off.
  void SetPhpDocumentRunner(TPhpDocumentRunner runner) { dispatch_.PhpDocumentRunner = std::move(runner); }
  // The plug-in library lists that pages reach; owned by the caller, who keeps them until the
  // server has stopped. Set while the server is off.
  void SetLibraries(const TDbLibList* dbLibs, const TTagLibList* tagLibs) {
    dispatch_.DbLibs = dbLibs;
    dispatch_.TagLibs = tagLibs;
  }

  // The stop signal: a descriptor that is readable from the moment the server begins to stop
  // until it starts again. Runners that block (the PHP engine, the external interpreter) watch
  // it so that no run outlives a stop.
  int StopSignalFd() const { return stopping_.Get(); }

  // Running as a service.
  // Called before the first start: listen on `fd`, a socket the service manager bound and
  // passed, instead of binding the address and port of the settings.
  void UseListenSocket(int fd) { http_.UseListenSocket(fd); }
  // Called on SIGHUP: opens the access log file anew (after it was rotated) and, while listening
  // with TLS, reads the TLS files again, so that new connections use the renewed certificate;
  // a file that fails is logged and what was in use stays.
  void Reload();
  // The metrics page: the request counters and the gauges of the moment. `source` adds what the
  // program owns (PHP workers, dropped output lines); set while the server is off.
  std::string MetricsText() const;
  void SetMetricsSource(std::function<void(TMetricsGauges&)> source) { metricsSource_ = std::move(source); }
  // The port the metrics listener bound while listening; 0 without one.
  std::uint16_t MetricsPort() const { return metricsHttp_ ? metricsHttp_->Port() : 0; }

  // Log lines of the HTTP layer and of TLS.
  void HTTPServerStatus(const std::string& text) { log_.AddLogLine("Status: " + text); }
  void LogSslStatus(const std::string& text) { log_.AddLogLine(text); }

 private:
  // Called first by Start and Stop: the log switch taken from the settings, the session list
  // emptied.
  void BeginStateChange();
  // Called last by Start and Stop: the state kept in the settings and the root folder in the
  // history. Returns whether the server listens.
  bool EndStateChange();
  // Called by a start: everything up to listening; throws when the start fails.
  void StartListening();
  // Raises the stop signals (the flag pages watch, the descriptor, the data libraries'
  // interruption), then stops the HTTP layer and the parts below.
  void StopServer();
  // Stops what a start opened besides the HTTP layer: the sessions, the login records, the
  // shared store, the metrics listener and the access log.
  void StopServiceParts();
  // Called when the server starts: the login records over the cookie files or the shared
  // store, and the shared store under the sessions when Sessions_Store names one.
  void OpenStores();
  bool StopSignalRaised() const;
  // Called when the server starts: lowers the stop signals again.
  void ClearStopSignal();
  void HTTPServerConnect();
  void HTTPServerDisconnect();
  // Each answered request: counted, and written to the access log when there is one.
  void HTTPServerExchange(const THttpExchangeRecord& record);
  // Called by a start, before listening: opens the access log and the metrics listener that
  // the settings ask for. Throws when either cannot be had.
  void StartServiceParts();

  std::string settingsFile_;
  std::string lastFailure_;
  std::string settingsFailure_;
  std::string settingsNotice_;  // a settings problem found before the log was on
  std::string versionNotice_;   // the program's version and files, for the first start's log
  TIniFile ini_;
  TFolders folders_;
  TMimeTable mime_;
  TEventLog log_;
  TSettings settings_;
  TSettings loaded_;  // as LoadSettings read them: what SaveSettings compares against
  TSettingsHolder shared_;
  TMetrics metrics_;
  std::function<void(TMetricsGauges&)> metricsSource_;
  TLineWriter accessLog_;
  std::atomic<bool> accessLogOn_{false};
  std::unique_ptr<THttpServer> metricsHttp_;
  std::atomic<int> connections_{0};
  std::function<void(const std::string&)> connectionSink_;
  TFd stopping_;  // an eventfd, signalled while the server stops so gateway programs end
  std::atomic<bool> stopRequested_{false};  // raised with it, so pages end between tag runs
  TSessionList sessionList_{log_};
  // The HTTP layer's sessions: kept only while the server listens with sessions managed.
  THttpSessionStore sessions_;
  TCookieFiles cookieFiles_;
  TCookieFileLogins fileLogins_{folders_, cookieFiles_};
  // The login records and the shared store of this run (the store only when Sessions_Store
  // names one); made when the server starts.
  std::unique_ptr<TPgSessionStore> sharedStore_;
  std::unique_ptr<TLoginRecords> logins_;
  TDispatchContext dispatch_;
  int phpLaneThreads_ = 0;
  THttpServer http_;
};

}  // namespace tessera
