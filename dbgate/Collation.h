// Linguistic sort orders for SQLite sessions: the collations that PostgreSQL names
// "<language>-x-icu" ("und-x-icu", "en-x-icu", "pl-x-icu", ...), so that a page's
// `order by name collate "en-x-icu"` sorts alike on both back ends.
#pragma once

struct sqlite3;

namespace tessera::dbgate {

// Called when an SQLite session logs on: every collation of that form that a statement names is
// made when it is first needed, from the ICU rules of its language (texts read in the site's
// charset).
void AddLanguageCollations(sqlite3* db);

}  // namespace tessera::dbgate
