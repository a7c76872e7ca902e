// Rewriting the words of the statement dialect that a back end spells otherwise.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tessera::dbgate {

// One word of the dialect and what a back end writes instead. A Bare rule matches the word
// when no "(" follows it (sysdate), a Call rule only when one does (nvl(...)); a Call rule
// replaces the name alone and keeps the arguments.
struct TWordRewrite {
  enum TWhen { Bare, Call };
  std::string_view Word;  // upper case; matched in any case
  std::string_view Replacement;
  TWhen When;
};

// Called before a statement is prepared: `sql` with every whole-word occurrence of a rule's
// word in plain SQL replaced (not in literals, quoted names or comments, as TSqlLexer reads
// them). A word that follows "." (a qualified name) is left alone.
std::string RewriteWords(const std::string& sql, std::span<const TWordRewrite> rules);

// Called before a statement is prepared, for a back end that joins text with "||": `sql` with
// each "+" that joins a chain of string literals and chr(N) calls holding at least one chr call
// (the text style 0 of EscapeChars writes: 'Kid'+chr(39)+'s toy') spelled "||". Read with
// TSqlLexer; a "+" next to anything else (a column, a number, a comment) stays arithmetic.
std::string RewriteTextJoins(const std::string& sql);

// True when the statement mentions `upperWord` anywhere (a cheap test before a back end sets
// up what the word needs for the session).
bool Mentions(const std::string& sql, std::string_view upperWord);

}  // namespace tessera::dbgate
