// Answering the requests for plain files, by the dispatcher's own mapping and steps.
#include "server/PlainFiles.h"

#include "http/RequestParse.h"
#include "pages/PagePaths.h"
#include "parser/ParserData.h"
#include "server/CgiRun.h"

namespace tessera {

bool AnswerPlainFile(const TDispatchContext& ctx, THttpRequest& request, THttpReply& reply,
                     THttpExchange& exchange) {
  auto settings = ctx.Settings.Current();
  // Sessions may wait for a session's lock or a shared store.
  if (settings->cbManageSessions) return false;
  // A CGI program's target may name no file (the path after the program's name is its own).
  if (IsCgiTarget(request.Document)) return false;
  if (request.Params.Count() > static_cast<std::size_t>(settings->Limit_Params)) {
    HTTPServerCommandGet(ctx, request, reply, exchange);  // refused before anything runs
    return true;
  }
  const std::string_view document = request.Document;
  if (SameAscii(document.substr(0, 12), "/ws_command=") || SameAscii(document.substr(0, 8), "/session"))
    return false;
  const std::string& folder = ctx.Folders.WebFolder;
  // A document that names a file sent as it is gets the file opened for the exchange at once:
  // the open stands in for the look-up that would come before it. A page or a program that
  // exists is the pool's.
  std::string decoded;
  if (DecodeDocumentPath(request.Document, decoded)) {
    std::string joined;
    joined.reserve(folder.size() + 1 + decoded.size());
    // (A document starts with "/" as a rule: no second one, that would send the path the long
    // way through the normalising.)
    joined.append(folder);
    if (!decoded.starts_with('/')) joined.append(1, '/');
    joined.append(decoded);
    std::string path = NormalizePath(std::move(joined));
    if (InsideFolder(path, folder)) {
      if (!IsSentAsItIs(path, folder)) {
        if (FileExists(path)) return false;
      } else if (exchange.OpenFile(path)) {
        const TDocumentPath opened{0, std::move(path), true, true};
        if (settings->cbAuthentication &&
            (!ctx.Sessions.PassedInMemory || !ctx.Sessions.PassedInMemory(request)))
          return false;
        HTTPServerCommandGet(ctx, request, reply, exchange, &opened, settings->cbAuthentication);
        return true;
      }
    }
  }
  TDocumentPath web = MapDocument(folder, request.Document, settings->MemoIndexFile);
  if (settings->cbAuthentication) {
    // Authentication may run the authentication page, hash a password or read and write login
    // records: only a file sent as it is, for a user whose credential passes from memory alone,
    // is answered here.
    const TSessionSteps& steps = ctx.Sessions;
    if (web.Refusal != 0 || !web.IsFile || !IsSentAsItIs(web.Path, ctx.Folders.WebFolder) ||
        !steps.PassedInMemory || !steps.PassedInMemory(request))
      return false;
    web.SentAsItIs = true;
    HTTPServerCommandGet(ctx, request, reply, exchange, &web, true);
    return true;
  }
  if (web.Refusal == 0 && web.IsFile) {
    if (!IsSentAsItIs(web.Path, ctx.Folders.WebFolder)) return false;
    web.SentAsItIs = true;
  }
  if (web.Refusal == 0 && !web.IsFile) {
    // A CGI program followed by a path of its own.
    if (!CgiProgramOf(web.Path, ctx.Folders.WebFolder).empty()) return false;
    // A missing document is answered by the errors folder's page, or the 404 text.
    const TDocumentPath errors = MapDocument(ctx.Folders.ErrorsFolder, MissingDocument, settings->MemoIndexFile);
    if (errors.Refusal == 0 && errors.IsFile && !IsSentAsItIs(errors.Path, ctx.Folders.ErrorsFolder)) return false;
  }
  HTTPServerCommandGet(ctx, request, reply, exchange, &web);
  return true;
}

}  // namespace tessera
