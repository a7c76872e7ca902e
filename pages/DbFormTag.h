// DBFORM: a data-entry form built from a description file, empty for adding a record or filled
// from the database for editing or deleting one, posting to a page that holds DBACTION.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pages/PageTypes.h"

namespace tessera {

// <DBFORM id=".." connect=".." charcode=".." src=".." dest=".." condition=".." mode=".."
// globalparams="..">: replaced by the form. Request values in "condition" become SQL only as
// the SQL tags let them (pages/SqlTags.h). Always true.
bool DbFormTag(const std::string& Dir, std::string& Text, std::size_t TagStart, TPageContext& Ctx,
               std::string_view TagName);

}  // namespace tessera
