// The PHP runner's steps: the interpreter's arguments and environment, the header lines it
// drops and the eject tag.
#include "pages/PhpParsing.h"

#include <gtest/gtest.h>

namespace tessera {
namespace {

TEST(PhpInterpreterArgv, JoinsEveryInputIntoOneArgumentAfterThePage) {
  EXPECT_EQ(PhpInterpreterArgv("/usr/bin/php-cgi", "/w/p.php", TParamList{"a=1", "b=2"}),
            (std::vector<std::string>{"/usr/bin/php-cgi", "/w/p.php", "&a=1&b=2"}));
  EXPECT_EQ(PhpInterpreterArgv("/usr/bin/php-cgi", "/w/p.php", TParamList{}),
            (std::vector<std::string>{"/usr/bin/php-cgi", "/w/p.php"}));
  // Blanks, quotes and shell characters stay inside their one argument.
  EXPECT_EQ(PhpInterpreterArgv("/opt/my php/php", "/w/a b.php",
                               TParamList{"v=x y \"q\" 'r' $(id);", "w="}),
            (std::vector<std::string>{"/opt/my php/php", "/w/a b.php",
                                      "&v=x y \"q\" 'r' $(id);&w="}));
}

TEST(PhpInterpreterEnv, CarriesThePagesEntriesAndWhatACgiInterpreterNeeds) {
  const TParamList list{"REMOTE_ADDR=1.2.3.4", "REQUEST_METHOD=GET", "QUERY_STRING=raw=1"};
  TParamList env = PhpInterpreterEnv(list, "/w/p.php", TParamList{"a=1", "b=50%+x&y=z", "flag"});
  EXPECT_EQ(env, (TParamList{"REMOTE_ADDR=1.2.3.4", "REQUEST_METHOD=GET",
                             "QUERY_STRING=a=1&b=50%25%2Bx%26y=z&flag", "SCRIPT_FILENAME=/w/p.php",
                             "REDIRECT_STATUS=200", "GATEWAY_INTERFACE=CGI/1.1"}));
  // What the list carries already is not given twice; no entries, no query.
  env = PhpInterpreterEnv(TParamList{"redirect_status=302", "QUERY_STRING=raw=1"}, "/w/p.php", {});
  EXPECT_EQ(env.Value("REDIRECT_STATUS"), "302");
  EXPECT_FALSE(env.Find("QUERY_STRING"));
  EXPECT_EQ(env.Count(), 3u);
}

TEST(DropPhpHeaderLines, KeepsTheLinesAfterTheFirstTextHtmlLine) {
  struct Case {
    std::vector<std::string> lines;
    std::string text;
  } cases[] = {
      {{"X-Powered-By: PHP", "Content-type: text/html", "", "<p>Hi</p>"}, "\r\n<p>Hi</p>\r\n"},
      // No such line: nothing is kept, also when the script printed a body.
      {{"X-Powered-By: PHP", "Content-type: text/plain", "", "body"}, ""},
      {{}, ""},
      // A body line is the first to hold it: everything up to it goes.
      {{"Status: 200", "", "a", "see text/html here", "b"}, "b\r\n"},
      // The match is case-sensitive and only the first such line counts.
      {{"Content-Type: TEXT/HTML", "x"}, ""},
      {{"Content-type: text/html", "text/html", ""}, "text/html\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(DropPhpHeaderLines(c.lines), c.text);
}

TEST(TakeEjectTag, CutsTheFirstTagAndMergesItsParams) {
  struct Case {
    std::string text;
    std::string after;
    TParamList params;
  } cases[] = {
      {"<EJECT params=\"user=ann;role=admin\">\r\nWelcome", "Welcome",
       {"user=ann", "role=admin"}},
      {"a<eject params=\"x=1\">b", "ab", {"x=1"}},
      {"<Eject params=\"x=1\">\n<EJECT params=\"y=2\">\nz", "<EJECT params=\"y=2\">\nz", {"x=1"}},
      {"a<EJECT>\r\n\r\nb", "ab", {}},        // no params: removed, nothing passed back
      {"plain text", "plain text", {}},       // no tag: nothing changes
      {"x <EJECT params=\"k=v\"", "x ", {"k=v"}},  // unclosed: cut to the end
      // Other tags before it, a near miss, and code page 1251 letters are passed over.
      {"<p><ejec> \xE5<\xC5JECT <eJeCt params=\"n=1\">!", "<p><ejec> \xE5<\xC5JECT !", {"n=1"}},
      {"<tr><td>1</td></tr><EJEC", "<tr><td>1</td></tr><EJEC", {}},  // cut short at the end
      {"a<EJECT", "a", {}},                                           // ... or just whole
      // The first tag in either letter case, "J"s of the text before it passed over.
      {"Jj jam <eject params=\"a=1\"><EJECT params=\"b=2\">", "Jj jam <EJECT params=\"b=2\">", {"a=1"}},
      {"<EJECT params=\"a=1\"><eject params=\"b=2\">", "<eject params=\"b=2\">", {"a=1"}},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    TParamList out;
    TakeEjectTag(text, out);
    EXPECT_EQ(text, c.after) << c.text;
    EXPECT_EQ(out, c.params) << c.text;
  }
  // Passed-back parameters replace those the list holds already.
  std::string text = "<eject params=\"a=2;b=3\">";
  TParamList out{"A=1"};
  TakeEjectTag(text, out);
  EXPECT_EQ(out, (TParamList{"a=2", "b=3"}));
}

}  // namespace
}  // namespace tessera
