// Where a position of HTML text stands as a browser reads it (text, a tag, an attribute value of
// some kind, a script, a style, a comment), and the one escaper of each such place. The page
// processor and the data library write every value that comes from outside a page (a request's
// parameters, stored field values) through these, so that a value shows as what it is in every
// place and never adds markup, attributes or script of its own.
//
// The context is a small value; THtmlScanner moves it over text a byte at a time, one transition
// function per kind of place. After a value, the context moves by AfterValue alone, whatever the
// value was: so the context of every value slot of a template is known from the template's own
// text, once, before any value is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessera {

enum class THtmlState : std::uint8_t {
  Text,           // between tags
  RcData,         // inside <textarea>, <title> and the other elements whose text has no tags
  TagOpen,        // right after "<"
  EndTagOpen,     // right after "</"
  TagName,        // in a tag's name
  Tag,            // inside a tag, before an attribute name
  AttrName,       // in an attribute name
  AfterAttrName,  // after a name, before "=" or the next attribute
  BeforeValue,    // after "=", before the value
  Attr,           // in an attribute value (Delim says how it ends, AttrKind how it is read)
  Script,         // in a <script> element (Js says where)
  Style,          // in a <style> element (Css says where)
  MarkupDecl,     // after "<!" or "<!-"
  Comment,        // <!-- ... -->
  BogusComment,   // <!...>, <?...>, a broken end tag: up to ">"
};

enum class THtmlDelim : std::uint8_t { Double, Single, Space };

// How an attribute's value is read: as text, a URL, script (event handlers), a style, or HTML
// (srcdoc).
enum class THtmlAttr : std::uint8_t { Normal, Url, Script, Style, Html };

enum class THtmlUrlPart : std::uint8_t { Start, PreQuery, QueryOrFragment };

enum class THtmlJs : std::uint8_t { Code, DqString, SqString, Template, Regexp, LineComment, BlockComment };

enum class THtmlCss : std::uint8_t { Code, DqString, SqString, Comment };

struct THtmlContext {
  THtmlState State = THtmlState::Text;
  THtmlDelim Delim = THtmlDelim::Double;      // State Attr
  THtmlAttr AttrKind = THtmlAttr::Normal;     // States BeforeValue and Attr
  THtmlUrlPart UrlPart = THtmlUrlPart::Start;  // AttrKind Url
  THtmlJs Js = THtmlJs::Code;                 // State Script, AttrKind Script
  bool JsRegexpNext = true;                   // Js Code: a "/" here begins a regular expression
  THtmlCss Css = THtmlCss::Code;              // State Style, AttrKind Style
  // States RcData, Script, Style: the text ends in the start of the element's end tag ("<", "</",
  // "</scr", "</script"), which a value's first byte could go on with.
  bool EndTagPending = false;

  bool operator==(const THtmlContext&) const = default;
};

// Follows HTML text byte by byte. Feed every byte in order, the bytes written for values
// excepted: for those call SkipValue.
class THtmlScanner {
 public:
  THtmlScanner() = default;

  // Called with the text between values, in order.
  void Feed(std::string_view text);
  void Feed(char c);
  // Called in place of feeding the bytes written for a value: the context moves by AfterValue.
  void SkipValue();

  // Where a byte written now would stand.
  const THtmlContext& Context() const { return ctx_; }

 private:
  void FeedText(char c);
  void FeedTag(char c);
  void FeedAttr(char c);
  void FeedRaw(char c);  // RcData, Script, Style: their end tag
  void FeedMarkup(char c);
  void FeedJs(char c);
  void FeedCss(char c);
  bool BlockCommentEnds(char c);  // a script's or style's "/* */": true at the "/" of "*/"
  void StartValue(THtmlDelim delim);
  void StartCode();  // a script or style begins: at the start of its code
  void EndTag();  // the ">" of a tag

  THtmlContext ctx_;
  // The tag being read: its name (lower case, the first few bytes) and whether it is an end tag.
  char tagName_[10] = {};
  std::size_t tagLen_ = 0;
  bool endTag_ = false;
  // The attribute being read: its name (lower case, the first few bytes), its full length.
  char attrName_[16] = {};
  std::size_t attrLen_ = 0;
  // The element whose text runs up to its end tag (script, style, textarea, ...), and how much
  // of "</" + its name the text has just shown; -1 while "</name" waits for the byte after it.
  char rawName_[10] = {};
  std::size_t rawLen_ = 0;
  int rawMatched_ = 0;
  bool rawForever_ = false;  // <plaintext>: no end tag ends it
  // Scripts and styles: a backslash escapes the next byte; "/" and "*" wait for the next byte;
  // a regular expression's character class.
  bool escaped_ = false;
  char pending_ = 0;
  bool regexpClass_ = false;
  // Comments: the dashes just seen (two at the start, so "<!-->" ends at once), "!" after them.
  int dashes_ = 0;
  bool bang_ = false;
};

// The context after a value written in `ctx`: a URL's start is passed, script code has an
// expression, an attribute value has begun, a tag name has been written.
THtmlContext AfterValue(const THtmlContext& ctx);

// What stands where a value cannot be written (a URL whose scheme is neither http, https nor
// mailto; a tag or attribute name).
inline constexpr std::string_view UnsafeUrl = "about:invalid#unsafe";
inline constexpr std::string_view UnsafeName = "unsafe";

// Whether a URL that begins with `value` keeps to the allowed schemes: none (a relative URL),
// http, https or mailto. A ":" before the first "/", "?" or "#" names a scheme.
bool AllowedUrlScheme(std::string_view value);

// Appends `value` to `out` written for `ctx`:
//  - text, quoted attribute values, comments: & < > " ' as character references;
//  - unquoted attribute values: every byte below 0x80 outside [A-Za-z0-9._-] as a reference;
//  - URL attributes: at the start, a scheme other than http, https or mailto is refused (the
//    value becomes UnsafeUrl); before the query bytes that no URL holds are percent-encoded, in
//    the query or fragment every byte outside [A-Za-z0-9._~-]; then as the attribute's value;
//  - script (elements and event handlers): inside strings, comments and regular expressions a
//    JavaScript string escape; in code a quoted string (or a plain number as it is);
//  - style (elements and attributes): a CSS escape;
//  - tag names, attribute names: refused (UnsafeName), or an attribute name kept to safe bytes.
// Bytes from 0x80 up pass, so texts of any 8-bit charset or UTF-8 read back as they were; the
// UTF-8 line and paragraph separators are escaped in script.
void AppendEscaped(const THtmlContext& ctx, std::string_view value, std::string& out);
std::string Escaped(const THtmlContext& ctx, std::string_view value);

// The escapers of AppendEscaped's contexts, for callers that know the place themselves.
void AppendHtmlEscaped(std::string_view value, std::string& out);  // text and quoted attributes
std::string HtmlEscaped(std::string_view value);
// Whether `value` holds a byte that AppendHtmlEscaped changes.
bool NeedsHtmlEscape(std::string_view value);

}  // namespace tessera
