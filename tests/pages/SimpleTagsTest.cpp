// SETVAR, IF and INCLUDE through the page processor.
#include "pages/SimpleTags.h"

#include <gtest/gtest.h>

#include <utility>

#include "pages/PagePaths.h"
#include "pages/ScenaryParser.h"
#include "tests/pages/PageFixture.h"

namespace tessera {
namespace {

using test::SitePath;
using test::TPageHarness;

std::string RunRequest(const std::string& file, const std::string& rel, const std::string& params,
                const TParamList* seed = nullptr) {
  TParserResult result;
  ProcessPage(file, rel, test::PageList(params), seed, TPageRun{}, result);
  return result.Text;
}

TEST(SetVarTag, SetsAndSubstitutesTheWholePage) {
  struct Case { TParamList global, page; std::string in, out; };
  const Case cases[] = {
      // Tokens before the tag that were still unresolved are replaced too.
      {{}, {}, "@x-<SETVAR params=\"x=1\">\r\n-@x", "1--1"},
      // "params" is not found inside "globalparams".
      {{}, {}, "<SETVAR globalparams=\"g=1\" params=\"p=2\">@g@p", "1@p"},
      {{}, {}, "<SETVAR params=\"p=2\" globalparams=\"g=1\">@g@p", "12"},
      {{}, {"x=5", "y=6"}, "<SETVAR params=\"x=;y=7\">", ""},
      // A request value is in both lists: only a global SETVAR changes what @x becomes.
      {{"x=req"}, {"x=req"}, "<SETVAR params=\"x=1\">@x", "req"},
      {{"x=req"}, {"x=req"}, "<SETVAR globalparams=\"x=1\">@x", "req"},  // replaced on the first pass
      {{"x=req"}, {"x=req"}, "<SETVAR globalparams=\"x=1\">@y", "@y"},
  };
  for (const Case& c : cases) {
    TPageHarness h;
    h.Global = c.global;
    h.Page = c.page;
    EXPECT_EQ(ExpandPage("", c.in, h.Ctx), c.out) << c.in;
    if (c.in.find("x=;") != std::string::npos) {
      EXPECT_EQ(h.Page, TParamList{"y=7"});
    }
  }
  // When the request carries x (it is in both lists), only a global SETVAR changes what an
  // included page sees.
  test::TTempDir dir;
  dir.Write("show.thtml", "@x");
  const std::string global = dir.Write("g.thtml", "<SETVAR globalparams=\"x=1\"><INCLUDE src=\"show.thtml\">");
  const std::string page = dir.Write("p.thtml", "<SETVAR params=\"x=1\"><INCLUDE src=\"show.thtml\">");
  const TParamList seed{"x=req"};
  EXPECT_EQ(RunRequest(global, "/g.thtml", "x=req", &seed), "1\r\n");
  EXPECT_EQ(RunRequest(page, "/p.thtml", "x=req", &seed), "req\r\n");
}

TEST(IfTag, DecisionTable) {
  struct Case { std::string attrs; bool shown; };
  const Case cases[] = {
      {"flag=\"@unset\" value=\"x\" have=\"1\"", false},
      {"flag=\"@unset\" have=\"1\"", true},
      {"flag=\"a\" value=\"x\" have=\"1\"", true},
      {"flag=\"a\" value=\"a\" have=\"0\"", false},
      {"flag=\"a\" value=\"b\" have=\"0\"", true},
      {"flag=\"\" value=\"b\" have=\"0\"", true},
      {"flag=\"a\" have=\"0\"", true},
      {"flag=\"a\" value=\"a\" have=\"2\"", false},
      {"flag=\"a\" value=\"a\"", true},
      {"flag=\"a\" value=\"A\"", false},
      {"flag=\"@set\" value=\"yes\"", true},
      {"flag=\"@unset\"", true},
      {"value=\"\"", true},
  };
  for (const Case& c : cases) {
    TPageHarness h;
    h.Page = {"set=yes"};
    std::string text = "[<if " + c.attrs + ">body</if>]";
    ExpandTags("", text, h.Ctx);
    EXPECT_EQ(text, c.shown ? "[body]" : "[]") << c.attrs;
  }
}

TEST(IfTag, NestedElementsAreExpandedInTurn) {
  TPageHarness h;
  h.Page = {"a=1", "b=2"};
  const std::string page =
      "<if flag=\"@a\" value=\"1\">A<if flag=\"@b\" value=\"3\">B</if>C<IF flag=\"@b\" "
      "value=\"2\">D</IF></if>E";
  EXPECT_EQ(ExpandPage("", page, h.Ctx), "ACDE");
}

// The dispatcher runs IF in place where it can; the handler over the whole page is the reference.
TEST(IfTag, InPlaceRunsGiveWhatTheHandlerGives) {
  const std::string pages[] = {
      "<if flag=\"@a\" value=\"1\">A<if flag=\"@b\" value=\"3\">B</if>C<IF flag=\"@b\" "
      "value=\"2\">D</IF></if>E",
      // A bare "<IF>" later in the page is the one the rules pick first.
      "x<if flag=\"@a\" value=\"1\">1</if>y<IF>2</IF>z",
      // One already passed (in a tag the scan skipped) is as well.
      "<b title=\"<IF \">q</b><if flag=\"@a\" value=\"1\">1</if>",
      // Without a closing tag, at the very end, with a tab after the name, and built by SETVAR.
      "a<if flag=\"@a\" value=\"1\">open\r\n", "a<if", "<if\tflag=\"@a\">t</if>",
      "<SETVAR params=\"c=<IF>\">@c in</IF> out",
      "<if flag=\"@a\" value=\"\"></if><if flag=\"@b\" have=\"1\">x<if>y</if></if>",
  };
  for (const std::string& page : pages) {
    std::string results[2];
    for (bool inPlace : {true, false}) {
      TPageHarness h;
      h.Page = {"a=1", "b=2"};
      h.Run.InPlaceRuns = inPlace;
      results[inPlace] = ExpandPage("", page, h.Ctx);
    }
    EXPECT_EQ(results[true], results[false]) << page;
  }
}

TEST(IncludeTag, ParametersAndScopes) {
  EXPECT_EQ(RunRequest(SitePath("main.thtml"), "/main.thtml", "id=5"),
            "[card 5 (Card) who=page\r\n]\r\n"
            "[card 7  who=page\r\n]\r\n"
            "[inner\r\n]\r\n"
            "g=from-include seen=yes\r\n"
            "[][]\r\n");
}

TEST(IncludeTag, DepthAndCountLimitsStopSelfInclusion) {
  // The result says which limit cut the page short, for the server's log.
  auto stoppedBy = [](const std::string& name) {
    TParserResult result;
    ProcessPage(SitePath(name), "/" + name, TParamList{}, nullptr, TPageRun{}, result);
    return result.StoppedBy;
  };
  EXPECT_EQ(RunRequest(SitePath("self.thtml"), "/self.thtml", ""), std::string(MaxIncludeDepth + 1, 'x'));
  EXPECT_EQ(stoppedBy("self.thtml"), "include depth");
  // Four includes of itself per page would run 4^16 pages without a cap on the count.
  EXPECT_EQ(RunRequest(SitePath("wide.thtml"), "/wide.thtml", ""), "");
  EXPECT_EQ(stoppedBy("ok.thtml"), "");
}

TEST(IncludeTag, StaysInsideTheRequestFolder) {
  // Found as /sub/up.thtml: "../ok.thtml" is inside the folder.
  EXPECT_EQ(RunRequest(SitePath("sub/up.thtml"), "/sub/up.thtml", "where=../sub/../ok.thtml"),
            "ok\r\n|ok\r\n");
  // Found as /up.thtml (the folder is sub/): nothing above it is read, whether the page names
  // it or a request value does.
  EXPECT_EQ(RunRequest(SitePath("sub/up.thtml"), "/up.thtml", "where=../ok.thtml"), "|");
  EXPECT_EQ(RunRequest(SitePath("sub/up.thtml"), "/up.thtml", "where=/etc/passwd"), "|");
}

TEST(PagePaths, NormaliseAndRoot) {
  // Paths already in normal form come back as they are; every other is rebuilt.
  const std::pair<std::string, std::string> paths[] = {
      {"/a/b/../c/./d//e", "/a/c/d/e"}, {"/a\\..\\..\\b", "/b"}, {"a/../../b", "../b"},
      {"/srv/web/p.thtml", "/srv/web/p.thtml"}, {"a/.b/..c/b.", "a/.b/..c/b."}, {"p", "p"},
      {"", "."}, {"/", "/"}, {"//", "/"}, {".", "."}, {"..", ".."}, {"/..", "/"}, {"a/", "a"},
      {"/a/.", "/a"}, {"/a/..", "/"}, {"./a", "a"}, {"a\\b", "a/b"}, {"/a//b", "/a/b"},
      {"a/b/../../..", ".."}, {"../a/..", ".."}, {"a/..", "."}, {"/a/b/c/../../d/", "/a/d"}, {"/../a/../..", "/"}};
  for (const auto& [path, normal] : paths) {
    EXPECT_EQ(NormalizePath(path), normal) << path;
    EXPECT_EQ(NormalizePath(std::string(path)), normal) << path;  // a path given away
  }
  EXPECT_EQ(RootFolderOf("/srv/web/sub/p.thtml", "\\sub\\p.thtml"), "/srv/web");
  EXPECT_EQ(RootFolderOf("/srv/web/sub/p.thtml", ""), "/srv/web/sub");
  EXPECT_EQ(RootFolderOf("/srv/web/p.thtml", "/other.thtml"), "/srv/web");
  EXPECT_EQ(DirectoryOf("/srv/p.thtml"), "/srv");
  EXPECT_EQ(DirectoryOf("p.thtml"), ".");
  EXPECT_EQ(DirectoryOf(""), "");
}

}  // namespace
}  // namespace tessera
