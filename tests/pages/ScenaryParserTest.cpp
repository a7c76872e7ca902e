// The page processor: page kinds, page runs, comments, the dispatcher's scan.
#include "pages/ScenaryParser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

#include "tests/pages/PageFixture.h"

namespace tessera {
namespace {

using test::SitePath;
using test::TPageHarness;
using test::TTempDir;

TParserResult Process(const std::string& file, const std::string& rel, const std::string& params,
                      const TParamList* seed = nullptr, const TPhpRunner& runner = {}) {
  TParserResult result;
  result.NotProcessed = true;  // must be reset by the run
  TPageRun run;
  run.PhpRunner = &runner;
  ProcessPage(file, rel, test::PageList(params), seed, run, result);
  return result;
}

TEST(GetPageKind, ByLowerCasedExtension) {
  struct Case { std::string name; TPageKind kind; };
  const Case cases[] = {
      {"/w/page.THTML", PageKindTag}, {"a.thtml", PageKindTag},   {"p.php", PageKindPhp},
      {"p.PHP3", PageKindPhp},        {"p.php4", PageKindPhp},    {"p.php5", PageKindNone},
      {"page.html", PageKindNone},    {"t._sdb", PageKindRecord}, {"t.psdb", PageKindNone},
      {"noext", PageKindNone},        {"/a.thtml/file", PageKindNone}, {"x\\y.thtml", PageKindTag},
  };
  for (const Case& c : cases) EXPECT_EQ(GetPageKind(c.name), c.kind) << c.name;
}

TEST(ProcessPage, KindsAndMissingFiles) {
  EXPECT_EQ(Process(SitePath("ok.thtml"), "/ok.thtml", "").Text, "ok\r\n");
  TParserResult html = Process(SitePath("plain.html"), "/plain.html", "");
  EXPECT_TRUE(html.NotProcessed);
  EXPECT_EQ(html.Text, "");
  TParserResult missing = Process(SitePath("nothing.thtml"), "/nothing.thtml", "");
  EXPECT_FALSE(missing.NotProcessed);
  EXPECT_EQ(missing.Text, "");
  // A folder named like a page reads as an empty page.
  EXPECT_EQ(Process(SitePath("parts"), "/parts", "").Text, "");
  TParserResult php = Process(SitePath("page.php"), "/page.php", "");
  EXPECT_FALSE(php.NotProcessed);
  EXPECT_EQ(php.Text, "\xD1\xEA\xF0\xE8\xEF\xF2 \xED\xE5 \xEC\xEE\xE6\xE5\xF2 \xE1\xFB\xF2\xFC "
                      "\xEE\xE1\xF0\xE0\xE1\xEE\xF2\xE0\xED");
}

TEST(ProcessPage, SeedIsCopiedAndGlobalValuesWin) {
  TTempDir dir;
  const std::string page = dir.Write("v.thtml", "@v <SETVAR globalparams=\"v=3\">@w");
  const TParamList seed{"v=1"};
  // "@w" brings in "@v", which stays: a request's value is shown as sent, never searched for
  // tokens (it could name any value of the page). Tokens replaced before the SETVAR keep the
  // value they had.
  EXPECT_EQ(Process(page, "/v.thtml", "v=2;w=@v").Text, "2 @v\r\n");
  EXPECT_EQ(Process(page, "/v.thtml", "v=2", &seed).Text, "1 @w\r\n");
  EXPECT_EQ(seed, TParamList{"v=1"});  // the SETVAR wrote to the request's own copy
}

// A request's run starts from its record: the logon list (address, credentials, then the
// parameters quoted) is the request-wide list, the quoted parameters the page's; a PHP page gets
// the environment lines the caller built.
TEST(ProcessPage, ARequestRecordSeedsBothLists) {
  TTempDir dir;
  const std::string page =
      dir.Write("r.thtml", "[@REMOTE_ADDR][@LOGON_USERNAME][@LOGON_PASSWORD][@a][@b]");
  TRequestRecord request;
  request.ClientAddress = "10.0.0.7";
  request.Params = {"a=x;y", "b=it's", "a=second"};
  TParserResult r;
  ProcessPage(page, "/r.thtml", request, "ann", "pw", TPageRun{}, r);
  // Shown as the client sent them, escaped for the page.
  EXPECT_EQ(r.Text, "[10.0.0.7][ann][pw][x;y][it&#39;s]\r\n");
  EXPECT_EQ(request.Params, (TParamList{"a=x;y", "b=it's", "a=second"}));  // the record stays as it came

  TParamList seenIn, seenEnv;
  const TPhpRunner runner = [&](const std::string&, const TParamList& in, TParamList&,
                                const TParamList& env, bool, const std::string&, std::string&) {
    seenIn = in;
    seenEnv = env;
  };
  const TParamList env{"REMOTE_ADDR=10.0.0.7", "URL=/page.php"};
  TPageRun run;
  run.PhpRunner = &runner;
  run.EnvList = &env;
  ProcessPage(SitePath("page.php"), "/page.php", request, "ann", "pw", run, r);
  EXPECT_EQ(seenIn, (TParamList{"REMOTE_ADDR=10.0.0.7", "LOGON_USERNAME=ann", "LOGON_PASSWORD=pw",
                                "a=x%3By", "b=it%27s"}));
  EXPECT_EQ(seenEnv, env);
}

TEST(ProcessPage, PhpPagesGoThroughTheRunner) {
  const TParamList seed{"g=1", "shared=global"};
  TParamList seenIn;
  TPhpRunner runner = [&](const std::string& file, const TParamList& in, TParamList& out,
                          const TParamList&, bool, const std::string&, std::string& text) {
    seenIn = in;
    EXPECT_TRUE(out.Empty());
    EXPECT_EQ(file, SitePath("page.php"));
    out.Append("g=from-php");
    text = "<if flag=\"@g\" value=\"from-php\">shown @shared</if>";
  };
  TParserResult r = Process(SitePath("page.php"), "/page.php", "shared=page;p=2", &seed, runner);
  // Page parameters replace global ones in the input; output parameters replace global ones,
  // and the output is expanded as a tag page.
  EXPECT_EQ(seenIn, (TParamList{"g=1", "shared=page", "p=2"}));
  EXPECT_EQ(r.Text, "shown global");
  EXPECT_FALSE(r.NotProcessed);

  TPhpRunner failing = [](const std::string&, const TParamList&, TParamList&, const TParamList&,
                          bool, const std::string&, std::string& text) {
    text = "partial";
    throw std::runtime_error("script died");
  };
  r = Process(SitePath("page.php"), "/page.php", "", nullptr, failing);
  EXPECT_EQ(r.Text, "");
  EXPECT_FALSE(r.NotProcessed);
}

TEST(ProcessPage, PhpOutputOfRowsIsExpandedAsATagPage) {
  TPhpRunner runner = [](const std::string&, const TParamList&, TParamList&, const TParamList&, bool,
                         const std::string&, std::string& text) {
    text = "<table>\n<tr><td>1</td><td>item &lt;1&gt;</td></tr>\n<if flag=\"@p\" value=\"2\">p is @p</if></table><";
  };
  EXPECT_EQ(Process(SitePath("page.php"), "/page.php", "p=2", nullptr, runner).Text,
            "<table>\n<tr><td>1</td><td>item &lt;1&gt;</td></tr>\np is 2</table><");
}

TEST(ProcessPage, RequestValuesCannotMakeAPageRunForever) {
  // The value re-creates a SETVAR and its own token on every substitution: the run budget ends it.
  {
    TPageHarness h;
    h.Page = {"x=<SETVAR>@x"};
    h.Request.TagRunsLeft = 1000;
    EXPECT_EQ(ExpandPage("", "[@x]", h.Ctx), "[<SETVAR><SETVAR>@x]");  // the last pass adds one
    EXPECT_EQ(h.Request.TagRunsLeft, 0);
    EXPECT_EQ(h.Request.StoppedBy, "tag runs");
  }
  // With the value in both lists (as request values are) every substitution adds one more
  // SETVAR: the page grows with every run, and the work budget ends it.
  {
    TPageHarness h;
    h.Global = h.Page = {"x=<SETVAR>@x"};
    h.Request.TagWorkLeft = 1 << 20;
    EXPECT_GT(ExpandPage("", "[@x]", h.Ctx).size(), 1000u);
    EXPECT_LE(h.Request.TagWorkLeft, 0);
    EXPECT_GT(h.Request.TagRunsLeft, 0);
    EXPECT_EQ(h.Request.StoppedBy, "page work");
  }
  // Values that double the page on every pass stop at the size limit with an error.
  {
    TPageHarness h;
    for (int i = 0; i < 40; ++i)
      h.Page.Append("p" + std::to_string(i) + "=@p" + std::to_string(i + 1) + "@p" + std::to_string(i + 1));
    EXPECT_THROW(ExpandPage("", "@p0", h.Ctx), std::length_error);
  }
  // Request values go in whole and as sent: the tokens they hold are never replaced.
  TTempDir dir;
  std::string params;
  for (int i = 0; i < 40; ++i)
    params += "p" + std::to_string(i) + "=@p" + std::to_string(i + 1) + "@p" + std::to_string(i + 1) + ";";
  const std::string doubling = dir.Write("d.thtml", "@p0");
  EXPECT_EQ(Process(doubling, "/d.thtml", params).Text, "@p1@p1\r\n");
}

TEST(ProcessPage, ACancelledRequestRunsNoFurtherTags) {
  // Raised before the run: no tag runs at all.
  {
    std::atomic<bool> cancel{true};
    TPageHarness h;
    h.Run.Cancel = &cancel;
    EXPECT_NE(ExpandPage("", "<SETVAR params=\"x=1\">[@x]", h.Ctx).find("<SETVAR"), std::string::npos);
    EXPECT_EQ(h.Request.TagRunsLeft, 200000);
    EXPECT_EQ(h.Request.StoppedBy, "cancel");
  }
  // Raised while a page that would run without end (no budget to stop it) is expanded.
  {
    std::atomic<bool> cancel{false};
    TPageHarness h;
    h.Page = {"x=<SETVAR>@x"};
    h.Request.TagRunsLeft = std::numeric_limits<long>::max();
    h.Request.TagWorkLeft = std::numeric_limits<long long>::max();
    h.Run.Cancel = &cancel;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancel = true;
    });
    ExpandPage("", "[@x]", h.Ctx);
    stopper.join();
    EXPECT_EQ(h.Request.StoppedBy, "cancel");
  }
  // ProcessPage hands the flag to the page.
  TTempDir dir;
  const std::string page = dir.Write("p.thtml", "<SETVAR params=\"x=1\">[@x]");
  std::atomic<bool> cancel{true};
  TPageRun run;
  run.Cancel = &cancel;
  TParserResult r;
  ProcessPage(page, "/p.thtml", TParamList{}, nullptr, run, r);
  EXPECT_EQ(r.StoppedBy, "cancel");
  EXPECT_NE(r.Text.find("<SETVAR"), std::string::npos);
}

TEST(ReadPageFile, LineEndsBecomeCrLfAndNulEndsTheText) {
  TTempDir dir;
  struct Case { std::string bytes, text; };
  const Case cases[] = {
      {"ok", "ok\r\n"},
      {"a\nb\r\nc\rd\n", "a\r\nb\r\nc\r\nd\r\n"},
      {"a\n\n", "a\r\n\r\n"},
      {"\r\n", "\r\n"},
      {"", ""},
      {std::string("ab\0cd", 5), "ab\r\n"},
      {std::string("\0x", 2), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadPageFile(dir.Write("f.thtml", c.bytes)), c.text);
  EXPECT_EQ(ReadPageFile((dir.Path / "none").string()), "");
  EXPECT_EQ(ReadPageFile(dir.Path.string()), "");
}

// Page files are kept between requests while they stay the same one: a file changed in place
// with its size and modification time as before, or another file renamed over it, is read anew.
TEST(ReadPageFile, AKeptFileIsReadAgainOnceChanged) {
  TTempDir dir;
  const std::string path = dir.Write("p.thtml", "one");
  const timespec hourAgo{::time(nullptr) - 3600, 0};
  const timespec times[2] = {hourAgo, hourAgo};
  auto rewrite = [&](const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  rewrite(path, "one");
  // Files changed in the last two seconds are never kept: this one is old enough afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(ReadPageFile(path), "one\r\n");
  EXPECT_EQ(ReadPageFile(path), "one\r\n");
  rewrite(path, "two");
  EXPECT_EQ(ReadPageFile(path), "two\r\n");
  rewrite(path + ".new", "six");
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  EXPECT_EQ(ReadPageFile(path), "six\r\n");
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_EQ(ReadPageFile(path), "");
}

TEST(StripBlocks, CommentsLeaveWithTheirLineBreaks) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"a<!-- x -->b", "ab"},
      {"a\r\n<!-- x -->\r\nb", "a\r\nb"},
      {"a<!-- x", "a"},
      {"a<!-- x --><!-- y -->b", "ab"},
      {"a<!-- <!-- x -->b-->c", "ab-->c"},  // comments do not nest
      {"<!-->x", "x"},                       // the close may overlap the open mark
      {"<!<!-- x -->-- y -->z", "z"},        // removing a block can join a new opening mark
      {"no comment", "no comment"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripBlocks(c.in, "<!--", "-->"), c.out) << c.in;
}

TEST(MergeParamLists, ReplacesByNameAndAppends) {
  TParamList dst{"a=1", "b=2"};
  EXPECT_EQ(MergeParamLists(TParamList{"A=9", "c=3", "flag"}, dst, true), 3);
  EXPECT_EQ(dst, (TParamList{"A=9", "b=2", "c=3", "flag"}));
  EXPECT_EQ(MergeParamLists(TParamList{"b=5", "d=4"}, dst, false), 1);
  EXPECT_EQ(dst, (TParamList{"A=9", "b=5", "c=3", "flag"}));
}

TEST(RequiredMark, RedAsterisk) {
  EXPECT_EQ(RequiredMark(true), "<font color=\"red\">*</font>");
  EXPECT_EQ(RequiredMark(false), "");
}

// The dispatcher over texts, with no file behind them.
TEST(ExpandPage, ScanRules) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"<b>x</b><table><foo bar>", "<b>x</b><table><foo bar>"},
      {"< if flag=\"\">shown</if>", "shown"},              // blanks after "<" go first
      {"a <\t b>", "a <b>"},
      {"x < y <IF flag=\"z\">hidden</IF>", "x <y <IF flag=\"z\">hidden</IF>"},  // scan jumps to ">"
      {"<IF\tflag=\"z\">x</IF>", "<IF\tflag=\"z\">x</IF>"},  // tab after the name: no element
      {"a<IF", "a<IF"},                                     // nothing follows "<IF"
      {"a<IF flag=\"z\"", "a"},                             // no ">": removed to the end
      {"<DBACTION id=\"x\">\r\nm</DBACTION>", "m</DBACTION>"},  // not the posted form: gone
      {"<if flag=\"a\">1</if>\r\nnext", "next"},           // hidden element leaves no empty line
      {"<if>x</if><if flag=\"\">y</if>", "xy"},
      {"<<<<", "<<<<"},
      {"<SETVAR", ""},
  };
  for (const Case& c : cases) {
    TPageHarness h;
    EXPECT_EQ(ExpandPage("", c.in, h.Ctx), c.out) << c.in;
  }
}

// Markup is told from a built-in tag by the first bytes after its "<" and passed over; names
// that share a built-in tag's first letters, blanks, and a "<" at the text's end take the steps
// of every tag. Tags stand close together and far apart (past 16 and 64 bytes).
TEST(ExpandPage, MarkupBesideTags) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"<span><select><sql2\tx><if flag=\"\">y</if><sq", "<span><select><sql2\tx>y<sq"},
      {"<i><if flag=\"\">y</if><i", "<i>y<i"},
      {"<td>a</td><se", "<td>a</td><se"},
      {"<td>a</td><", "<td>a</td><"},
      {"<a href=\"/a/long/path/over/sixteen/bytes\">a text longer than sixteen bytes<if flag=\"\">y</if>",
       "<a href=\"/a/long/path/over/sixteen/bytes\">a text longer than sixteen bytesy"},
      {"<dd><DB><ins><IF flag=\"\">y</IF><m>", "<dd><DB><ins>y<m>"},
      {"<tr><td>x</td></tr><i f>[<if flag=\"\">y</if>]<td", "<tr><td>x</td></tr><i f>[y]<td"},
      {"<tr><td>1</td><td>item &lt;1&gt;</td><td>1.25</td></tr>\n<tr><td>2</td><td>item &lt;2&gt;</td>"
       "<td>2.5</td></tr>\n<if flag=\"\">y</if>",
       "<tr><td>1</td><td>item &lt;1&gt;</td><td>1.25</td></tr>\n<tr><td>2</td><td>item &lt;2&gt;</td>"
       "<td>2.5</td></tr>\ny"},
      // A long tag whose attribute holds a tag: its "<" ends at the first ">".
      {"<a title=\"a title that runs on for more than sixty-four bytes <if flag=''>h</if> and on\">"
       "<if flag=\"\">y</if>",
       "<a title=\"a title that runs on for more than sixty-four bytes  and on\"><if flag=\"\">y</if>h"},
      {"<p>a text that runs on for more than sixty-four bytes without any tag in it at all<if flag=\"\">y</if>",
       "<p>a text that runs on for more than sixty-four bytes without any tag in it at ally"},
      {"<td>a text that runs on for more than sixty-four bytes with a < and a > in it<td><if flag=\"\">y</if>",
       "<td>a text that runs on for more than sixty-four bytes with a <and a > in it<td>y"},
  };
  for (const Case& c : cases) {
    TPageHarness h;
    EXPECT_EQ(ExpandPage("", c.in, h.Ctx), c.out) << c.in;
  }
}

TEST(ExpandPage, TagWithoutOwnElementPassesAfterExpandingTheOthers) {
  // The handler met at the tab form expands the later element (the first one FindTagStart
  // sees), then passes over its own tag.
  TPageHarness h;
  EXPECT_EQ(ExpandPage("", "<IF\tx>[<if flag=\"\">b</if>]", h.Ctx), "b<IF\tx>[]");
}

// Which IF element a run takes: a bare "<IF>" anywhere first, else the first "<IF " of the
// whole text, also one the scan has passed. The scan finds most elements where it stands; these
// pages are the ones where the rules pick another one (or where the text a run leaves spells a
// new form) and must expand as the rules say.
TEST(ExpandPage, IfElementsAreTakenInTheOrderOfTheRules) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"<if flag=\"\">a</if>[<IF>b</IF>]", "ba[]"},  // a later bare form first
      {"x < y <IF flag=\"\">s</IF> <if flag=\"\">c</if>", "x <y  <if flag=\"\">c</if>s"},  // one the scan passed
      {"<a title=\"<if x>\">[<if flag=\"\">v</if>]", "<a title=\"\">[<if flag=\"\">v</if>]"},  // passed inside a tag
      {"<if flag=\"\">1<if flag=\"\">2</if>3</if>", "123"},  // nested
      {"<if flag=\"\">a<IF>b</IF>c</if>|<if flag=\"\">d</if>", "bac|d"},  // bare form inside a body
      {"<if flag=\"\"><</if>IF>x</IF>|<if flag=\"q\">h</if>", "x|"},  // a body joins a bare form
      {"<if flag=\"\"><i</if>f flag=\"\">w</if>", "w"},  // ... and a spaced one
      {"<if flag=\"\">< </if>IF flag=\"\">z</if>", "z"},  // ... once blanks go
      {"<SETVAR params=\"t=<IF>\"><if flag=\"\">q</if>@t z</IF>", "\">zq"},  // substitution makes one
      {"<if flag=\"\">a</IF >b</if>c</if>", "a</IF >bc</if>"},  // spaced closing tag
      {"<iF flag=\"\">a</If>\r\n<IF\tx>b</IF><if flag=\"\">c</if>", "ac<IF\tx>b</IF>"},
      {"<if flag=\"\">a</if", "a</if"},  // no closing tag
      {"<IF flag=\"\">a</IF><if flag=\"x\" value=\"x\">b</if><IF flag=\"\" have=\"2\">c</IF>d", "abd"},
  };
  for (const Case& c : cases) {
    TPageHarness h;
    EXPECT_EQ(ExpandPage("", c.in, h.Ctx), c.out) << c.in;
  }
}

TEST(ExpandPage, SqlTagsWithoutAnElementArePassedOverAtOnce) {
  // A tab after the name: no element the handler could remove, so it must not run at all (it
  // would insert rows before the same tag until the page's budget ran out).
  for (const std::string page : {"a<SQL\tconnect=\"dblib:x\">select 1</SQL>b", "a<SQL2\tsrc=\"q.sql\">b"}) {
    TPageHarness h;
    EXPECT_EQ(ExpandPage("", page, h.Ctx), page);
    EXPECT_GT(h.Request.TagRunsLeft, 199990) << page;
  }
}

TEST(ExpandPage, SpentBudgetsLeaveTheRestOfThePageAsItStands) {
  // Once no tag may run the scan ends: the tags after it keep their blanks after "<".
  {
    TPageHarness h;
    h.Request.TagRunsLeft = 2;
    std::string page, rest;
    for (int i = 0; i < 1000; ++i) {
      const std::string tag = "< SETVAR params=\"n" + std::to_string(i) + "=1\">" + std::to_string(i);
      page += tag;
      if (i >= 2) rest += tag;
    }
    EXPECT_EQ(ExpandPage("", page, h.Ctx), "01" + rest);
    EXPECT_EQ(h.Request.StoppedBy, "tag runs");
  }
  // IF forms with no closing tag: each run works over the whole page, so the work budget ends
  // the runs after a few, and the forms after them are left as they are.
  {
    TPageHarness h;
    h.Request.TagWorkLeft = 1 << 20;
    std::string page;
    for (int i = 0; i < 20000; ++i) page += "< if flag=\"\">a";
    const std::string out = ExpandPage("", page, h.Ctx);
    EXPECT_EQ(h.Request.StoppedBy, "page work");
    EXPECT_GT(h.Request.TagRunsLeft, 199990);
    ASSERT_GT(out.size(), page.size() / 2);
    EXPECT_EQ(out.substr(out.size() - page.size() / 2), page.substr(page.size() / 2));
  }
  // A request value that brings back its own token and a spaced IF form with every substitution
  // grows the page to megabytes; the budgets end it, the unexamined forms as they stand.
  {
    TPageHarness h;
    h.Global = h.Page = {std::string("x=<SETVAR>@x\xfe[@x]< if fl@x")};
    h.Request.TagRunsLeft = 300;
    h.Request.TagWorkLeft = 256 << 10;
    const std::string out = ExpandPage(
        "", std::string("[@x]< if flag=\"a\" have=\"0\" val\"b\">n<if>m</if></yf>x < y <IF>z</\x02\0>", 66), h.Ctx);
    EXPECT_FALSE(h.Request.StoppedBy.empty());
    EXPECT_NE(out.find("< if fl"), std::string::npos);
  }
}

TEST(ProcessFirstTag, RunsTheFirstElementOfANameOnly) {
  TPageHarness h;
  std::string text = "<if flag=\"1\">a</if><if flag=\"\">b</if><SETVAR params=\"x=1\">";
  EXPECT_TRUE(ProcessFirstTag("", text, "if", h.Ctx));
  EXPECT_EQ(text, "<if flag=\"\">b</if><SETVAR params=\"x=1\">");
  EXPECT_TRUE(ProcessFirstTag("", text, "IF", h.Ctx));
  EXPECT_FALSE(ProcessFirstTag("", text, "if", h.Ctx));
  EXPECT_FALSE(ProcessFirstTag("", text, "SETVAR", h.Ctx));  // not run this way
  EXPECT_EQ(text, "b<SETVAR params=\"x=1\">");
}

}  // namespace
}  // namespace tessera
