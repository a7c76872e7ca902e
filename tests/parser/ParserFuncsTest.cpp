// The tag text operations, one table of cases per operation.
#include "parser/ParserFuncs.h"

#include <gtest/gtest.h>

namespace tessera {
namespace {

TEST(FindTagStart, BareFormWinsThenFirstSpacedForm) {
  struct Case { std::string name, text; std::size_t pos; };
  const Case cases[] = {
      {"SQL2", "x <sql2 a=1> y <SQL2> z", 16},   // bare form anywhere wins
      {"SQL2", "x <sql2 a=1> y <SQL2 b> z", 3},  // else the first spaced form
      {"SQL2", "<SQL2\ta> <SQL2\nb>", 0},        // tab and line break are no name end
      {"if", "<IF>", 1},
      {"/if", "a</If>", 2},
      {"IF", "<IFX> <IF", 0},                    // at the end: neither form
      {"\xE8\xEC\xFF", "<\xC8\xCC\xDF>", 1},      // Cyrillic names are case-blind too
      {"X", "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FindTagStart(c.name, c.text), c.pos) << c.text;
}

TEST(FindCharFrom, StartsAtPositionAndStaysInsideText) {
  EXPECT_EQ(FindCharFrom('>', 1, "a>b>"), 2u);
  EXPECT_EQ(FindCharFrom('>', 2, "a>b>"), 2u);
  EXPECT_EQ(FindCharFrom('>', 3, "a>b>"), 4u);
  EXPECT_EQ(FindCharFrom('>', 5, "a>b>"), 0u);
  EXPECT_EQ(FindCharFrom('>', 0, "a>b>"), 0u);
  EXPECT_EQ(FindCharFrom('>', 99, "a"), 0u);
}

TEST(ExtractTagBody, NestingAndRemoval) {
  struct Case { std::string name, text, body, rest; };
  const Case cases[] = {
      {"X", "<X>a<X>b</X>c</X>d", "a<X>b</X>c", "d"},
      // Two nested elements in a row: the second one's closing tag closes the outer element.
      {"X", "<X>p<X>a</X>b<X>c</X>d</X>z", "p<X>a</X>b<X>c", "d</X>z"},
      {"if", "<if a='1'>  x  </if>\r\ny", "x", "y"},
      {"if", "a<IF x>b</if>c<if>d</if>e", "d", "a<IF x>b</if>ce"},  // bare form first
      {"Y", "<X>a</X>", "", "<X>a</X>"},
      // No closing tag: the opening tag and its line breaks leave, nothing else.
      {"X", "a<X b>\r\n\r\nrest", "", "arest"},
      // No ">" after the opening tag: everything from it leaves.
      {"X", "a<X b", "", "a"},
      // One closing tag missing: treated as having none.
      {"X", "<X>a<X>b</X>", "", "a<X>b</X>"},
      {"X", "", "", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(ExtractTagBody(c.name, text, true), c.body) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
    text = c.text;
    ExtractTagBody(c.name, text, false);
    EXPECT_EQ(text, c.text) << "without removal the text stays";
  }
}

TEST(ExtractTagBody, FindTagElementReportsTheRangeWithoutRemoving) {
  const TTagElement element = FindTagElement("X", "ab<X> 1 </X>\r\nc");
  EXPECT_EQ(element.Body, "1");
  EXPECT_EQ(element.Start, 3u);
  EXPECT_EQ(element.End, 14u);  // offset of "c", past the line break after the element
  EXPECT_EQ(FindTagElement("X", "abc").Start, 0u);
}

TEST(OpenTag, GetOpenTagTextAndCutOpenTag) {
  EXPECT_EQ(GetOpenTagText(2, "x<SQL2 connect=\"a\">sel", "SQL2"), " connect=\"a\"");
  EXPECT_EQ(GetOpenTagText(1, "<SQL2 a", "SQL2"), " a");  // runs to the end
  EXPECT_EQ(GetOpenTagText(1, "<SQL2", "SQL2"), "");
  EXPECT_EQ(GetOpenTagText(50, "<SQL2", "SQL2"), "");

  struct Case { std::string text; std::size_t start; std::string tag, rest; };
  const Case cases[] = {
      {"a<SETVAR x=\"1\">\r\n\nb", 2, "<SETVAR x=\"1\">", "ab"},
      {"<SETVAR x>y>z", 1, "<SETVAR x>", "y>z"},
      {"a<SETVAR x", 2, "<SETVAR x", "a"},  // no ">": to the end
      {"a<SETVAR", 2, "<SETVAR", "a"},
      {"ab", 9, "", "ab"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(CutOpenTag("SETVAR", text, c.start), c.tag) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

TEST(GetAttr, ExactNamesAndDoubleQuotedValues) {
  struct Case { std::string name, tag, value; };
  const Case cases[] = {
      {"src", "<INCLUDE src=\"a.thtml\">", "a.thtml"},
      {"params", "<INCLUDE globalparams=\"g=1\" params=\"p=2\">", ""},  // first hit inside another name
      {"params", "<INCLUDE params=\"p=2\" globalparams=\"g=1\">", "p=2"},
      {"src", "<X src=abc b=\"other\">", "other"},  // unquoted: the next quoted value is read
      {"SRC", "<X src=\"a\">", ""},
      {"src", "<X src =\"a\">", ""},
      {"src", "src=\"a b \"", "a b "},   // at the start; not trimmed
      {"src", "<X\tsrc=\"a", "a"},       // runs to the end
      {"src", "<X src='a'>", ""},       // single quotes are ordinary characters
      {"src", "<X src=", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetAttr(c.name, c.tag), c.value) << c.tag;
}

TEST(GetItem, QuotesProtectSeparators) {
  struct Case { std::string text; int n; char sep; std::string item; };
  const Case cases[] = {
      {"a;'b;c';d", 2, ';', "'b;c'"},
      {"a;'b;c';d", 3, ';', "d"},
      {"a;b;", 3, ';', ""},
      {" a ; b ", 2, ';', "b"},
      {"a;;b", 2, ';', ""},
      {"a;;b", 3, ';', "b"},
      {"a;\"b;c\"", 2, ';', "\"b"},  // double quotes do not protect
      {"a", 0, ';', ""},
      {"a", -1, ';', ""},
      {"", 1, ';', ""},
      {"x='a=b'=c", 2, '=', "'a=b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetItem(c.text, c.n, c.sep), c.item) << c.text << " #" << c.n;
}

TEST(ParseParamList, MergeRules) {
  struct Case { TParamList before; std::string text; TParamList after; };
  const Case cases[] = {
      {{}, "x=1; ;y=2", {"x=1"}},             // a blank item ends the parse
      {{"a=1"}, "a=", {}},                    // empty value deletes
      {{"a=1"}, "A=2", {"A=2"}},              // existing name: renamed and set
      {{}, "a=x=y", {"a=x=y"}},               // new name: the whole item
      {{"a=1"}, "a=x=y", {"a=x"}},            // existing name: up to the second "="
      {{}, "a = 1", {"a = 1"}},               // whole trimmed item (name "a ")
      {{}, " b=2 ;c='1;2'", {"b=2", "c='1;2'"}},
      {{"k=1"}, "k='a=b'", {"k='a=b'"}},
      {{}, "flag", {"flag"}},
  };
  for (const Case& c : cases) {
    TParamList list = c.before;
    ParseParamList(c.text, list, false, ';');
    EXPECT_EQ(list, c.after) << c.text;
  }
  TParamList list{"old=1"};
  ParseParamList("new=2", list, true, ';');
  EXPECT_EQ(list, (TParamList{"new=2"}));
}

TEST(GetKeyedItem, ConnectTexts) {
  const std::string connect = "dblib:dbgate,sid:shop,u:app,p:'a,b:c'";
  EXPECT_EQ(GetKeyedItem("dblib", connect, ',', ':'), "dbgate");
  EXPECT_EQ(GetKeyedItem("p", connect, ',', ':'), "'a,b:c'");  // quotes protect both separators
  EXPECT_EQ(GetKeyedItem("DBLIB", connect, ',', ':'), "");  // keys are case-sensitive
  EXPECT_EQ(GetKeyedItem("u", "dblib:x,,u:me", ',', ':'), "");  // an empty item ends the search
  EXPECT_EQ(GetKeyedItem("a", "a:1,a:2", ',', ':'), "1");
}

TEST(SubstituteParams, Rules) {
  struct Case { TParamList a, b; std::string text, out; };
  const Case cases[] = {
      {{"v=1"}, {"v=2"}, "@v", "1"},                 // list A wins
      {{}, {"id=@id1"}, "[@id]", "[@id1]"},          // a value is not searched again
      {{}, {"id=5", "idx=7"}, "@idx", "5x"},         // no end-of-word check
      {{}, {"idx=7", "id=5"}, "@idx @id", "7 5"},
      {{}, {"flag"}, "a@b@c", "abc"},                // empty name: every "@" goes
      {{}, {"flag", "=X"}, "a@b", "aXb"},
      {{}, {"a=1"}, "@A @a", "@A 1"},                // tokens are case-sensitive
      {{"A=1", "a=2"}, {}, "@a", "1"},               // duplicate names: earlier value
      {{"x=@y"}, {"y=2"}, "@x", "2"},                // a later entry replaces inside a value
      {{"y=2", "x=@y"}, {}, "@x", "@y"},             // an earlier one does not
      {{}, {}, "@nothing", "@nothing"},
      {{}, {"q=it's"}, "'@q'", "'it's'"},
  };
  for (const Case& c : cases) EXPECT_EQ(SubstituteParams(c.a, c.b, c.text), c.out) << c.text;
  EXPECT_EQ(SubstituteParams({}, {"q=it's;"}, "'@q'", TSubstitution::EncodeValues), "'it%27s%3B'");
}

TEST(Quoting, EncodeDecodeEscape) {
  EXPECT_EQ(EncodeQuotes("a\"b'c;d%"), "a%22b%27c%3Bd%");
  EXPECT_EQ(DecodeQuotes(EncodeQuotes("a\"b'c;d%")), "a\"b'c;d%");
  EXPECT_EQ(DecodeQuotes("%3b%3B"), "%3b;");
  EXPECT_EQ(EscapeChars(0, "it's", QuoteChars), "it'+chr(39)+'s");
  EXPECT_EQ(EscapeChars(1, "it's \"x\"", QuoteChars), "it%27s %22x%22");
  EXPECT_EQ(EscapeChars(2, "it's", QuoteChars), "it'||chr(39)||'s");
  for (int mode : {-1, 3, 99})  // unknown modes never let a member through
    EXPECT_EQ(EscapeChars(mode, "it's", QuoteChars), "it%27s") << mode;
  EXPECT_EQ(HtmlQuotes("<a href=\"x\">'&"), "<a href=&#34;x&#34;>&#39;&");
}

TEST(Replacing, ReplaceFirstWordAndColonParam) {
  std::string text = "aXbX";
  EXPECT_TRUE(ReplaceFirst(text, "X", 0, "Y"));
  EXPECT_EQ(text, "aYbX");
  EXPECT_FALSE(ReplaceFirst(text, "X", 0, "X"));
  EXPECT_FALSE(ReplaceFirst(text, "Q", 0, "R"));
  EXPECT_TRUE(ReplaceFirst(text, "b", 5, "!"));  // extra past the end is clamped
  EXPECT_EQ(text, "aY!");

  struct Case { std::string text, oldText, newText; bool ignoreCase; std::size_t extra; bool replaced; std::string out; };
  const Case cases[] = {
      {"@NAMES @NAME", "@NAME", "x", false, 0, true, "@NAMES x"},
      {"@NAME,1", "@NAME", "x", false, 0, true, "x,1"},
      {"@name", "@NAME", "x", false, 0, false, "@name"},
      {"@name", "@NAME", "x", true, 0, true, "x"},
      {"@NAMEx", "@NAME", "x", false, 0, false, "@NAMEx"},
      {"a @N  b", "@N", "v", false, 1, true, "a v b"},
      {"@N", "@n", "@N", true, 0, false, "@N"},  // equal after upper-casing
  };
  for (const Case& c : cases) {
    std::string t = c.text;
    EXPECT_EQ(ReplaceWord(t, c.oldText, c.newText, WordEndChars, c.ignoreCase, c.extra), c.replaced) << c.text;
    EXPECT_EQ(t, c.out) << c.text;
  }

  text = "where id = :ID and x = :ID";
  EXPECT_TRUE(ReplaceColonParam(text, "id", 0, "5"));
  EXPECT_EQ(text, "where id = 5 and x = :ID");
}

TEST(Utilities, SmallOperations) {
  EXPECT_EQ(CommaToDot("1,5,6"), "1.5.6");
  EXPECT_EQ(JoinNonEmpty("a", "", ","), "a,");
  EXPECT_EQ(JoinNonEmpty("", "b", ","), "b");
  EXPECT_EQ(JoinNonEmpty("a", "b", ", "), "a, b");
  EXPECT_EQ(WordAfterChar(':', "where id = :ID, x"), "ID");
  EXPECT_EQ(WordAfterChar(':', "x:"), "");
  EXPECT_EQ(WordAfterChar(':', "none"), "");
}

TEST(DataLibraryOperations, SplitStatementsAndSubstituteField) {
  struct Case { std::string text; std::vector<std::string> parts; };
  const Case cases[] = {
      {"a;'b;c';d", {"a", "'b;c'", "d"}},
      {"a;;b", {"a", "", "b"}},
      {"a; ", {"a", ""}},  // a tail of one character is kept, trimmed
      {"x \"a;'\" ; y", {"x \"a;'\" ; y"}},  // the flags are independent: "'" stays open
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> parts;
    SplitStatements(c.text, parts);
    EXPECT_EQ(parts, c.parts) << c.text;
  }

  std::string row = "<td>@NAME</td><td>@NAMEX</td><td>@NAME</td>";
  EXPECT_TRUE(SubstituteField(row, "name", "O'Hara \"x\""));
  EXPECT_EQ(row, "<td>O&#39;Hara &#34;x&#34;</td><td>@NAMEX</td><td>@NAME</td>");
  EXPECT_TRUE(SubstituteField(row, "Name", "2"));
  EXPECT_FALSE(SubstituteField(row, "name", "3"));
  EXPECT_EQ(row, "<td>O&#39;Hara &#34;x&#34;</td><td>@NAMEX</td><td>2</td>");
}

}  // namespace
}  // namespace tessera
