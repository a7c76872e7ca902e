// Answering the requests for plain files, by the dispatcher's own route.
#include "server/PlainFiles.h"

#include "server/CgiRun.h"

namespace tessera {

namespace {

// True when the route is answered without running anything or waiting for anything.
bool AnsweredAtOnce(TRouteKind kind) {
  switch (kind) {
    case TRouteKind::PlainFile:
    case TRouteKind::BadPath:
    case TRouteKind::OutsideFolder:
    case TRouteKind::FolderRedirect:
    case TRouteKind::ServerOptions:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool AnswerPlainFile(const TDispatchContext& ctx, THttpRequest& request, THttpReply& reply,
                     THttpExchange& exchange) {
  auto settings = ctx.Settings.Current();
  // Sessions may wait for a session's lock or a shared store.
  if (settings->cbManageSessions) return false;
  const bool tooManyParams = request.Params.Count() > static_cast<std::size_t>(settings->Limit_Params);
  // A CGI program's parameters are its own (its body may be an upload).
  if (tooManyParams && !IsCgiTarget(request.Document)) {
    HTTPServerCommandGet(ctx, request, reply, exchange);  // refused before anything runs
    return true;
  }
  const TRequestRoute& route = DecideRoute(request, ctx.Folders, settings->MemoIndexFile, &exchange);
  const bool runs = AnswerMethod(request.Method, route.Kind) == TMethodAnswer::Run;
  if (settings->cbAuthentication) {
    // Authentication may run the authentication page, hash a password or read and write login
    // records: only a file sent as it is, for a user whose credential passes from memory alone,
    // is answered here.
    if (route.Kind != TRouteKind::PlainFile || !runs || !ctx.Sessions.PassedInMemory ||
        !ctx.Sessions.PassedInMemory(request))
      return false;
    HTTPServerCommandGet(ctx, request, reply, exchange);
    return true;
  }
  bool atOnce = !runs || AnsweredAtOnce(route.Kind);
  if (runs && route.Kind == TRouteKind::Missing) {
    // A missing document is answered by the errors folder's page, or the 404 text.
    const TRouteKind errors = DecideErrorsRoute(request, ctx.Folders, settings->MemoIndexFile).Kind;
    atOnce = errors == TRouteKind::Missing ||
             (errors == TRouteKind::PlainFile && AnswerMethod(request.Method, errors) == TMethodAnswer::Run);
  }
  if (!atOnce) return false;
  HTTPServerCommandGet(ctx, request, reply, exchange);
  return true;
}

}  // namespace tessera
