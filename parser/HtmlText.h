// Text written into HTML by the server's own tools (the development panels, the scaffold's
// pages): every character that markup could read as its own escaped.
#pragma once

#include <string>
#include <string_view>

namespace tessera {

// `text` with "&", "<", ">", double and single quotes as character references, so it reads as
// the same text in an element's content and in a quoted attribute alike.
std::string HtmlEscaped(std::string_view text);

}  // namespace tessera
