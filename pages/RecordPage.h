// Record entry pages: description files requested directly, served as a small dialog that adds,
// edits, copies or deletes one record.
#pragma once

#include <string>

#include "pages/PageTypes.h"

namespace tessera {

// Builds the record entry page of the description file FileName (RelPath below its folder)
// from the request's parameters In.
std::string BuildRecordPage(const std::string& FileName, const std::string& RelPath,
                            const TParamList& In, const TDbLibList* DbLibs);

}  // namespace tessera
