// SQL2 and SQL through the page processor with the real dbgate over an SQLite file, and the
// substitution rules that keep request values out of SQL.
#include "pages/SqlTags.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "pages/ScenaryParser.h"
#include "parser/ParserFuncs.h"
#include "plugins/DbLibraryUnit.h"
#include "tests/pages/PageFixture.h"

namespace tessera {
namespace {

using test::TPageHarness;
using test::TTempDir;
using test::Requested;
namespace fs = std::filesystem;

TEST(SubstituteSql, RequestValuesBecomeNumbersOrLiteralsNeverSql) {
  struct Case { std::string sql, want; };
  const Case cases[] = {
      {"where id = @id", "where id = '1 or 1=1'"},
      {"where id = @n", "where id = 5"},
      {"where id = 5-@neg", "where id = 5-(-1)"},                 // never "--"
      {"where name = '@id' and x = \"@id\"", "where name = '1 or 1=1' and x = \"1 or 1=1\""},
      {"where a = 'it''s' and id = @id", "where a = 'it''s' and id = '1 or 1=1'"},
      {"-- it's @id\nwhere id = @n /* '@id */ and @q", "-- it's \nwhere id = 5 /* ' */ and 'a''b'"},
      {"order by @col", "order by name desc"},                     // set by the page: as it is
      {"where id = @copy", "where id = 1 or 1=1"},                 // the page's own, whatever it equals
      {"where id = @idx", "where id = '1 or 1=1'x"},               // tokens match as prefixes
  };
  for (const Case& c : cases) {
    TPageHarness h;
    h.Page = Requested({"id=1 or 1=1", "neg=-1", "n=5", "q=a'b"});
    h.Page.Append("col=name desc");
    h.Page.Append("copy=1 or 1=1");
    EXPECT_EQ(SubstituteSql(h.Ctx, c.sql), c.want) << c.sql;
  }
  // Without request-supplied entries the substitution is the plain one.
  TPageHarness plain;
  plain.Page = {"id=1 or 1=1"};
  EXPECT_EQ(SubstituteSql(plain.Ctx, "where id = @id"), "where id = 1 or 1=1");
}

// The lexer reads what the database reads: an apostrophe in a comment or a name opens no literal,
// E'...' strings take backslash escapes (also where the text makes the value's own literal one),
// and a dollar-quoted string, which has no escape, refuses a value that would end it: the value
// is left out and the result is false.
TEST(SubstituteSql, ValuesAreEscapedForTheLiteralTheyLandIn) {
  struct Case { std::string sql; bool ok; std::string want; };
  const Case cases[] = {
      {"-- don't\nwhere id = @id", true, "-- don't\nwhere id = '1 or 1=1'"},
      {"select \"it's\" from t where id = @id", true, "select \"it's\" from t where id = '1 or 1=1'"},
      {"where a = E'@bs'", true, "where a = E'x\\\\'' or 1=1 --'"},
      {"where a = e'\\@sq'", true, "where a = e'\\'x'"},         // the text's backslash escapes the quote
      {"where a = E@bs", true, "where a = E'x\\\\'' or 1=1 --'"},  // E before the value's own quote
      {"where a = E'' '@bs'", true, "where a = E'' 'x\\'' or 1=1 --'"},    // a new literal, no E-string
      {"where a = E''\n'@bs'", true, "where a = E''\n'x\\\\'' or 1=1 --'"},  // goes on after a line break
      {"where a = typE'@bs'", true, "where a = typE'x\\'' or 1=1 --'"},  // part of a name: no E-string
      {"where a = $$@q$$ or $t$@n$t$", true, "where a = $$a'b$$ or $t$5$t$"},
      {"where a = $$@dq$$ and b = @n", false, "where a = $$$$ and b = 5"},
      {"where a = $t$ @tail$t$", false, "where a = $t$ $t$"},  // would end the string with the text after it
      {"where a = $1$ or b = @id or c = $1$", true, "where a = $1$ or b = '1 or 1=1' or c = $1$"},
      {"select a$$b, @id, c$$ from t", true, "select a$$b, '1 or 1=1', c$$ from t"},
  };
  for (const Case& c : cases) {
    TPageHarness h;
    const TParamList values{"id=1 or 1=1", "n=5", "q=a'b", "bs=x\\' or 1=1 --", "dq=$$; delete from t; --",
                            "tail=x$t", "sq='x"};
    h.Page = Requested(values);
    std::string out;
    EXPECT_EQ(SubstituteSql(h.Ctx, c.sql, out), c.ok) << c.sql;
    EXPECT_EQ(out, c.want) << c.sql;
    EXPECT_EQ(SubstituteSql(h.Ctx, c.sql), c.want) << c.sql;  // DBFORM's condition: left out alike
  }
}

TEST(SubstitutePage, KeepsRequestTokensInSqlBodiesAndEscapesValuesElsewhere) {
  TPageHarness h;
  h.Global = Requested({"g=1 or 1=1"});
  h.Page = Requested({"id=7", "t=<SQL2>delete from item</SQL2>"});
  h.Page.Append("own=x");
  // The SQL element keeps the request's tokens in its attributes and body, for its handler.
  EXPECT_EQ(SubstitutePage(h.Ctx, "@g <SQL2 connect=\"@id\">where a=@g and b=@id and c=@own</sql2> @g @t"),
            "1 or 1=1 <SQL2 connect=\"@id\">where a=@g and b=@id and c=x</sql2> 1 or 1=1 "
            "&lt;SQL2&gt;delete from item&lt;/SQL2&gt;");
  // Nested and unclosed elements: only real elements are kept, an opening tag alone up to its ">".
  EXPECT_EQ(SubstitutePage(h.Ctx, "<SQL>@id<SQL>@id</SQL>@id</SQL>@id<SQL2 x>@id"),
            "<SQL>@id<SQL>@id</SQL>@id</SQL>7<SQL2 x>7");
  // SETVAR, INCLUDE and DBFORM tags keep them whole; the page's own tokens are replaced there.
  EXPECT_EQ(SubstitutePage(h.Ctx, "<SETVAR params=\"a=@id;b=@own\">@id<include src=\"@own\" params=\"x=@g\">"),
            "<SETVAR params=\"a=@id;b=x\">7<include src=\"x\" params=\"x=@g\">");
}

// Outside values are written for where they land; the page's own values go in as written, and
// so do they in their raw form, which a request value never gets.
TEST(SubstitutePage, OutsideValuesByTheirPlaceAndTheRawForm) {
  TPageHarness h;
  h.Page = Requested({"q=<b>%22x%22%3B'", "u=javascript:alert(1)"});
  h.Global.Append("LOGON_USERNAME=<i>ann</i>", TOrigin::Server);
  h.Page.Append("own=<em>mine</em>");
  h.Page.Append("link=javascript:go()");
  EXPECT_EQ(SubstitutePage(h.Ctx, "<p title=\"@q\">@q</p><a href=\"@u\">@LOGON_USERNAME</a><script>s='@q'</script>"),
            "<p title=\"&lt;b&gt;&#34;x&#34;;&#39;\">&lt;b&gt;&#34;x&#34;;&#39;</p><a href=\"about:invalid#unsafe\">"
            "&lt;i&gt;ann&lt;/i&gt;</a><script>s='\\x3Cb\\x3E\\x22x\\x22\\x3B\\x27'</script>");
  // Page values as written, tokens or raw.
  EXPECT_EQ(SubstitutePage(h.Ctx, "@own @!own <a href=\"@link\">"), "<em>mine</em> <em>mine</em> <a href=\"javascript:go()\">");
  // The raw form of an outside value is refused: escaped as the plain token is.
  EXPECT_EQ(SubstitutePage(h.Ctx, "@!q|@!LOGON_USERNAME"), "&lt;b&gt;&#34;x&#34;;&#39;|&lt;i&gt;ann&lt;/i&gt;");
  // Without outside values in the lists the text is substituted as it always was.
  TPageHarness own;
  own.Page = {"x=<b>"};
  EXPECT_EQ(SubstitutePage(own.Ctx, "@x@!x"), "<b><b>");
}

// A params attribute after the page pass: the request's tokens are still in it. An entry that
// takes a request value (whole or as part of its text) is the request's; a request value is one
// piece, whatever ";", "=" or quote it holds.
TEST(ParseTrackedParams, EntriesKnowWhetherARequestValueWentIn) {
  struct Case {
    std::string attr;
    TParamList want;
    std::vector<TOrigin> origins;
  };
  const TOrigin page = TOrigin::Page, request = TOrigin::Request;
  const Case cases[] = {
      {"sort=name", {"p=old", "sort=name"}, {page, page}},
      {"sort=@x", {"p=old", "sort=name"}, {page, request}},
      {"sort=na@me;b=1", {"p=old", "sort=naname", "b=1"}, {page, request, page}},
      {"who=@LOGON_USERNAME", {"p=old", "who=ann;sort=id desc' x"}, {page, request}},
      {"p=@LOGON_USERNAME", {"p=ann;sort=id desc' x"}, {request}},  // an existing name takes it whole
      {"p=new;q=@me", {"p=new", "q=name"}, {page, request}},
      {"a=1; ;b=2", {"p=old", "a=1"}, {page, page}},  // an empty item still ends the list
  };
  for (const Case& c : cases) {
    TPageHarness h;
    h.Global.Append("LOGON_USERNAME=ann;sort=id desc' x", TOrigin::Server);
    h.Page = Requested({"x=name", "me=name"});
    TParamList out{"p=old"};
    ParseTrackedParams(h.Ctx, c.attr, out, false);
    EXPECT_EQ(out, c.want) << c.attr;
    for (std::size_t i = 0; i < c.origins.size() && i < out.Count(); ++i) EXPECT_EQ(out.Origin(i), c.origins[i]) << c.attr;
  }
}

// A program folder with dbgate in lib-db and an SQLite database of 30 items.
class SqlPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = std::make_unique<TTempDir>();
    fs::create_directories(Dir->Path / "lib-db");
    fs::copy_file(TESSERA_BINARY_DIR "/lib-db/dbgate.so", Dir->Path / "lib-db/dbgate.so");
    Dir->Write("lib-db/dbgate.ini", "[databases]\nshop=sqlite:shop.db\n");
    Dir->Write("shop.db", "");
    Libs = std::make_unique<TDbLibList>((Dir->Path / "lib-db").string());
    std::string sql = "create table item (id integer, name varchar(20))";
    for (int i = 1; i <= 30; ++i) sql += "; insert into item values (" + std::to_string(i) + ", 'n" + std::to_string(i) + "')";
    Libs->GetDbFunctions("dbgate")->GetHtmlRows("shop", "", "", sql.c_str(), "", 0, 0);
  }
  static void TearDownTestSuite() {
    Libs.reset();
    Dir.reset();
  }
  // Runs page text as the page "site/page.thtml" of a request with `params`.
  std::string Run(const std::string& page, const std::string& params = "", const TParamList* seed = nullptr) {
    const std::string file = Dir->Write("site/page.thtml", page);
    TParserResult result;
    TPageRun run;
    run.DbLibs = Libs.get();
    ProcessPage(file, "/page.thtml", test::PageList(params), seed, run, result);
    // Page files end with a line break that each row template and page adds: left out here.
    std::string flat;
    for (char ch : result.Text)
      if (ch != '\r' && ch != '\n') flat += ch;
    return flat;
  }
  static std::unique_ptr<TTempDir> Dir;
  static std::unique_ptr<TDbLibList> Libs;
};
std::unique_ptr<TTempDir> SqlPages::Dir;
std::unique_ptr<TDbLibList> SqlPages::Libs;

TEST_F(SqlPages, InsertsRowsThroughTheTemplateAndTheWindow) {
  Dir->Write("site/row.html", "<!-- one row -->\r\n<td>@ID @NAME @x</td>");
  struct Case { std::string page, want; };
  const Case cases[] = {
      {"a<SQL2 connect=\"dblib:DBGATE,sid:shop\" rowdest=\"row.html\" page=\"1;3\" params=\"x=X\">"
       "select id, name from item order by id</SQL2>\r\nb@x",
       "a<td>4 n4 X</td><td>5 n5 X</td><td>6 n6 X</td>bX"},
      // 70000 is passed as its lower 16 bits, 4464: far past the rows.
      {"<SQL connect=\"dblib:dbgate,sid:shop\" rowdest=\"row.html\" page=\"70000;10\">select id from item</SQL>", ""},
      {"<SQL connect=\"dblib:dbgate,sid:shop\" rowdest=\"row.html\" page=\"x\">select id, name from item where id < 3</SQL>",
       "<td>1 n1 @x</td><td>2 n2 @x</td>"},
      // No library of that name, or no connect at all: the tag vanishes.
      {"a<SQL2 connect=\"dblib:other,sid:shop\">select 1</SQL2>b", "ab"},
      {"a<SQL2 connect=\"DBLIB:dbgate,sid:shop\">select 1</SQL2>b", "ab"},
      // An IF in the SQL text is decided first; a body-less tag reads its src file.
      {"<SETVAR params=\"m=odd\"><SQL2 connect=\"dblib:dbgate,sid:shop\" rowdest=\"row.html\">select id, name from item "
       "where id < 5 <if flag=\"@m\" value=\"odd\">and id % 2 = 1</if></SQL2>",
       "<td>1 n1 @x</td><td>3 n3 @x</td>"},
      {"<SQL2 connect=\"dblib:dbgate,sid:shop\" rowdest=\"row.html\" src=\"q.sql\"></SQL2>", "<td>30 n30 @x</td>"},
      {"<SQL2 connect=\"dblib:dbgate,sid:shop\" rowdest=\"../../outside.html\" src=\"q.sql\"></SQL2>", ""},
  };
  Dir->Write("site/q.sql", "select id, name from item where id = 30");
  Dir->Write("outside.html", "@ID");
  for (const Case& c : cases) EXPECT_EQ(Run(c.page), c.want) << c.page;
}

TEST_F(SqlPages, RequestValuesCannotRewriteTheStatement) {
  const std::string page =
      "<SQL2 connect=\"dblib:dbgate,sid:shop\" rowdest=\"row.html\">select id, name from item where id = @id</SQL2>|"
      "<SQL2 connect=\"dblib:dbgate,sid:shop\" rowdest=\"row.html\">select id, name from item where name = '@n'</SQL2>|"
      "<SETVAR params=\"k=@id\"><SQL2 connect=\"dblib:dbgate,sid:shop\" rowdest=\"row.html\">select id from item where id = @k</SQL2>|"
      "@id";
  Dir->Write("site/row.html", "(@ID)");
  struct Case { std::string params, want; };
  const Case cases[] = {
      {"id=3;n=n4", "(3)|(4)|(3)|3"},
      {"id=1 or 1=1;n=x%27 or %271%27=%271", "|||1 or 1=1"},
      // a value with its quotes encoded cannot end the literal either
      {"id=0) union select 99 --;n=n5", "|(5)||0) union select 99 --"},
  };
  for (const Case& c : cases) {
    TParamList seed;
    ParseParamList(c.params, seed, false, ';');
    EXPECT_EQ(Run(page, c.params, &seed), c.want) << c.params;
  }
  // A value that would end a dollar-quoted string: the statement is not sent, nothing is inserted.
  const std::string dollar = "a<SQL2 connect=\"dblib:dbgate,sid:shop\" rowdest=\"row.html\">"
                             "select id from item where id = 3 or name = $$@n$$</SQL2>b";
  for (const auto& [params, want] : {std::pair<std::string, std::string>{"n=x", "a(3)b"}, {"n=$$ or 1=1 --", "ab"}}) {
    TParamList seed;
    ParseParamList(params, seed, false, ';');
    EXPECT_EQ(Run(dollar, params, &seed), want) << params;
  }
  // A request value that spells an SQL element is shown, never run.
  EXPECT_EQ(Run("<b>@q</b>", "q=<SQL2 connect=%22dblib:dbgate,sid:shop%22>delete from item</SQL2>"),
            "<b>&lt;SQL2 connect=&#34;dblib:dbgate,sid:shop&#34;&gt;delete from item&lt;/SQL2&gt;</b>");
  EXPECT_EQ(Run("<SQL2 connect=\"dblib:dbgate,sid:shop\" rowdest=\"row.html\">select count(*) as id from item</SQL2>"), "(30)");
}

// Rows whose text the tag dispatcher would pass over unchanged are not scanned again; wherever
// they could change the scan (a tag of the template, blanks after a "<", a "<" whose ">" is not
// among them, tokens) they are. Either way the page is the one a scan of every row gives: the
// same template ending in a token, which always has its rows scanned, gives the same page.
TEST_F(SqlPages, RowsWithNothingToRunArePassedOverAsTheScanPassesThem) {
  const std::string bodies[] = {
      "plain", "a<b>c", "x < y", "<SQL2 connect=\"dblib:dbgate,sid:shop\">delete from note</SQL2>",
      "<b", "@v and @zz", "<IF>", "a<\tb>", "<i>", "< setvar params=\"v=2\">", "<"};
  std::string sql = "create table if not exists note (id integer primary key, body text)";
  for (std::size_t i = 0; i < std::size(bodies); ++i)
    sql += "; insert or replace into note values (" + std::to_string(i) + ", '" + bodies[i] + "')";
  Libs->GetDbFunctions("dbgate")->GetHtmlRows("shop", "", "", sql.c_str(), "", 0, 0);
  const std::string templates[] = {
      "<td>@BODY</td>", "@BODY", "<td>@BODY</td><SETVAR params=\"v=r\">",
      "<if flag=\"@BODY\" value=\"plain\"><b>@BODY</b></if>", "<td title=\"@BODY\">"};
  const auto select = [](std::size_t body) { return "select body from note where id = " + std::to_string(body); };

  // Whether the rows are passed over.
  struct Case { std::size_t tmpl, body; bool passed; };
  // The data's "<" come escaped: only the template and tokens decide.
  const Case cases[] = {
      {0, 0, true}, {0, 1, true}, {0, 2, true}, {0, 3, true}, {0, 4, true}, {0, 6, true}, {0, 7, true},
      {0, 8, true}, {0, 9, true}, {0, 10, true}, {4, 1, true}, {4, 4, true},
      {0, 5, false},                                              // tokens
      {1, 0, false}, {1, 1, false}, {1, 4, false}, {1, 10, false},  // no "<": the scan passes them at once
      {2, 0, false}, {3, 0, false}, {3, 1, false},                // the template's tags
  };
  for (const Case& c : cases) {
    TPageHarness h;
    h.Run.DbLibs = Libs.get();
    std::size_t inert = 99;
    const std::string rows = InsertLibraryRows("", "dblib:dbgate,sid:shop", select(c.body), 1, h.Ctx, "",
                                               templates[c.tmpl], 0, 0, &inert);
    EXPECT_EQ(inert, c.passed ? rows.size() : 0) << templates[c.tmpl] << " " << bodies[c.body];
  }

  // The pages.
  for (std::size_t t = 0; t < std::size(templates); ++t) {
    Dir->Write("site/note.html", templates[t]);
    Dir->Write("site/scanned.html", "@zz" + templates[t]);
    for (std::size_t b = 0; b < std::size(bodies); ++b) {
      auto page = [&](const std::string& rowdest) {
        const std::string file = Dir->Write(
            "site/notes.thtml", "a<SQL2 connect=\"dblib:dbgate,sid:shop\" rowdest=\"" + rowdest +
                                    "\" params=\"zz=\">" + select(b) + "</SQL2> <SETVAR params=\"v=1\">@v"
                                    "<if flag=\"@v\" value=\"1\">one</if>< i>");
        TParserResult result;
        TPageRun run;
        run.DbLibs = Libs.get();
        ProcessPage(file, "/notes.thtml", TParamList{}, nullptr, run, result);
        return result.Text;
      };
      EXPECT_EQ(page("note.html"), page("scanned.html")) << templates[t] << " " << bodies[b];
    }
  }
  // A "<" of the data without its ">" is text: the page's next tag runs.
  Dir->Write("site/note.html", "@BODY");
  EXPECT_EQ(Run("<SQL2 connect=\"dblib:dbgate,sid:shop\" rowdest=\"note.html\">" + select(4) + "</SQL2> "
                "<SETVAR params=\"v=1\">@v"),
            "&lt;b 1");
}

// Ten thousand rows whose template holds an IF: every IF is decided, and the run stays far
// inside the request's budgets (each IF is charged its own element, not the page).
TEST_F(SqlPages, TenThousandRowsWithAnIfEachExpandWhole) {
  Libs->GetDbFunctions("dbgate")->GetHtmlRows(
      "shop", "", "", "create table if not exists big as with recursive n(i) as (select 1 union all "
      "select i + 1 from n where i < 10000) select i as id, 'row number ' || i as name from n", "", 0, 0);
  Dir->Write("site/bigrow.html", "<tr class=\"row\"><td>@ID</td><if flag=\"@ID\" value=\"7\" have=\"0\"><td>@NAME"
                                 "</td><td><a href=\"item?id=@ID\">open</a></td></if></tr>");
  const std::string file = Dir->Write("site/big.thtml", "<table><SQL2 connect=\"dblib:dbgate,sid:shop\" "
                                                        "rowdest=\"bigrow.html\">select id, name from big order "
                                                        "by id</SQL2></table>");
  TParserResult result;
  TPageRun run;
  run.DbLibs = Libs.get();
  ProcessPage(file, "/big.thtml", TParamList{}, nullptr, run, result);
  EXPECT_EQ(result.StoppedBy, "");
  EXPECT_EQ(result.Text.find("<if"), std::string::npos);
  std::size_t rows = 0;
  for (std::size_t at = 0; (at = result.Text.find("<tr class", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 10000u);
  EXPECT_NE(result.Text.find("<td>7</td></tr>"), std::string::npos);  // the one row the IF hides
  EXPECT_NE(result.Text.find("<td>10000</td><td>row number 10000</td>"), std::string::npos);
}

}  // namespace
// A request value never forms an element of the tag language, IF and a loaded tag library's
// element included, wherever the page puts it.
TEST_F(SqlPages, RequestValuesSpellNoTagOfTheLanguage) {
  for (const std::string value : {"<IF flag=%221%22 value=%221%22>TAGWORD</IF>", "<SETVAR params=%22x=TAGWORD%22>@x",
                                  "<INCLUDE src=%22row.html%22>", "<if>TAGWORD</if>"}) {
    for (const std::string page : {"<b>@q</b>", "<p title=\"@q\">", "<SETVAR params=\"y=@q\">@y",
                                   "<if flag=\"1\" value=\"1\">@q</if>", "<INCLUDE src=\"row.html\" params=\"ID=@q\">"}) {
      const std::string out = Run(page, "q=" + value);
      EXPECT_EQ(out.find(">TAGWORD<"), std::string::npos) << page << " <- " << value << ": " << out;
      EXPECT_EQ(out.find("<IF"), std::string::npos) << page << " <- " << value << ": " << out;
      EXPECT_EQ(out.find("<if"), std::string::npos) << page << " <- " << value << ": " << out;
    }
  }
  // A value is written for the place it has once the page's tags have run: in an included page's
  // output, in rows a template left a token in.
  Dir->Write("site/child.thtml", "@q");
  Dir->Write("site/quoted.html", "'@q'");
  EXPECT_EQ(Run("<script>s=<SQL2 connect=\"dblib:dbgate,sid:shop\" rowdest=\"quoted.html\">select 1 as id</SQL2>;</script>",
                "q=%27%3Balert(1)//"),
            "<script>s='\\x27\\x3Balert\\x281\\x29\\x2F\\x2F';</script>");
  EXPECT_EQ(Run("<script>s='<INCLUDE src=\"child.thtml\">';</script>", "q=%27%3Balert(1)//"),
            "<script>s='\\x27\\x3Balert\\x281\\x29\\x2F\\x2F';</script>");
  // IF compares a request value as the lists hold it.
  EXPECT_EQ(Run("<if flag=\"@q\" value=\"a%27b\">same</if>", "q=a%27b"), "same");
  EXPECT_EQ(Run("<if flag=\"x\" value=\"@q\">same</if><if flag=\"@q\" have=\"@h\">one</if>", "q=x;h=1"), "sameone");
  // In SQL text: an IF of a request value is data, sent as text; the page's own IF is decided.
  Dir->Write("site/count.html", "(@ID)");
  EXPECT_EQ(Run("<SQL2 connect=\"dblib:dbgate,sid:shop\" rowdest=\"count.html\">select count(*) as id from item "
                "where name = '@q'<if flag=\"@q\" have=\"1\"> or 1=1</if></SQL2>",
                "q=<if flag=%221%22 value=%221%22>x</if>"),
            "(30)");
}

}  // namespace tessera
