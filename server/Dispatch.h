// The request dispatcher: maps a request onto the web folder and answers it with a command
// file, the session page, a processed document, a file, or an error reply.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "pages/PageTypes.h"
#include "server/CommonData.h"
#include "server/EventLog.h"
#include "http/HttpTypes.h"
#include "http/MimeTypes.h"
#include "server/RunEnv.h"
#include "server/Settings.h"

namespace tessera {

inline constexpr const char* AuthRealm = "Vireo http server tessera";

// The session and authentication steps of a request. Until they are provided, a server that
// requires authentication refuses every request, and the session page shows that there is no
// session.
struct TSessionSteps {
  // Called first when authentication is on; false refuses the request with 401. May clear
  // the request's credentials.
  std::function<bool(THttpRequest&)> CheckIdleTime;
  // Called next; false refuses with 401 unless `stop` is raised, when the reply it prepared
  // stands.
  std::function<bool(THttpRequest&, THttpReply&, bool& stop)> Authenticate;
  // Called when sessions are managed, on every pass of the lookup.
  std::function<void(THttpRequest&, THttpReply&)> CountSessionView;
  // Answers documents that begin with "/session".
  std::function<void(THttpRequest&, THttpReply&)> ServeSessionPage;
  // CheckIdleTime and Authenticate at once, when both pass from memory without waiting for
  // anything; false (nothing changed) when they must be taken one by one. May be empty.
  std::function<bool(const THttpRequest&)> PassedInMemory;
};

// The server context: what the dispatcher and the run environment read while the server
// listens, one object for the server's life that every request refers to. None of it changes
// while the server listens, except the settings, of which every request takes a consistent copy.
struct TDispatchContext {
  const TFolders& Folders;
  const TMimeTable& Mime;
  TEventLog& Log;
  const TSettingsHolder& Settings;
  const TDbLibList* DbLibs = nullptr;
  const TTagLibList* TagLibs = nullptr;
  TPhpRunner PhpRunner;
  TSessionSteps Sessions;
  int CancelFd = -1;  // readable while the server stops (see TRunOptions)
  // Raised, with CancelFd, while the server stops: runs in progress end early and their
  // requests are answered 503. Null: never raised.
  const std::atomic<bool>* Stopping = nullptr;
  TPhpDocumentRunner PhpDocumentRunner;  // may be empty
};

struct TDocumentPath;

// True when the request is likely to run a PHP page in the embedded engine: a GET or POST whose
// document names a PHP page by its extension, as the dispatcher tells page kinds, while the
// settings choose the engine. Called in the event loop's thread to pick the request's lane, so
// it looks at no file: a folder whose index file is a PHP page is not seen. A wrong guess only
// runs the request in the other pool.
bool RunsInPhpEngine(const THttpRequest& request, const TSettings& settings);

// Handles one GET, POST or HEAD request, by the steps in the source, in the order of the rules.
// Failures it does not handle leave it as exceptions; the HTTP layer turns them into 500 replies.
// `mapped`, when given, is MapDocument's answer for the request's document in the web folder,
// which the caller has looked up already; `authenticated` says that the caller has passed the
// authentication step already (by TSessionSteps::PassedInMemory), for a document that is a file.
void HTTPServerCommandGet(const TDispatchContext& ctx, THttpRequest& request, THttpReply& reply,
                          THttpExchange& exchange, const TDocumentPath* mapped = nullptr,
                          bool authenticated = false);

// The index file that a folder path stands for, by the index file list in order; any other path
// (a file, nothing, a folder without an index file) comes back unchanged. `isFile`, when given,
// tells whether a file (not a folder) was found at the path returned.
std::string FindIndexFile(const std::string& path, const std::vector<std::string>& indexFiles,
                          bool* isFile = nullptr);

// The document looked up in the errors folder when the requested one is missing.
inline constexpr const char* MissingDocument = "/404.html";

// Where a document path leads in a folder: decoded once, normalised, its index file found, and
// held inside the folder. Refusal 400: the path encodes a "/" or NUL; 403: it climbs out.
struct TDocumentPath {
  int Refusal = 0;
  std::string Path;
  bool IsFile = false;  // a file (not a folder) exists at Path
  bool SentAsItIs = false;  // set by a caller that found Path a file IsSentAsItIs sends as it is
};
TDocumentPath MapDocument(const std::string& folder, const std::string& document,
                          const std::vector<std::string>& indexFiles);

// True for a file of `folder` that neither the page processor nor a gateway or CGI runner takes:
// it is sent as it is.
bool IsSentAsItIs(const std::string& path, const std::string& folder);

// True when `path` lies inside `folder`: it begins with exactly the folder (file names are
// case-sensitive here) followed by a "/".
bool InsideFolder(const std::string& path, const std::string& folder);

// 401 with the Basic challenge and the authentication-failed page.
void SendAuthFailed(THttpReply& reply);
// 403 with the access-denied page.
void SendAccessDenied(THttpReply& reply);
// `status` with a page whose heading is the status's reason phrase.
void SendErrorPage(int status, THttpReply& reply);

// The "/ws_command=" page for a command name: the command file's lines, each followed by CR
// LF, or "Command not found !".
std::string CommandPage(const std::string& infoFolder, const std::string& name);

// The session page while there are no sessions.
void ServeNoSessionPage(const THttpRequest& request, THttpReply& reply);

}  // namespace tessera
