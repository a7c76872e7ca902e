// PHP pages end to end: the real program serves PHP pages through its embedded engine and
// through php-cgi, and their output goes on through the tag processor.
#include <gtest/gtest.h>

#include <filesystem>

#include "Harness.h"

namespace tessera::e2e {
namespace {

namespace fs = std::filesystem;

// Puts the engine module and its worker into a program folder, as the build lays them out.
void CopyEngine(const std::string& programFolder) {
  fs::create_directories(programFolder + "/lib-php");
  for (const char* name : {"phpengine.so", "phpworker"})
    fs::copy_file(std::string(TESSERA_BINARY_DIR "/lib-php/") + name,
                  programFolder + "/lib-php/" + name, fs::copy_options::overwrite_existing);
}

struct TEngine {
  const char* Name;
  bool Inner;
  // The text php-cgi leaves before the body of an included page: the empty line that ends its
  // headers.
  std::string Head() const { return Inner ? "" : "\r\n"; }
  // And after it: its lines each end with CR LF.
  std::string Tail() const { return Inner ? "" : "\r\n"; }
};

void PrintTo(const TEngine& engine, std::ostream* os) { *os << engine.Name; }

class PhpSite : public ::testing::TestWithParam<TEngine>, protected TSiteHost {
 protected:
  void SetUp() override {
    const TTempDir& d = dir_;
    d.Write("site/web/echo.php",
            "<?php echo 'a=[', $_GET['a'] ?? '', '] b=[', $_GET['b'] ?? '', ']';");
    d.Write("site/web/hex.php", "<?php echo bin2hex($_GET['a'] ?? ''), ' ', bin2hex($_GET['b'] ?? '');");
    d.Write("site/web/eject.php",
            "<?php echo '<eject params=\"who=ann;n=', $_GET['n'] ?? '', '\">', \"\\n\"; ?>"
            "Hello @who <INCLUDE src=\"part.thtml\"> <eject params=\"late=1\">");
    d.Write("site/web/part.thtml", "(part sees @who and n=@n)");
    d.Write("site/web/include.thtml", "(<INCLUDE src=\"echo.php\" params=\"a=included\">)");
    d.Write("site/web/echo.thtml", "(<INCLUDE src=\"echo.php\">)");
    d.Write("site/web/hex.thtml", "(<INCLUDE src=\"hex.php\">)");
    d.Write("site/web/http.php",
            "<?php http_response_code(201); header('X-One: 1'); setcookie('c', 'v w');"
            " header('Content-Type: application/json'); echo json_encode(['ok' => true]);");
    d.Write("site/web/away.php", "<?php header('Location: /there?x=1'); echo 'moved';");
    d.Write("site/web/missing.php", "<?php header('Status: 404 Not Found'); echo 'no such <b>thing</b>';");
    d.Write("site/web/request.php",
            "<?php echo json_encode(['get' => $_GET, 'post' => $_POST, 'input' => file_get_contents('php://input'),"
            " 'cookie' => $_COOKIE, 'server' => array_intersect_key($_SERVER, array_flip(['REQUEST_METHOD',"
            " 'REQUEST_URI', 'SCRIPT_NAME', 'QUERY_STRING', 'HTTP_X_TEST', 'REMOTE_ADDR', 'CONTENT_TYPE',"
            " 'GATEWAY_INTERFACE', 'SERVER_PROTOCOL', 'PHP_SELF', 'HTTP_AUTHORIZATION']))]);");
    d.Write("site/web/count.php",
            "<?php session_start(); $_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1; echo 'n=', $_SESSION['n'];");
    d.Write("site/web/self.php",
            "<?php echo isset($_GET['inner']) ? 'inner' : 'outer(<INCLUDE src=\"self.php\" params=\"inner=1\">)';");
    d.Write("site/web/tags.php", "<?php echo '<SETVAR params=\"x=', 2 + 3, '\">x is @x';");
    d.Write("site/web/fatal.php", "<?php no_such_function();");
    d.Write("site/web/forever.php", "<?php echo 'never seen'; while (true) {}");
    d.Write("site/web/loud.php", "<?php while (true) echo str_repeat('y', 1000);");
    d.Write("site/web/near.php", "<?php echo str_repeat('n', 3000);");
    d.Write("site/web/loud.thtml", "a<INCLUDE src=\"loud.php\">b");
    d.Write("site/web/errors/404.html", "custom missing");
    // Long enough for php-cgi to start on a loaded machine; the never-ending script shows the limit.
    d.Write("prog/tessera.ini", std::string("[Main]\nLimit_GatewaySeconds=4\nLimit_OutputBytes=4096\ncbInnerPHP_Checked=") +
                                    (GetParam().Inner ? "True" : "False") +
                                    "\nEdit1PhpFullName_Text=/usr/bin/php-cgi\n");
    CopyEngine(dir_.Path() + "/prog");
    ASSERT_TRUE(StartSite());
  }
  void TearDown() override { EXPECT_EQ(StopSite(), 0); }
};

TEST_P(PhpSite, RunsPagesAndExpandsTheirOutput) {
  // A requested page's header lines become the reply's, in both engines.
  const std::string head;
  struct Case {
    const char* target;
    std::string body;
  } cases[] = {
      {"/echo.php?a=1&b=two%20words", head + "a=[1] b=[two words]"},
      // What the page passes back is seen by the tags and tokens after it, also in an
      // included page; a later eject tag stays.
      {"/eject.php?n=7",
       head + "Hello ann (part sees ann and n=7)\r\n <eject params=\"late=1\">"},
      // The page's output is a tag page of its own.
      {"/tags.php", head + "x is 5"},
  };
  for (const auto& c : cases) {
    std::string reply = Get(port_, c.target);
    EXPECT_EQ(StatusOf(reply), "HTTP/1.1 200 OK") << c.target;
    EXPECT_EQ(BodyOf(reply), c.body) << c.target;
  }
  // Only the page's own run answers the request; its output including the page again runs
  // that as any included page, with the INCLUDE's params.
  EXPECT_EQ(BodyOf(Get(port_, "/self.php")), "outer(" + GetParam().Head() + "inner" + GetParam().Tail() + ")");
}

TEST_P(PhpSite, BothEnginesGetThePagesOwnEntriesAsTheyAre) {
  // An included page gets the page's entries as its variables: the server hands quotes on
  // encoded, and both engines see the same values, whatever a query parser would make of "%",
  // "+" and "&".
  const std::string head = "(" + GetParam().Head(), tail = GetParam().Tail() + ")\r\n";
  EXPECT_EQ(BodyOf(Get(port_, "/echo.thtml?a=x%20%22y%22%20'z'&b=1;2")),
            head + "a=[x %22y%22 %27z%27] b=[1%3B2]" + tail);
  EXPECT_EQ(BodyOf(Get(port_, "/echo.thtml?a=50%25%2B1%26b%3D2")), head + "a=[50%+1&b=2] b=[]" + tail);
  // Line breaks, and blanks at a value's ends, arrive byte for byte (in the query and posted).
  EXPECT_EQ(BodyOf(Get(port_, "/hex.thtml?a=0%0Aor%201%3D1&b=%200%0D%0Aor%201%3D1%0D%0A")),
            head + "300a6f7220313d31 20300d0a6f7220313d310d0a" + tail);
  EXPECT_EQ(BodyOf(Http(port_, "POST /hex.thtml HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                               "Content-Length: 14\r\n\r\na=%0D%0A&b=%0A")),
            head + "0d0a 0a" + tail);
  // Entries that never were in the request: an INCLUDE's params reach the included page.
  EXPECT_EQ(BodyOf(Get(port_, "/include.thtml?b=req")), head + "a=[included] b=[req]" + tail);
  // The requested page itself reads its query as a PHP program does.
  EXPECT_EQ(BodyOf(Get(port_, "/echo.php?a=x%20%22y%22%20'z'&b=1;2")), "a=[x \"y\" 'z'] b=[1;2]");
}

// A requested page answers with its own status, headers and cookies, after the server's.
TEST_P(PhpSite, ARequestedPageSetsStatusHeadersAndCookies) {
  std::string reply = Get(port_, "/http.php");
  EXPECT_EQ(StatusOf(reply), "HTTP/1.1 201 Created");
  EXPECT_NE(reply.find("\r\nX-One: 1\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nSet-Cookie: c=v%20w\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("text/html"), std::string::npos) << reply;
  EXPECT_EQ(BodyOf(reply), "{\"ok\":true}");
  reply = Get(port_, "/away.php");
  EXPECT_EQ(StatusOf(reply), "HTTP/1.1 302 Found");
  EXPECT_NE(reply.find("\r\nLocation: /there?x=1\r\n"), std::string::npos) << reply;
  // A status line of the script's own, and the output still a tag page.
  reply = Get(port_, "/missing.php");
  EXPECT_EQ(StatusOf(reply), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(BodyOf(reply), "no such <b>thing</b>");
}

// $_GET holds the query, $_POST the posted form, php://input the body, $_COOKIE the cookies and
// $_SERVER the CGI variables.
TEST_P(PhpSite, ARequestedPageSeesTheRequestAsAPhpProgramDoes) {
  const std::string body = BodyOf(Http(port_,
      "POST /request.php?q=1&w=a%20b HTTP/1.1\r\nHost: x\r\nX-Test: yes\r\nCookie: k=v; l=w\r\n"
      "Authorization: Basic YW5uOnNlY3JldA==\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\nf=1&g=x%2By"));
  EXPECT_NE(body.find("\"get\":{\"q\":\"1\",\"w\":\"a b\"}"), std::string::npos) << body;
  EXPECT_NE(body.find("\"post\":{\"f\":\"1\",\"g\":\"x+y\"}"), std::string::npos) << body;
  EXPECT_NE(body.find("\"input\":\"f=1&g=x%2By\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"cookie\":{\"k\":\"v\",\"l\":\"w\"}"), std::string::npos) << body;
  for (const char* pair : {"\"REQUEST_METHOD\":\"POST\"", "\"REQUEST_URI\":\"\\/request.php?q=1&w=a%20b\"",
                           "\"SCRIPT_NAME\":\"\\/request.php\"", "\"QUERY_STRING\":\"q=1&w=a%20b\"",
                           "\"HTTP_X_TEST\":\"yes\"", "\"REMOTE_ADDR\":\"127.0.0.1\"",
                           "\"CONTENT_TYPE\":\"application\\/x-www-form-urlencoded\"",
                           "\"GATEWAY_INTERFACE\":\"CGI\\/1.1\"", "\"PHP_SELF\":\"\\/request.php\""})
    EXPECT_NE(body.find(pair), std::string::npos) << pair << " in " << body;
  // Credentials stay with the server.
  EXPECT_EQ(body.find("HTTP_AUTHORIZATION"), std::string::npos) << body;
}

// The query, the posted form and the raw body stay apart, whatever the body holds and however
// it was framed.
TEST_P(PhpSite, QueryFormAndBodyReachThePageApart) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string get, post, input;
  } cases[] = {
      {"form", "POST /request.php HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 11\r\n\r\nf=1&g=x%2By",
       "[]", "{\"f\":\"1\",\"g\":\"x+y\"}", "\"f=1&g=x%2By\""},
      {"query", "GET /request.php?q=1&w=%0D%0A HTTP/1.1\r\nHost: x\r\n\r\n",
       "{\"q\":\"1\",\"w\":\"\\r\\n\"}", "[]", "\"\""},
      {"both", "POST /request.php?q=1 HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: 3\r\n\r\nf=2",
       "{\"q\":\"1\"}", "{\"f\":\"2\"}", "\"f=2\""},
      {"chunked", "POST /request.php?q=1 HTTP/1.1\r\nHost: x\r\n" + form +
                      "Transfer-Encoding: chunked\r\n\r\n4\r\nf=1&\r\n3\r\ng=2\r\n0\r\n\r\n",
       "{\"q\":\"1\"}", "{\"f\":\"1\",\"g\":\"2\"}", "\"f=1&g=2\""},
      // A body with line breaks of its own is no form and no query.
      {"json", "POST /request.php?q=1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Content-Length: 12\r\n\r\n{\"a\":1}\r\nz=1",
       "{\"q\":\"1\"}", "[]", "\"{\\\"a\\\":1}\\r\\nz=1\""},
  };
  for (const auto& c : cases) {
    const std::string body = BodyOf(Http(port_, c.request));
    EXPECT_NE(body.find("\"get\":" + c.get + ","), std::string::npos) << c.name << ": " << body;
    EXPECT_NE(body.find("\"post\":" + c.post + ","), std::string::npos) << c.name << ": " << body;
    EXPECT_NE(body.find("\"input\":" + c.input + ","), std::string::npos) << c.name << ": " << body;
  }
}

// PHP's own sessions: the session cookie the first run sets brings the second run its data.
TEST_P(PhpSite, PhpSessionsLastAcrossRequests) {
  const std::string first = Get(port_, "/count.php");
  EXPECT_EQ(BodyOf(first), "n=1");
  const std::size_t at = first.find("Set-Cookie: PHPSESSID=");
  ASSERT_NE(at, std::string::npos) << first;
  const std::string cookie = first.substr(at + 12, first.find(';', at) - at - 12);
  EXPECT_EQ(BodyOf(Get(port_, "/count.php", "Cookie: " + cookie + "\r\n")), "n=2");
  EXPECT_EQ(BodyOf(Get(port_, "/count.php", "Cookie: " + cookie + "\r\n")), "n=3");
  EXPECT_EQ(BodyOf(Get(port_, "/count.php")), "n=1");
}

TEST_P(PhpSite, FailingPagesGiveEmptyPagesAndTheServerGoesOn) {
  EXPECT_EQ(BodyOf(Get(port_, "/fatal.php")), "");
  // A script that never ends is killed by the time limit.
  std::string reply = Get(port_, "/forever.php");
  EXPECT_EQ(StatusOf(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(reply), "");
  EXPECT_TRUE(server_->WaitForLine("stopped after 4 seconds: time limit"));
  // A missing page is a missing document, which the errors folder answers.
  EXPECT_EQ(BodyOf(Get(port_, "/nope.php")), "custom missing");
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(BodyOf(Get(port_, "/echo.php?a=again")).find("a=[again]"), std::string::npos);
}

TEST_P(PhpSite, APageThatPrintsTooMuchIsStoppedWithA502) {
  for (const char* target : {"/loud.php", "/loud.thtml"}) {
    const std::string reply = Get(port_, target);
    EXPECT_EQ(StatusOf(reply), "HTTP/1.1 502 Bad Gateway") << target;
    EXPECT_EQ(BodyOf(reply).find("yyy"), std::string::npos) << target;
  }
  EXPECT_TRUE(server_->WaitForLine("stopped after more than 4096 bytes of output: Limit_OutputBytes"));
  // Under the limit nothing changes, and the engine goes on serving.
  EXPECT_EQ(BodyOf(Get(port_, "/near.php")), std::string(3000, 'n'));
  EXPECT_NE(BodyOf(Get(port_, "/echo.php?a=again")).find("a=[again]"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, PhpSite,
                         ::testing::Values(TEngine{"Embedded", true}, TEngine{"External", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// For an included page the external interpreter gets the page file and all parameters as one
// more argument, with no shell in between, and the environment list with the parameters as its
// query, plus what a CGI interpreter needs. A requested page is a CGI run: no arguments, the
// request's own query.
TEST(PhpInterpreter, GetsThePageAndOneArgument) {
  TTempDir dir;
  dir.Write("site/web/show.php", "");
  dir.Write("site/web/show.thtml", "<INCLUDE src=\"show.php\">");
  dir.Write("prog/show-args",
            "#!/bin/sh\necho 'Content-type: text/html'\necho\nprintf '[%s]\\n' \"$@\"\n"
            "echo \"$SCRIPT_FILENAME $REDIRECT_STATUS $REQUEST_METHOD $QUERY_STRING\"\n",
            0755);
  dir.Write("prog/tessera.ini", "[Main]\ncbInnerPHP_Checked=False\nEdit_DefaultUser_Text=ann\n"
                                "Edit_DefaultPassword_Text=secret\nEdit1PhpFullName_Text=" +
                                    dir.Path() + "/prog/show-args\n");
  TServer server(dir.Path() + "/prog", dir.Path() + "/home");
  ASSERT_TRUE(server.Start({"--headless", "--root", dir.Path() + "/site", "--port", "0"}));
  std::string body = BodyOf(Get(server.Port(), "/show.thtml?v=a%20b%20$(id)%20*&w="));
  const std::string page = dir.Path() + "/site/web/show.php";
  // The logon password stays out of the argument, which every local user can read.
  EXPECT_EQ(body, "\r\n[" + page + "]\r\n"
                  "[&REMOTE_ADDR=127.0.0.1&LOGON_USERNAME=ann&LOGON_PASSWORD=&v=a b $(id) *&w=]\r\n" +
                  page + " 200 GET REMOTE_ADDR=127.0.0.1&LOGON_USERNAME=ann&LOGON_PASSWORD=secret&v=a b $(id) *&w=\r\n");
  EXPECT_EQ(BodyOf(Get(server.Port(), "/show.php?v=a%20b%20$(id)%20*&w=")),
            "[]\n" + page + " 200 GET v=a%20b%20$(id)%20*&w=\n");
  EXPECT_EQ(server.Stop(), 0);
}

// Without a working engine module the embedded engine is switched off at start-up and PHP
// pages go to the external interpreter.
TEST(PhpEngineStart, AMissingModuleSwitchesTheEmbeddedEngineOff) {
  TTempDir dir;
  dir.Write("site/web/echo.php", "<?php echo 'a=', $_GET['a'];");
  dir.Write("prog/tessera.ini", "[Main]\ncbInnerPHP_Checked=True\n");
  TServer server(dir.Path() + "/prog", dir.Path() + "/home");
  ASSERT_TRUE(server.Start({"--headless", "--root", dir.Path() + "/site", "--port", "0"}));
  EXPECT_EQ(BodyOf(Get(server.Port(), "/echo.php?a=1")), "a=1");
  EXPECT_EQ(server.Stop(), 0);
  // The switch is for this run: the settings file is the operator's and stays as it was.
  EXPECT_EQ(dir.Read("prog/tessera.ini"), "[Main]\ncbInnerPHP_Checked=True\n");
}

}  // namespace
}  // namespace tessera::e2e
