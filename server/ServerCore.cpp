// Start, stop, settings and counters of the server core.
#include "server/ServerCore.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ssl/context.hpp>
#include <typeinfo>
#include <utility>

#include "plugins/DbLibraryUnit.h"
#include "server/AccessLog.h"
#include "server/ExecProg.h"
#include "server/PlainFiles.h"
#include "server/SecretStore.h"
#include "server/SiteCharset.h"
#include "server/Version.h"
#include "http/Tls.h"

namespace tessera {

namespace {
// The failure's kind as the log names it.
std::string KindOf(const std::exception& e) {
  // The pointer form of the cast gives null for another type instead of throwing, so an unlisted
  // exception falls through to the general name.
  if (dynamic_cast<const ESocketError*>(&e)) return "ESocketError";
  if (dynamic_cast<const ETlsError*>(&e)) return "ETlsError";
  return "Exception";
}

// The HTTP layer's lanes: its request pool, and the lane of PHP pages when the engine runs.
constexpr std::size_t MainLane = 0;
// Lane numbers are positions: the main pool is lane 0, so the single entry that acActivateExecute
// puts in LaneThreads sizes this one.
constexpr std::size_t PhpLane = 1;
}  // namespace

TServerCore::TServerCore(std::string programFolder, std::string settingsFile)
    : settingsFile_(std::move(settingsFile)),
      versionNotice_(std::string("Tessera ") + VersionText + " in " + programFolder + ", settings " + settingsFile_ + "."),
      stopping_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      sessions_({[this](THttpSession& s) { HTTPServerSessionStart(s, log_, sessionList_); },
                 [this](THttpSession& s) { HTTPServerSessionEnd(s, log_, sessionList_); }}),
      dispatch_{folders_, mime_, log_, shared_, nullptr, nullptr, {}, {}, stopping_.Get(), &stopRequested_, {}},
      http_(
          THttpEvents{
              [this](THttpRequest& rq, THttpReply& rp, THttpExchange& ex) {
                HTTPServerCommandGet(dispatch_, rq, rp, ex);
                const auto settings = shared_.Current();
                AddSiteCharset(rp, CharsetOf(settings->Site_Charset), settings->Static_Charset);
              },
              [this](THttpRequest& rq, THttpReply& rp, THttpExchange& ex) {
                if (!AnswerPlainFile(dispatch_, rq, rp, ex)) return false;
                const auto settings = shared_.Current();
                AddSiteCharset(rp, CharsetOf(settings->Site_Charset), settings->Static_Charset);
                return true;
              },
              [this](const std::string& method) { log_.AddRequestLine("Command other: " + method); },
              [this] { HTTPServerConnect(); },
              [this] { HTTPServerDisconnect(); },
              [this](const std::string& text) { HTTPServerStatus(text); },
              [this](const std::string& text) { LogSslStatus(text); },
              [this](const THttpExchangeRecord& record) { HTTPServerExchange(record); },
              [this](const THttpRequest& rq) -> std::size_t {
                return RunsInPhpEngine(rq, *shared_.Current()) ? PhpLane : MainLane;
              },
          },
          mime_) {
  dispatch_.Sessions = {
      [this](THttpRequest& rq) { return CheckIdleTime(dispatch_, *logins_, rq); },
      [this](THttpRequest& rq, THttpReply& rp, bool& stop) {
        return Authenticate(dispatch_, *logins_, rq, rp, stop);
      },
      [this](THttpRequest& rq, THttpReply& rp) { CountSessionView(sessions_, rq, rp); },
      [this](THttpRequest& rq, THttpReply& rp) { ServeSessionPage(sessions_, rq, rp); },
      [this](const THttpRequest& rq) { return PassedInMemory(dispatch_, *logins_, rq); },
  };
  mime_.Load();
  CreateLibFolders(folders_, programFolder);
  CreateRootFolders(folders_, folders_.ProgramFolder);
  shared_.Update(settings_);
}

TServerCore::~TServerCore() {
  StopServer();
}

void TServerCore::StopServer() {
  // Queued requests are answered 503 first; then whatever runs is told to end, so that
  // stopping never waits for it: pages stop between tag runs, gateway programs and PHP runs are
  // ended, database calls interrupted. The signals stay raised until the next start, for
  // handlers that outlive the HTTP layer's bounded wait.
  http_.BeginStop();
  stopRequested_ = true;
  std::uint64_t one = 1;
  if (stopping_.Valid() && !StopSignalRaised()) (void)!::write(stopping_.Get(), &one, sizeof one);
  // Only while listening: the libraries are kept as long as that, and no longer (the core's
  // own end stops a server that has stopped already).
  if (dispatch_.DbLibs && Listening()) dispatch_.DbLibs->InterruptCalls(true);
  http_.Stop();
  StopServiceParts();
  accessLog_.Flush();
}

void TServerCore::StopServiceParts() {
  // Stopping ends every session of this server's memory; no request is left to create one.
  // Shared sessions stay for the other servers.
  sessions_.Stop();
  if (logins_) logins_->Stop();
  if (sharedStore_) sharedStore_->Stop();
  if (metricsHttp_) metricsHttp_->Stop();
  metricsHttp_.reset();
  accessLogOn_ = false;
}

void TServerCore::OpenStores() {
  if (logins_) logins_->Stop();
  if (sharedStore_) sharedStore_->Stop();
  logins_.reset();
  sharedStore_.reset();
  auto log = [this](const std::string& line) { log_.AddLogLine(line); };
  if (!settings_.Sessions_Store.empty()) {
    sharedStore_ = std::make_unique<TPgSessionStore>(
        settings_.Sessions_Store, log, static_cast<std::size_t>(std::clamp(RequestThreads(settings_) / 4, 2, 16)));
    // Out of reach now is no reason not to start: it is logged, and requests that need the
    // store are answered 503 until it answers.
    if (sharedStore_->Start()) log_.AddLogLine("Sessions and logins are kept in the shared store.");
  }
  sessions_.SetShared(sharedStore_ ? &sharedStore_->Sessions() : nullptr);
  logins_ = std::make_unique<TLoginRecords>(sharedStore_ ? sharedStore_->Logins() : fileLogins_, log);
  const TSettingsHolder& settings = shared_;
  logins_->Start([&settings] { return IdleLimitSeconds(*settings.Current()); });
}

bool TServerCore::StopSignalRaised() const {
  pollfd p{stopping_.Get(), POLLIN, 0};
  return stopping_.Valid() && ::poll(&p, 1, 0) == 1;
}

void TServerCore::ClearStopSignal() {
  std::uint64_t count = 0;
  if (stopping_.Valid()) (void)!::read(stopping_.Get(), &count, sizeof count);
  if (dispatch_.DbLibs) {
    dispatch_.DbLibs->InterruptCalls(false);
    dispatch_.DbLibs->SetCharset(settings_.Site_Charset);
  }
  stopRequested_ = false;
}

bool TServerCore::LoadSettings() {
  ini_.Load(settingsFile_);
  std::string store = SecretStorePath(settingsFile_), key = DefaultSecretKeyPath();
  TSettings loaded = ReadSettings(ini_, store, key);
  // The log is off until the first start or stop, so the line waits for that.
  if (loaded.SecretStoreUnreadable)
    settingsNotice_ = "Secret settings could not be read: the store " + store +
                      " does not open with the key " + key +
                      "; they are empty for this run and the store is kept as it is.";
  // The port text stays as written, with TLS on or off: the window applies its own field rules
  // (digits only, 443 proposed when TLS is switched on), and a start tells of a text that is no
  // number.
  bool runAsked = loaded.cbActive;
  loaded.cbActive = false;
  loaded_ = loaded;
  // What the file said, so that a stop in between writes the server's state back.
  loaded_.cbActive = runAsked;
  settings_ = std::move(loaded);
  shared_.Update(settings_);
  SetRootFolder(settings_.RootDir);
  return runAsked;
}

bool TServerCore::SaveSettings() {
  TSettings out = settings_;
  // What is saved is whether the server listens at this moment, set on a copy so that settings_
  // stays as it was.
  out.cbActive = Listening();
  // The file as it is now: its owner may have changed it since it was read.
  TIniFile onDisk;
  bool exists = onDisk.Load(settingsFile_);
  bool written = WriteSettings(out, onDisk, settingsFile_, SecretStorePath(settingsFile_),
                               DefaultSecretKeyPath(), &settingsFailure_, exists ? &loaded_ : nullptr);
  // The baseline moves only after a successful write; after a failure the next save still compares
  // with what the file last held.
  if (written) loaded_ = out;
  if (!written) log_.AddLogLine(settingsFailure_);
  return written;
}

// Publishing is what makes a change count for requests; editing settings_ alone would not reach
// them. The port, the limits and TLS are read when the server starts, so changes to those wait for
// the next start. The database charset is passed on at once while listening, and otherwise by
// ClearStopSignal.
void TServerCore::UpdateSettings(const std::function<void(TSettings&)>& change) {
  change(settings_);
  shared_.Update(settings_);
  if (dispatch_.DbLibs && Listening()) dispatch_.DbLibs->SetCharset(settings_.Site_Charset);
}

void TServerCore::SetRootFolder(const std::string& root) {
  std::string absolute = root;
  if (!absolute.empty() && absolute[0] != '/') {
    std::array<char, 4096> cwd{};
    if (::getcwd(cwd.data(), cwd.size())) absolute = JoinFolder(cwd.data(), absolute);
  }
  UpdateSettings([&](TSettings& s) { s.RootDir = absolute; });
  RefreshRootFolders();
}

void TServerCore::RefreshRootFolders() {
  CreateRootFolders(folders_, EffectiveRoot(folders_, settings_.RootDir));
}

void TServerCore::BeginStateChange() {
  log_.SetEnabled(settings_.cbEnableLog);
  if (!versionNotice_.empty()) log_.AddLogLine(std::exchange(versionNotice_, {}));
  if (!settingsNotice_.empty()) log_.AddLogLine(std::exchange(settingsNotice_, {}));
  lastFailure_.clear();
  sessionList_.Clear();
}

bool TServerCore::EndStateChange() {
  bool on = Listening();
  UpdateSettings([&](TSettings& s) {
    s.cbActive = on;
    auto& history = s.lbDirCollection;
    if (std::find(history.begin(), history.end(), s.RootDir) == history.end())
      history.push_back(s.RootDir);
  });
  return on;
}

bool TServerCore::Start() {
  if (Listening()) return true;
  BeginStateChange();
  if (!DirectoryExists(folders_.WebFolder)) {
    lastFailure_ = "Web root folder (" + folders_.WebFolder + ") not found.";
    log_.AddLogLine(lastFailure_);
  } else {
    try {
      StartListening();
    } catch (const std::exception& e) {
      StopServiceParts();
      lastFailure_ = "Exception " + KindOf(e) + " in Activate. Error is:\"" + e.what() + "\".";
      log_.AddLogLine(lastFailure_);
    }
  }
  return EndStateChange();
}

void TServerCore::StartListening() {
  long port = PortNumber(settings_.edPort);
  if (!IsPortText(settings_.edPort))
    log_.AddLogLineF("The port text \"%s\" is no number: listening on port %ld.", settings_.edPort.c_str(), port);
  if (port < 0 || port > 65535)
    throw ESocketError("Port " + std::to_string(port) + " is out of range");
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (settings_.cbSSL) {
    TTlsFiles files = TTlsFiles::InFolder(folders_.ProgramFolder);
    tls = MakeTlsContext(files, settings_.SSL_KeyPassword);
    LogSslStatus(std::string("TLS on (TLS 1.2, TLS 1.3") + (settings_.Http2 ? "; HTTP/2 and HTTP/1.1" : "") +
                 ") with the certificate " + files.Certificate);
  }
  THttpLimits limits;
  limits.IoThreads = settings_.Limit_IoThreads;
  limits.Threads = RequestThreads(settings_);
  limits.Queue = settings_.Limit_Queue;
  if (phpLaneThreads_ > 0) limits.LaneThreads = {phpLaneThreads_};
  limits.Connections = settings_.Limit_Connections;
  limits.HeaderBytes = static_cast<std::size_t>(settings_.Limit_HeaderBytes);
  limits.BodyBytes = static_cast<std::uint64_t>(settings_.Limit_BodyBytes);
  limits.ClientTimeout = std::chrono::seconds(settings_.Limit_ClientSeconds);
  ClearStopSignal();
  limits.KeepAlive = settings_.Http_KeepAlive;
  limits.Compression = {settings_.Http_Compression, settings_.Http_CompressTypes,
                        static_cast<std::uint64_t>(settings_.Http_CompressMinBytes)};
  limits.KeepAliveTimeout = std::chrono::seconds(settings_.Limit_KeepAliveSeconds);
  limits.KeepAliveRequests = settings_.Limit_KeepAliveRequests;
  limits.Http2 = settings_.Http2;
  limits.Http2Cleartext = settings_.Http2_Cleartext;
  limits.Http2Streams = settings_.Limit_Http2Streams;
  limits.Http2HeaderTableBytes = static_cast<std::uint32_t>(settings_.Limit_Http2HeaderTableBytes);
  limits.Http2HeaderFrames = settings_.Limit_Http2HeaderFrames;
  limits.Http2ResetBudget = settings_.Limit_Http2ResetBudget;
  limits.Http2ControlBudget = settings_.Limit_Http2ControlBudget;
  limits.ReplyHeaders = TReplyHeaderRules(settings_.Http_HstsSeconds, settings_.Http_ExtraHeaders);
  if (settings_.cbManageSessions)
    http_.SetSessionLookup([this](const std::vector<std::string>& cookies, const std::string& address) {
      return sessions_.Lookup(cookies, address);
    });
  else
    http_.SetSessionLookup({});
  TTrustedProxies proxies;
  std::string bad;
  if (!proxies.Parse(settings_.Trusted_Proxies, &bad))
    throw std::invalid_argument("Trusted_Proxies: \"" + bad + "\" is no address or address range");
  http_.SetTrustedProxies(std::move(proxies));
  OpenStores();
  if (settings_.cbManageSessions) sessions_.Start(settings_.Limit_SessionSeconds);
  StartServiceParts();
  const std::string& address = settings_.Listen_Address;
  http_.Start(address, static_cast<std::uint16_t>(port), limits, std::move(tls));
  // An IPv6 address is bracketed so that the port stays apart from it.
  std::string shown = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  log_.AddLogLineF("Listening for HTTP connections on %s:%d.", shown.c_str(), http_.Port());
}

void TServerCore::Stop() {
  if (!Listening()) return;
  BeginStateChange();
  StopServer();
  log_.AddLogLine("Stop listening.");
  EndStateChange();
}

// Starts the optional parts, each left out when its setting is empty. It throws on failure and
// cleans up nothing itself; the catch in acActivateExecute does that.
void TServerCore::StartServiceParts() {
  if (!settings_.AccessLog_File.empty()) {
    std::string path = settings_.AccessLog_File[0] == '/' ? settings_.AccessLog_File
                                                           : JoinFolder(folders_.ProgramFolder, settings_.AccessLog_File);
    std::string why;
    if (!accessLog_.OpenFile(path, &why)) throw std::runtime_error("The access log " + path + " cannot be opened: " + why);
    // Set only once the file is open, because HTTPServerExchange takes this flag as leave to add
    // lines.
    accessLogOn_ = true;
  }
  if (!settings_.Metrics_Address.empty()) {
    std::string host;
    std::uint16_t port = 0;
    if (!ParseHostPort(settings_.Metrics_Address, host, port))
      throw ESocketError("Metrics_Address " + settings_.Metrics_Address + " is no address and port");
    THttpEvents events;
    // The metrics have a small HTTP server of their own with just this handler, so they pass
    // through neither the dispatcher nor its login and session steps.
    events.OnCommandGet = [this](THttpRequest& rq, THttpReply& rp, THttpExchange&) {
      if (rq.Document != "/metrics") {
        rp.Status = 404;
        rp.ContentText = "Not found: the metrics are at /metrics\n";
        rp.ContentType = "text/plain";
        return;
      }
      rp.ContentType = "text/plain; version=0.0.4; charset=utf-8";
      rp.ContentText = MetricsText();
    };
    THttpLimits limits;
    limits.IoThreads = 1;
    limits.Threads = 1;
    limits.Queue = 16;
    limits.Connections = 64;
    // Stored in the member before Start, so that if the port cannot be opened the caller's catch
    // finds the object and removes it.
    metricsHttp_ = std::make_unique<THttpServer>(std::move(events), mime_);
    metricsHttp_->Start(host, port, limits, nullptr);
    // The bracketed host is a temporary that lives to the end of the whole call, so its c_str() is
    // still valid while the line is formatted.
    log_.AddLogLineF("Metrics on http://%s:%d/metrics.",
                     host.find(':') != std::string::npos ? ("[" + host + "]").c_str() : host.c_str(),
                     metricsHttp_->Port());
  }
}

void TServerCore::HTTPServerExchange(const THttpExchangeRecord& record) {
  metrics_.Count(record);
  // Metrics count every exchange, but the line is formatted only when the log is on, which spares
  // that work otherwise.
  if (accessLogOn_.load(std::memory_order_relaxed)) accessLog_.Add(FormatAccessLine(record));
}

std::string TServerCore::MetricsText() const {
  TMetricsGauges g;
  g.ConnectionsOpen = static_cast<std::uint64_t>(std::max(0, connections_.load()));
  g.QueueDepth = http_.QueueDepth();
  g.RequestsRunning = http_.RequestsRunning();
  g.ListeningLoops = http_.ListeningLoops();
  g.GatewayProgramsRunning = ProgramsRunning();
  g.AccessLogLinesDropped = accessLog_.Dropped();
  if (dispatch_.DbLibs) g.DatabaseCalls = dispatch_.DbLibs->CallCounts();
  if (metricsSource_) metricsSource_(g);
  return metrics_.Text(g);
}

// Takes up changed files without a stop: the access log is opened again by its name, then the
// certificate is read again. The two are independent, so trouble with one does not hold back the
// other.
void TServerCore::Reload() {
  if (accessLogOn_) {
    std::string why;
    if (!accessLog_.Reopen(&why)) log_.AddLogLine("The access log could not be reopened (" + why + "); it goes on in the file it had.");
  }
  if (Listening() && settings_.cbSSL) {
    TTlsFiles files = TTlsFiles::InFolder(folders_.ProgramFolder);
    try {
      // The new context is built before ReplaceTls is called, so a bad certificate or key throws
      // while the old one is still in place. The key password comes from the settings in memory,
      // not from the file.
      http_.ReplaceTls(MakeTlsContext(files, settings_.SSL_KeyPassword));
      LogSslStatus("TLS files read again: new connections use the certificate " + files.Certificate);
    } catch (const std::exception& e) {
      LogSslStatus(std::string("TLS files not reloaded, the ones in use stay: ") + e.what());
    }
  }
}

// The login lines belong to logins: without them they would only repeat every connection.
void TServerCore::HTTPServerConnect() {
  if (shared_.Current()->cbAuthentication) log_.AddRequestLine("User logged in");
  int n = ++connections_;
  if (connectionSink_) connectionSink_("Connections:" + std::to_string(n));
}

void TServerCore::HTTPServerDisconnect() {
  if (shared_.Current()->cbAuthentication) log_.AddRequestLine("User logged out");
  int n = --connections_;
  if (connectionSink_) connectionSink_("Connections:" + std::to_string(n));
}

}  // namespace tessera
