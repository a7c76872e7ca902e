// The small code tables that the database pages share: operation codes, field kinds, submit
// button captions, and field values written as SQL literals.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "parser/Charset.h"

namespace tessera {

enum TOperationKind : int { opNone = 0, opInsert = 1, opUpdate = 2, opDelete = 3, opInsertBy = 4 };
enum TFieldKind : int { fkNone = 0, fkNumber = 1, fkString = 2, fkDate = 3, fkText = 4, fkBlob = 5 };

// Called with a request's "A_MODE": "ins", "upd", "del", "insby" (exact), else opNone.
TOperationKind OperationKind(std::string_view text);

// Called with a field's "type": "N", "S", "D", "T", "BLOB" (exact), else fkNone.
TFieldKind FieldKind(std::string_view letter);

// The submit button caption for a language (0 Russian; 1 English) and an operation code, in
// the site's charset; empty for codes out of range.
std::string_view OperationCaption(int language, int op, TCharset charset = TCharset::Cp1251);

// A field value as SQL text of its kind: numbers with "," read as ".", texts quoted with their
// quotes doubled, dates (day-month-year) through to_date, NULL for what is empty or of no kind.
// Called once the value has passed CheckFieldValue.
std::string SqlLiteral(std::string_view value, TFieldKind kind);

// Called before a value goes into SQL outside a quoted literal: an optional "-", digits, and
// optionally "." followed by digits.
bool IsSqlNumber(std::string_view value);

// The value with every single quote written twice.
std::string DoubleQuotes(std::string_view value);

// One placeholder of a statement for FillStatement: its text (":ID", "@names"), compared
// ignoring case and only where a word ends after it (WordEndChars or the end); the text that
// replaces it; how many of its occurrences, from the left, are replaced; and whether that text
// is a value from outside (true: checked and quoted by where it stands) or SQL built from the
// description (false: inserted as it is).
struct TPlaceholder {
  std::string Token;
  std::string Text;
  std::size_t Uses = 1;
  bool Outside = true;
};

// Called by DBACTION and the record entry page: fills the placeholders of a description's
// statement in one pass from left to right, so text that was inserted is never searched again.
// Where an outside value lands is read with TSqlLexer over the statement as written so far: in
// a quoted literal it is escaped for that literal (AppendQuotedValue: quotes doubled, in an
// E'...' string backslashes too; in a dollar-quoted string, which has no escape, a value that
// would end the string fails); anywhere else (plain SQL, a "..." name, a comment) it must be
// empty or a number (IsSqlNumber). Returns false, and the statement must not run, when a value
// fails or the statement would hold a NUL byte.
bool FillStatement(std::string_view sql, const std::vector<TPlaceholder>& holders, std::string& out);

// Called by the record entry page for a key value: appends an outside value to `out` by the
// rule above, reading `out` from its start; false, appending nothing, when the value fails.
bool AppendOutsideValue(std::string& out, std::string_view value);

}  // namespace tessera
