// The server's settings: one table of keys, types and defaults, read from and written to the
// settings file (section "Main") and the protected store of secret settings.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <atomic>
#include <string>
#include <vector>

#include "http/Compression.h"
#include "server/IniFile.h"

namespace tessera {

inline constexpr const char* SettingsSection = "Main";

// Every setting with its built-in default. Field names follow the keys of the file.
struct TSettings {
  std::string PageControl1_ActivePage = "TabSheet2";
  std::string PageControl2_ActivePage = "TabSheet5";
  std::string Edit1PhpFullName = "/usr/bin/php-cgi";
  std::vector<std::string> MemoIndexFile = {"index.html", "index.htm", "index.thtml", "index.php"};
  int MaxTimeIdle = 10;  // minutes, 2 to 60
  bool cbActiveOnStart = false;
  std::string edPort = "8079";
  bool cbActive = false;
  bool cbAuthentication = false;
  bool cbEnableLog = true;
  bool cbManageSessions = false;
  bool cbSSL = false;
  std::string Edit_DefaultPassword;  // secret
  std::string Edit_DefaultUser;
  bool cbInnerPHP = true;
  bool CB_MinimizeToTray = false;
  std::string RootDir;
  // The fixed names of the folders under the root, shown by the window; not settings.
  std::string RootAuth = "auth";
  std::string RootSess = "sessions";
  std::string RootWeb = "web";
  std::vector<std::string> lbDirCollection;
  // Read by the record entry page; no control in the window.
  std::string RecordPage_Database = "xe";
  std::string RecordPage_User = "lcuu06";
  std::string RecordPage_Password;  // secret
  // The site's charset: "windows-1251" or "utf-8" (replies, database sessions, the server's
  // own texts in pages); no control in the window.
  std::string Site_Charset = "windows-1251";
  // The charset named for text files sent as they are (.html, .css, .txt); empty: none, so a
  // file's own declaration holds.
  std::string Static_Charset;
  // Development mode: a failing page shows where and why (page, line, source, statement) to the
  // clients of Site_DebugClients (addresses and CIDR ranges, as Trusted_Proxies).
  bool Site_Debug = false;
  std::string Site_DebugClients = "127.0.0.1 ::1";
  // Pass phrase of the TLS private key; secret.
  std::string SSL_KeyPassword;
  // Where and how the HTTP layer listens; no control in the window.
  std::string Listen_Address;  // empty: every IPv4 and IPv6 address
  bool Http_KeepAlive = false;  // persistent connections
  // Replies of these media types over this size go out compressed (zstd, Brotli, gzip), as the
  // client's Accept-Encoding allows.
  bool Http_Compression = true;
  std::vector<std::string> Http_CompressTypes = TCompression{}.Types;
  int Http_CompressMinBytes = 1024;
  bool Http2 = true;              // HTTP/2 offered next to HTTP/1.1 on TLS connections
  bool Http2_Cleartext = false;   // HTTP/2 on plain TCP for clients that start with its preface
  // Other origins ("https://shop.example") whose pages may post to this site's pages.
  std::string Http_TrustedOrigins;
  bool Http_CrossSitePrograms = false;  // PHP pages and gateway programs are checked as well
  int Http_HstsSeconds = 0;  // Strict-Transport-Security max-age over TLS; 0: none
  std::vector<std::string> Http_ExtraHeaders;  // "Name: value" lines added to every reply
  // Several servers behind a load balancer; no control in the window.
  std::string Trusted_Proxies;  // addresses and CIDR ranges whose X-Forwarded-For is believed
  std::string Sessions_Store;   // empty: sessions in memory, logins in files; else PostgreSQL
  // Running as a service; no control in the window.
  std::string AccessLog_File;    // one line per request; empty: none
  bool EventLog_Requests = true;  // headless: the per-request event-log lines go to the output
  std::string Metrics_Address;   // host:port of the metrics listener; empty: none
  // Limits of the HTTP layer and the gateway runner; no control in the window.
  int Limit_Threads = 0;                  // requests handled at once (the request pool); 0: from the cores
  int Limit_Queue = 1000;                 // complete requests waiting for the pool; past it 503
  int Limit_Connections = 10000;          // open connections; past it new ones are closed
  int Limit_IoThreads = 0;                // event-loop threads; 0: one per core
  int Limit_HeaderBytes = 16 * 1024;      // request line and headers together
  int Limit_BodyBytes = 8 * 1024 * 1024;  // request body
  int Limit_ClientSeconds = 10;           // a client's whole header; the pace of body and reply
  int Limit_KeepAliveSeconds = 15;        // idle time of a persistent connection
  int Limit_KeepAliveRequests = 1000;     // requests on one persistent connection
  int Limit_GatewaySeconds = 60;          // running time of a gateway program or PHP script
  int Limit_PhpWorkers = 4;               // PHP engine worker processes: scripts run at once
  int Limit_OutputBytes = 64 << 20;       // output of a gateway program or PHP run; past it: 502
  int Limit_SessionSeconds = 1200;        // an HTTP session ends after this long without a request
  int Limit_Params = 1000;                // parameters of one request (query and body together)
  int Limit_Http2Streams = 100;           // HTTP/2 streams open at once on one connection
  int Limit_Http2HeaderTableBytes = 4096; // HTTP/2 header compression table of either side
  int Limit_Http2HeaderFrames = 8;        // CONTINUATION frames after one HEADERS frame
  int Limit_Http2ResetBudget = 200;       // streams reset early: a burst, regained at a tenth a second
  int Limit_Http2ControlBudget = 1000;    // SETTINGS/PING/PRIORITY/WINDOW_UPDATE/empty DATA, likewise

  // Not a setting: the secret store was there but could not be read with this user's key, so
  // the secrets from it are empty for this run and writing leaves the store as it is.
  bool SecretStoreUnreadable = false;
};

// Limit_Threads=0 sizes the request pool by the cores the program may run on: this many
// threads a core, within the bounds below. Enough threads that a request waiting on a database
// or a child process leaves the cores work, few enough that a request preempted midway does not
// queue behind many others' time slices. (Measured with the rows pages on two cores: 4 threads
// gave a p99 of 2.7-2.9 ms on SQLite and 4.7 ms on PostgreSQL, 8 threads 5.1-6.2 and 4.2 ms,
// 32 threads 15.5-33.6 and 34 ms, at much the same requests/s.)
inline constexpr int RequestThreadsPerCore = 2;
inline constexpr int RequestThreadsLeast = 4;
inline constexpr int RequestThreadsMost = 32;

// The request pool's threads for a Limit_Threads value on `cores` usable cores: the value when
// it names a number, else RequestThreadsPerCore a core within the bounds.
int RequestThreadsFor(int limitThreads, int cores);
// The request pool's threads that these settings give here (on the HTTP layer's UsableCores()).
int RequestThreads(const TSettings& s);

// Reads the file's "Main" section and list sections, then the secret store; a missing key or
// an unreadable value keeps the default. A list holds the "ItemN" keys present with N below its
// "Count", in order. A secret found in plain text in the file (an older file) is read too, but
// the store wins.
TSettings ReadSettings(const TIniFile& ini, const std::string& secretStore,
                       const std::string& keyPath);

// Writes every setting into `ini` (keys it does not know stay) and the secrets into the
// store. A secret is never written to the file; its plain key is removed only once the store
// holds it, so when the store cannot be written (or was unreadable) the file keeps what it had
// for the secrets. False when something could not be written, with `failure` (when given)
// set to the line for the event log.
// With `base` (the settings as they were read from an existing file) only the settings that
// differ from it are written, each in its place, so what the file's owner wrote meanwhile stays;
// the file is then written over as SaveOver does. Without it every setting is written.
bool WriteSettings(const TSettings& s, TIniFile& ini, const std::string& settingsFile,
                   const std::string& secretStore, const std::string& keyPath,
                   std::string* failure = nullptr, const TSettings* base = nullptr);

// One finding about a settings file: an error when the value is not taken as written or the
// start would fail, a warning when it only means nothing.
struct TSettingsFinding {
  bool Error = false;
  std::string Text;
};
// Every unknown section and key, every value that is not of its setting's kind or lies outside
// its range, every key that has no effect, and secrets kept in plain text.
std::vector<TSettingsFinding> CheckSettingsText(const TIniFile& ini);

// Keeps only the digits of a port text, in order (what the port field lets through).
std::string DigitsOnly(const std::string& text);
// The port a port text stands for: its number, or 80 when it is no number.
long PortNumber(const std::string& text);
// Whether a port text is a number (digits only, not empty): what PortNumber takes as written.
bool IsPortText(const std::string& text);

// The settings that stay editable while the server listens are handed to request threads as
// consistent copies: Current() returns a snapshot that never changes under its reader. A
// reader takes the shared lock only after an update, so request threads never queue behind
// each other on it.
class TSettingsHolder {
 public:
  TSettingsHolder();
  std::shared_ptr<const TSettings> Current() const;
  void Update(TSettings s);

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const TSettings> current_;
  std::atomic<std::uint64_t> version_;  // unique across holders, so a thread's cache never mixes them up
};

}  // namespace tessera
