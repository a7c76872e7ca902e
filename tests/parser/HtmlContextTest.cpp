/*
 * Checks the HTML scanner and the escapers that depend on it: a scanner is fed page text, and the
 * context it reports decides how a value written at that point is escaped. One table test compares
 * whole outputs, while the others look at the context itself, at feeding in pieces, and at the URL
 * scheme and plain HTML helpers. A scanner carries its state from one feed to the next, so text
 * must reach it in page order, and an inserted value is reported with SkipValue instead of being
 * fed.
 */
#include "parser/HtmlContext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessera {
namespace {

// The template with "{}" written as `value`, escaped where it stands; "{}" may stand several
// times, each one taking the value.
std::string Fill(std::string_view tmpl, std::string_view value) {
  // One scanner serves the whole template, so each placeholder is judged by all the template text
  // before it.
  THtmlScanner html;
  std::string out;
  std::size_t from = 0;
  // Moving on by 2 steps over the "{}" itself, so the scanner never sees the braces. In <a
  // href="{}{}"> the placeholders are found at 9 and 11, and the text fed before the second one is
  // empty.
  for (std::size_t at; (at = tmpl.find("{}", from)) != std::string_view::npos; from = at + 2) {
    html.Feed(tmpl.substr(from, at - from));
    out.append(tmpl.substr(from, at - from));
    // The context has to be read after the text before the placeholder is fed and before SkipValue
    // moves the scanner on.
    AppendEscaped(html.Context(), value, out);
    // Tells the scanner that a value stood here without showing it the bytes. In the href="{}{}"
    // case this alone separates the two placeholders: the first value is checked as the start of a
    // URL and becomes about:invalid#unsafe, the second continues one and keeps its "javascript:x".
    html.SkipValue();
  }
  // The rest after the last placeholder is copied but not fed, since no value follows that would
  // need its context. A template without "{}" comes back unchanged.
  return out.append(tmpl.substr(from));
}

// The views point at string literals, which outlive the table. A value holding a zero byte needs
// an explicit length, because a view made from a plain literal stops at the first zero.
struct TCase {
  std::string_view Template, Value, Want;
};

// One long table of template -> output: each place a value can land, with values that try to
// leave it.
TEST(HtmlContext, EveryPlaceHasItsEscaper) {
  // Where two languages nest, the inner escaper runs first. In onclick="go({})" the value x"y
  // becomes the script string "x\x22y", then its outer quotes become &#34; for the attribute. In
  // an unquoted src the blank becomes %20 and then &#37;20. A literal is split after \xA8 because
  // a hex escape would take the following "b" as another digit.
  const TCase cases[] = {
      // Text and the elements whose text has no tags.
      {"<b>{}</b>", "<SvG/oNloAd=alert(1)//>", "<b>&lt;SvG/oNloAd=alert(1)//&gt;</b>"},
      {"<p>{}", "O'Brien & \"Sons\"", "<p>O&#39;Brien &amp; &#34;Sons&#34;"},
      {"{}", std::string_view("a\0b", 3), "a&#xFFFD;b"},
      {"<textarea>{}</textarea>", "</textarea><script>", "<textarea>&lt;/textarea&gt;&lt;script&gt;</textarea>"},
      {"<title>{}</title>", "&amp;", "<title>&amp;amp;</title>"},
      {"<!-- {} -->", "--><script>", "<!-- &#45;&#45;&gt;&lt;script&gt; -->"},
      {"<!--{}>", "--", "<!--&#45;&#45;>"},
      {"<IF flag=\"1\" value=\"1\">{}</IF>", "<IF flag=\"1\" value=\"1\">TAGWORD</IF>",
       "<IF flag=\"1\" value=\"1\">&lt;IF flag=&#34;1&#34; value=&#34;1&#34;&gt;TAGWORD&lt;/IF&gt;</IF>"},
      // Quoted and unquoted attribute values.
      {"<input value=\"{}\">", "\" autofocus onfocus=\"x", "<input value=\"&#34; autofocus onfocus=&#34;x\">"},
      {"<input value='{}'>", "' onclick='x", "<input value='&#39; onclick=&#39;x'>"},
      {"<input value={}>", "a b>c", "<input value=a&#32;b&#62;c>"},
      {"<input value={}>", "x.y_z-1", "<input value=x.y_z-1>"},
      {"<td title=\"{}\" class=c>", "\xD0\xB8\xE2\x80\xA8", "<td title=\"\xD0\xB8\xE2\x80\xA8\" class=c>"},
      // URL attributes: the start may bring no other scheme, the query is percent-encoded.
      {"<a href=\"{}\">", "javascript:alert(1)", "<a href=\"about:invalid#unsafe\">"},
      {"<a href=\"{}\">", " JavaScript:alert(1)", "<a href=\"about:invalid#unsafe\">"},
      {"<a href=\"{}\">", "java\tscript:alert(1)", "<a href=\"about:invalid#unsafe\">"},
      {"<a href=\"{}\">", "data:text/html,x", "<a href=\"about:invalid#unsafe\">"},
      {"<a href=\"{}\">", "https://example.org/a b?q=1&r='2'", "<a href=\"https://example.org/a%20b?q=1&amp;r=&#39;2&#39;\">"},
      {"<a href=\"{}\">", "mailto:ann@example.org", "<a href=\"mailto:ann@example.org\">"},
      {"<a href=\"{}\">", "item/7\"><script>", "<a href=\"item/7%22%3E%3Cscript%3E\">"},
      {"<a href=\"/find?q={}\">", "a&b=c d#e", "<a href=\"/find?q=a%26b%3Dc%20d%23e\">"},
      {"<a href=\"/p#{}\">", "x y", "<a href=\"/p#x%20y\">"},
      {"<a href=\"/items/{}\">", "javascript:x", "<a href=\"/items/javascript:x\">"},
      {"<img src={}>", "x onerror=alert(1)", "<img src=x&#37;20onerror&#61;alert&#40;1&#41;>"},
      {"<form action=\"{}\">", "JAVASCRIPT:x", "<form action=\"about:invalid#unsafe\">"},
      {"<button formaction='{}'>", "vbscript:x", "<button formaction='about:invalid#unsafe'>"},
      {"<a data-url=\"{}\">", "javascript:x", "<a data-url=\"about:invalid#unsafe\">"},
      {"<a href=\"{}{}\">", "javascript:x", "<a href=\"about:invalid#unsafejavascript:x\">"},
      // Script: strings, template literals, comments, regular expressions and code.
      {"<script>var s = \"{}\";</script>", "\";alert(1);//", "<script>var s = \"\\x22\\x3Balert\\x281\\x29\\x3B\\x2F\\x2F\";</script>"},
      {"<script>var s = '{}';</script>", "</script><script>alert(1)</script>",
       "<script>var s = '\\x3C\\x2Fscript\\x3E\\x3Cscript\\x3Ealert\\x281\\x29\\x3C\\x2Fscript\\x3E';</script>"},
      {"<script>var s = `{}`;</script>", "${alert(1)}`", "<script>var s = `\\x24\\x7Balert\\x281\\x29\\x7D\\x60`;</script>"},
      {"<script>var s = '{}';</script>", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "<script>var s = 'a\\u2028b\\u2029';</script>"},
      {"<script>var s = '{}';</script>", std::string_view("\0\n", 2), "<script>var s = '\\x00\\x0A';</script>"},
      {"<script>var n = {};</script>", "42", "<script>var n = 42;</script>"},
      {"<script>var n = {};</script>", "-1.5", "<script>var n = (-1.5);</script>"},
      {"<script>var n = {};</script>", "1;alert(1)", "<script>var n = \"1\\x3Balert\\x281\\x29\";</script>"},
      {"<script>// {}\n</script>", "\nalert(1)", "<script>// \\x0Aalert\\x281\\x29\n</script>"},
      {"<script>/* {} */</script>", "*/alert(1)", "<script>/* \\x2A\\x2Falert\\x281\\x29 */</script>"},
      {"<script>x = /{}/;</script>", "/;alert(1);/", "<script>x = /\\x2F\\x3Balert\\x281\\x29\\x3B\\x2F/;</script>"},
      {"<script>x = a / {};</script>", "b", "<script>x = a / \"b\";</script>"},
      {"<script type=\"text/javascript\">var s = \"a\\\"{}\";</script>", "x", "<script type=\"text/javascript\">var s = \"a\\\"x\";</script>"},
      {"<SCRIPT>s='</scrip'+'{}'</SCRIPT>", "'", "<SCRIPT>s='</scrip'+'\\x27'</SCRIPT>"},
      {"<script>s='</scrip{}>'</script>", "t", "<script>s='</scrip\\x74>'</script>"},
      {"<script>s='</{}>'</script>", "script", "<script>s='</\\x73cript>'</script>"},
      {"<textarea></{}></textarea>", "textarea", "<textarea></&#116;extarea></textarea>"},
      {"<style>a{content:'</style{}'}</style>", " ", "<style>a{content:'</style\\20 '}</style>"},
      {"<script>s='a'</script >{}", "<b>", "<script>s='a'</script >&lt;b&gt;"},
      // Event handlers: script escaped, then as the attribute's value.
      {"<a onclick=\"show('{}')\">", "');alert(1);('", "<a onclick=\"show('\\x27\\x29\\x3Balert\\x281\\x29\\x3B\\x28\\x27')\">"},
      {"<a onclick=\"go({})\">", "x\"y", "<a onclick=\"go(&#34;x\\x22y&#34;)\">"},
      {"<a ONMOUSEOVER='f(\"{}\")'>", "\"", "<a ONMOUSEOVER='f(\"\\x22\")'>"},
      // Style elements and attributes.
      {"<style>p { color: {} }</style>", "red;} body{background:url(x)", "<style>p { color: red\\3B \\7D  body\\7B background\\3A url\\28 x\\29  }</style>"},
      {"<style>p { color: {} }</style>", "#ff0000", "<style>p { color: #ff0000 }</style>"},
      {"<style>p::after { content: \"{}\" }</style>", "\"}</style><script>", "<style>p::after { content: \"\\22 \\7D \\3C \\2F style\\3E \\3C script\\3E \" }</style>"},
      {"<p style=\"color: {}\">", "red\" onclick=\"x", "<p style=\"color: red\\22  onclick\\3D \\22 x\">"},
      {"<p style=\"width: {}\">", "1.5em", "<p style=\"width: 1.5em\">"},
      // Names of tags and attributes: refused, or kept to harmless bytes.
      {"<{}>", "script", "<unsafe>"},
      {"<h{}>", "1", "<hunsafe>"},
      {"</{}>", "title", "</unsafe>"},
      {"<div {}>", "onclick", "<div unsafe>"},
      {"<div {}>", "hidden", "<div hidden>"},
      {"<div {}=\"1\">", "data-x", "<div data-x=\"1\">"},
      {"<div {}>", "a=b", "<div a&#61;b>"},
      {"<div class=x {}>", "style", "<div class=x unsafe>"},
      // An unquoted value right after "=".
      {"<a href={}>", "javascript:x", "<a href=about&#58;invalid&#35;unsafe>"},
      {"<a title={}>", "x y", "<a title=x&#32;y>"},
      // srcdoc holds a document of its own.
      {"<iframe srcdoc=\"{}\">", "<script>", "<iframe srcdoc=\"&amp;lt;script&amp;gt;\">"},
  };
  // Compares the whole output, so a change to the template's own text fails as well; the message
  // names the template and value because all rows share this line.
  for (const TCase& c : cases) EXPECT_EQ(Fill(c.Template, c.Value), c.Want) << c.Template << " <- " << c.Value;
}

// The scanner's view of a template, position by position: where a value would land.
TEST(HtmlContext, ScannerFollowsTheText) {
  // Gives the context after the text, from a fresh scanner each time, so no check depends on an
  // earlier one. The deduced return type is a value, which outlives the local scanner.
  const auto at = [](std::string_view text) {
    THtmlScanner html;
    html.Feed(text);
    return html.Context();
  };
  EXPECT_EQ(at("").State, THtmlState::Text);
  // A "<" followed by a blank opens no tag.
  EXPECT_EQ(at("a < b").State, THtmlState::Text);
  EXPECT_EQ(at("<a").State, THtmlState::TagName);
  EXPECT_EQ(at("<a href").State, THtmlState::AttrName);
  EXPECT_EQ(at("<a href =").State, THtmlState::BeforeValue);
  // The attribute's kind is already known before the value starts, as an unquoted value may begin
  // right here.
  EXPECT_EQ(at("<a href =").AttrKind, THtmlAttr::Url);
  EXPECT_EQ(at("<a href=\"x").UrlPart, THtmlUrlPart::PreQuery);
  // The "?" changes the escaping: before it a value may bring its own "/" and "?", after it "&"
  // and "=" are percent-encoded.
  EXPECT_EQ(at("<a href=\"x?").UrlPart, THtmlUrlPart::QueryOrFragment);
  EXPECT_EQ(at("<a href=\"x\"").State, THtmlState::Tag);
  EXPECT_EQ(at("<a href=\"x\">").State, THtmlState::Text);
  EXPECT_EQ(at("<a title='a\"b").Delim, THtmlDelim::Single);
  EXPECT_EQ(at("<a title=a").Delim, THtmlDelim::Space);
  EXPECT_EQ(at("<a title=a ").State, THtmlState::Tag);
  EXPECT_EQ(at("<script>").State, THtmlState::Script);
  EXPECT_EQ(at("<script src=x></script>").State, THtmlState::Text);
  EXPECT_EQ(at("<script>'</script>").State, THtmlState::Text);  // the end tag ends a string too
  // "scripts" is a longer name than "script", so this is no end tag and the string stays open.
  EXPECT_EQ(at("<script>'</scripts").State, THtmlState::Script);
  EXPECT_EQ(at("<script>'</scripts").Js, THtmlJs::SqString);
  // After an operand such as b a slash divides; after "=", as in the next check, it opens a
  // regular expression.
  EXPECT_EQ(at("<script>a = b /").Js, THtmlJs::Code);
  EXPECT_EQ(at("<script>a = b / c; d = /").Js, THtmlJs::Regexp);
  // A slash inside a character class does not end the expression; the one after the "]" does.
  EXPECT_EQ(at("<script>a = /[/]").Js, THtmlJs::Regexp);
  EXPECT_EQ(at("<script>a = /[/]/").Js, THtmlJs::Code);
  // The script text is 'x\', whose escaped quote leaves the string open.
  EXPECT_EQ(at("<script>a = 'x\\'").Js, THtmlJs::SqString);
  EXPECT_EQ(at("<script>// x\n").Js, THtmlJs::Code);
  EXPECT_EQ(at("<script>/* x */").Js, THtmlJs::Code);
  EXPECT_EQ(at("<style>a { content: '").Css, THtmlCss::SqString);
  EXPECT_EQ(at("<style>/* ").Css, THtmlCss::Comment);
  EXPECT_EQ(at("<style></style>").State, THtmlState::Text);
  EXPECT_EQ(at("<textarea><b>").State, THtmlState::RcData);
  EXPECT_EQ(at("<textarea><b></TEXTAREA>").State, THtmlState::Text);
  // HTML gives plaintext no end tag, so everything after it stays text.
  EXPECT_EQ(at("<plaintext></plaintext>").State, THtmlState::RcData);
  EXPECT_EQ(at("<!-- <b> ").State, THtmlState::Comment);
  EXPECT_EQ(at("<!-- a -->").State, THtmlState::Text);
  // The opening dashes also serve as the closing ones, so the comment is over at once.
  EXPECT_EQ(at("<!-->").State, THtmlState::Text);
  EXPECT_EQ(at("<!-- --!>").State, THtmlState::Text);
  EXPECT_EQ(at("<!DOCTYPE html>").State, THtmlState::Text);
  EXPECT_EQ(at("<?xml x").State, THtmlState::BogusComment);
  EXPECT_EQ(at("</ x>").State, THtmlState::Text);
  EXPECT_EQ(at("<a onclick=\"f('").Js, THtmlJs::SqString);
  // The single quotes belong to the script, while the double quote ends the attribute and the
  // script with it.
  EXPECT_EQ(at("<a onclick=\"f('x')\" ").State, THtmlState::Tag);
  EXPECT_EQ(at("<p style='a:\"").Css, THtmlCss::DqString);
  // The page language's own tags are tags like any other.
  EXPECT_EQ(at("<IF flag=\"").State, THtmlState::Attr);
  EXPECT_EQ(at("<SQL2 connect=\"x\">select").State, THtmlState::Text);
}

// Fed whole or a byte at a time, split anywhere: the same contexts.
TEST(HtmlContext, FeedingInPiecesIsFeedingWhole) {
  // Packs in the spots where a split could lose state: half an end tag inside a string, a division
  // beside a regular expression with a class, an end tag with a blank, and comments of several
  // kinds.
  const std::string text =
      "<p class=x title='t'>a<script>var s = \"</scr\"; x = a / 2; /re[/]/.test(s) // c\n</script >"
      "<style>p{content:'x'}/* c */</style><!-- c --><a href=\"/q?x=1#f\" onclick='go(\"y\")'>z</a>"
      "<textarea><b></textarea><!DOCTYPE x><?y?></ p>";
  THtmlScanner whole;
  whole.Feed(text);
  // Both ends are included, so an empty piece before or after the text must change nothing.
  for (std::size_t split = 0; split <= text.size(); ++split) {
    THtmlScanner pieces;
    pieces.Feed(std::string_view(text).substr(0, split));
    pieces.Feed(std::string_view(text).substr(split));
    EXPECT_EQ(pieces.Context(), whole.Context()) << split;
  }
  // Uses the single-character overload, where every token longer than one byte is split.
  THtmlScanner bytes;
  for (char c : text) bytes.Feed(c);
  EXPECT_EQ(bytes.Context(), whole.Context());
}

TEST(HtmlContext, SchemesAndTheHtmlEscaper) {
  // A colon counts as the end of a scheme only before the first "/", "?" or "#", so "a/b:c" has
  // none. Of the schemes, http, https and mailto pass here in any letter case.
  for (std::string_view ok : {"", "/a", "a/b:c", "?x=a:b", "#x:y", "http://x", "HTTPS://x", "MailTo:a@b", "a"})
    EXPECT_TRUE(AllowedUrlScheme(ok)) << ok;
  // Anything else before the colon is refused, even a harmless-looking "a" or an empty name.
  for (std::string_view bad : {"javascript:x", "vbscript:x", "data:x", "file:/x", "a:b/c", ":x"})
    EXPECT_FALSE(AllowedUrlScheme(bad)) << bad;
  // The text is escaped in one pass: the "&" of an entity just written is not escaped again.
  EXPECT_EQ(HtmlEscaped("<a href=\"x\">'&'</a>"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // Bytes above 0x7F need no escaping, so UTF-8 text passes through as it is.
  EXPECT_FALSE(NeedsHtmlEscape("plain text \xD0\xB8"));
  EXPECT_TRUE(NeedsHtmlEscape("a&b"));
}

}  // namespace
}  // namespace tessera
