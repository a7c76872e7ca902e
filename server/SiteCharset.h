// The site's charset on the replies the server sends.
#pragma once

#include "http/HttpTypes.h"
#include "parser/Charset.h"

namespace tessera {

// Called for every reply before it is sent: a text type ("text/...") that names no charset gets
// "; charset=" and the site's charset. Other types, types that name one and the types a program
// named in its own head stay as they are.
void AddSiteCharset(THttpReply& reply, TCharset charset);

}  // namespace tessera
