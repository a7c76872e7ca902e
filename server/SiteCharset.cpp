// Naming the site's charset in a reply's Content-Type.
#include "server/SiteCharset.h"

#include <tuple>

#include "parser/ParserData.h"
#include "parser/ThreadMemo.h"

namespace tessera {

namespace {

bool NamesCharset(std::string_view type) {
  for (std::size_t at = type.find('='); at != std::string_view::npos; at = type.find('=', at + 1))
    if (at >= 7 && SameAscii(type.substr(at - 7, 7), "charset")) return true;
  return false;
}

bool IsText(std::string_view type) { return SameAscii(type.substr(0, 5), "text/"); }

}  // namespace

bool IsCharsetToken(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == ':' || c == '+'))
      return false;
  return true;
}

void AddSiteCharset(THttpReply& reply, TCharset charset, std::string_view staticCharset) {
  if (reply.OwnContentType) return;
  if (reply.Sent) {
    // A file as it is: only a charset set for such files is named.
    if (IsCharsetToken(staticCharset) && IsText(reply.ContentType) && !NamesCharset(reply.ContentType))
      reply.ContentType.append("; charset=").append(staticCharset);
    return;
  }
  // Every reply passes here, and a site's replies come in a few types: each thread keeps the
  // one it named last (empty: the type is left as it is). It pays: 600 of the 15,800
  // instructions of a kept-alive 1 KiB request without it (bench/instructions.sh).
  thread_local TThreadMemo<std::tuple<std::string, TCharset>, std::string> named;
  const std::string& type = named.Get(std::tie(reply.ContentType, charset), [&]() -> std::string {
    const std::string_view given = reply.ContentType;
    if (!IsText(given) || NamesCharset(given)) return {};
    return reply.ContentType + "; charset=" + std::string(CharsetName(charset));
  });
  if (!type.empty()) reply.ContentType = type;
}

}  // namespace tessera
