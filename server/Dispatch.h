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
#include "server/Route.h"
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

// True when the request is likely to run a PHP page in the embedded engine: a GET or POST whose
// route (or, not decided yet, whose document by its extension) is a PHP page, while the
// settings choose the engine. Called in the event loop's thread to pick the request's lane, so
// it looks at no file. A wrong guess only runs the request in the other pool.
bool RunsInPhpEngine(const THttpRequest& request, const TSettings& settings);

// Handles one request, by the steps in the source, in the order of the rules: the route is the
// record's when the caller decided it already (DecideRoute), else decided here. Failures it does
// not handle leave it as exceptions; the HTTP layer turns them into 500 replies.
void HTTPServerCommandGet(const TDispatchContext& ctx, THttpRequest& request, THttpReply& reply,
                          THttpExchange& exchange);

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
