// The two parameter lists a request's pages start with, built from the request record: the page
// list from its parameters and the request-wide logon list. Values are quoted with EncodeQuotes,
// so that a value cannot end its entry early where lists are read back as "name=value;" text.
#pragma once

#include <string>

#include "parser/ParamList.h"
#include "parser/RequestRecord.h"

namespace tessera {

// The page parameters of a request: for each parameter line, in order, name=quoted value, the
// value being that of the first line of the same name; a name seen before takes the value again
// (an empty one deletes it), a line without "=" adds nothing that a lookup finds. Every value
// stays whole, line breaks and blanks at its ends included; all entries are request-supplied.
// This is what parsing BuildParamText(lines) at ";" gives, without the text in between.
TParamList PageParamsOf(const TParamList& lines);

// The logon list that seeds a request's GlobalParams: REMOTE_ADDR, LOGON_USERNAME and
// LOGON_PASSWORD (the server's entries, though the client sets all three), then every parameter
// line of the request as name=quoted value (the request's).
TParamList BuildLogonList(const TRequestRecord& request, const std::string& user,
                          const std::string& password);

// Called by the database forms for a posted value: the value of `name` in `list` as the visitor
// typed it. An entry that came with the request holds the request's value quoted by
// EncodeQuotes, which cannot be undone for a value that held "%27" itself: the request's own
// bytes are taken then; any other entry is taken as it is (a request entry that is no longer
// the request's value has its quoting undone). Empty when the list has no such entry.
std::string TypedValue(const TParamList& list, std::string_view name, const TRequestRecord& request);

// The parameter text of a request's parameters: "name=value;" for each parameter line, the value
// being that of the first line of the same name, quoted; a line without "=" gives "=;". A value
// keeps its line breaks.
std::string BuildParamText(const TParamList& lines);

}  // namespace tessera
