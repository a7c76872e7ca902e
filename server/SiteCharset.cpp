// Naming the site's charset in a reply's Content-Type.
#include "server/SiteCharset.h"

#include "parser/ParserData.h"

namespace tessera {

namespace {

bool NamesCharset(std::string_view type) {
  for (std::size_t at = type.find('='); at != std::string_view::npos; at = type.find('=', at + 1))
    if (at >= 7 && SameAscii(type.substr(at - 7, 7), "charset")) return true;
  return false;
}

}  // namespace

void AddSiteCharset(THttpReply& reply, TCharset charset) {
  if (reply.OwnContentType) return;
  const std::string_view type = reply.ContentType;
  if (!SameAscii(type.substr(0, 5), "text/") || NamesCharset(type)) return;
  reply.ContentType.append("; charset=").append(CharsetName(charset));
}

}  // namespace tessera
