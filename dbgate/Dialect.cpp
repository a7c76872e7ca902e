// Rewriting the words of the statement dialect that a back end spells otherwise.
#include "dbgate/Dialect.h"

#include <cctype>
#include <vector>

#include "dbgate/DataAccess.h"
#include "parser/ParserData.h"
#include "parser/SqlLexer.h"

namespace tessera::dbgate {
namespace {

// Rewrites statement text for a back end without parsing it: both rewriters walk the bytes once
// and feed them to a TSqlLexer, acting only where it reports plain SQL. RewriteWords swaps words
// by a rule table, while RewriteTextJoins collects the positions of the joining "+" signs and
// builds its result afterwards. Bytes skipped in one step must still be fed, or the lexer's state
// would fall behind the position. Mentions and LineAndColumn read the raw text, literals and
// comments included.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Where a call chr(digits) that starts at `i` ends (one past its ")"), else 0.
std::size_t ChrCallEnd(const std::string& sql, std::size_t i) {
  if (i > 0 && (IsWordChar(sql[i - 1]) || sql[i - 1] == '.')) return 0;
  if (sql.size() - i < 3 || UpperAscii(sql.substr(i, 3)) != "CHR") return 0;
  std::size_t j = i + 3;
  while (j < sql.size() && IsBlank(sql[j])) ++j;
  if (j == sql.size() || sql[j] != '(') return 0;
  ++j;
  while (j < sql.size() && IsBlank(sql[j])) ++j;
  const std::size_t digits = j;
  while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) ++j;
  if (j == digits) return 0;
  while (j < sql.size() && IsBlank(sql[j])) ++j;
  return j < sql.size() && sql[j] == ')' ? j + 1 : 0;
}

}  // namespace

std::string RewriteTextJoins(const std::string& sql) {
  TSqlLexer lexer;
  std::vector<std::size_t> joins;  // positions of the "+" to spell "||"
  // The chain being read: its operands and the "+" between them.
  std::vector<std::size_t> pluses;
  std::size_t operands = 0;
  bool hasChr = false;
  enum class TLast { Nothing, Operand, Plus } last = TLast::Nothing;
  auto endChain = [&] {
    // In 'a'+chr(39)+x the chain ends at x with two operands and two signs, so the last "+" is
    // dropped from the list and stays arithmetic.
    if (pluses.size() == operands && !pluses.empty()) pluses.pop_back();  // a "+" with nothing after
    if (hasChr && operands >= 2) joins.insert(joins.end(), pluses.begin(), pluses.end());
    pluses.clear();
    operands = 0;
    hasChr = false;
    last = TLast::Nothing;
  };
  auto operand = [&](bool chr) {
    if (last == TLast::Nothing) endChain();
    if (last != TLast::Operand) ++operands;  // a literal right after one is its doubled quote
    hasChr = hasChr || chr;
    last = TLast::Operand;
  };
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    // Blanks and the inside of a literal leave the chain as it is, so 'a' + chr(39) is still one
    // chain.
    if (lexer.State() != TSqlLexer::TState::Plain || IsBlank(c)) {
      lexer.Feed(c);
      ++i;
      continue;
    }
    // Only a "+" after an operand can join; a leading or second one falls through to the last
    // branch and ends the chain.
    if (c == '+' && last == TLast::Operand) {
      pluses.push_back(i);
      last = TLast::Plus;
    } else if (const std::size_t end = ChrCallEnd(sql, i); end != 0) {
      operand(true);
      lexer.Feed(std::string_view(sql).substr(i, end - i));
      i = end;
      continue;
    } else {
      lexer.Feed(c);
      // Read after the quote is fed, since only then does the state show whether it opened a
      // literal.
      const auto now = lexer.State();
      if (c == '\'' && (now == TSqlLexer::TState::Single || now == TSqlLexer::TState::EString)) {
        operand(false);
      } else {
        endChain();
      }
      ++i;
      continue;
    }
    lexer.Feed(c);
    ++i;
  }
  // A chain that runs to the end of the statement has nothing after it to close it.
  endChain();
  if (joins.empty()) return sql;
  std::string out;
  out.reserve(sql.size() + joins.size());
  std::size_t from = 0;
  for (const std::size_t at : joins) {
    out.append(sql, from, at - from);
    out += "||";
    from = at + 1;
  }
  out.append(sql, from);
  return out;
}

std::string RewriteWords(const std::string& sql, std::span<const TWordRewrite> rules) {
  // Offsets found here are used on `sql` too, so upper-casing must keep every byte in its place.
  const std::string upper = UpperAscii(sql);
  std::string out;
  out.reserve(sql.size());
  TSqlLexer lexer;  // the same reading of quotes and comments as where values are placed
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    // Taken before `c` is fed, so it is the state in front of the word.
    const bool wordStart = lexer.State() == TSqlLexer::TState::Plain &&
                           (i == 0 || (!IsWordChar(sql[i - 1]) && sql[i - 1] != '.'));
    lexer.Feed(c);
    const TWordRewrite* hit = nullptr;
    if (wordStart) {
      for (const TWordRewrite& rule : rules) {
        const std::size_t end = i + rule.Word.size();
        if (upper.compare(i, rule.Word.size(), rule.Word) != 0 || (end < sql.size() && IsWordChar(sql[end])))
          continue;
        std::size_t j = end;
        while (j < sql.size() && std::isspace(static_cast<unsigned char>(sql[j]))) ++j;
        const bool call = j < sql.size() && sql[j] == '(';
        // A rule of the wrong form lets the search go on, so one word may have both a Bare and a
        // Call rule; among fitting rules the first wins.
        if (call == (rule.When == TWordRewrite::Call)) {
          hit = &rule;
          break;
        }
      }
    }
    if (!hit) {
      out += c;
      continue;
    }
    out += hit->Replacement;
    lexer.Feed(std::string_view(sql).substr(i + 1, hit->Word.size() - 1));
    // For nvl at 7 this gives 9, and the loop's own step goes on to 10, the byte after the word.
    i += hit->Word.size() - 1;
  }
  return out;
}

bool Mentions(const std::string& sql, std::string_view upperWord) {
  return UpperAscii(sql).find(upperWord) != std::string::npos;
}

void LineAndColumn(const std::string& text, std::size_t offset, int& line, int& column) {
  line = 1;
  column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
}

}  // namespace tessera::dbgate
