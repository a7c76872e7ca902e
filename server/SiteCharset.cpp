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
  // Every reply passes here, and a site's replies come in a few types: each thread keeps the
  // one it named last.
  struct TLast {
    std::string Type, Named;
    TCharset Charset = TCharset::Utf8;
  };
  thread_local TLast last;
  if (!last.Type.empty() && last.Charset == charset && last.Type == reply.ContentType) {
    reply.ContentType = last.Named;
    return;
  }
  const std::string_view type = reply.ContentType;
  if (!SameAscii(type.substr(0, 5), "text/") || NamesCharset(type)) return;
  last.Type = reply.ContentType;
  last.Charset = charset;
  reply.ContentType.append("; charset=").append(CharsetName(charset));
  last.Named = reply.ContentType;
}

}  // namespace tessera
