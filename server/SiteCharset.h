// The site's charset on the replies the server sends.
#pragma once

#include "http/HttpTypes.h"
#include "parser/Charset.h"

namespace tessera {

// Called for every reply before it is sent: a text type ("text/...") that names no charset gets
// "; charset=" and a charset. A file sent as it is gets `staticCharset`, and none while that is
// empty (so the file's own declaration holds); pages, programs without a type of their own and
// the server's own texts get the site's charset. Other types, types that name one and the types
// a program named in its own head stay as they are.
void AddSiteCharset(THttpReply& reply, TCharset charset, std::string_view staticCharset);

// Whether `name` can stand as a charset parameter: a token of letters, digits and "-_.:+",
// at most 40 bytes.
bool IsCharsetToken(std::string_view name);

}  // namespace tessera
