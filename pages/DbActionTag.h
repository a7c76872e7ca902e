// DBACTION: applies a form that DBFORM produced and the browser posted, running the statement
// of its description with the posted values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pages/PageTypes.h"

namespace tessera {

// <DBACTION id=".." connect="..">: when the posted "dbaction_id" equals the id, runs the
// description's statement for the posted "dbaction_mode" and inserts what the data library
// answers; otherwise the tag just disappears. Always true.
bool DbActionTag(const std::string& Dir, std::string& Text, std::size_t TagStart, TPageContext& Ctx,
                 std::string_view TagName);

// The statement DBACTION runs for the posted values in Posted, or false when a value fails the
// check and nothing may run. Exposed for tests.
bool BuildActionStatement(const std::string& Dir, const TParamList& Posted, std::string& Sql);

}  // namespace tessera
