// The HTML context scanner: one transition function per kind of place, and the escapers.
#include "parser/HtmlContext.h"

#include <array>
#include <cstring>

namespace tessera {
namespace {

// These five bytes end a tag name, an attribute name, an unquoted value and the name in a raw
// element's end tag, so a change here moves all of those boundaries together.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// Plain range tests do not depend on the locale, and bytes from 0x80 fail them whether char is
// signed or not.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The length test comes first, so memcmp stays within the word. It also makes the over-long marker
// that FeedTag puts in tagLen_ compare unequal without reading past tagName_.
bool Is(const char* name, std::size_t len, std::string_view word) {
  return len == word.size() && std::memcmp(name, word.data(), len) == 0;
}

constexpr char kHex[] = "0123456789ABCDEF";

// The kind of an attribute by its name (lower case; `len` its full length, of which the first
// sizeof buffer bytes are kept).
THtmlAttr AttrKindOf(const char* name, std::size_t len, std::size_t kept) {
  // This test stands before the length test because two bytes decide it: an event handler whose
  // name is longer than the buffer is still recognised as script.
  if (len >= 2 && name[0] == 'o' && name[1] == 'n') return THtmlAttr::Script;
  // Beyond `kept` there are no stored bytes, and the view built below would read past the buffer.
  if (len > kept) return THtmlAttr::Normal;
  const std::string_view n(name, len);
  if (n == "style") return THtmlAttr::Style;
  if (n == "srcdoc") return THtmlAttr::Html;
  for (std::string_view url : {"href", "src", "action", "formaction", "background", "cite", "codebase", "data",
                               "longdesc", "poster", "usemap", "icon", "manifest", "xmlns", "srcset", "ping",
                               "profile", "classid", "archive", "lowsrc", "dynsrc", "xlink:href"})
    if (n == url) return THtmlAttr::Url;
  // data-src, data-url, imageuri and the like.
  if (n.find("url") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
      n.ends_with("src") || n.ends_with("href"))
    return THtmlAttr::Url;
  return THtmlAttr::Normal;
}

// After which bytes of script code a "/" begins a regular expression rather than a division.
bool RegexpAfter(char c) { return std::strchr("(,=:[!&|?{};~+-*%^<>", c) != nullptr && c != 0; }

}  // namespace

// ---- The scanner ----------------------------------------------------------------------------

void THtmlScanner::Feed(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Text and quoted attribute values are most of a page: jump to the byte that ends them.
    if (ctx_.State == THtmlState::Text) {
      // In text no byte but "<" changes the state, so skipping ahead gives the same context as
      // feeding the bytes singly.
      const std::size_t lt = text.find('<', i);
      if (lt == std::string_view::npos) return;
      i = lt;
    } else if (ctx_.State == THtmlState::Attr && ctx_.AttrKind == THtmlAttr::Normal &&
               ctx_.Delim != THtmlDelim::Space) {
      // Limited to Normal values in quotes: a URL, script or style value changes the context on
      // bytes inside it, and an unquoted value has several possible end bytes.
      const std::size_t end = text.find(ctx_.Delim == THtmlDelim::Double ? '"' : '\'', i);
      if (end == std::string_view::npos) return;
      i = end;
    }
    // The byte found by a jump still goes through the single-byte overload, which makes the actual
    // transition.
    Feed(text[i++]);
  }
}

void THtmlScanner::Feed(char c) {
  switch (ctx_.State) {
    case THtmlState::Text:
      return FeedText(c);
    case THtmlState::TagOpen:
    case THtmlState::EndTagOpen:
    case THtmlState::TagName:
    case THtmlState::Tag:
    case THtmlState::AttrName:
    case THtmlState::AfterAttrName:
    case THtmlState::BeforeValue:
      return FeedTag(c);
    case THtmlState::Attr:
      return FeedAttr(c);
    case THtmlState::RcData:
    case THtmlState::Script:
    case THtmlState::Style:
      return FeedRaw(c);
    case THtmlState::MarkupDecl:
    case THtmlState::Comment:
    case THtmlState::BogusComment:
      return FeedMarkup(c);
  }
}

// Moves the context as AfterValue says and then brings the scanner's private state into line with
// it. regexpClass_ is left alone: AppendJsString writes "]" as \x5D, so a value inside a character
// class leaves that class open.
void THtmlScanner::SkipValue() {
  // AfterValue overwrites the state, and the test for a tag name below needs the old one.
  const THtmlState before = ctx_.State;
  ctx_ = AfterValue(ctx_);
  // The value's bytes were escaped whole: nothing of it waits for a next byte.
  pending_ = 0;
  escaped_ = false;
  dashes_ = 0;
  bang_ = false;
  rawMatched_ = 0;
  ctx_.EndTagPending = false;
  // AppendEscaped writes UnsafeName in these two states, so the scanner records that same name, as
  // if FeedTag had read it. EndTag then finds an element without raw text.
  if (before == THtmlState::TagOpen || before == THtmlState::EndTagOpen) {
    // The value stands for a name that is no element of any meaning.
    std::memcpy(tagName_, UnsafeName.data(), UnsafeName.size());
    tagLen_ = UnsafeName.size();
    endTag_ = before == THtmlState::EndTagOpen;
  }
}

// Depends on the context alone and treats an empty value like a full one. States that the switch
// does not list, such as text or a quoted script string, stay as they are because the escaped
// bytes cannot leave them.
THtmlContext AfterValue(const THtmlContext& ctx) {
  THtmlContext next = ctx;
  switch (ctx.State) {
    case THtmlState::TagOpen:
    case THtmlState::EndTagOpen:
      next.State = THtmlState::TagName;
      break;
    case THtmlState::MarkupDecl:
      next.State = THtmlState::BogusComment;  // a "<!" that no "--" follows
      break;
    case THtmlState::BeforeValue:
      // With no quote before it, the value itself begins an unquoted attribute value. The fall
      // through then applies the same steps as for a value already begun.
      next.State = THtmlState::Attr;
      next.Delim = THtmlDelim::Space;
      [[fallthrough]];
    case THtmlState::Attr:
      // The start of the URL is used up, so a second value right after this one gets no scheme
      // check and is written as part of the path.
      if (next.AttrKind == THtmlAttr::Url && next.UrlPart == THtmlUrlPart::Start)
        next.UrlPart = THtmlUrlPart::PreQuery;
      // A value in code is a complete operand, so a "/" after it divides: in "x = VALUE / 2" the
      // slash must not open a regular expression.
      if (next.AttrKind == THtmlAttr::Script && next.Js == THtmlJs::Code) next.JsRegexpNext = false;
      break;
    case THtmlState::Script:
      if (next.Js == THtmlJs::Code) next.JsRegexpNext = false;
      break;
    default:
      break;
  }
  return next;
}

void THtmlScanner::FeedText(char c) {
  if (c == '<') ctx_.State = THtmlState::TagOpen;
}

void THtmlScanner::FeedTag(char c) {
  switch (ctx_.State) {
    case THtmlState::TagOpen:
      if (IsAsciiLetter(c)) {
        ctx_.State = THtmlState::TagName;
        endTag_ = false;
        tagLen_ = 0;
        tagName_[tagLen_++] = Lower(c);
      } else if (c == '/') {
        ctx_.State = THtmlState::EndTagOpen;
      } else if (c == '!') {
        ctx_.State = THtmlState::MarkupDecl;
        dashes_ = 0;
      } else if (c == '?') {
        ctx_.State = THtmlState::BogusComment;
      } else {
        ctx_.State = THtmlState::Text;
        // The byte is read again as text: in "<<b" the second "<" opens the tag, while in "< b"
        // the blank leaves plain text.
        FeedText(c);  // "<<" opens again
      }
      return;
    case THtmlState::EndTagOpen:
      if (IsAsciiLetter(c)) {
        ctx_.State = THtmlState::TagName;
        endTag_ = true;
        tagLen_ = 0;
        tagName_[tagLen_++] = Lower(c);
      } else if (c == '>') {
        // "</>" yields no tag at all, so text goes on directly.
        ctx_.State = THtmlState::Text;
      } else {
        ctx_.State = THtmlState::BogusComment;
      }
      return;
    case THtmlState::TagName:
      if (IsSpace(c) || c == '/') ctx_.State = THtmlState::Tag;
      else if (c == '>') EndTag();
      else if (tagLen_ < sizeof tagName_) tagName_[tagLen_++] = Lower(c);
      else tagLen_ = sizeof tagName_ + 1;  // longer than any name that matters
      return;
    case THtmlState::Tag:
    case THtmlState::AfterAttrName:
      if (IsSpace(c) || c == '/') {
        // A blank keeps the current state, so "href = x" still finds its "=". A "/" drops the
        // finished name, and a "=" after it begins a new name.
        if (c == '/') ctx_.State = THtmlState::Tag;
      } else if (c == '>') {
        EndTag();
      } else if (c == '=' && ctx_.State == THtmlState::AfterAttrName) {
        ctx_.State = THtmlState::BeforeValue;
        // The kind can be settled here because "=" completes the name; both ways to reach
        // BeforeValue set it.
        ctx_.AttrKind = AttrKindOf(attrName_, attrLen_, sizeof attrName_);
      } else {
        ctx_.State = THtmlState::AttrName;
        attrLen_ = 0;
        attrName_[attrLen_++] = Lower(c);
      }
      return;
    case THtmlState::AttrName:
      if (IsSpace(c)) {
        ctx_.State = THtmlState::AfterAttrName;
      } else if (c == '/') {
        ctx_.State = THtmlState::Tag;
      } else if (c == '>') {
        EndTag();
      } else if (c == '=') {
        ctx_.State = THtmlState::BeforeValue;
        ctx_.AttrKind = AttrKindOf(attrName_, attrLen_, sizeof attrName_);
      } else {
        if (attrLen_ < sizeof attrName_) attrName_[attrLen_] = Lower(c);
        // Counts past the buffer on purpose: AttrKindOf compares this full length with the kept
        // size to tell a cut-off name from one that just fits.
        ++attrLen_;
      }
      return;
    case THtmlState::BeforeValue:
      if (IsSpace(c)) return;
      if (c == '"') StartValue(THtmlDelim::Double);
      else if (c == '\'') StartValue(THtmlDelim::Single);
      else if (c == '>') EndTag();
      else {
        StartValue(THtmlDelim::Space);
        // Without a quote this byte already belongs to the value and must reach the URL, script or
        // style scanner. It cannot end the value, since blanks and ">" were handled above.
        FeedAttr(c);
      }
      return;
    default:
      return;
  }
}

void THtmlScanner::StartValue(THtmlDelim delim) {
  ctx_.State = THtmlState::Attr;
  ctx_.Delim = delim;
  ctx_.UrlPart = THtmlUrlPart::Start;
  StartCode();
}

// Shared by attribute values and raw elements. Script and style fields are both reset, because the
// same pending_ and escaped_ serve either language and must not carry over from earlier code.
// JsRegexpNext starts true as code begins where an operand may stand.
void THtmlScanner::StartCode() {
  ctx_.Js = THtmlJs::Code;
  ctx_.JsRegexpNext = true;
  ctx_.Css = THtmlCss::Code;
  escaped_ = false;
  pending_ = 0;
  regexpClass_ = false;
}

void THtmlScanner::FeedAttr(char c) {
  // The end of the value is tested before its content, so a closing quote ends the attribute even
  // inside an unfinished script string or CSS comment.
  const bool ends = ctx_.Delim == THtmlDelim::Double ? c == '"'
                    : ctx_.Delim == THtmlDelim::Single ? c == '\''
                                                       : IsSpace(c) || c == '>';
  if (ends) {
    ctx_.State = THtmlState::Tag;
    ctx_.AttrKind = THtmlAttr::Normal;
    // Reached with ">" just for an unquoted value, where that byte closes the value and the tag
    // together.
    if (c == '>') EndTag();
    return;
  }
  switch (ctx_.AttrKind) {
    case THtmlAttr::Url:
      // Nothing within the value moves it back from the query. For "/a?b=c" the "/" gives PreQuery
      // and the "?" gives QueryOrFragment, which holds to the end.
      if (c == '?' || c == '#') ctx_.UrlPart = THtmlUrlPart::QueryOrFragment;
      else if (ctx_.UrlPart == THtmlUrlPart::Start && !IsSpace(c)) ctx_.UrlPart = THtmlUrlPart::PreQuery;
      return;
    case THtmlAttr::Script:
      return FeedJs(c);
    case THtmlAttr::Style:
      return FeedCss(c);
    default:
      return;
  }
}

// Decides what follows the tag: ordinary text, or the raw content of certain elements. An end tag
// leads to text, which is also how a raw element is left, because FeedRaw sets endTag_ before it
// hands over.
void THtmlScanner::EndTag() {
  ctx_.State = THtmlState::Text;
  ctx_.AttrKind = THtmlAttr::Normal;
  if (endTag_) return;
  const char* n = tagName_;
  const std::size_t len = tagLen_;
  THtmlState raw = THtmlState::Text;
  if (Is(n, len, "script")) raw = THtmlState::Script;
  else if (Is(n, len, "style")) raw = THtmlState::Style;
  else if (Is(n, len, "textarea") || Is(n, len, "title") || Is(n, len, "xmp") || Is(n, len, "iframe") ||
           Is(n, len, "noembed") || Is(n, len, "noframes") || Is(n, len, "plaintext"))
    raw = THtmlState::RcData;
  if (raw == THtmlState::Text) return;
  ctx_.State = raw;
  ctx_.EndTagPending = false;
  // The name matched one of the words above, the longest being nine bytes, so it fits rawName_.
  std::memcpy(rawName_, n, len);
  rawLen_ = len;
  rawMatched_ = 0;
  rawForever_ = Is(n, len, "plaintext");
  StartCode();
}

// Matches the end tag one byte at a time while also passing the bytes to the script or style
// scanner, since a partial match may turn out to be plain content. For title, "</title" takes
// rawMatched_ through 1 to 6 and then to -1.
void THtmlScanner::FeedRaw(char c) {
  // "</" + the element's name (any case), then a blank, "/" or ">", ends the element wherever
  // its script or style stands.
  if (!rawForever_) {
    if (rawMatched_ < 0) {
      rawMatched_ = 0;
      if (IsSpace(c) || c == '/' || c == '>') {
        ctx_.EndTagPending = false;
        // Restores the element's name as an end tag being read, then lets FeedTag handle this
        // byte: ">" ends the tag at once, while a blank or "/" allows attributes first.
        std::memcpy(tagName_, rawName_, rawLen_);
        tagLen_ = rawLen_;
        endTag_ = true;
        ctx_.State = THtmlState::TagName;
        FeedTag(c);
        return;
      }
    }
    const std::size_t matched = static_cast<std::size_t>(rawMatched_);
    // Position 0 wants "<", 1 wants "/", and from 2 on the letters of the name, hence the offset
    // of two. Case is folded just for the letters.
    const char want = matched == 0 ? '<' : matched == 1 ? '/' : rawName_[matched - 2];
    if ((matched >= 2 ? Lower(c) : c) == want) {
      rawMatched_ = matched + 1 == rawLen_ + 2 ? -1 : static_cast<int>(matched + 1);
    } else {
      // A mismatching "<" may itself start the end tag, so in "<</script" the match restarts at 1
      // and not at 0.
      rawMatched_ = c == '<' ? 1 : 0;
    }
    // Also true for -1: after the complete name, a value beginning with a blank, "/" or ">" would
    // finish the end tag.
    ctx_.EndTagPending = rawMatched_ != 0;
  }
  if (ctx_.State == THtmlState::Script) FeedJs(c);
  else if (ctx_.State == THtmlState::Style) FeedCss(c);
}

void THtmlScanner::FeedJs(char c) {
  switch (ctx_.Js) {
    case THtmlJs::Code:
      // A "/" where an operand goes opens a regular expression at once (so that a value right
      // after it is inside), elsewhere a division; a second "/" or a "*" makes either a comment.
      if (pending_ == '/') {
        pending_ = 0;
        if (c == '/' || c == '*') {
          ctx_.Js = c == '/' ? THtmlJs::LineComment : THtmlJs::BlockComment;
          return;
        }
        // In "a / /x/" the blank after the first slash comes here, and the second slash then opens
        // a regular expression. For "a / b" the test further down sets the flag back to false at
        // "b".
        ctx_.JsRegexpNext = true;  // after a division an operand follows
      }
      if (c == '"') {
        ctx_.Js = THtmlJs::DqString;
      } else if (c == '\'') {
        ctx_.Js = THtmlJs::SqString;
      } else if (c == '`') {
        ctx_.Js = THtmlJs::Template;
      } else if (c == '/' && ctx_.JsRegexpNext) {
        ctx_.Js = THtmlJs::Regexp;
        regexpClass_ = false;
        pending_ = '/';  // just opened
      } else if (c == '/') {
        pending_ = '/';
      } else if (!IsSpace(c)) {
        // The last byte that is not blank decides: after "=" a slash opens a regular expression,
        // after a letter, digit or ")" it divides. Blanks leave the flag as it was.
        ctx_.JsRegexpNext = RegexpAfter(c);
      }
      escaped_ = false;
      return;
    case THtmlJs::DqString:
    case THtmlJs::SqString:
    case THtmlJs::Template:
    case THtmlJs::Regexp: {
      if (ctx_.Js == THtmlJs::Regexp && pending_ == '/') {
        pending_ = 0;
        if (c == '/' || c == '*') {  // "//" or "/*": a comment after all
          ctx_.Js = c == '/' ? THtmlJs::LineComment : THtmlJs::BlockComment;
          return;
        }
      }
      // The byte after a backslash is passed over unread, so \" does not close a string and a
      // backslash before a line break lets it go on.
      if (escaped_) {
        escaped_ = false;
        return;
      }
      if (c == '\\') {
        escaped_ = true;
        return;
      }
      // Inside a character class "/" is an ordinary byte: in /[/]/ the second slash is skipped,
      // "]" closes the class and the third slash ends the expression.
      const bool ends = ctx_.Js == THtmlJs::DqString ? c == '"'
                        : ctx_.Js == THtmlJs::SqString ? c == '\''
                        : ctx_.Js == THtmlJs::Template ? c == '`'
                                                       : c == '/' && !regexpClass_;
      if (ctx_.Js == THtmlJs::Regexp) {
        if (c == '[') regexpClass_ = true;
        else if (c == ']') regexpClass_ = false;
      }
      // A line break ends an unclosed string or regular expression, but not a template. After a
      // proper end the literal is an operand and "/" divides; after a broken one the next "/" is
      // taken to open an expression.
      if (ends || ((c == '\n' || c == '\r') && ctx_.Js != THtmlJs::Template)) {
        ctx_.Js = THtmlJs::Code;
        ctx_.JsRegexpNext = !ends;
      }
      return;
    }
    case THtmlJs::LineComment:
      if (c == '\n' || c == '\r') {
        ctx_.Js = THtmlJs::Code;
        ctx_.JsRegexpNext = true;
      }
      return;
    case THtmlJs::BlockComment:
      if (BlockCommentEnds(c)) {
        ctx_.Js = THtmlJs::Code;
        ctx_.JsRegexpNext = true;
      }
      return;
  }
}

bool THtmlScanner::BlockCommentEnds(char c) {
  const bool ends = pending_ == '*' && c == '/';
  pending_ = !ends && c == '*' ? '*' : 0;
  return ends;
}

void THtmlScanner::FeedCss(char c) {
  switch (ctx_.Css) {
    case THtmlCss::Code:
      if (pending_ == '/' && c == '*') {
        ctx_.Css = THtmlCss::Comment;
        pending_ = 0;
        return;
      }
      pending_ = c == '/' ? '/' : 0;
      if (c == '"') ctx_.Css = THtmlCss::DqString;
      else if (c == '\'') ctx_.Css = THtmlCss::SqString;
      escaped_ = false;
      return;
    case THtmlCss::DqString:
    case THtmlCss::SqString:
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == (ctx_.Css == THtmlCss::DqString ? '"' : '\'') || c == '\n' || c == '\r' || c == '\f') {
        ctx_.Css = THtmlCss::Code;
      }
      return;
    case THtmlCss::Comment:
      if (BlockCommentEnds(c)) ctx_.Css = THtmlCss::Code;
      return;
  }
}

void THtmlScanner::FeedMarkup(char c) {
  switch (ctx_.State) {
    case THtmlState::MarkupDecl:
      // The first dash stays in MarkupDecl and the second makes a comment. Another byte, as in
      // "<!doctype html>" or "<!-x", makes a bogus comment up to ">".
      if (c == '-' && dashes_ == 0) {
        dashes_ = 1;
      } else if (c == '-') {
        ctx_.State = THtmlState::Comment;
        dashes_ = 2;  // "<!-->" and "<!--->" end at once
        bang_ = false;
      } else {
        ctx_.State = THtmlState::BogusComment;
        if (c == '>') ctx_.State = THtmlState::Text;
      }
      return;
    case THtmlState::Comment:
      // Accepts two or more dashes before ">", so "--->" ends the comment as well, and also
      // "--!>".
      if (c == '>' && (dashes_ >= 2 || bang_)) {
        ctx_.State = THtmlState::Text;
      } else if (c == '-') {
        ++dashes_;
        bang_ = false;
      } else if (c == '!' && dashes_ >= 2) {
        bang_ = true;
        dashes_ = 0;
      } else {
        dashes_ = 0;
        bang_ = false;
      }
      return;
    case THtmlState::BogusComment:
      if (c == '>') ctx_.State = THtmlState::Text;
      return;
    default:
      return;
  }
}

// ---- The escapers ---------------------------------------------------------------------------

namespace {

// Takes unsigned char so that the number is 0 to 255: "<" gives &#60;. A reference to zero names
// no character, so a zero byte becomes the replacement character.
void AppendReference(unsigned char c, std::string& out) {
  if (c == 0) {
    out += "&#xFFFD;";
    return;
  }
  out += "&#";
  out += std::to_string(c);
  out += ';';
}

// Unquoted attribute values and names: only [A-Za-z0-9._-] and bytes from 0x80 stay.
void AppendStrict(std::string_view value, std::string& out) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (IsAlnum(c) || c == '.' || c == '_' || c == '-' || u >= 0x80) out += c;
    else AppendReference(u, out);
  }
}

void AppendPercent(unsigned char c, std::string& out) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Bytes a URL holds as they are (unreserved and reserved characters, and "%" of an escape).
bool UrlKeeps(char c) {
  // strchr also finds the terminating zero of its string, so a zero byte has to be ruled out
  // first. Keeping "%" prevents escapes already in the value from being encoded twice.
  return IsAlnum(c) || (c != 0 && std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr);
}

void AppendUrl(THtmlUrlPart part, std::string_view value, std::string& out) {
  // UnsafeUrl then goes through the loop unchanged, since UrlKeeps accepts its bytes.
  if (part == THtmlUrlPart::Start && !AllowedUrlScheme(value)) value = UnsafeUrl;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // In a query "&", "=" and "%" are data and get encoded, so a value stays within one parameter:
    // "a&b=c" becomes a%26b%3Dc. Before the query these bytes remain.
    const bool keep = part == THtmlUrlPart::QueryOrFragment ? IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'
                                                            : UrlKeeps(c);
    if (keep) out += c;
    else AppendPercent(u, out);
  }
}

// The inside of a JavaScript string, template, regular expression or comment: only letters,
// digits, "_", the blank and bytes from 0x80 stay; U+2028 and U+2029 end lines in script.
void AppendJsString(std::string_view value, std::string& out) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const auto u = static_cast<unsigned char>(c);
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. The length test guards both
    // look-aheads, and a cut-off sequence passes through as plain bytes.
    if (u == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(value[i + 2]) == 0xA8 || static_cast<unsigned char>(value[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(value[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (IsAlnum(c) || c == '_' || c == ' ' || u >= 0x80) {
      out += c;
    } else {
      // Quotes, backslashes, line breaks, "<", "*" and "/" come through here, so a value can
      // neither close its literal or comment nor spell "</script": "<" becomes \x3C.
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
}

// Accepts "12" and "-1.5"; refuses the empty value, "-", ".5", "1.", "1.2.3" and "1e5", which are
// then written as quoted strings.
bool IsPlainNumber(std::string_view v) {
  std::size_t i = v.starts_with('-') ? 1 : 0, digits = 0;
  bool dot = false;
  for (; i < v.size(); ++i) {
    if (v[i] >= '0' && v[i] <= '9') ++digits;
    else if (v[i] == '.' && digits > 0 && !dot && i + 1 < v.size()) dot = true;
    else return false;
  }
  return digits > 0;
}

void AppendJs(THtmlJs where, std::string_view value, std::string& out) {
  if (where != THtmlJs::Code) return AppendJsString(value, out);
  // Code: the value is one operand, a number or a string.
  if (IsPlainNumber(value)) {
    // The parentheses keep the minus sign from joining one in the page: "a-" followed by -1 gives
    // a-(-1) and not the operator "--".
    if (value[0] == '-') out.append("(").append(value).append(")");
    else out.append(value);
    return;
  }
  out += '"';
  AppendJsString(value, out);
  out += '"';
}

// CSS: a byte becomes "\" + its code in hexadecimal and a blank; in code (outside strings and
// comments) also "#", "%", ".", ",", "-", "_" and blanks stay, so that colours and sizes work.
void AppendCss(THtmlCss where, std::string_view value, std::string& out) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = IsAlnum(c) || c == ' ' || u >= 0x80 ||
                      (where == THtmlCss::Code && c != 0 && std::strchr("#%.,-_", c) != nullptr);
    if (keep) {
      out += c;
    } else if (u == 0) {
      out += "\\FFFD ";
    } else {
      out += '\\';
      // Below 16 one digit is enough, so a line feed becomes "\A ". The closing blank belongs to
      // the escape and keeps a following letter or digit from being read as part of the code.
      if (u >= 16) out += kHex[u >> 4];
      out += kHex[u & 15];
      out += ' ';
    }
  }
}

// As an attribute value, after the value was written for what the attribute holds.
void AppendAttr(THtmlDelim delim, std::string_view written, std::string& out) {
  if (delim == THtmlDelim::Space) AppendStrict(written, out);
  else AppendHtmlEscaped(written, out);
}

// A name written where a tag's attributes stand: safe bytes only, and no name that would make
// the attribute script, a style or a URL.
void AppendAttrName(std::string_view value, std::string& out) {
  std::string name;
  AppendStrict(value, name);
  std::string lower;
  for (const char c : name) lower += Lower(c);
  // The whole name is at hand, so its size is passed as the kept size too and no name counts as
  // cut off. An empty name is replaced as well, or the page's own "=" would follow nothing.
  if (lower.empty() || AttrKindOf(lower.data(), lower.size(), lower.size()) != THtmlAttr::Normal)
    out += UnsafeName;
  else
    out += name;
}

}  // namespace

bool AllowedUrlScheme(std::string_view value) {
  const std::size_t end = value.find_first_of(":/?#");
  // In "a/b:c" the slash comes first, so the colon names no scheme. "HTTP:" passes after lowering,
  // while an empty scheme or one with a leading blank fails the comparison.
  if (end == std::string_view::npos || value[end] != ':') return true;
  std::string scheme;
  for (const char c : value.substr(0, end)) scheme += Lower(c);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

namespace {

// The reference each byte HTML text escapes is written as; empty for the others.
constexpr std::array<std::string_view, 256> kHtmlTextRefs = [] {
  std::array<std::string_view, 256> refs{};
  refs['&'] = "&amp;";
  refs['<'] = "&lt;";
  refs['>'] = "&gt;";
  refs['"'] = "&#34;";
  refs['\''] = "&#39;";
  refs['\0'] = "&#xFFFD;";
  return refs;
}();

}  // namespace

void AppendHtmlEscaped(std::string_view value, std::string& out) {
  // The escaped length first, so that `out` grows once and each byte is written once.
  std::size_t length = value.size();
  for (const char c : value) {
    // The cast is needed because char may be signed, and a byte from 0x80 would give a negative
    // index.
    const std::size_t ref = kHtmlTextRefs[static_cast<unsigned char>(c)].size();
    if (ref != 0) length += ref - 1;
  }
  // Each reference is longer than the byte it replaces, so equal lengths mean nothing needs
  // escaping.
  if (length == value.size()) {
    out.append(value);
    return;
  }
  const std::size_t at = out.size();
  // May move the string's buffer, so `value` must not view bytes of `out`. For "a<b" the length is
  // 3 + 3, and the loop fills exactly those six bytes.
  out.resize(at + length);
  char* o = out.data() + at;
  for (const char c : value) {
    const std::string_view ref = kHtmlTextRefs[static_cast<unsigned char>(c)];
    if (ref.empty()) {
      *o++ = c;
    } else {
      std::memcpy(o, ref.data(), ref.size());
      o += ref.size();
    }
  }
}

std::string HtmlEscaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendHtmlEscaped(value, out);
  return out;
}

bool NeedsHtmlEscape(std::string_view value) {
  for (const char c : value)
    if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '\0') return true;
  return false;
}

// Writes a value for its context without moving that context; the caller does that with SkipValue
// or AfterValue.
void AppendEscaped(const THtmlContext& ctx, std::string_view value, std::string& out) {
  // After "</" (and part of the element's name) the value's first byte is written as an escape
  // whatever it is, so that it cannot go on with the end tag.
  if (ctx.EndTagPending && !value.empty() &&
      (ctx.State == THtmlState::RcData || ctx.State == THtmlState::Style ||
       (ctx.State == THtmlState::Script && ctx.Js != THtmlJs::Code))) {
    const auto first = static_cast<unsigned char>(value[0]);
    if (ctx.State == THtmlState::RcData) {
      // After "</tit" in a title, the value "le>" becomes &#108;e&gt;, and the text no longer
      // spells the end tag.
      AppendReference(first, out);
    } else if (ctx.State == THtmlState::Script) {
      out += "\\x";
      out += kHex[first >> 4];
      out += kHex[first & 15];
    } else {
      out += '\\';
      out += kHex[first >> 4];
      out += kHex[first & 15];
      out += ' ';
    }
    THtmlContext rest = ctx;
    // Clearing the flag makes the recursion go one level deep, with the remaining bytes escaped in
    // the ordinary way.
    rest.EndTagPending = false;
    return AppendEscaped(rest, value.substr(1), out);
  }
  switch (ctx.State) {
    case THtmlState::Text:
    case THtmlState::RcData:
    case THtmlState::BogusComment:
      return AppendHtmlEscaped(value, out);
    case THtmlState::MarkupDecl:
    case THtmlState::Comment:
      // Dashes too: with the page's own ">" after them they would end the comment.
      for (const char c : value) {
        // "-->" becomes &#45;&#45;&gt;, so it cannot close the comment, nor can a value right
        // after "<!" begin one.
        if (c == '-') out += "&#45;";
        else AppendHtmlEscaped(std::string_view(&c, 1), out);
      }
      return;
    case THtmlState::TagOpen:
    case THtmlState::EndTagOpen:
    case THtmlState::TagName:
      out += UnsafeName;
      return;
    case THtmlState::Tag:
    case THtmlState::AttrName:
    case THtmlState::AfterAttrName:
      return AppendAttrName(value, out);
    case THtmlState::Script:
      return AppendJs(ctx.Js, value, out);
    case THtmlState::Style:
      return AppendCss(ctx.Css, value, out);
    case THtmlState::BeforeValue:
    case THtmlState::Attr:
      break;
  }
  const THtmlDelim delim = ctx.State == THtmlState::BeforeValue ? THtmlDelim::Space : ctx.Delim;
  std::string written;
  switch (ctx.AttrKind) {
    case THtmlAttr::Normal:
      return AppendAttr(delim, value, out);
    case THtmlAttr::Url:
      // In BeforeValue StartValue has not run, so UrlPart may still hold what an earlier attribute
      // left. The value is the start of the URL and must get the scheme check; script and style
      // below likewise start in code.
      AppendUrl(ctx.State == THtmlState::BeforeValue ? THtmlUrlPart::Start : ctx.UrlPart, value, written);
      break;
    case THtmlAttr::Script:
      AppendJs(ctx.State == THtmlState::BeforeValue ? THtmlJs::Code : ctx.Js, value, written);
      break;
    case THtmlAttr::Style:
      AppendCss(ctx.State == THtmlState::BeforeValue ? THtmlCss::Code : ctx.Css, value, written);
      break;
    case THtmlAttr::Html:
      // The attribute's value is itself a document: escaped for it, then for the attribute.
      AppendHtmlEscaped(value, written);
      break;
  }
  AppendAttr(delim, written, out);
}

std::string Escaped(const THtmlContext& ctx, std::string_view value) {
  std::string out;
  AppendEscaped(ctx, value, out);
  return out;
}

}  // namespace tessera
