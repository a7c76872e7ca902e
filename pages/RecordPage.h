// Record entry pages: description files requested directly, served as a small dialog that adds,
// edits, copies or deletes one record.
#pragma once

#include <string>

#include "pages/PageTypes.h"

namespace tessera {

// Called by the page processor for an "_sdb" file (FileName, RelPath below its folder) with the
// request's input list In and the request itself. A POST with "IsExec" 1 checks the posted
// values against the description, runs the statement of the operation when they pass and
// answers with the outcome ("saved", "no such record", the refusal or the database's message,
// in the language of "A_LANG"), the form again with the typed values where they are to be
// corrected; anything else (a GET with "IsExec" too) returns the dialog form, filled from the
// record that "KEY_FIELDS" selects where the operation needs it, which posts to the page
// itself. WholeDocument: the answer is an HTML document of its own (the page is the requested
// document, not an included one). The data library "dbgate" of DbLibs is reached with the
// connection values of Settings. The record's values are written escaped, so they never form a
// tag of the page language or of a tag library when an including page scans the form in turn.
std::string BuildRecordPage(const std::string& FileName, const std::string& RelPath,
                            const TParamList& In, const TRequestRecord& Request, bool WholeDocument,
                            const TDbLibList* DbLibs, const TRecordPageSettings& Settings);

}  // namespace tessera
