// End-to-end tests of request dispatch, the run environment of gateway programs and pages, and
// bad input, against the real program serving a small site.
#include <gtest/gtest.h>

#include <filesystem>

#include "Harness.h"

namespace tessera::e2e {
namespace {

// Runs the server on a small site written anew for each test and compares its replies and log
// lines with exact expectations. SetUp writes the pages, the shell scripts that act as gateway
// programs and a configuration with very low limits, then starts the site; TearDown stops it. The
// tests send raw requests and look at status, headers and body, then wait for log lines where the
// reply alone does not tell why something happened. Some tests change files while the server runs,
// and a changed configuration is followed by a restart.
class Site : public ::testing::Test, protected TSiteHost {
 protected:
  void SetUp() override {
    const TTempDir& d = dir_;
    d.Write("site/web/index.htm", "htm index");
    d.Write("site/web/style.css", "body { color: red }");
    // The length is given because the text holds two NUL bytes, at which a plain C string would
    // end; 10 is also the Content-Length expected later.
    d.Write("site/web/img/pic.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    // The page shows both a variable it sets itself and the logon name, which comes out as the
    // guest of Edit_DefaultUser_Text.
    d.Write("site/web/dir/index.thtml", "<SETVAR params=\"x=7\">x=@x user=@LOGON_USERNAME");
    d.Write("site/web/page.thtml", "page @a");
    d.Write("site/web/self.thtml", "x<INCLUDE src=\"self.thtml\">");
    d.Write("site/web/lib.DLL", "MZ");
    d.Write("site/web/errors/404.html", "custom missing");
    d.Write("site/web/price list.html", "prices");
    // The name is written as raw bytes, the same ones that the percent-encoded target in the
    // dispatch test decodes to.
    d.Write("site/web/\xD0\xBA\xD0\xB0\xD1\x82\xD0\xB0\xD0\xBB\xD0\xBE\xD0\xB3.html", "catalogue");
    // This folder's name begins with that of the site's root, so a plain prefix comparison of
    // paths would take it for a part of the site. The next folder differs from the root in case
    // only.
    d.Write("site/web2/secret.txt", "outside");
    d.Write("site/WEB/secret.txt", "outside too");
    d.Write("site/web/deep/Show.EXE", "#!/bin/sh\nprintf '%s\\n' \"$QUERY_STRING\"\n", 0755);
    // Mode 0644 lacks the execute bit, so this program cannot be started.
    d.Write("site/web/noexec.exe", "#!/bin/sh\necho never\n", 0644);
    // It writes one line and then sleeps far beyond the limit of 1 second. With exec the sleep
    // takes the place of the shell, so there is a single process to stop.
    d.Write("site/web/slow.exe", "#!/bin/sh\necho begin\nexec sleep 30\n", 0755);
    d.Write("site/web/loud.exe", "#!/bin/sh\nexec yes\n", 0755);
    // 4000 bytes stay just under the Limit_OutputBytes of 4096, the counterpart to the endless
    // output of loud.exe.
    d.Write("site/web/near.exe", "#!/bin/sh\nhead -c 4000 /dev/zero | tr '\\0' x\n", 0755);
    // The pause makes the CR and the LF of one line end arrive in separate writes.
    d.Write("site/web/split.exe", "#!/bin/sh\nprintf 'a\\r'\nsleep 0.2\nprintf '\\nb\\r\\n'\n", 0755);
    std::filesystem::create_directories(dir_.Path() + "/site/web/cgi");
    // env prints its own environment, so the reply to this program is the very list of variables
    // the server gave it.
    std::filesystem::copy_file("/usr/bin/env", dir_.Path() + "/site/web/cgi/env.exe");
    d.Write("prog/info/Hello.info", "hello info\nsecond");
    // The limits are small so that the tests reach them quickly with short requests: 1 second,
    // 2048 header bytes, 1024 body bytes, 4096 output bytes and 3 parameters.
    d.Write("prog/tessera.ini",
            "[Main]\nEdit_DefaultUser_Text=guest\nLimit_GatewaySeconds=1\nLimit_ClientSeconds=1\n"
            "Limit_HeaderBytes=2048\nLimit_BodyBytes=1024\nLimit_OutputBytes=4096\nLimit_Params=3\n");
    ASSERT_TRUE(StartSite());
  }
  void TearDown() override { EXPECT_EQ(StopSite(), 0); }
};

// Targets that climb out of the root get 403 whether or not the file exists, with "/" and "\" both
// counted as separators. Decoding happens once: "%2520" becomes the literal text "%20", which
// names no file, so it gives 404, as "%252e%252e" does. An encoded slash or NUL is a 400, since it
// would change how the path is divided or where it ends. "/img/%2e%2e/dir/" climbs only to the
// root and is served.
TEST_F(Site, DispatchesDocumentsByTheirPath) {
  struct Case {
    const char* target;
    const char* status;
    const char* body;  // a part the body must hold
  } cases[] = {
      {"/", "HTTP/1.1 200 OK", "htm index"},
      {"/dir/", "HTTP/1.1 200 OK", "x=7 user=guest"},  // a folder's index page
      {"/dir", "HTTP/1.1 301 Moved Permanently", "Moved Permanently"},  // to "/dir/"
      {"/missing.html", "HTTP/1.1 404 Not Found", "custom missing"},
      {"/page.thtml?a=1", "HTTP/1.1 200 OK", "page 1"},
      {"/../web2/secret.txt", "HTTP/1.1 403 Forbidden", "Access denied"},
      {"/..\\WEB\\secret.txt", "HTTP/1.1 403 Forbidden", "Access denied"},
      {"/img/..\\../..\\web2/none.txt", "HTTP/1.1 403 Forbidden", "Access denied"},
      {"/ws_command=Hello", "HTTP/1.1 200 OK",
       "<html><head><title>Info about WebServer</title></head><body>hello info\r\nsecond\r\n"
       "</body></html>"},
      {"/WS_COMMAND=hello", "HTTP/1.1 200 OK", "Command not found !"},
      {"/ws_command=..%2Finfo%2FHello", "HTTP/1.1 200 OK", "Command not found !"},
      {"/SESSIONs/any", "HTTP/1.1 200 OK", "<p color=#FF000>No session</p>"},
      {"/session?action=CLOSE", "HTTP/1.1 200 OK", "<h1>Session cleared</h1>"},
      {"/lib.DLL", "HTTP/1.1 200 OK", "<b>In this version DLL is not supported.</b>"},
      // Paths as browsers send them: percent-decoded once before the lookup.
      {"/price%20list.html", "HTTP/1.1 200 OK", "prices"},
      {"/%D0%BA%D0%B0%D1%82%D0%B0%D0%BB%D0%BE%D0%B3.html", "HTTP/1.1 200 OK", "catalogue"},
      {"/price%2520list.html", "HTTP/1.1 404 Not Found", "custom missing"},
      {"/dir%2Findex.thtml", "HTTP/1.1 400 Bad Request", "<h1>Bad Request</h1>"},
      {"/page.thtml%00.txt", "HTTP/1.1 400 Bad Request", "<h1>Bad Request</h1>"},
      {"/%2e%2e/web2/secret.txt", "HTTP/1.1 403 Forbidden", "Access denied"},
      {"/%2E%2E%5CWEB%5Csecret.txt", "HTTP/1.1 403 Forbidden", "Access denied"},
      {"/img/.%2e/..%5c%2e%2e/web2/secret.txt", "HTTP/1.1 403 Forbidden", "Access denied"},
      {"/%252e%252e/web2/secret.txt", "HTTP/1.1 404 Not Found", "custom missing"},
      {"/%c0%ae%c0%ae/web2/secret.txt", "HTTP/1.1 404 Not Found", "custom missing"},
      {"/..%2fweb2%2fsecret.txt", "HTTP/1.1 400 Bad Request", "<h1>Bad Request</h1>"},
      {"/img/%2e%2e/dir/", "HTTP/1.1 200 OK", "x=7 user=guest"},  // climbs, but stays inside
  };
  for (const auto& c : cases) {
    std::string reply = Get(port_, c.target);
    EXPECT_EQ(StatusOf(reply), c.status) << c.target;
    EXPECT_NE(BodyOf(reply).find(c.body), std::string::npos) << c.target << "\n" << reply;
    // These two headers are expected on all the replies of the table, errors and redirects
    // included.
    EXPECT_NE(reply.find("\r\nServer: Tessera 1.0\r\n"), std::string::npos) << c.target;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.target;
  }
  // The expected text stops at the colon after the address, because the client's port behind it
  // differs from run to run.
  EXPECT_TRUE(server_->WaitForLine("Serving file " + dir_.Path() + "/site/web/errors/404.html (14 bytes / 14 bytes sent) to 127.0.0.1:"));
  EXPECT_TRUE(server_->WaitForLine("Command GET /page.thtml received from 127.0.0.1:"));

  // With the site's own error page gone while the server runs, the next missing document must get
  // the built-in one of 77 bytes.
  std::filesystem::remove(dir_.Path() + "/site/web/errors/404.html");
  EXPECT_EQ(WithoutHeaders(Get(port_, "/missing.html"), {"Date"}),
            "HTTP/1.1 404 Not Found\r\nServer: Tessera 1.0\r\nContent-Type: text/html; charset=windows-1251\r\n"
            "Content-Length: 77\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: SAMEORIGIN\r\n"
            "Referrer-Policy: strict-origin-when-cross-origin\r\nConnection: close\r\n\r\n"
            "<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>");
}

// Gateway programs decide about cross-site posts themselves, unless Http_CrossSitePrograms
// says otherwise; the program's own header lines win over the server's.
TEST_F(Site, CrossSiteProgramsAndTheProgramsOwnHeaders) {
  // The lambda holds this and reads port_ when it is called, so it also reaches the site after the
  // restart below.
  const auto post = [this] {
    return Http(port_, "POST /deep/Show.EXE?a HTTP/1.1\r\nHost: x\r\nSec-Fetch-Site: cross-site\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\nb=1");
  };
  EXPECT_EQ(StatusOf(post()), "HTTP/1.1 200 OK");
  // The program writes its own header block, closed by an empty line. Its X-Frame-Options must
  // stay, while X-Content-Type-Options, which it leaves out, is still filled in by the server.
  dir_.Write("site/web/cgi-bin/framed.cgi", "#!/bin/sh\nprintf 'Content-Type: text/html\\r\\nX-Frame-Options: ALLOWALL\\r\\n\\r\\nx'\n", 0755);
  const std::string framed = Get(port_, "/cgi-bin/framed.cgi");
  EXPECT_EQ(HeaderOf(framed, "X-Frame-Options"), "ALLOWALL") << framed;
  EXPECT_EQ(HeaderOf(framed, "X-Content-Type-Options"), "nosniff") << framed;
  // The site is stopped before the new setting is written and started again after it. TearDown
  // then stops this second run.
  EXPECT_EQ(StopSite(), 0);
  // [Main] is the only section of the file, so a line added at the end belongs to it.
  dir_.Write("prog/tessera.ini", dir_.Read("prog/tessera.ini") + "Http_CrossSitePrograms=True\n");
  ASSERT_TRUE(StartSite());
  EXPECT_EQ(StatusOf(post()), "HTTP/1.1 403 Forbidden");
}

TEST_F(Site, APageCutShortByALimitSaysSoInTheLog) {
  // Every expansion of the page gives one x before it includes itself, so 17 of them are the page
  // and 16 nested includes.
  EXPECT_EQ(BodyOf(Get(port_, "/self.thtml")), std::string(17, 'x'));
  EXPECT_TRUE(server_->WaitForLine("Page " + dir_.Path() + "/site/web/self.thtml was not expanded whole: "
                                   "the request's include depth limit was reached"));
}

TEST_F(Site, RefusesRequestsWithMoreParametersThanTheLimit) {
  // Exactly three parameters are still allowed; the refusal starts at the fourth.
  EXPECT_EQ(BodyOf(Get(port_, "/page.thtml?a=1&b=2&c=3")), "page 1\r\n");
  // Query and body together count; the page does not run, and the log names the limit.
  const std::string reply = Http(port_, "POST /page.thtml?a=1&b=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n"
                                        "Content-Type: application/x-www-form-urlencoded\r\n\r\nc=3&d=4");
  EXPECT_EQ(StatusOf(reply), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(BodyOf(reply).find("page"), std::string::npos);
  EXPECT_TRUE(server_->WaitForLine("refused: 4 parameters, more than Limit_Params (3)"));
  // Names without a value count as well, and the limit holds for gateway programs as it does for
  // pages.
  EXPECT_EQ(StatusOf(Get(port_, "/deep/Show.EXE?a&b&c&d")), "HTTP/1.1 413 Payload Too Large");
}

TEST_F(Site, SendsFilesWithTheirMediaTypeAndHeadReportsTheFileItself) {
  std::string css = Get(port_, "/style.css");
  // Date, ETag and Last-Modified are taken out because they change between runs; everything else,
  // order included, must match to the byte.
  EXPECT_EQ(WithoutHeaders(css, {"Date", "ETag", "Last-Modified"}),
            "HTTP/1.1 200 OK\r\nServer: Tessera 1.0\r\nContent-Type: text/css\r\n"
            "Content-Length: 19\r\nAccept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n\r\nbody { color: red }");
  std::string png = Get(port_, "/img/pic.png");
  EXPECT_NE(png.find("Content-Type: image/png\r\nContent-Length: 10\r\n"), std::string::npos);
  // All 10 bytes must arrive, so the NUL bytes at the end of the file may not cut the body.
  EXPECT_EQ(BodyOf(png).size(), 10u);
  std::string headPng = Http(port_, "HEAD /img/pic.png HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(headPng.find("Content-Type: image/png\r\nContent-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(headPng), "");
  // HEAD of a page runs it as GET would: the page's own type and length, no body.
  std::string headPage = Http(port_, "HEAD /page.thtml?a=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string page = Get(port_, "/page.thtml?a=1");
  EXPECT_EQ(StatusOf(headPage), "HTTP/1.1 200 OK");
  const std::string getHead = WithoutHeaders(page, {"Date"});
  // Cuts the GET reply after its empty line, the 4 being the length of CR LF CR LF, so both heads
  // are compared whole.
  EXPECT_EQ(WithoutHeaders(headPage, {"Date"}), getHead.substr(0, getHead.find("\r\n\r\n") + 4));
  EXPECT_EQ(BodyOf(headPage), "");
  EXPECT_NE(page.find("Content-Type: text/html; charset=windows-1251\r\n"), std::string::npos);
  // HEAD of a missing document answers with the errors page's head, and its status.
  std::string headMissing = Http(port_, "HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(headMissing), "HTTP/1.1 404 Not Found");
  // 14 is the length of "custom missing", the text of the site's error page.
  EXPECT_NE(headMissing.find("Content-Length: 14\r\n"), std::string::npos);
}

TEST_F(Site, GatewayProgramsGetTheNineLinesAndTheirOutputIsThePage) {
  std::string reply = Get(port_, "/cgi/env.exe", "User-Agent: probe\r\n");
  // The comparison is exact, so a variable inherited from the server's own environment would fail
  // it. A request header that was not sent gives an empty value, as HTTP_ACCEPT shows, and the LF
  // that env writes arrives as CR LF.
  EXPECT_EQ(BodyOf(reply),
            "REMOTE_ADDR=127.0.0.1\r\nHTTP_HOST=test.local\r\nREQUEST_METHOD=GET\r\n"
            "URL=/cgi/env.exe\r\nQUERY_STRING=\r\nREMOTE_ADDR=127.0.0.1\r\nHTTP_ACCEPT=\r\n"
            "HTTP_USER_AGENT=probe\r\nSERVER_SOFTWARE=Web server Tessera  2.0.0.5 Beta\r\n");
  // A POST's QUERY_STRING is the body, CR LF, and the query; the extension may be in any case.
  std::string post = Http(port_,
                          "POST /deep/Show.EXE?q=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\n\r\na=1");
  // The body "a=1" comes first and the query "q=2" second; the last line end is the program's own.
  EXPECT_EQ(BodyOf(post), "a=1\r\nq=2\r\n");
  // A program that cannot start gives an empty page.
  std::string none = Get(port_, "/noexec.exe");
  EXPECT_EQ(StatusOf(none), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(none), "");
  // The reply carries no length, so the client learns where it ends from the close of the
  // connection.
  EXPECT_EQ(none.find("Content-Length"), std::string::npos);
  // A CR LF pair cut between two writes still ends one line only.
  EXPECT_EQ(BodyOf(Get(port_, "/split.exe")), "a\r\nb\r\n");
}

TEST_F(Site, StopsAGatewayProgramAtItsTimeLimit) {
  auto start = std::chrono::steady_clock::now();
  // What the program wrote before it was stopped still reaches the client, with status and page
  // intact.
  EXPECT_EQ(BodyOf(Get(port_, "/slow.exe")), "begin\r\n");
  // 8 seconds leave ample room above the limit of 1 second but stay far below the 30 of the sleep,
  // so a server that waited for the program would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_TRUE(server_->WaitForLine("slow.exe stopped after 1 seconds"));
  EXPECT_EQ(StatusOf(Get(port_, "/")), "HTTP/1.1 200 OK");
}

TEST_F(Site, AGatewayProgramThatWritesTooMuchIsStoppedWithA502) {
  const std::string reply = Get(port_, "/loud.exe");
  // Unlike a program stopped for its time, one stopped for its output gets an error status in
  // place of the page.
  EXPECT_EQ(StatusOf(reply), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(BodyOf(reply).find("yes"), std::string::npos);
  EXPECT_TRUE(server_->WaitForLine("loud.exe stopped after more than 4096 bytes of output: Limit_OutputBytes"));
  // Under the limit nothing changes.
  EXPECT_EQ(BodyOf(Get(port_, "/near.exe")), std::string(4000, 'x') + "\r\n");
}

TEST_F(Site, AnswersBadInputWithAClearReplyOrACloseAndKeepsServing) {
  // An array keeps the NUL inside the request; together with sizeof minus 1, which drops only the
  // closing NUL, the whole text is sent. Built from a pointer alone, the string would end at "/a".
  static const char nulPath[] = "GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n";
  // The body of 5000 bytes is only announced and 2 are sent, so the refusal has to come from the
  // Content-Length. The chunked one gives no total: its chunk size 7d0 is hexadecimal for 2000,
  // above the limit of 1024. The slow client never ends its header and so runs into
  // Limit_ClientSeconds.
  struct Case {
    const char* what;
    std::string request;
    const char* reply;  // the status line, or "" for a close without reply
  } cases[] = {
      {"oversized header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"slow client", "GET / HTTP/1.1\r\nHost:", "HTTP/1.1 408 Request Timeout"},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\nab",
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"NUL in the path", std::string(nulPath, sizeof nulPath - 1), "HTTP/1.1 400 Bad Request"},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"other method", "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"unknown method", "BREW /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"another auth scheme", "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Digest u=1\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    std::string reply = Http(port_, c.request);
    EXPECT_EQ(StatusOf(reply), c.reply) << c.what;
    // A good request after each bad one shows that the server survived it, and the message names
    // the input that came before.
    EXPECT_EQ(StatusOf(Get(port_, "/")), "HTTP/1.1 200 OK") << "after " << c.what;
  }
  // The log is read after the loop, when both the refused PUT and the slow client have already
  // been answered.
  EXPECT_TRUE(server_->WaitForLine("Command other: PUT"));
  EXPECT_TRUE(server_->WaitForLine("Status: Client too slow sending the header from 127.0.0.1:"));
}

}  // namespace
}  // namespace tessera::e2e
