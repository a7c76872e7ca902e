// Rewriting the words of the statement dialect that a back end spells otherwise.
#include "dbgate/Dialect.h"

#include <cctype>

#include "parser/ParserData.h"
#include "parser/SqlLexer.h"

namespace tessera::dbgate {
namespace {

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

}  // namespace

std::string RewriteWords(const std::string& sql, std::span<const TWordRewrite> rules) {
  const std::string upper = UpperAscii(sql);
  std::string out;
  out.reserve(sql.size());
  TSqlLexer lexer;  // the same reading of quotes and comments as where values are placed
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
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
    i += hit->Word.size() - 1;
  }
  return out;
}

bool Mentions(const std::string& sql, std::string_view upperWord) {
  return UpperAscii(sql).find(upperWord) != std::string::npos;
}

}  // namespace tessera::dbgate
