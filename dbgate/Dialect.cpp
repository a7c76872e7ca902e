// Rewriting the words of the statement dialect that a back end spells otherwise.
#include "dbgate/Dialect.h"

#include <cctype>

#include "parser/ParserData.h"

namespace tessera::dbgate {
namespace {

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

}  // namespace

std::string RewriteWords(const std::string& sql, std::span<const TWordRewrite> rules) {
  const std::string upper = UpperAscii(sql);
  std::string out;
  out.reserve(sql.size());
  bool inSingle = false, inDouble = false;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' && !inDouble) inSingle = !inSingle;
    else if (c == '"' && !inSingle) inDouble = !inDouble;
    const bool wordStart = !inSingle && !inDouble && (i == 0 || (!IsWordChar(sql[i - 1]) && sql[i - 1] != '.'));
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
    i += hit->Word.size() - 1;
  }
  return out;
}

bool Mentions(const std::string& sql, std::string_view upperWord) {
  return UpperAscii(sql).find(upperWord) != std::string::npos;
}

}  // namespace tessera::dbgate
