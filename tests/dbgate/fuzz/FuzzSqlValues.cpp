// Fuzzes the substitution that keeps request values out of SQL: the input is a request value, a
// NUL, then SQL text. Whatever the SQL, a value placed outside every quoted literal must come out
// as a plain number or a complete quoted literal, and page text never gains an SQL element. With
// the SQL as the text before a placeholder, both writers of values (the SQL tags' SubstituteSql
// and the description statements' FillStatement) must leave the value inside the literal the
// lexer stands in, spelled so that it reads back as itself, or refuse it.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "parser/SqlLexer.h"
#include "pages/SqlTags.h"
#include "pages/sdb2thtml.h"

using namespace tessera;
using TState = TSqlLexer::TState;

namespace {

bool Quoted(TState s) {
  return s == TState::Single || s == TState::EString || s == TState::Dollar || s == TState::Double;
}

// `written` fed after `before` never leaves the literal `before` stands in, except between the
// two halves of a doubled quote, and reads back as `value`.
void CheckInside(const TSqlLexer& before, const std::string& written, const std::string& value) {
  TSqlLexer lexer = before;
  const TState in = before.State();
  std::string read;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const char c = written[i];
    const bool escaped = lexer.Escaping();
    lexer.Feed(c);
    if (lexer.State() != in) {
      // Only the first half of a doubled quote leaves, and the second comes back at once.
      const char quote = in == TState::Double ? '"' : '\'';
      if (in == TState::Dollar || c != quote || i + 1 >= written.size() || written[i + 1] != quote) abort();
      lexer.Feed(written[++i]);
      if (lexer.State() != in) abort();
    } else if (in == TState::EString && c == '\\' && !escaped) {
      continue;  // the character after it is read as itself
    }
    read += c;
  }
  if (read != value) abort();
}

// The text between `prefix` and `suffix` of `out`, which must have both.
std::string Between(const std::string& out, const std::string& prefix, const std::string& suffix) {
  if (out.size() < prefix.size() + suffix.size() || out.compare(0, prefix.size(), prefix) != 0 ||
      out.compare(out.size() - suffix.size(), suffix.size(), suffix) != 0)
    abort();
  return out.substr(prefix.size(), out.size() - prefix.size() - suffix.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string value = input.substr(0, cut);
  const std::string sql = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  if (value.find_first_of("\r\n@") != std::string::npos) return 0;

  TParamList global, page;
  page.Append("v=" + value, TOrigin::Request);
  page.Append("p=page text", TOrigin::Request);
  const TPageRun run;
  TPageRequest request{TRequestRecord::None(), run, ""};
  TPageContext ctx{global, page, request};
  try {
    std::string ignored;
    (void)SubstituteSql(ctx, sql, ignored);
    (void)SubstitutePage(ctx, sql);
    // After plain SQL the value is a number (maybe in parentheses) or one quoted literal.
    const std::string out = SubstituteSql(ctx, "select @v");
    const std::string got = out.substr(7);
    if (!value.empty() && got != value && got != "(" + value + ")") {
      if (got.size() < 2 || got.front() != '\'' || got.back() != '\'') abort();
      const std::string inner = got.substr(1, got.size() - 2);
      for (std::size_t i = 0; i < inner.size(); ++i)
        if (inner[i] == '\'' && (i + 1 >= inner.size() || inner[++i] != '\'')) abort();
    }

    // The SQL, without anything that makes a placeholder or a NUL, as the text before one.
    std::string prefix;
    for (char c : sql.substr(0, 256))
      if (c != '@' && c != ':' && c != '\0' && c != '\x7F') prefix += c;
    TSqlLexer lexer;
    lexer.Feed(prefix);
    const TState at = lexer.State();

    std::string written;
    const bool placed = SubstituteSql(ctx, prefix + "@v ", written);
    const std::string middle = Between(written, prefix, " ");
    if (!placed) {
      if (at != TState::Dollar || !middle.empty()) abort();
    } else if (at == TState::LineComment || at == TState::BlockComment) {
      if (!middle.empty()) abort();
    } else if (Quoted(at)) {
      CheckInside(lexer, middle, value);
    } else if (middle != value && middle != "(" + value + ")") {
      // A literal of its own: its quote opens a standard or an E-string, and it holds the value.
      if (middle.size() < 2 || middle.front() != '\'' || middle.back() != '\'') abort();
      TSqlLexer opened = lexer;
      opened.Feed('\'');
      CheckInside(opened, middle.substr(1, middle.size() - 2), value);
    }

    std::string filled;
    const bool ok = FillStatement(prefix + ":V ", {{":V", value, 1, true}}, filled);
    const bool literal = at == TState::Single || at == TState::EString || at == TState::Dollar;
    if (!ok) {
      if (literal ? at != TState::Dollar : value.empty() || IsSqlNumber(value)) abort();
    } else {
      const std::string inserted = Between(filled, prefix, " ");
      if (literal) CheckInside(lexer, inserted, value);
      else if (inserted != value && inserted != " " + value) abort();
    }
  } catch (const std::length_error&) {
  }
  return 0;
}
