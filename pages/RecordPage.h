// Record entry pages: description files requested directly, served as a small dialog that adds,
// edits, copies or deletes one record.
#pragma once

#include <string>

#include "pages/PageTypes.h"

namespace tessera {

// Called by the page processor for an "_sdb" file (FileName, RelPath below its folder) with the
// request's input list In: without "IsExec" 1 returns the dialog form, filled from the record
// that "KEY_FIELDS" selects where the operation needs it; with "IsExec" 1 runs the statement of
// the operation with the posted values and returns an empty text. The data library "dbgate" of
// DbLibs is reached with the connection values of Settings. The record's values never form a
// tag of the page language or of TagLibs, since an including page scans the form in turn.
std::string BuildRecordPage(const std::string& FileName, const std::string& RelPath,
                            const TParamList& In, const TDbLibList* DbLibs,
                            const TRecordPageSettings& Settings, const TTagLibList* TagLibs = nullptr);

}  // namespace tessera
