// The SQL lexer shared by every place that writes request values into SQL.
#include "parser/SqlLexer.h"

namespace tessera {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Letters, "_" and every byte of a multi-byte character start a name.
bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

void TSqlLexer::Feed(char c) {
  switch (state_) {
    case TState::Plain:
      FeedPlain(c);
      return;
    case TState::Single:
      if (c == '\'') state_ = TState::Plain;  // a doubled quote leaves and enters again
      return;
    case TState::EString:
      if (escaping_) {
        escaping_ = false;
      } else if (c == '\\') {
        escaping_ = true;
      } else if (c == '\'') {
        state_ = TState::Plain;
        afterE_ = TAfterE::Closed;
      }
      return;
    case TState::Dollar:
      if (c == tag_[matched_]) {
        if (++matched_ == tag_.size()) {
          state_ = TState::Plain;
          matched_ = 0;
          tag_.clear();
        }
      } else {
        matched_ = c == '$' ? 1 : 0;  // the tag holds no "$", so only a "$" starts it again
      }
      return;
    case TState::Double:
      if (c == '"') state_ = TState::Plain;
      return;
    case TState::LineComment:
      if (c == '\n' || c == '\r') {
        state_ = TState::Plain;
        if (afterE_ != TAfterE::None) afterE_ = TAfterE::NewLine;
      }
      return;
    case TState::BlockComment:
      if (pending_ == '*' && c == '/') {
        state_ = TState::Plain;
        pending_ = 0;
      } else {
        pending_ = c == '*' ? '*' : 0;
      }
      return;
  }
}

void TSqlLexer::FeedPlain(char c) {
  // First what a pending character turns out to be.
  const char pending = pending_;
  pending_ = 0;
  if (pending == '-' || pending == '/') {
    word_ = TWord::None;  // a comment or an operator ends a word
    if (pending == '-' && c == '-') {
      state_ = TState::LineComment;  // part of the blanks an E-string may go on after
      return;
    }
    afterE_ = TAfterE::None;
    if (pending == '/' && c == '*') {
      state_ = TState::BlockComment;
      return;
    }
  } else if (pending == 'E' && c == '\'') {
    state_ = TState::EString;
    escaping_ = false;
    word_ = TWord::None;
    return;
  } else if (pending == '$') {
    if (c == '$') {
      tag_ += '$';
      state_ = TState::Dollar;
      matched_ = 0;
      word_ = TWord::None;
      return;
    }
    if (IsNameStart(c) || (IsDigit(c) && tag_.size() > 1)) {
      tag_ += c;
      pending_ = '$';
      return;
    }
    // No dollar quote: "$1" is a parameter and reads on like a number, "$name" like a name.
    word_ = tag_.size() == 1 ? TWord::Number : TWord::Ident;
    tag_.clear();
  }

  switch (c) {
    case '\'':
      state_ = afterE_ == TAfterE::Closed || afterE_ == TAfterE::NewLine ? TState::EString : TState::Single;
      escaping_ = false;
      word_ = TWord::None;
      afterE_ = TAfterE::None;
      return;
    case '"':
      state_ = TState::Double;
      word_ = TWord::None;
      afterE_ = TAfterE::None;
      return;
    case '-':
    case '/':
      pending_ = c;
      return;
    case ' ':
    case '\t':
    case '\f':
    case '\v':
      word_ = TWord::None;
      if (afterE_ == TAfterE::Closed) afterE_ = TAfterE::Blanks;
      return;
    case '\n':
    case '\r':
      word_ = TWord::None;
      if (afterE_ != TAfterE::None) afterE_ = TAfterE::NewLine;
      return;
    default:
      break;
  }
  afterE_ = TAfterE::None;
  if (c == '$') {
    if (word_ == TWord::Ident) return;  // "$" belongs to a name
    pending_ = '$';
    tag_.assign(1, '$');
  } else if ((c == 'E' || c == 'e') && word_ != TWord::Ident) {
    pending_ = 'E';
    word_ = TWord::Ident;
  } else if (IsNameStart(c)) {
    word_ = TWord::Ident;
  } else if (IsDigit(c)) {
    if (word_ == TWord::None) word_ = TWord::Number;
  } else {
    word_ = TWord::None;
  }
}

bool AppendQuotedValue(TSqlLexer& Lexer, std::string& Out, std::string_view Value, std::string_view Following) {
  using TState = TSqlLexer::TState;
  const TState in = Lexer.State();
  if (in == TState::Plain || in == TState::LineComment || in == TState::BlockComment) return false;
  // A NUL would end the statement's text in the middle of the literal.
  if (Value.find('\0') != std::string_view::npos) return false;
  TSqlLexer lexer = Lexer;
  std::string text;
  text.reserve(Value.size() + 2);
  for (const char c : Value) {
    bool twice = false;
    if (in == TState::Single) twice = c == '\'';
    else if (in == TState::Double) twice = c == '"';
    else if (in == TState::EString) twice = !lexer.Escaping() && (c == '\'' || c == '\\');
    for (int n = twice ? 2 : 1; n > 0; --n) {
      text += c;
      lexer.Feed(c);
    }
    if (lexer.State() != in) return false;  // only a dollar quote's delimiter gets here
  }
  if (in == TState::Dollar && !Value.empty()) {
    // The value ends with the start of the delimiter: the text after it must break that off.
    TSqlLexer ahead = lexer;
    for (std::size_t k = 0; ahead.DelimiterMatched() > 0; ++k) {
      if (k == Following.size()) return false;  // what comes next is not known here
      const std::size_t matched = ahead.DelimiterMatched();
      ahead.Feed(Following[k]);
      if (ahead.State() != TState::Dollar) return false;
      if (ahead.DelimiterMatched() != matched + 1) break;
    }
  }
  Out += text;
  Lexer = std::move(lexer);
  return true;
}

}  // namespace tessera
