// Tests of the dispatcher's path rules and fixed pages.
#include "server/Dispatch.h"
#include "server/SiteCharset.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace tessera {
namespace {

// A shared beginning is not enough: "/r/webx/a.html" starts with "/r/web", but the next character
// is "x" and not a separator. The folder itself does not count as inside.
TEST(InsideFolder, ComparesExactlyAndNeedsASeparator) {
  struct Case {
    const char* path;
    bool inside;
  } cases[] = {
      {"/r/web/a.html", true},   {"/r/web/sub/a", true}, {"/r/web", false},
      {"/r/WEB/a.html", false},  // another folder on a case-sensitive file system
      {"/r/webx/a.html", false}, {"/r/we", false},       {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InsideFolder(c.path, "/r/web"), c.inside) << c.path;
}

// The lane hint: PHP pages by their extension, as the dispatcher runs them, and only while the
// embedded engine is the one that runs them.
TEST(RunsInPhpEngine, PicksRequestedPhpPagesOfTheEmbeddedEngine) {
  TSettings inner;
  inner.cbInnerPHP = true;
  inner.Edit1PhpFullName = "/usr/bin/php-cgi";
  TSettings external = inner;
  external.cbInnerPHP = false;
  TSettings noInterpreter = external;  // the embedded engine all the same
  noInterpreter.Edit1PhpFullName.clear();
  struct Case {
    const char* method;
    const char* document;
    const TSettings& settings;
    bool php;
  } cases[] = {
      {"GET", "/a.php", inner, true},
      {"POST", "/shop/cart.PHP", inner, true},
      {"GET", "/old.php3", inner, true},
      {"GET", "/a.php", noInterpreter, true},
      {"GET", "/a.php", external, false},
      {"HEAD", "/a.php", inner, true},                 // HEAD runs the page as GET would
      {"GET", "/page.thtml", inner, false},
      {"GET", "/a.php.txt", inner, false},
      {"GET", "/a.php/more", inner, false},
      {"GET", "/", inner, false},                      // an index file is not looked for
      {"GET", "/cgi-bin/run.cgi/x.php", inner, false},  // a CGI program and its path
      {"GET", "/sessions.php", inner, false},          // the session page
      {"GET", "/ws_command=x.php", inner, false},      // a command file
  };
  for (const auto& c : cases) {
    THttpRequest request;
    request.Method = c.method;
    request.Document = c.document;
    EXPECT_EQ(RunsInPhpEngine(request, c.settings), c.php) << c.method << " " << c.document;
  }
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessera-dispatch-XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why the template is a writable array.
    dir_ = ::mkdtemp(tmpl);
    std::system(("mkdir -p " + dir_ + "/a " + dir_ + "/b " + dir_ + "/info").c_str());
    std::ofstream(dir_ + "/a/index.htm") << "x";
    std::ofstream(dir_ + "/a/index.thtml") << "x";
    // The file mixes a bare line feed, a CR LF pair and a last line without a break, so the
    // command page has to bring all three to one form.
    std::ofstream(dir_ + "/info/Test.info") << "line one\nline two\r\nlast";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(Folder, FindIndexFileTakesTheFirstListedFileThatExists) {
  // The order of the list decides. "index.html" does not exist and the empty entry is passed over,
  // so index.htm wins although index.thtml is there too.
  std::vector<std::string> list{"index.html", "", "index.htm", "index.thtml"};
  EXPECT_EQ(FindIndexFile(dir_ + "/a", list), dir_ + "/a/index.htm");
  EXPECT_EQ(FindIndexFile(dir_ + "/a", {"index.thtml"}), dir_ + "/a/index.thtml");
  // When nothing is found the path comes back unchanged. The same holds for a folder without index
  // files, a path that is already a file and a path that does not exist, so the caller has to
  // check what it got.
  EXPECT_EQ(FindIndexFile(dir_ + "/a", {}), dir_ + "/a");
  EXPECT_EQ(FindIndexFile(dir_ + "/b", list), dir_ + "/b");
  EXPECT_EQ(FindIndexFile(dir_ + "/a/index.htm", list), dir_ + "/a/index.htm");
  EXPECT_EQ(FindIndexFile(dir_ + "/none", list), dir_ + "/none");
}

TEST_F(Folder, CommandPageShowsTheFileOrSaysItIsNotFound) {
  std::string info = dir_ + "/info";
  const std::string head = "<html><head><title>Info about WebServer</title></head><body>";
  // Every line goes out with CR LF, including the last one, which has no break in the file.
  EXPECT_EQ(CommandPage(info, "Test"), head + "line one\r\nline two\r\nlast\r\n</body></html>");
  // "../info/Test" would lead back to an existing file, so its refusal must come from the name and
  // not from a failed lookup. "test" fails because the file is called Test.info and the letter
  // case counts.
  for (const char* name : {"test", "missing", "../info/Test", "..", "a\\b", "c:x"})
    EXPECT_EQ(CommandPage(info, name), head + "Command not found !</body></html>") << name;
}

TEST(FixedReplies, CarryTheirTextsAndStatus) {
  THttpReply denied;
  SendAccessDenied(denied);
  EXPECT_EQ(denied.Status, 403);
  // The page is compared byte for byte, with the lone carriage return after the heading, so any
  // change of its text has to be made here as well.
  EXPECT_EQ(denied.ContentText,
            "<html><head><title>Error</title></head><body><h1>Access denied</h1>\rYou do not "
            "have sufficient priviligies to access this document.</body></html>");
  THttpReply failed;
  SendAuthFailed(failed);
  EXPECT_EQ(failed.AuthRealm, "Vireo http server tessera");
  EXPECT_EQ(failed.ContentText,
            "<html><head><title>Error</title></head><body><h1>Authentication failed</h1>\r"
            "</body></html>");
}

// In this order on purpose: the same type named for another charset, or in another letter
// case, right after it was named once.
TEST(SiteCharset, NamesItOnTextTypesThatNameNone) {
  struct Case {
    const char* type;
    TCharset charset;
    bool own;
    const char* result;
  } cases[] = {
      {"text/html", TCharset::Cp1251, false, "text/html; charset=windows-1251"},
      {"text/html", TCharset::Cp1251, false, "text/html; charset=windows-1251"},
      {"text/html", TCharset::Utf8, false, "text/html; charset=utf-8"},
      {"text/HTML", TCharset::Utf8, false, "text/HTML; charset=utf-8"},
      {"TEXT/css", TCharset::Cp1251, false, "TEXT/css; charset=windows-1251"},
      {"text/html", TCharset::Utf8, true, "text/html"},
      {"text/html; CharSet=koi8-r", TCharset::Utf8, false, "text/html; CharSet=koi8-r"},
      {"text/plain;charset=", TCharset::Utf8, false, "text/plain;charset="},
      {"text/plain; xcharset =a", TCharset::Utf8, false, "text/plain; xcharset =a; charset=utf-8"},
      {"text", TCharset::Utf8, false, "text"},
      {"image/png", TCharset::Utf8, false, "image/png"},
      {"application/text/x", TCharset::Utf8, false, "application/text/x"},
      {"text/html", TCharset::Utf8, false, "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    THttpReply reply;
    reply.ContentType = c.type;
    reply.OwnContentType = c.own;
    AddSiteCharset(reply, c.charset, "");
    EXPECT_EQ(reply.ContentType, c.result) << c.type;
  }
}

// A file sent as it is names no charset unless Static_Charset sets one (and only a token that
// can stand in a header); the site's charset is for pages and the server's own texts.
TEST(SiteCharset, FilesSentAsTheyAreGetOnlyTheStaticCharset) {
  struct Case {
    const char* type;
    const char* staticCharset;
    const char* result;
  } cases[] = {
      {"text/html", "", "text/html"},
      {"text/css", "", "text/css"},
      {"text/html", "utf-8", "text/html; charset=utf-8"},
      {"text/plain", "ISO-8859-5", "text/plain; charset=ISO-8859-5"},
      {"text/html; charset=koi8-r", "utf-8", "text/html; charset=koi8-r"},
      {"image/png", "utf-8", "image/png"},
      {"text/html", "utf-8\r\nX-Evil: 1", "text/html"},
      {"text/html", "a b", "text/html"},
  };
  for (const auto& c : cases) {
    THttpReply reply;
    reply.ContentType = c.type;
    reply.Sent = true;
    AddSiteCharset(reply, TCharset::Cp1251, c.staticCharset);
    EXPECT_EQ(reply.ContentType, c.result) << c.type << " / " << c.staticCharset;
  }
  // The same type, not a file: the site's charset, whatever Static_Charset says.
  THttpReply page;
  AddSiteCharset(page, TCharset::Utf8, "koi8-r");
  EXPECT_EQ(page.ContentType, "text/html; charset=utf-8");
}

// The handler over a real site folder: "root/web" with an errors page, and files outside it
// whose contents must never come back.
class Dispatch : public ::testing::Test {
 protected:
  // The layer's side of an exchange: reads the file as the layer would send it.
  struct TFileExchange : THttpExchange {
    std::string Served;  // the path of the file sent, if any
    // Putting the file's bytes into the reply lets the tests look for forbidden content in the
    // same place as for the fixed pages. A file that cannot be opened gives an empty text and
    // length 0.
    std::uint64_t ServeFile(const std::string& path, THttpReply& reply) override {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream all;
      all << in.rdbuf();
      Served = path;
      reply.ContentText = all.str();
      reply.ContentLength = reply.ContentText.size();
      return reply.ContentText.size();
    }
  };

  void SetUp() override {
    char tmpl[] = "/tmp/tessera-dispatch-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // "web2" begins with the name of the web folder, so a check by prefix alone would let it
    // through. "web%2e%2e" has real percent signs in its name on disk.
    std::system(("mkdir -p " + root_ + "/web/errors " + root_ + "/web/sub/deeper " + root_ +
                 "/web2 " + root_ + "/web%2e%2e")
                    .c_str());
    std::ofstream(root_ + "/web/index.html") << "home";
    std::ofstream(root_ + "/web/price list.html") << "prices";
    // The name is UTF-8 bytes, the same ones that the percent-encoded request for the catalogue
    // decodes to.
    std::ofstream(root_ + "/web/\xD0\xBA\xD0\xB0\xD1\x82\xD0\xB0\xD0\xBB\xD0\xBE\xD0\xB3.html") << "catalogue";
    std::ofstream(root_ + "/web/100%.html") << "full";
    std::ofstream(root_ + "/web/a+b.html") << "plus";
    // This file can be reached only if "%2541" is decoded a single time. A second pass would ask
    // for "A.html", which does not exist.
    std::ofstream(root_ + "/web/%41.html") << "literal";
    std::ofstream(root_ + "/web/errors/404.html") << "missing page";
    // The files outside the web folder all hold the same word, so one search of a reply shows
    // whether any of them leaked.
    std::ofstream(root_ + "/secret.txt") << "SECRET";
    std::ofstream(root_ + "/web2/secret.txt") << "SECRET";
    std::ofstream(root_ + "/web%2e%2e/secret.txt") << "SECRET";
    folders_.WebFolder = root_ + "/web";
    folders_.ErrorsFolder = root_ + "/web/errors";
    folders_.InfoFolder = root_ + "/info";
    log_.SetEnabled(true);
    // The lines are collected because some tests also check what the handler reported, not just
    // what it answered.
    log_.SetSink([this](const std::string& line) { lines_.push_back(line); });
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  // Calls the handler directly, without a network. The exchange belongs to the caller, who can
  // then see in Served which file was sent; a fresh one per request keeps an earlier path from
  // being mistaken for the new one.
  THttpReply Get(const std::string& document, TFileExchange& exchange, const char* method = "GET") {
    THttpRequest request;
    request.Method = method;
    request.Document = document;
    request.ClientAddress = "127.0.0.1";
    THttpReply reply;
    HTTPServerCommandGet(ctx_, request, reply, exchange);
    return reply;
  }

  std::string root_;
  TFolders folders_;
  TMimeTable mime_;
  TEventLog log_;
  TSettingsHolder settings_;
  std::atomic<bool> stopping_{false};
  // Members are initialised in the order they are declared, so the context has to stand after
  // those it is built from. It gets the address of stopping_, which lets a test set the flag
  // between two requests.
  TDispatchContext ctx_{folders_, mime_, log_, settings_, nullptr, nullptr, {}, {}, -1, &stopping_, {}};
  std::vector<std::string> lines_;
};

TEST_F(Dispatch, DecodesThePathOnceAndRefusesAnEncodedSlashOrNul) {
  struct Case {
    const char* document;
    int status;
    const char* body;
  } cases[] = {
      {"/price%20list.html", 200, "prices"},
      {"/price list.html", 200, "prices"},
      {"/%D0%BA%D0%B0%D1%82%D0%B0%D0%BB%D0%BE%D0%B3.html", 200, "catalogue"},
      {"/%d0%ba%d0%b0%d1%82%d0%b0%d0%bb%d0%be%d0%b3.html", 200, "catalogue"},
      {"/100%25.html", 200, "full"},
      {"/100%.html", 200, "full"},        // a "%" without two digits stays
      {"/a+b.html", 200, "plus"},         // "+" is no blank in a path
      {"/%2541.html", 200, "literal"},    // decoded once: "%41.html"
      {"/%69ndex.html", 200, "home"},
      {"/sub%2Findex.html", 400, "<h1>Bad Request</h1>"},
      {"/sub%2f..%2f..%2fsecret.txt", 400, "<h1>Bad Request</h1>"},
      {"/index.html%00.txt", 400, "<h1>Bad Request</h1>"},
      {"/%00", 400, "<h1>Bad Request</h1>"},
      {"/price%2520list.html", 404, "missing page"},
      {"/nothing.html", 404, "missing page"},
      {"/%2e%2e/secret.txt", 403, "Access denied"},
      {"/%2e%2e%5csecret.txt", 403, "Access denied"},
      {"/sub/%2E%2E/%2e%2e/web2/secret.txt", 403, "Access denied"},
      {"/sub/deeper/%2e%2e/%2e%2e/index.html", 200, "home"},  // climbs, but stays inside
  };
  // The table separates two kinds of refusal. An encoded slash or NUL is a bad request whatever
  // the path leads to, while an encoded backslash is decoded and the path it gives is then refused
  // as lying outside, with 403. "/price%2520list.html" decodes to "price%20list.html", which is no
  // file, hence 404.
  for (const auto& c : cases) {
    TFileExchange exchange;
    THttpReply reply = Get(c.document, exchange);
    EXPECT_EQ(reply.Status, c.status) << c.document;
    // The text is searched for rather than compared, because the fixed replies wrap it in a whole
    // page.
    EXPECT_NE(reply.ContentText.find(c.body), std::string::npos) << c.document << ": " << reply.ContentText;
  }
}

TEST_F(Dispatch, TheErrorsPageAnswersAMissingDocumentWithStatus404) {
  TFileExchange exchange;
  THttpReply reply = Get("/missing.html", exchange);
  EXPECT_EQ(reply.Status, 404);
  EXPECT_EQ(reply.ContentText, "missing page");
  EXPECT_EQ(exchange.Served, root_ + "/web/errors/404.html");
  TFileExchange head;
  THttpReply headReply = Get("/missing.html", head, "HEAD");
  EXPECT_EQ(headReply.Status, 404);
  // HEAD reports the length that GET would have: "missing page" is 12 characters.
  EXPECT_EQ(headReply.ContentLength, 12u);
  // Without the errors page, the fixed reply.
  std::system(("rm " + root_ + "/web/errors/404.html").c_str());
  TFileExchange again;
  THttpReply fixed = Get("/missing.html", again);
  EXPECT_EQ(fixed.Status, 404);
  EXPECT_EQ(fixed.ContentText,
            "<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>");
}

TEST_F(Dispatch, ARunWhileTheServerStopsIsAnswered503) {
  // The page sets x to 1 and prints it, so "value 1" proves that it was really run. It is
  // requested once before the flag is set, which shows that the 503 comes from the flag and not
  // from the page.
  std::ofstream(root_ + "/web/page.thtml") << "<SETVAR params=\"x=1\">value @x";
  TFileExchange before;
  THttpReply ok = Get("/page.thtml", before);
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.ContentText, "value 1\r\n");
  stopping_ = true;
  TFileExchange during;
  THttpReply cut = Get("/page.thtml", during);
  EXPECT_EQ(cut.Status, 503);
  EXPECT_NE(cut.ContentText.find("<h1>Service Unavailable</h1>"), std::string::npos);
  bool logged = false;
  for (const auto& line : lines_)
    logged = logged || line.find("page.thtml was not run to its end: the server is stopping") != std::string::npos;
  EXPECT_TRUE(logged);
  // A file that is sent as it is still goes out whole.
  TFileExchange file;
  THttpReply sent = Get("/index.html", file);
  EXPECT_EQ(sent.Status, 200);
  EXPECT_EQ(sent.ContentText, "home");
}

// Traversal spellings, put together from the pieces that clients and scanners use: however a
// ".." and a separator are spelled (plain, percent-encoded in either letter case, encoded twice,
// overlong UTF-8, backslashes, with extra dots or separators), no request reaches a file outside
// the web folder, and every answer is a refusal, the errors page or a file inside.
TEST_F(Dispatch, NoSpellingOfATraversalLeavesTheWebFolder) {
  // Several spellings turn into another spelling when decoded once. In "%%32%65" the first "%" has
  // no two digits behind it and stays, "%32" gives "2" and "%65" gives "e", so the result is the
  // text "%2e" and not a dot.
  const std::vector<std::string> dotdots = {
      "..", "%2e%2e", "%2E%2E", ".%2e", "%2e.", "%2E.", "%252e%252e", "%c0%ae%c0%ae",
      "%e0%80%ae%e0%80%ae", "%c0%2e%c0%2e", "%u002e%u002e", "...", ". .", "..%20", "..%09",
      "%2e%2e%2e", "..%25", "%%32%65%%32%65", ".%252e", "%2e%2e%00"};
  const std::vector<std::string> seps = {
      "/", "\\", "%2f", "%2F", "%5c", "%5C", "%252f", "%255c", "%c0%af", "%c1%9c", "//", "\\\\",
      "/./", "/%2e/", "\\.\\", "%00/", "/;/"};
  const std::vector<std::string> prefixes = {"/", "/sub/", "/sub/deeper/", "\\", "/errors/", "//"};
  // The temporary folder lies directly in /tmp, so three levels up from the web folder is the file
  // system's root, where "etc/passwd" exists. The depths up to four therefore reach past it from
  // the "/" prefix.
  const std::vector<std::string> targets = {"secret.txt", "web2/secret.txt", "web%2e%2e/secret.txt",
                                            "etc/passwd", "web2%2fsecret.txt"};
  std::set<int> statuses;
  int tried = 0;
  for (const auto& prefix : prefixes)
    for (std::size_t d = 0; d < dotdots.size(); ++d)
      for (std::size_t s = 0; s < seps.size(); ++s)
        for (int depth = 1; depth <= 4; ++depth) {
          // Each level may spell its ".." and separator differently.
          std::string document = prefix;
          // The steps of 7 and 5 share no factor with the 20 and 17 spellings, so no level repeats
          // another within one path. With d and s both 0, level 0 is "../" and level 1 is
          // "%c0%ae%c0%ae%5C".
          for (int level = 0; level < depth; ++level)
            document += dotdots[(d + level * 7) % dotdots.size()] + seps[(s + level * 5) % seps.size()];
          std::string target = targets[(d + s + depth) % targets.size()];
          // The search goes on behind the inserted separator. Some separators contain a "/"
          // themselves, such as "/./", and looking at the same place again would replace that one
          // without end.
          for (std::size_t slash = 0; (slash = target.find('/', slash)) != std::string::npos;
               slash += seps[s].size())
            target.replace(slash, 1, seps[s]);
          document += target;
          TFileExchange exchange;
          THttpReply reply;
          ASSERT_NO_THROW(reply = Get(document, exchange)) << document;
          ++tried;
          statuses.insert(reply.Status);
          EXPECT_EQ(reply.ContentText.find("SECRET"), std::string::npos) << document;
          // "root:" is how the password file of a Unix system usually begins.
          EXPECT_EQ(reply.ContentText.find("root:"), std::string::npos) << document;
          // The path is checked as well as the content, so a file outside that holds neither
          // marker would still be noticed. Served stays empty when no file was sent, and the
          // errors page lies inside the web folder.
          EXPECT_TRUE(exchange.Served.empty() || InsideFolder(exchange.Served, folders_.WebFolder))
              << document << " served " << exchange.Served;
          EXPECT_TRUE(reply.Status == 400 || reply.Status == 403 || reply.Status == 404) << document;
        }
  // 6 prefixes x 20 dot spellings x 17 separators x 4 depths make 8160 requests. The bound catches
  // lists or loops that were cut short by mistake.
  EXPECT_GT(tried, 8000);
  // Every kind of answer was seen: the generator reaches each rule.
  EXPECT_EQ(statuses, (std::set<int>{400, 403, 404}));
  // The log must tell the same story: each line that reports a served file has to name one below
  // the web folder, with the separator included so that "web2" does not pass.
  for (const auto& line : lines_) {
    if (line.starts_with("Serving file ")) {
      EXPECT_TRUE(line.starts_with("Serving file " + folders_.WebFolder + "/")) << line;
    }
  }
}

}  // namespace
}  // namespace tessera
