// Naming the site's charset in a reply's Content-Type.
#include "server/SiteCharset.h"

#include "parser/ParserData.h"

namespace tessera {

void AddSiteCharset(THttpReply& reply, TCharset charset) {
  if (reply.OwnContentType) return;
  const std::string type = LowerAscii(reply.ContentType);
  if (!type.starts_with("text/") || type.find("charset=") != std::string::npos) return;
  reply.ContentType.append("; charset=").append(CharsetName(charset));
}

}  // namespace tessera
