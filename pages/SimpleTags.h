// The tags that need no description file or data library: SETVAR, INCLUDE and IF. All have the
// shared handler shape of TagTable.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pages/PageTypes.h"

namespace tessera {

// <SETVAR params="..." globalparams="...">: merges the two lists into the page's and the
// request's parameters, then substitutes the whole page again. No output.
bool SetVarTag(const std::string& Dir, std::string& Text, std::size_t TagStart, TPageContext& Ctx,
               std::string_view TagName);

// <INCLUDE src="..." params="..." globalparams="..." parentparams="1">: runs another page with
// its own page parameters and the request's shared ones, and inserts its output.
bool IncludeTag(const std::string& Dir, std::string& Text, std::size_t TagStart,
                TPageContext& Ctx, std::string_view TagName);

// Called for an IF tag's text (from its "<" through its ">"): whether its body is shown.
bool IfShowsBody(std::string_view Tag, const TPageContext& Ctx);

// <if flag="..." value="..." have="...">body</if>: shows the body or removes it.
bool IfTag(const std::string& Dir, std::string& Text, std::size_t TagStart, TPageContext& Ctx,
           std::string_view TagName);

}  // namespace tessera
