// Where a position of SQL text stands as the databases read it: plain SQL, a quoted literal of
// one of its kinds, a quoted name or a comment. Every place that writes a request value into SQL
// decides with it how the value is escaped, so they all read the text the same way. E'...' and
// dollar quotes are PostgreSQL's; a block comment ends at its first "*/".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessera {

class TSqlLexer {
 public:
  enum class TState {
    Plain,         // SQL itself
    Single,        // '...': '' stands for a quote
    EString,       // E'...': also backslash escapes, so \' does not end it
    Dollar,        // $$...$$ or $tag$...$tag$: no escape at all
    Double,        // "...": a name, "" stands for a double quote
    LineComment,   // -- up to the line's end
    BlockComment,  // /* ... */
  };

  // Called with each character of the text, in order, including every character written for a
  // value, so the state follows the text as it will be sent.
  void Feed(char c);
  void Feed(std::string_view text) {
    for (char c : text) Feed(c);
  }

  // Called before a value is written: where a character written now would stand.
  TState State() const { return state_; }

  // Called while writing into an E-string: true right after a backslash of the text, which
  // escapes the next character whatever it is.
  bool Escaping() const { return escaping_; }

  // Called while writing into a dollar-quoted string: its closing delimiter ("$$", "$tag$"), and
  // how many of its first characters the text already ends with.
  const std::string& Delimiter() const { return tag_; }
  std::size_t DelimiterMatched() const { return matched_; }

 private:
  // Plain SQL: the kind of word the last character belongs to. An "E" starts an E-string and a
  // "$" may open a dollar quote only where no identifier goes on (a number or $1 may precede).
  enum class TWord { None, Ident, Number };
  // After an E-string ends: the quote that follows at once, or after blanks and line comments
  // with a line break among them, goes on with the same E-string.
  enum class TAfterE { None, Closed, Blanks, NewLine };

  void FeedPlain(char c);

  TState state_ = TState::Plain;
  TWord word_ = TWord::None;
  TAfterE afterE_ = TAfterE::None;
  // A character whose meaning the next one decides: '-' (a second one starts a comment), '/'
  // (before '*'), 'E' (before a quote), '$' (a dollar tag being read into tag_), '*' (in a block
  // comment, before '/').
  char pending_ = 0;
  bool escaping_ = false;
  std::string tag_;
  std::size_t matched_ = 0;
};

// Called to write a value into the literal or quoted name the lexer stands in (Single, EString,
// Dollar, Double): appends it to Out escaped for that kind and feeds it to the lexer. Quotes are
// doubled ('' in literals, "" in names); in an E-string backslashes too, except for the character
// right after a backslash of the text, which that backslash escapes already. A dollar-quoted
// string has no escape: there the value fails when it would end the string, or when it ends with
// the start of the delimiter and Following (the text after it, up to the next value) completes
// it or ends first. Returns false, appending and feeding nothing, when the value fails, holds a
// NUL byte, or the lexer stands elsewhere.
bool AppendQuotedValue(TSqlLexer& Lexer, std::string& Out, std::string_view Value,
                       std::string_view Following = {});

}  // namespace tessera
