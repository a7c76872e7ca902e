// MENU: a fixed menu snippet in place of the tag; the description it names is read but not used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pages/PageTypes.h"

namespace tessera {

// The text that replaces every MENU tag.
extern const std::string_view MenuSnippet;

// <MENU src="..">: replaced by MenuSnippet. A tag with no ">" covers the rest of the page, so
// it gives one snippet and the page ends there. Always true.
bool MenuTag(const std::string& Dir, std::string& Text, std::size_t TagStart, TPageContext& Ctx,
             std::string_view TagName);

}  // namespace tessera
