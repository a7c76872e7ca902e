// End-to-end tests of the HTTP rules through the real program: the methods each kind of document
// takes, HEAD against GET for every kind, the request rules (Host, versions, long targets,
// folder redirects, preconditions, error replies without validators) and compressed replies
// (negotiation, entity tags, ranges, precompressed siblings, streamed output), every compressed
// body decoded and compared with the plain one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Decode.h"
#include "Harness.h"

namespace tessera::e2e {
namespace {

// A text of some kilobytes that compresses well.
std::string Rows(const char* what, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::string("<p>") + what + " line " + std::to_string(i) + "</p>\n";
  return text;
}

// One of each kind of document, and a connection kept open across requests.
class Rules : public ::testing::Test, protected TSiteHost {
 protected:
  void SetUp() override {
    const TTempDir& d = dir_;
    d.Write("site/web/index.html", "home");
    d.Write("site/web/plain.txt", "plain text");
    d.Write("site/web/page.thtml", "<SETVAR params=\"x=7\">page @x\n" + Rows("page", 100));
    d.Write("site/web/page.php", "<?php echo 'php ', $_SERVER['REQUEST_METHOD'] ?? '', \"\\n\"; ?>\n" + Rows("php", 100));
    d.Write("site/web/rec._sdb", ReadSource("/tests/pages/site/forms/rec._sdb"));
    d.Write("site/web/env.exe", "#!/bin/sh\nprintf 'exe %s\\n' \"$REQUEST_METHOD\"\n", 0755);
    d.Write("site/web/cgi-bin/echo.cgi",
            "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\nSet-Cookie: c=1\\r\\n\\r\\n'\n"
            "echo \"method=$REQUEST_METHOD\"\ni=0\nwhile [ $i -lt 200 ]; do echo \"streamed line $i\"; i=$((i+1)); done\n",
            0755);
    d.Write("site/web/lib.dll", "MZ");
    d.Write("site/web/sub/index.html", "sub index");
    d.Write("site/web/style.css", Rows("css", 200));
    d.Write("site/web/small.css", "b { }");
    d.Write("site/web/pic.png", std::string(4096, 'p'));
    d.Write("site/web/errors/404.html", "custom missing");
  }
  void TearDown() override { EXPECT_EQ(StopSite(), 0); }
  static std::string ReadSource(const std::string& relative) {
    std::ifstream in(TESSERA_SOURCE_DIR + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // With `keepAlive` the tests talk on one connection (TClient), else one a request (Http, Get).
  bool Start(const std::string& settings = "", bool keepAlive = true) {
    dir_.Write("prog/tessera.ini", std::string("[Main]\nHttp_KeepAlive=") + (keepAlive ? "True" : "False") +
                                       "\ncbInnerPHP_Checked=False\nEdit1PhpFullName_Text=/usr/bin/php-cgi\n" + settings);
    return StartSite();
  }
  // A request on the kept connection and its whole reply.
  std::string Ask(TClient& client, const std::string& method, const std::string& target,
                  const std::string& headers = "") {
    const std::string body = method == "PUT" || method == "PATCH" ? "a=1" : "";
    EXPECT_TRUE(client.Send(method + " " + target + " HTTP/1.1\r\nHost: h\r\n" + headers + "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    return client.ReadReply(method == "HEAD", std::chrono::seconds(20));
  }
};

constexpr const char* DocumentAllow = "GET, HEAD, POST, OPTIONS";
constexpr const char* ProgramAllow = "GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS";

TEST_F(Rules, EachKindTakesItsMethodsAndTheConnectionStaysUsable) {
  ASSERT_TRUE(Start());
  struct Kind {
    const char* target;
    bool program;  // takes every method (a CGI program, a PHP page)
    const char* says;  // what the program writes for a method it runs, with the method after it
  } kinds[] = {
      {"/plain.txt", false, ""},        {"/page.thtml", false, ""},     {"/rec._sdb", false, ""},
      {"/env.exe", false, ""},          {"/lib.dll", false, ""},        {"/ws_command=x", false, ""},
      {"/session", false, ""},          {"/missing.html", false, ""},   {"/sub", false, ""},
      {"/cgi-bin/echo.cgi", true, "method="}, {"/page.php", true, "php "},
  };
  TClient client(port_);
  for (const auto& k : kinds) {
    for (const char* method : {"OPTIONS", "PUT", "DELETE", "PATCH", "TRACE", "CONNECT", "BREW"}) {
      const std::string what = std::string(method) + " " + k.target;
      const std::string reply = Ask(client, method, k.target);
      const std::string m = method;
      if (m == "BREW") {
        EXPECT_EQ(StatusOf(reply), "HTTP/1.1 501 Not Implemented") << what;
      } else if (m == "TRACE" || m == "CONNECT" || (!k.program && m != "OPTIONS")) {
        EXPECT_EQ(StatusOf(reply), "HTTP/1.1 405 Method Not Allowed") << what;
        EXPECT_EQ(HeaderOf(reply, "Allow"), k.program ? ProgramAllow : DocumentAllow) << what;
      } else if (!k.program) {
        // (The safe header lines every reply carries are not this test's.)
        EXPECT_EQ(WithoutHeaders(reply, {"Date", "X-Content-Type-Options", "X-Frame-Options", "Referrer-Policy"}),
                  std::string("HTTP/1.1 204 No Content\r\nServer: Tessera 1.0\r\nAllow: ") + DocumentAllow +
                      "\r\nConnection: keep-alive\r\n\r\n")
            << what;
      } else {
        // The program decides, and learns the method.
        EXPECT_EQ(StatusOf(reply), "HTTP/1.1 200 OK") << what;
        EXPECT_NE(DecodedBody(reply).find(k.says + m), std::string::npos) << what << "\n" << reply;
      }
      const std::string next = Ask(client, "GET", "/plain.txt");
      ASSERT_EQ(BodyOf(next), "plain text") << "after " << what;
    }
  }
  // The server as a whole.
  ASSERT_TRUE(client.Send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"));
  const std::string server = client.ReadReply();
  EXPECT_EQ(StatusOf(server), "HTTP/1.1 204 No Content");
  EXPECT_EQ(HeaderOf(server, "Allow"), ProgramAllow);
  EXPECT_EQ(StatusOf(Ask(client, "GET", "*")), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(server_->WaitForLine("Command other: BREW"));
}

TEST_F(Rules, HeadSendsWhatGetSendsWithoutTheBody) {
  ASSERT_TRUE(Start());
  TClient client(port_);
  for (const char* target : {"/plain.txt", "/style.css", "/page.thtml?a=1", "/page.php", "/rec._sdb", "/env.exe",
                             "/cgi-bin/echo.cgi", "/lib.dll", "/ws_command=x", "/session", "/missing.html", "/sub?q=1",
                             "/"}) {
    for (const char* accept : {"", "Accept-Encoding: gzip\r\n"}) {
      const std::string get = Ask(client, "GET", target, accept);
      const std::string head = Ask(client, "HEAD", target, accept);
      const std::string getHead = WithoutHeaders(get, {"Date"});
      EXPECT_EQ(WithoutHeaders(head, {"Date"}), getHead.substr(0, getHead.find("\r\n\r\n") + 4)) << target << accept;
      EXPECT_FALSE(BodyOf(get).empty()) << target;
    }
  }
  // The program's output after its head is read and dropped: the connection goes on.
  EXPECT_EQ(BodyOf(Ask(client, "GET", "/plain.txt")), "plain text");
  // The page ran for the HEAD (its run is logged), the program too.
  EXPECT_TRUE(server_->WaitForLine("Command HEAD /cgi-bin/echo.cgi received"));
}

TEST_F(Rules, RequestsAreReadAsTheStandardsSay) {
  ASSERT_TRUE(Start("Limit_HeaderBytes=4096\n", false));
  struct Case {
    const char* what;
    std::string request;
    const char* status;
    const char* body;  // a part the body holds
  } cases[] = {
      {"no Host", "GET /plain.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad Request"},
      {"two Hosts", "GET /plain.txt HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad Request"},
      {"an empty Host", "GET /plain.txt HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200 OK", "plain text"},
      {"HTTP/1.0 without Host", "GET /plain.txt HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "plain text"},
      {"a later HTTP/1.x", "GET /page.thtml HTTP/1.7\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", "page 7"},
      {"HTTP/2.0", "GET /plain.txt HTTP/2.0\r\nHost: h\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", "Version"},
      {"HTTP/3.0", "GET /plain.txt HTTP/3.0\r\nHost: h\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", "Version"},
      {"a long target", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 414 URI Too Long",
       "URI Too Long"},
      {"a long header", "GET /plain.txt HTTP/1.1\r\nHost: h\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "Too Large"},
  };
  for (const auto& c : cases) {
    const std::string reply = Http(port_, c.request);
    EXPECT_EQ(StatusOf(reply), c.status) << c.what;
    EXPECT_NE(BodyOf(reply).find(c.body), std::string::npos) << c.what << "\n" << reply;
  }
  // A folder named without its slash: to the same path with it, the query kept.
  struct Redirect {
    const char* target;
    const char* location;
  } redirects[] = {
      {"/sub", "/sub/"},
      {"/sub?a=1&b=%20", "/sub/?a=1&b=%20"},
      {"//sub", "/sub/"},  // never to another host
      {"/sub/../sub", "/sub/../sub/"},
  };
  for (const auto& r : redirects) {
    const std::string reply = Get(port_, r.target);
    EXPECT_EQ(StatusOf(reply), "HTTP/1.1 301 Moved Permanently") << r.target;
    EXPECT_EQ(HeaderOf(reply, "Location"), r.location) << r.target;
  }
  EXPECT_EQ(BodyOf(Get(port_, "/sub/?a=1")), "sub index");
  // The errors page stands in for a missing document: nothing of its own version goes out.
  const std::string missing = Get(port_, "/nothing.html");
  EXPECT_EQ(StatusOf(missing), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(BodyOf(missing), "custom missing");
  for (const char* header : {"ETag", "Last-Modified", "Accept-Ranges"})
    EXPECT_EQ(HeaderOf(missing, header), "") << header;
  // The server's own pages name their type in lower case.
  EXPECT_EQ(HeaderOf(Get(port_, "/session"), "Content-Type"), "text/html; charset=windows-1251");
}

TEST_F(Rules, PreconditionsThatFailOnAFileAnswer412) {
  ASSERT_TRUE(Start("", false));
  const std::string plain = Get(port_, "/plain.txt");
  const std::string tag = HeaderOf(plain, "ETag");
  ASSERT_FALSE(tag.empty());
  struct stat st {};
  ASSERT_EQ(::stat((dir_.Path() + "/site/web/plain.txt").c_str(), &st), 0);
  const auto date = [](std::time_t t) {
    char text[64];
    std::tm tm {};
    ::gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text);
  };
  struct Case {
    std::string method, target, headers;
    const char* status;
  } cases[] = {
      {"GET", "/plain.txt", "If-Match: " + tag + "\r\n", "HTTP/1.1 200 OK"},
      {"GET", "/plain.txt", "If-Match: \"other\"\r\n", "HTTP/1.1 412 Precondition Failed"},
      {"POST", "/plain.txt", "If-Match: \"other\"\r\n", "HTTP/1.1 412 Precondition Failed"},
      {"HEAD", "/plain.txt", "If-Match: *\r\n", "HTTP/1.1 200 OK"},
      {"GET", "/plain.txt", "If-Unmodified-Since: " + date(st.st_mtime + 60) + "\r\n", "HTTP/1.1 200 OK"},
      {"GET", "/plain.txt", "If-Unmodified-Since: " + date(st.st_mtime - 60) + "\r\n", "HTTP/1.1 412 Precondition Failed"},
      {"GET", "/plain.txt", "If-Match: " + tag + "\r\nIf-Unmodified-Since: " + date(st.st_mtime - 60) + "\r\n",
       "HTTP/1.1 200 OK"},
      // A page is no file whose version a client could name.
      {"GET", "/page.thtml", "If-Match: \"other\"\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    const std::string reply = Http(port_, c.method + " " + c.target + " HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n" +
                                              c.headers + "\r\n");
    EXPECT_EQ(StatusOf(reply), c.status) << c.method << " " << c.headers;
    if (std::string(c.status).find("412") == std::string::npos) continue;
    EXPECT_EQ(HeaderOf(reply, "ETag"), "") << c.headers;
    EXPECT_EQ(HeaderOf(reply, "Last-Modified"), "") << c.headers;
    EXPECT_NE(BodyOf(reply).find("Precondition Failed"), std::string::npos) << c.headers;
  }
}

TEST_F(Rules, TextGoesOutInTheCodingTheClientPrefers) {
  ASSERT_TRUE(Start());
  TClient client(port_);
  struct Case {
    const char* accept;
    const char* coding;  // "" for as it is
  } cases[] = {
      {"", ""},
      {"gzip", "gzip"},
      {"br", "br"},
      {"zstd", "zstd"},
      {"gzip, deflate, br, zstd", "zstd"},
      {"gzip;q=0.9, br;q=0.5", "gzip"},
      {"gzip;q=0.1, br;q=0.2, zstd;q=0", "br"},
      {"identity;q=0", ""},
      {"*;q=0", ""},
      {"gzip;q=0, *", "zstd"},
      {"compress", ""},
  };
  for (const char* target : {"/page.thtml", "/page.php", "/style.css", "/cgi-bin/echo.cgi"}) {
    const std::string plain = Ask(client, "GET", target);
    ASSERT_EQ(StatusOf(plain), "HTTP/1.1 200 OK") << target;
    EXPECT_EQ(HeaderOf(plain, "Vary"), "Accept-Encoding") << target;
    for (const auto& c : cases) {
      const std::string what = std::string(target) + " with " + c.accept;
      const std::string reply = Ask(client, "GET", target, std::string("Accept-Encoding: ") + c.accept + "\r\n");
      EXPECT_EQ(StatusOf(reply), "HTTP/1.1 200 OK") << what;
      EXPECT_EQ(HeaderOf(reply, "Content-Encoding"), c.coding) << what;
      EXPECT_EQ(HeaderOf(reply, "Vary"), "Accept-Encoding") << what;
      EXPECT_EQ(DecodedBody(reply), BodyOf(plain)) << what;
      // (A streamed body is flushed piece by piece as the program writes it: its ratio depends
      // on how its writes fall.)
      if (*c.coding && std::string(target) != "/cgi-bin/echo.cgi") {
        EXPECT_LT(BodyOf(reply).size(), BodyOf(plain).size() / 3) << what;
      }
    }
  }
  // Small files and pictures go as they are, and do not vary.
  for (const char* target : {"/small.css", "/pic.png", "/plain.txt"}) {
    const std::string reply = Ask(client, "GET", target, "Accept-Encoding: gzip, br, zstd\r\n");
    EXPECT_EQ(HeaderOf(reply, "Content-Encoding"), "") << target;
    EXPECT_EQ(HeaderOf(reply, "Vary"), "") << target;
  }
}

TEST_F(Rules, ACompressedFileHasItsOwnTagAndOffersNoRanges) {
  ASSERT_TRUE(Start());
  TClient client(port_);
  const std::string plain = Ask(client, "GET", "/style.css");
  const std::string plainTag = HeaderOf(plain, "ETag");
  EXPECT_EQ(HeaderOf(plain, "Accept-Ranges"), "bytes");
  std::string tags[3];
  int i = 0;
  for (const char* coding : {"zstd", "br", "gzip"}) {
    const std::string accept = std::string("Accept-Encoding: ") + coding + "\r\n";
    const std::string reply = Ask(client, "GET", "/style.css", accept);
    const std::string tag = HeaderOf(reply, "ETag");
    EXPECT_EQ(HeaderOf(reply, "Accept-Ranges"), "none") << coding;
    EXPECT_NE(tag, plainTag) << coding;
    tags[i++] = tag;
    // Revalidated by its own tag; the plain one's names another representation.
    EXPECT_EQ(StatusOf(Ask(client, "GET", "/style.css", accept + "If-None-Match: " + tag + "\r\n")),
              "HTTP/1.1 304 Not Modified") << coding;
    EXPECT_EQ(StatusOf(Ask(client, "GET", "/style.css", accept + "If-None-Match: " + plainTag + "\r\n")),
              "HTTP/1.1 200 OK") << coding;
    // A range of a body made here is not served: the whole body comes.
    const std::string ranged = Ask(client, "GET", "/style.css", accept + "Range: bytes=0-9\r\n");
    EXPECT_EQ(StatusOf(ranged), "HTTP/1.1 200 OK") << coding;
    EXPECT_EQ(DecodedBody(ranged), BodyOf(plain)) << coding;
  }
  EXPECT_NE(tags[0], tags[1]);
  EXPECT_NE(tags[1], tags[2]);
  // The plain file keeps its ranges.
  EXPECT_EQ(StatusOf(Ask(client, "GET", "/style.css", "Range: bytes=0-9\r\n")), "HTTP/1.1 206 Partial Content");
  // HEAD gives the compressed length.
  const std::string get = Ask(client, "GET", "/style.css", "Accept-Encoding: gzip\r\n");
  const std::string head = Ask(client, "HEAD", "/style.css", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(HeaderOf(head, "Content-Length"), std::to_string(BodyOf(get).size()));
}

TEST_F(Rules, PrecompressedSiblingsAreSentAsTheyAre) {
  const std::string css = dir_.Path() + "/site/web/style.css";
  ASSERT_EQ(std::system(("gzip -k -9 " + css + " && brotli -k " + css + " && zstd -q -k " + css).c_str()), 0);
  ASSERT_TRUE(Start());
  TClient client(port_);
  const std::string plain = Ask(client, "GET", "/style.css");
  struct Case {
    const char* accept;
    const char* coding;
    const char* ending;
  } cases[] = {
      {"gzip", "gzip", ".gz"},
      {"br", "br", ".br"},
      {"zstd", "zstd", ".zst"},
      {"gzip;q=0.5, br;q=0.9", "br", ".br"},
  };
  for (const auto& c : cases) {
    const std::string accept = std::string("Accept-Encoding: ") + c.accept + "\r\n";
    const std::string reply = Ask(client, "GET", "/style.css", accept);
    EXPECT_EQ(HeaderOf(reply, "Content-Encoding"), c.coding) << c.accept;
    EXPECT_EQ(HeaderOf(reply, "Vary"), "Accept-Encoding") << c.accept;
    EXPECT_NE(HeaderOf(reply, "Content-Type").find("text/css"), std::string::npos) << c.accept;
    EXPECT_EQ(BodyOf(reply), dir_.Read(std::string("site/web/style.css") + c.ending)) << c.accept;
    EXPECT_EQ(DecodedBody(reply), BodyOf(plain)) << c.accept;
    // A sibling is a file of its own: its own tag, and its ranges.
    EXPECT_EQ(HeaderOf(reply, "Accept-Ranges"), "bytes") << c.accept;
    EXPECT_NE(HeaderOf(reply, "ETag"), HeaderOf(plain, "ETag")) << c.accept;
    const std::string ranged = Ask(client, "GET", "/style.css", accept + "Range: bytes=0-3\r\n");
    EXPECT_EQ(StatusOf(ranged), "HTTP/1.1 206 Partial Content") << c.accept;
    EXPECT_EQ(BodyOf(ranged), BodyOf(reply).substr(0, 4)) << c.accept;
  }
  // A sibling older than the file was made from an earlier version: the file is compressed anew.
  dir_.Write("site/web/style.css", Rows("new css", 200));
  const std::string gz = css + ".gz";
  struct stat st {};
  ASSERT_EQ(::stat(css.c_str(), &st), 0);
  utimbuf old{st.st_mtime - 100, st.st_mtime - 100};
  ASSERT_EQ(::utime(gz.c_str(), &old), 0);
  const std::string fresh = Ask(client, "GET", "/style.css", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(HeaderOf(fresh, "Content-Encoding"), "gzip");
  EXPECT_EQ(DecodedBody(fresh), Rows("new css", 200));
  EXPECT_EQ(HeaderOf(fresh, "Accept-Ranges"), "none");
}

TEST_F(Rules, CompressionCanBeSwitchedOffAndItsTypesAndSizeSet) {
  ASSERT_TRUE(Start("Http_Compression=False\n", false));
  for (const char* target : {"/page.thtml", "/style.css", "/cgi-bin/echo.cgi"}) {
    const std::string reply = Get(port_, target, "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(HeaderOf(reply, "Content-Encoding"), "") << target;
    EXPECT_EQ(HeaderOf(reply, "Vary"), "") << target;
  }
  ASSERT_EQ(StopSite(), 0);
  dir_.Write("prog/tessera.ini", "[Main]\nHttp_CompressMinBytes=4\n[Main.Http_CompressTypes]\nCount=1\nItem0=image/png\n");
  ASSERT_TRUE(StartSite());
  const std::string png = Get(port_, "/pic.png", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(HeaderOf(png, "Content-Encoding"), "gzip");
  EXPECT_EQ(DecodedBody(png), std::string(4096, 'p'));
  EXPECT_EQ(HeaderOf(Get(port_, "/style.css", "Accept-Encoding: gzip\r\n"), "Content-Encoding"), "");
}

}  // namespace
}  // namespace tessera::e2e
