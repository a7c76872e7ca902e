// Operation codes, field kinds, button captions and SQL literals of the database pages.
#include "pages/sdb2thtml.h"

#include "parser/SqlLexer.h"
#include "parser/ParserFuncs.h"

namespace tessera {
namespace {

// Button captions by language and operation code. Language 0 in code page 1251:
// "Добавить", "Изменить", "Удалить", "Добавить как копию".
const TOwnText kCaptions[2][5] = {
    {TOwnText(""), TOwnText("\xC4\xEE\xE1\xE0\xE2\xE8\xF2\xFC"),
     TOwnText("\xC8\xE7\xEC\xE5\xED\xE8\xF2\xFC"), TOwnText("\xD3\xE4\xE0\xEB\xE8\xF2\xFC"),
     TOwnText("\xC4\xEE\xE1\xE0\xE2\xE8\xF2\xFC \xEA\xE0\xEA \xEA\xEE\xEF\xE8\xFE")},
    {TOwnText(""), TOwnText("Insert"), TOwnText("Update"), TOwnText("Delete"), TOwnText("Insert by")},
};

// AppendOutsideValue with a lexer that has read `out` already and goes on over the value;
// `following` is the statement's text after it.
bool AppendValue(TSqlLexer& lexer, std::string& out, std::string_view value, std::string_view following) {
  // The lexer has read exactly what `out` holds, so its state tells where the value will land.
  // Inside a string literal the value need not be a number, and AppendQuotedValue decides whether
  // it can be written.
  switch (lexer.State()) {
    case TSqlLexer::TState::Single:
    case TSqlLexer::TState::EString:
    case TSqlLexer::TState::Dollar:
      return AppendQuotedValue(lexer, out, value, following);
    default:
      break;  // plain SQL, a quoted name or a comment
  }
  // An empty value passes and adds nothing. A value that is no number is refused before `out` or
  // the lexer changes, so the two still agree afterwards.
  if (!value.empty() && !IsSqlNumber(value)) return false;
  // "5-:N" with N = -1 must not become "5--1", a comment.
  const std::string text = (value.starts_with('-') && out.ends_with('-') ? " " : "") + std::string(value);
  out += text;
  // Takes the text with its added space, if any, so that the lexer is still in step with `out`
  // when the next value is placed.
  lexer.Feed(text);
  return true;
}

}  // namespace

TOperationKind OperationKind(std::string_view text) {
  if (text == "ins") return opInsert;
  if (text == "upd") return opUpdate;
  if (text == "del") return opDelete;
  if (text == "insby") return opInsertBy;
  return opNone;
}

TFieldKind FieldKind(std::string_view letter) {
  if (letter == "N") return fkNumber;
  if (letter == "S") return fkString;
  if (letter == "D") return fkDate;
  if (letter == "T") return fkText;
  if (letter == "BLOB") return fkBlob;
  return fkNone;
}

std::string_view OperationCaption(int language, int op, TCharset charset) {
  if (language < 0 || language > 1 || op < 0 || op > 4) return {};
  return kCaptions[language][op].In(charset);
}

std::string SqlLiteral(std::string_view value, TFieldKind kind) {
  if (value.empty()) return "NULL";  // no value, which a text of no letters, or 0, is not
  switch (kind) {
    case fkNumber:
      return CommaToDot(value);
    case fkString:
    case fkText:
    case fkBlob:
      return "'" + DoubleQuotes(value) + "'";
    case fkDate:
      return "to_date('" + DoubleQuotes(value) + "','dd-mm-yyyy')";
    case fkNone:
      break;
  }
  return "NULL";
}

// For "-12.5" the first scan starts at 1 and stops at the dot at 3, the second runs from 4 to the
// end at 5, and the value passes. "-", "5.", ".5", "+5" and "1e3" all fail.
bool IsSqlNumber(std::string_view v) {
  std::size_t i = v.starts_with('-') ? 1 : 0;
  const std::size_t intStart = i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  if (i == intStart) return false;
  if (i == v.size()) return true;
  if (v[i] != '.') return false;
  const std::size_t fracStart = ++i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  return i > fracStart && i == v.size();
}

std::string DoubleQuotes(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == '\'') out += c;
  }
  return out;
}

bool AppendOutsideValue(std::string& out, std::string_view value) {
  TSqlLexer lexer;
  lexer.Feed(out);
  return AppendValue(lexer, out, value, {});
}

bool FillStatement(std::string_view sql, const std::vector<TPlaceholder>& holders, std::string& out) {
  out.clear();
  // Positions in `sql` are used in `upper` too, which relies on upper-casing keeping one byte per
  // byte.
  const std::string upper = UpperCp1251(sql);
  std::vector<std::string> tokens;
  std::vector<std::size_t> usesLeft;
  for (const TPlaceholder& h : holders) {
    tokens.push_back(UpperCp1251(h.Token));
    usesLeft.push_back(h.Uses);
  }
  // A failure here or below only clears `ok`. The pass still runs to the end, so `out` is filled
  // even when the result is false.
  bool ok = sql.find('\0') == std::string_view::npos;
  TSqlLexer lexer;  // follows `out`, inserted text included
  for (std::size_t i = 0; i < sql.size();) {
    std::size_t hit = holders.size();
    if (sql[i] == ':' || sql[i] == '@') {
      // The first holder that matches wins, and one with no uses left is passed over. Two holders
      // for ":ID" with one use each and texts 1 and 2 therefore turn ":ID,:ID" into "1,2".
      for (std::size_t k = 0; k < holders.size(); ++k) {
        const std::string& t = tokens[k];
        if (t.empty() || usesLeft[k] == 0 || upper.compare(i, t.size(), t) != 0) continue;
        const std::size_t after = i + t.size();
        if (after < sql.size() && !WordEndChars.Has(sql[after])) continue;
        hit = k;
        break;
      }
    }
    if (hit == holders.size()) {
      lexer.Feed(sql[i]);
      out += sql[i++];
      continue;
    }
    --usesLeft[hit];
    const TPlaceholder& h = holders[hit];
    if (h.Outside) {
      // The last argument is the statement after this token as the description has it, with later
      // placeholders not yet filled.
      if (!AppendValue(lexer, out, h.Text, sql.substr(i + tokens[hit].size()))) ok = false;
    } else {
      out += h.Text;
      lexer.Feed(h.Text);
    }
    i += tokens[hit].size();
  }
  return ok;
}

}  // namespace tessera
