// The name table of the built-in tags and the one handler shape they all share.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "pages/PageTypes.h"

namespace tessera {

// A tag handler. Called with the folder of the page being expanded (no trailing separator), the
// page text, the 1-based position of the tag's "<" and the page context. It removes its tag (the
// whole element for tags with a body) and inserts its output at TagStart, where the dispatcher
// goes on scanning; or after the first Ctx.InertOutput bytes of it, when the handler sets that
// to output it has proved the scan would pass over unchanged. It returns false only when it found nothing to expand; it then leaves the
// text unchanged and the dispatcher passes the tag over as an unrecognised one.
using TTagHandler = bool (*)(const std::string& Dir, std::string& Text, std::size_t TagStart,
                             TPageContext& Ctx, std::string_view TagName);

struct TTagEntry {
  std::string_view Name;  // upper case
  TTagHandler Handler;    // null: the tag passes through like an unrecognised one
  bool FirstTagCallable;  // ProcessFirstTag may run it
};

// The built-in tags in the order their names are compared.
std::span<const TTagEntry> BuiltInTags();

// The entry of an upper-cased tag name, or null.
const TTagEntry* FindBuiltInTag(std::string_view upperName);

}  // namespace tessera
