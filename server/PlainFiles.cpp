// The test for requests that are answered with a plain file, by the dispatcher's own mapping.
#include "server/PlainFiles.h"

#include "parser/ParserData.h"

namespace tessera {

bool AnswersWithPlainFile(const TDispatchContext& ctx, const THttpRequest& request) {
  auto settings = ctx.Settings.Current();
  // These steps may run pages, ask a login store or wait for a session's lock.
  if (settings->cbAuthentication || settings->cbManageSessions) return false;
  if (request.Params.Count() > static_cast<std::size_t>(settings->Limit_Params)) return true;
  const std::string start = LowerAscii(std::string_view(request.Document).substr(0, 12));
  if (start.starts_with("/ws_command=") || start.starts_with("/session")) return false;
  TDocumentPath web = MapDocument(ctx.Folders.WebFolder, request.Document, settings->MemoIndexFile);
  if (web.Refusal != 0) return true;
  if (web.IsFile) return IsSentAsItIs(web.Path);
  // A missing document is answered by the errors folder's page, or the 404 text.
  TDocumentPath errors = MapDocument(ctx.Folders.ErrorsFolder, MissingDocument, settings->MemoIndexFile);
  return errors.Refusal != 0 || !errors.IsFile || IsSentAsItIs(errors.Path);
}

}  // namespace tessera
