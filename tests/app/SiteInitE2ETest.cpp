// End-to-end tests of a new site as a user meets it: `tessera init` through the real program,
// the charsets of what it serves, --check on charsets and port texts, the start's port line,
// -h, and the login lines that only logins bring.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/Harness.h"

namespace tessera::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string AllLines(const TServer& s) {
  std::string all;
  for (const auto& line : s.Lines()) all += line + "\n";
  return all;
}

bool HasLine(const TServer& s, const std::string& text) { return AllLines(s).find(text) != std::string::npos; }

// The Content-Type line of a reply's head.
std::string ContentType(const std::string& reply) {
  const std::size_t at = reply.find("\r\nContent-Type: ");
  if (at == std::string::npos) return "(none)";
  const std::size_t from = at + 16;
  return reply.substr(from, reply.find("\r\n", from) - from);
}

// A program folder "prog" (the program copied there) in a temporary folder; the program is run
// with arguments and its output read.
class NewSite : public ::testing::Test {
 protected:
  std::string Path(const std::string& relative) const { return dir_.Path() + "/" + relative; }
  // Runs the program to its end; its exit status, its standard output and error in `output`.
  int Run(const std::vector<std::string>& args, std::string& output) {
    TServer run(Path("prog"), Path("home"));
    run.Start(args, 10s);
    const int status = run.Wait(10s);
    output = AllLines(run);
    if (fs::exists(Path("home/stderr.txt"))) {
      output += dir_.Read("home/stderr.txt");
      fs::remove(Path("home/stderr.txt"));
    }
    return status;
  }
  // The settings file of a site with `lines` added to its [Main] section, checked.
  int Check(const std::string& lines, std::string& output) {
    dir_.Write("site/web/index.html", "home");
    dir_.Write("site/tessera.ini", "[Main]\nRootDir_Text=" + Path("site") + "\n" + lines);
    return Run({"--check", "--ini", Path("site/tessera.ini")}, output);
  }

  TTempDir dir_;
};

TEST_F(NewSite, InitMakesASiteThatChecksCleanStartsAndServesItsPages) {
  std::string out;
  ASSERT_EQ(Run({"init", Path("mysite")}, out), 0) << out;
  for (const char* file : {"tessera.ini", "dbgate.ini", "web/index.html", "web/errors/404.html", "data/site.db"})
    EXPECT_TRUE(fs::is_regular_file(Path("mysite/") + file)) << file;
  for (const char* folder : {"web/cgi-bin", "sessions", "auth"}) EXPECT_TRUE(fs::is_directory(Path("mysite/") + folder));
  EXPECT_NE(dir_.Read("mysite/tessera.ini").find("\nSite_Charset=utf-8\n"), std::string::npos);
  EXPECT_NE(dir_.Read("mysite/dbgate.ini").find("site=sqlite:" + Path("mysite/data/site.db")), std::string::npos);
  // It says how to start it, with the program that made it.
  EXPECT_NE(out.find(Path("prog/tessera") + " --headless --ini " + Path("mysite/tessera.ini")), std::string::npos) << out;

  ASSERT_EQ(Run({"--check", "--ini", Path("mysite/tessera.ini")}, out), 0) << out;
  EXPECT_NE(out.find(" 0 error(s), "), std::string::npos) << out;

  // The site as it was made: the index page and the errors page, sent as plain files with no
  // charset of the server's, so their own <meta charset="utf-8"> holds; a page gets the site's.
  dir_.Write("mysite/web/page.thtml", "<p>\xD0\xAF</p>");
  TServer site(Path("prog"), Path("home"));
  ASSERT_TRUE(site.Start({"--headless", "--ini", Path("mysite/tessera.ini"), "--port", "0", "-multi"})) << AllLines(site);
  // (The site keeps connections open: each request here asks for the close.)
  const std::string close = "Connection: close\r\n";
  const std::string index = Get(site.Port(), "/", close);
  EXPECT_NE(index.find(Path("mysite") + "/web/index.html"), std::string::npos) << index;
  EXPECT_EQ(ContentType(index), "text/html");
  const std::string missing = Get(site.Port(), "/nothing.html", close);
  EXPECT_NE(missing.find("<h1>Not found</h1>"), std::string::npos) << missing;
  EXPECT_EQ(ContentType(missing), "text/html");
  EXPECT_EQ(ContentType(Get(site.Port(), "/page.thtml", close)), "text/html; charset=utf-8");
  EXPECT_EQ(site.Stop(), 0);

  // A folder that holds a site already is left as it is.
  dir_.Write("mysite/web/index.html", "mine");
  EXPECT_EQ(Run({"init", Path("mysite")}, out), 1);
  EXPECT_NE(out.find("holds a site already"), std::string::npos) << out;
  EXPECT_EQ(dir_.Read("mysite/web/index.html"), "mine");
  EXPECT_EQ(Run({"init"}, out), 2);
}

TEST_F(NewSite, StaticCharsetNamesOneForPlainFilesOnly) {
  dir_.Write("site/web/a.html", "<p>plain</p>");
  dir_.Write("site/web/a.css", "p {}");
  dir_.Write("site/web/a.png", "png");
  dir_.Write("site/web/p.thtml", "<p>page</p>");
  dir_.Write("site/tessera.ini", "[Main]\nSite_Charset=windows-1251\nStatic_Charset=utf-8\n");
  TServer site(Path("prog"), Path("home"));
  ASSERT_TRUE(site.Start({"--headless", "--ini", Path("site/tessera.ini"), "--root", Path("site"), "--port", "0", "-multi"}));
  EXPECT_EQ(ContentType(Get(site.Port(), "/a.html")), "text/html; charset=utf-8");
  EXPECT_EQ(ContentType(Get(site.Port(), "/a.css")), "text/css; charset=utf-8");
  EXPECT_EQ(ContentType(Http(site.Port(), "HEAD /a.html HTTP/1.0\r\n\r\n")), "text/html; charset=utf-8");
  EXPECT_EQ(ContentType(Get(site.Port(), "/a.png")), "image/png");
  EXPECT_EQ(ContentType(Get(site.Port(), "/p.thtml")), "text/html; charset=windows-1251");
  EXPECT_EQ(site.Stop(), 0);
}

TEST_F(NewSite, CheckReportsCharsetsAndPortTextsThatAreNotTaken) {
  struct Case {
    const char* lines;
    int status;
    const char* finding;  // empty: no finding about it
  } cases[] = {
      {"Site_Charset=utf-8\n", 0, ""},
      {"Site_Charset=WINDOWS-1251\n", 0, ""},
      {"Site_Charset=latin1\n", 1, "error: Site_Charset=latin1: not a supported charset"},
      {"Static_Charset=koi8-r\n", 0, ""},
      {"Static_Charset=utf 8\n", 1, "error: Static_Charset=utf 8: not a charset name"},
      {"edPort_Text=8081\n", 0, ""},
      {"edPort_Text=notaport\n", 1, "error: edPort_Text=notaport: not a number: the start listens on port 80"},
      {"edPort_Text=80a\n", 1, "error: edPort_Text=80a: not a number"},
      {"edPort_Text=70000\n", 1, "error: edPort_Text=70000: not a port"},
      // With TLS on the port text still counts (443 is only the window's proposal).
      {"cbSSL_Checked=True\nedPort_Text=x\n", 1, "error: edPort_Text=x: not a number"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Check(c.lines, out), c.status) << c.lines << out;
    if (*c.finding) EXPECT_NE(out.find(c.finding), std::string::npos) << c.lines << out;
    else EXPECT_EQ(out.find("error: edPort_Text"), std::string::npos) << c.lines << out;
  }
}

// A port text that is no number means port 80, and the start says so; a number is taken as it
// is written, TLS or not.
TEST_F(NewSite, TheStartTellsOfAPortTextThatIsNoNumberAndHonoursANumberWithTls) {
  dir_.Write("site/web/index.html", "home");
  dir_.Write("site/tessera.ini", "[Main]\nedPort_Text=notaport\n");
  {
    TServer site(Path("prog"), Path("home"));
    // Port 80 may be free or not here: the line comes before the listening either way.
    site.Start({"--headless", "--ini", Path("site/tessera.ini"), "--root", Path("site"), "-multi"});
    EXPECT_TRUE(HasLine(site, "The port text \"notaport\" is no number: listening on port 80.")) << AllLines(site);
    site.Stop();
  }
  // TLS on, over the test's own certificate: the port of the settings, not 443.
  const int port = FreePort();
  dir_.Write("site/tessera.ini", "[Main]\ncbSSL_Checked=True\nedPort_Text=" + std::to_string(port) + "\n");
  fs::create_directories(Path("prog/cert"));
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                           Path("prog/cert/WSSkey.pem") + " -out " + Path("prog/cert/WSScert.pem") +
                           " >/dev/null 2>&1 && cp " + Path("prog/cert/WSScert.pem") + " " + Path("prog/cert/CAcert.pem");
  ASSERT_EQ(std::system(make.c_str()), 0);
  TServer tls(Path("prog"), Path("home"));
  ASSERT_TRUE(tls.Start({"--headless", "--ini", Path("site/tessera.ini"), "--root", Path("site"), "-multi"})) << AllLines(tls);
  EXPECT_EQ(tls.Port(), port);
  EXPECT_FALSE(HasLine(tls, "is no number"));
  EXPECT_EQ(tls.Stop(), 0);
}

TEST_F(NewSite, LoginLinesComeOnlyWithLoginsAndDashHIsHelp) {
  std::string out;
  EXPECT_EQ(Run({"-h"}, out), 0);
  EXPECT_NE(out.find("Usage: tessera"), std::string::npos) << out;
  EXPECT_NE(out.find("  init DIR"), std::string::npos) << out;
  EXPECT_EQ(Run({"--version"}, out), 0);
  EXPECT_EQ(out.rfind("Tessera ", 0), 0u) << out;

  dir_.Write("site/web/index.html", "home");
  dir_.Write("site/auth/index.thtml", "");
  for (bool logins : {false, true}) {
    SCOPED_TRACE(logins);
    dir_.Write("site/tessera.ini", std::string("[Main]\ncbAuthentication_Checked=") + (logins ? "True" : "False") + "\n");
    TServer site(Path("prog"), Path("home"));
    ASSERT_TRUE(site.Start({"--headless", "--ini", Path("site/tessera.ini"), "--root", Path("site"), "--port", "0", "-multi"}));
    Get(site.Port(), "/");
    ASSERT_TRUE(site.WaitForLine("Command GET / received from"));
    if (logins) EXPECT_TRUE(site.WaitForLine("User logged out")) << AllLines(site);
    else EXPECT_FALSE(HasLine(site, "User logged")) << AllLines(site);
    // The version and the files, at the start.
    EXPECT_TRUE(HasLine(site, ", settings " + Path("site/tessera.ini") + ".")) << AllLines(site);
    EXPECT_EQ(site.Stop(), 0);
  }
}

}  // namespace
}  // namespace tessera::e2e
