// DBACTION: applies a form that DBFORM produced and the browser posted, running the statement
// of its description with the posted values once they pass the description's checks, and tells
// the page what happened.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pages/FormChecks.h"
#include "pages/PageTypes.h"

namespace tessera {

// <DBACTION id=".." connect="..">: when the posted "dbaction_id" equals the id, checks the posted
// values against the description, runs its statement for the posted "dbaction_mode" and inserts
// what the data library answers; otherwise the tag just disappears. Sets the page parameters
// "dbaction_result" ("done", "unchanged" when the statement changed no row, "refused",
// "failed", or "none" when no form was posted for the id), "dbaction_rows" (when the library
// can tell) and "dbaction_message" (the refusal or the database's message, HTML-escaped).
// Always true.
bool DbActionTag(const std::string& Dir, std::string& Text, std::size_t TagStart, TPageContext& Ctx,
                 std::string_view TagName);

// The statement DBACTION would run for the posted values.
struct TActionStatement {
  std::string Sql;
  // Posted values that fail their field's checks (only when the statement takes the field lists).
  std::vector<TFieldRule> Rules;
  std::vector<std::pair<std::size_t, TFieldFault>> Faults;  // index into Rules, the fault
  // A value could not be placed into the statement safely (a ":" placeholder outside a literal
  // given no number, a NUL byte): nothing may run.
  bool Unsafe = false;
  bool Runs() const { return Faults.empty() && !Unsafe; }
};

// Builds it from the values of Posted; a value that came with the request (TOrigin::Request) is
// taken from Request as it was typed, the quoting of the parameter lists undone. Exposed for
// tests and the fuzz target.
TActionStatement BuildActionStatement(const std::string& Dir, const TParamList& Posted,
                                      const TRequestRecord& Request, TCharset Charset);

}  // namespace tessera
