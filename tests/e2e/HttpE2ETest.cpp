// End-to-end tests of the HTTP layer through the real program: persistent connections and
// pipelining, ranges and revalidation, slow clients, the connection cap and the request queue,
// stopping with requests queued, and IPv6.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "Harness.h"

namespace tessera::e2e {
namespace {

using namespace std::chrono_literals;

bool HasLine(const TServer& s, const std::string& text) {
  for (const auto& line : s.Lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// True when this machine has an IPv6 loopback to listen on (some containers have none).
bool HasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A site with a small file, a 100-byte file, a big file, a page and a slow gateway program;
// each test starts the program with its own settings.
class Http : public ::testing::Test, protected TSiteHost {
 protected:
  void SetUp() override {
    dir_.Write("site/web/index.html", "home");
    dir_.Write("site/web/a.html", "file a");
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('0' + i % 10);
    dir_.Write("site/web/hundred.txt", hundred);
    dir_.Write("site/web/big.bin", std::string(16 * 1024 * 1024, 'b'));
    dir_.Write("site/web/page.thtml", "<SETVAR params=\"x=7\">page @x");
    dir_.Write("site/web/slow.exe", "#!/bin/sh\necho begin\nexec sleep 3\n", 0755);
    dir_.Write("site/web/env.exe", "#!/bin/sh\nprintf '%s\\n' \"$REMOTE_ADDR\"\n", 0755);
  }
  void TearDown() override { EXPECT_EQ(StopSite(), 0); }
  bool Start(const std::string& settings, const std::vector<std::string>& args = {}) {
    dir_.Write("prog/tessera.ini", "[Main]\n" + settings);
    return StartSite(args);
  }
};

TEST_F(Http, WithoutKeepAliveEveryReplySaysCloseAndTheConnectionEnds) {
  ASSERT_TRUE(Start(""));
  for (const char* request : {"GET /a.html HTTP/1.1\r\nHost: x\r\n\r\n",
                              "GET /a.html HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n",
                              "GET /a.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"}) {
    TClient c(port_);
    // A second request in the same write is not answered.
    ASSERT_TRUE(c.Send(std::string(request) + request));
    std::string reply = c.ReadReply();
    EXPECT_EQ(StatusOf(reply), "HTTP/1.1 200 OK") << request;
    EXPECT_EQ(HeaderOf(reply, "Connection"), "close") << request;
    EXPECT_FALSE(HeaderOf(reply, "Date").empty()) << request;
    EXPECT_TRUE(c.WaitClosed(5s)) << request;
  }
}

TEST_F(Http, KeepAliveFollowsTheVersionAndTheConnectionHeader) {
  ASSERT_TRUE(Start("Http_KeepAlive=True\n"));
  struct Case {
    const char* request;
    bool kept;
  } cases[] = {
      {"GET /a.html HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /a.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
      {"GET /a.html HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n", false},
      {"GET /a.html HTTP/1.0\r\n\r\n", false},
      {"GET /a.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET /a.html HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"HEAD /a.html HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /page.thtml HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"POST /page.thtml HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nx=1", true},
      {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    TClient client(port_);
    bool head = std::string(c.request).starts_with("HEAD");
    ASSERT_TRUE(client.Send(c.request));
    std::string reply = client.ReadReply(head);
    EXPECT_FALSE(reply.empty()) << c.request;
    EXPECT_EQ(HeaderOf(reply, "Connection"), c.kept ? "keep-alive" : "close") << c.request;
    if (c.kept) {
      ASSERT_TRUE(client.Send("GET /a.html HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(BodyOf(client.ReadReply()), "file a") << c.request;
    } else {
      EXPECT_TRUE(client.WaitClosed(5s)) << c.request;
    }
  }
}

TEST_F(Http, PipelinedRequestsAreAnsweredInOrderUpToTheRequestLimit) {
  ASSERT_TRUE(Start("Http_KeepAlive=True\nLimit_KeepAliveRequests=3\n"));
  TClient c(port_);
  ASSERT_TRUE(c.Send("GET /a.html HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /page.thtml?x=2 HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /hundred.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=0-2\r\n\r\n"
                     "GET /a.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = c.ReadReply(), second = c.ReadReply(), third = c.ReadReply();
  EXPECT_EQ(BodyOf(first), "file a");
  EXPECT_EQ(HeaderOf(first, "Connection"), "keep-alive");
  EXPECT_EQ(BodyOf(second), "page 2\r\n");
  EXPECT_EQ(BodyOf(third), "012");
  // The third is the last one this connection may carry.
  EXPECT_EQ(HeaderOf(third, "Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(5s));
}

// Small files go out with their head in one send; when the socket takes only part of it (a
// client that reads late), the rest must follow intact and in order.
TEST_F(Http, SmallFilesRepliedFasterThanTheClientReadsArriveWhole) {
  std::string file;
  for (int i = 0; i < 12 * 1024; ++i) file += static_cast<char>('a' + i % 23);
  dir_.Write("site/web/small.txt", file);
  ASSERT_TRUE(Start("Http_KeepAlive=True\nLimit_KeepAliveRequests=5000\n"));
  TClient c(port_);
  constexpr int Count = 1000;  // 12 MB of replies: more than the socket buffers hold
  std::string requests;
  for (int i = 0; i < Count; ++i) requests += "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c.Send(requests));
  std::this_thread::sleep_for(200ms);  // (only lets the server fill the buffers first)
  for (int i = 0; i < Count; ++i) {
    std::string reply = c.ReadReply();
    ASSERT_EQ(StatusOf(reply), "HTTP/1.1 200 OK") << i;
    ASSERT_TRUE(BodyOf(reply) == file) << i;
  }
}

// Between requests a kept-alive connection waits without reading again what its last read
// left empty: whatever way the next request comes, it must be read.
TEST_F(Http, AKeptAliveConnectionReadsItsNextRequestHoweverItComes) {
  dir_.Write("site/web/nap.exe", "#!/bin/sh\nsleep 0.5\necho nap\n", 0755);
  ASSERT_TRUE(Start("Http_KeepAlive=True\n"));
  const std::string get = "GET /a.html HTTP/1.1\r\nHost: x\r\n";
  // Headers longer than any single read of the server's.
  const std::string filler = "X-Fill: " + std::string(3000, 'f') + "\r\n";
  const std::string bigger = "X-Fill: " + std::string(9000, 'f') + "\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one by one, with a pause before each
    std::vector<std::string> bodies;  // of the replies
  } cases[] = {
      {"whole", {get + "\r\n"}, {"file a"}},
      {"in pieces", {"GET /a.ht", "ml HTTP/1.1\r\nHost: x\r", "\n\r\n"}, {"file a"}},
      {"a long header", {get + filler + "\r\n"}, {"file a"}},
      {"a longer header in pieces", {get + bigger, filler + "\r\n"}, {"file a"}},
      {"after a body", {"POST /page.thtml HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n", "x=1"}, {"page 1\r\n"}},
      // The next request comes while the program runs: the loop meets it before it waits.
      {"while a program runs", {"GET /nap.exe HTTP/1.1\r\nHost: x\r\n\r\n", get + "\r\n"}, {"nap\r\n", "file a"}},
  };
  for (const std::string& first : {get + "\r\n", get + bigger + "\r\n"}) {
    TClient c(port_);
    ASSERT_TRUE(c.Send(first));
    EXPECT_EQ(BodyOf(c.ReadReply()), "file a");
    for (const auto& k : cases) {
      for (const auto& piece : k.pieces) {
        std::this_thread::sleep_for(50ms);  // the server waits idle, or runs the request, meanwhile
        ASSERT_TRUE(c.Send(piece)) << k.name;
      }
      for (const auto& body : k.bodies) {
        std::string reply = c.ReadReply();
        EXPECT_EQ(StatusOf(reply), "HTTP/1.1 200 OK") << k.name;
        EXPECT_EQ(HeaderOf(reply, "Connection"), "keep-alive") << k.name;
        EXPECT_EQ(BodyOf(reply), body) << k.name;
      }
    }
  }
}

// One connection is served by one thread throughout: each file still gets its own type,
// whatever that thread answered before it.
TEST_F(Http, FilesInTurnOnOneConnectionGetEachItsOwnType) {
  for (const char* name : {"b.css", "c.PNG", "d.png", "noext", "e.d/noext", "f."})
    dir_.Write(std::string("site/web/") + name, "x");
  ASSERT_TRUE(Start("Http_KeepAlive=True\n"));
  struct Case {
    const char* target;
    const char* type;  // how the Content-Type begins
  } cases[] = {
      {"/a.html", "text/html"},         {"/b.css", "text/css"},
      {"/c.PNG", "image/png"},          {"/d.png", "image/png"},
      {"/noext", "application/octet-stream"}, {"/e.d/noext", "application/octet-stream"},
      {"/f.", "application/octet-stream"},    {"/a.html", "text/html"},
      {"/e.d/noext", "application/octet-stream"},
  };
  TClient c(port_);
  for (const auto& k : cases) {
    ASSERT_TRUE(c.Send(std::string("GET ") + k.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string reply = c.ReadReply();
    EXPECT_EQ(StatusOf(reply), "HTTP/1.1 200 OK") << k.target;
    EXPECT_TRUE(HeaderOf(reply, "Content-Type").starts_with(k.type)) << k.target << ": " << HeaderOf(reply, "Content-Type");
  }
}

TEST_F(Http, AnIdleKeptAliveConnectionIsClosedAfterItsTime) {
  ASSERT_TRUE(Start("Http_KeepAlive=True\nLimit_KeepAliveSeconds=1\n"));
  TClient c(port_);
  ASSERT_TRUE(c.Send("GET /a.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(BodyOf(c.ReadReply()), "file a");
  EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_TRUE(server_->WaitForLine("idle too long: closed"));
}

TEST_F(Http, FilesAnswerRangesAndConditionalRequests) {
  ASSERT_TRUE(Start(""));
  std::string plain = Get(port_, "/hundred.txt");
  std::string etag = HeaderOf(plain, "ETag"), modified = HeaderOf(plain, "Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(HeaderOf(plain, "Accept-Ranges"), "bytes");
  struct Case {
    std::string headers;
    const char* status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"Range: bytes=0-9\r\n", "HTTP/1.1 206 Partial Content", "0123456789", "bytes 0-9/100"},
      {"Range: bytes=95-\r\n", "HTTP/1.1 206 Partial Content", "56789", "bytes 95-99/100"},
      {"Range: bytes=-3\r\n", "HTTP/1.1 206 Partial Content", "789", "bytes 97-99/100"},
      {"Range: bytes=90-500\r\n", "HTTP/1.1 206 Partial Content", "0123456789", "bytes 90-99/100"},
      {"Range: bytes=100-\r\n", "HTTP/1.1 416 Range Not Satisfiable", "", "bytes */100"},
      {"Range: bytes=0-1,5-6\r\n", "HTTP/1.1 200 OK", plain.substr(plain.size() - 100), ""},
      {"Range: lines=0-1\r\n", "HTTP/1.1 200 OK", plain.substr(plain.size() - 100), ""},
      {"Range: bytes=0-1\r\nIf-Range: \"other\"\r\n", "HTTP/1.1 200 OK", plain.substr(plain.size() - 100), ""},
      {"Range: bytes=0-1\r\nIf-Range: " + etag + "\r\n", "HTTP/1.1 206 Partial Content", "01", "bytes 0-1/100"},
      {"If-None-Match: " + etag + "\r\n", "HTTP/1.1 304 Not Modified", "", ""},
      {"If-None-Match: \"x\", W/" + etag + "\r\n", "HTTP/1.1 304 Not Modified", "", ""},
      {"If-None-Match: \"x\"\r\nIf-Modified-Since: " + modified + "\r\n", "HTTP/1.1 200 OK",
       plain.substr(plain.size() - 100), ""},
      {"If-Modified-Since: " + modified + "\r\n", "HTTP/1.1 304 Not Modified", "", ""},
      {"If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n", "HTTP/1.1 200 OK",
       plain.substr(plain.size() - 100), ""},
      {"If-Modified-Since: yesterday\r\n", "HTTP/1.1 200 OK", plain.substr(plain.size() - 100), ""},
  };
  for (const auto& c : cases) {
    std::string reply = Get(port_, "/hundred.txt", c.headers);
    EXPECT_EQ(StatusOf(reply), c.status) << c.headers;
    EXPECT_EQ(BodyOf(reply), c.body) << c.headers;
    EXPECT_EQ(HeaderOf(reply, "Content-Range"), c.contentRange) << c.headers;
    EXPECT_EQ(HeaderOf(reply, "ETag"), etag) << c.headers;
  }
  // Pages are neither ranged nor revalidated.
  std::string page = Get(port_, "/page.thtml", "Range: bytes=0-1\r\nIf-None-Match: *\r\n");
  EXPECT_EQ(StatusOf(page), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(page), "page 7\r\n");
  EXPECT_EQ(HeaderOf(page, "ETag"), "");
  EXPECT_EQ(HeaderOf(page, "Accept-Ranges"), "");
  EXPECT_FALSE(HeaderOf(page, "Date").empty());
}

TEST_F(Http, SlowClientsAreCutOffWithoutHoldingTheOnlyHandler) {
  ASSERT_TRUE(Start("Limit_ClientSeconds=1\nLimit_Threads=1\nLimit_BodyBytes=6000\n"));
  struct Case {
    std::string sent;
    const char* logLine;
  } cases[] = {
      {"GET /a.html HTTP/1.1\r\nHost: x\r\n", "Client too slow sending the header"},
      {"POST /page.thtml HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nx=1", "Client too slow sending the body"},
  };
  std::vector<std::unique_ptr<TClient>> slow;
  for (const auto& c : cases) {
    slow.push_back(std::make_unique<TClient>(port_));
    ASSERT_TRUE(slow.back()->Send(c.sent));
  }
  // Meanwhile an ordinary request is answered.
  EXPECT_EQ(BodyOf(Get(port_, "/a.html")), "file a");
  for (std::size_t i = 0; i < slow.size(); ++i) {
    std::string reply = slow[i]->ReadReply(false, 10s);
    EXPECT_EQ(StatusOf(reply), "HTTP/1.1 408 Request Timeout") << cases[i].logLine;
    EXPECT_TRUE(slow[i]->WaitClosed(5s)) << cases[i].logLine;
    EXPECT_TRUE(server_->WaitForLine(cases[i].logLine)) << cases[i].logLine;
  }
  // A reader that takes nothing of a big file is closed, and again the server keeps serving.
  TClient reader(port_);
  ASSERT_TRUE(reader.Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(server_->WaitForLine("Client too slow reading the reply", 10000ms));
  std::size_t got = 0;
  EXPECT_TRUE(reader.WaitClosed(10s, &got));
  EXPECT_LT(got, 16u * 1024 * 1024);
  EXPECT_EQ(BodyOf(Get(port_, "/a.html")), "file a");
}

TEST_F(Http, ConnectionsPastTheCapAreClosedAtOnce) {
  ASSERT_TRUE(Start("Limit_Connections=2\nLimit_ClientSeconds=5\n"));
  TClient a(port_), b(port_);
  ASSERT_TRUE(a.Send("GET /a.html HTTP/1.1\r\n"));
  ASSERT_TRUE(b.Send("GET /a.html HTTP/1.1\r\n"));
  // Once the server counts both, a third is closed at once, before a byte of a reply (tried
  // again while the two may still be on their way in).
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    TClient third(port_);
    ASSERT_TRUE(third.Send("GET /a.html HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::size_t got = 0;
    refused = third.WaitClosed(3s, &got) && got == 0;
    if (!refused) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(server_->WaitForLine("Connection limit of 2 reached"));
  // Once one of them is done, there is room again.
  ASSERT_TRUE(a.Send("Host: x\r\n\r\n"));
  EXPECT_EQ(BodyOf(a.ReadReply()), "file a");
  ASSERT_TRUE(a.WaitClosed(3s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(BodyOf(Get(port_, "/a.html")), "file a");
}

TEST_F(Http, PastAFullQueueRequestsGet503AndAStopAnswersTheQueuedOnes) {
  ASSERT_TRUE(Start("Limit_Threads=1\nLimit_Queue=1\n"));
  std::string running, queued;
  std::thread first([&] { running = Get(port_, "/slow.exe"); });
  ASSERT_TRUE(server_->WaitForLine("Command GET /slow.exe"));
  // Pages wait for the pool (plain files do not: see below).
  std::thread second([&] { queued = Get(port_, "/page.thtml"); });
  std::this_thread::sleep_for(300ms);
  std::string refused = Get(port_, "/page.thtml");
  EXPECT_EQ(StatusOf(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(HeaderOf(refused, "Retry-After"), "1");
  EXPECT_TRUE(server_->WaitForLine("Request queue full"));
  // The stop answers the queued request and ends within seconds although a program runs.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  first.join();
  second.join();
  EXPECT_EQ(StatusOf(queued), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(HeaderOf(queued, "Retry-After"), "5");
  // The program that ran was ended by the stop: its cut output is no reply.
  EXPECT_EQ(StatusOf(running), "HTTP/1.1 503 Service Unavailable");
}

// A request for a plain file needs no pool thread: it is answered while the only one runs a
// program and the queue is full, with everything a file reply has and the usual log lines.
TEST_F(Http, PlainFilesAreAnsweredWhileThePoolIsBusy) {
  ASSERT_TRUE(Start("Limit_Threads=1\nLimit_Queue=1\n"));
  dir_.Write("site/web/errors/404.html", "missing here");
  std::string running, queued;
  std::thread first([&] { running = Get(port_, "/slow.exe"); });
  ASSERT_TRUE(server_->WaitForLine("Command GET /slow.exe"));
  std::thread second([&] { queued = Get(port_, "/page.thtml"); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(StatusOf(Get(port_, "/page.thtml")), "HTTP/1.1 503 Service Unavailable");

  std::string whole = Get(port_, "/hundred.txt");
  EXPECT_EQ(StatusOf(whole), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(whole).size(), 100u);
  std::string etag = HeaderOf(whole, "ETag");
  EXPECT_FALSE(etag.empty());
  EXPECT_FALSE(HeaderOf(whole, "Date").empty());
  struct Case {
    std::string target, headers;
    const char* status;
    std::string body;
  } cases[] = {
      {"/hundred.txt", "Range: bytes=10-12\r\n", "HTTP/1.1 206 Partial Content", "012"},
      {"/hundred.txt", "If-None-Match: " + etag + "\r\n", "HTTP/1.1 304 Not Modified", ""},
      {"/", "", "HTTP/1.1 200 OK", "home"},  // the folder's index file
      {"/nothing.html", "", "HTTP/1.1 404 Not Found", "missing here"},
      {"/nothing.thtml", "", "HTTP/1.1 404 Not Found", "missing here"},
      {"/../outside.txt", "", "HTTP/1.1 403 Forbidden", "Access denied"},
      {"/a%2Fb.html", "", "HTTP/1.1 400 Bad Request", "Bad Request"},
  };
  for (const auto& c : cases) {
    std::string reply = Get(port_, c.target, c.headers);
    EXPECT_EQ(StatusOf(reply), c.status) << c.target << " " << c.headers;
    EXPECT_NE(BodyOf(reply).find(c.body), std::string::npos) << c.target << " " << c.headers;
  }
  // The log shows each as the dispatcher always wrote it.
  const std::string web = dir_.Path() + "/site/web/";
  EXPECT_TRUE(server_->WaitForLine("Command GET /hundred.txt received from 127.0.0.1:"));
  EXPECT_TRUE(server_->WaitForLine("Serving file " + web + "hundred.txt (100 bytes / 100 bytes sent) to 127.0.0.1:"));
  EXPECT_TRUE(server_->WaitForLine("Serving file " + web + "hundred.txt (100 bytes / 3 bytes sent) to 127.0.0.1:"));
  EXPECT_TRUE(server_->WaitForLine("Serving file " + web + "errors/404.html (12 bytes / 12 bytes sent) to 127.0.0.1:"));
  EXPECT_EQ(server_->Stop(), 0);
  first.join();
  second.join();
  EXPECT_EQ(StatusOf(queued), "HTTP/1.1 503 Service Unavailable");
}

// Files of a site that requires a login are not sent without it.
TEST_F(Http, PlainFilesOfAnAuthenticatedSiteAskForTheLogin) {
  ASSERT_TRUE(Start("cbAuthentication_Checked=True\n"));
  for (const char* target : {"/a.html", "/hundred.txt", "/missing.html"}) {
    std::string reply = Get(port_, target, "Range: bytes=0-1\r\n");
    EXPECT_EQ(StatusOf(reply), "HTTP/1.1 401 Unauthorized") << target;
    EXPECT_EQ(HeaderOf(reply, "WWW-Authenticate"), "Basic realm=\"Vireo http server tessera\"") << target;
    EXPECT_EQ(BodyOf(reply).find("file a"), std::string::npos) << target;
  }
}

// A user whose login the server remembers gets plain files without a pool thread, by the rules
// of the pool: what the login records cannot decide from memory (other credentials, none) and
// whatever else needs the pool (a missing document's errors page, a page) still waits for it.
TEST_F(Http, RememberedLoginsGetPlainFilesWhileThePoolIsBusy) {
  dir_.Write("site/auth/index.thtml", "<if flag=\"@LOGON_PASSWORD\" value=\"alpha\">ok</if>");
  ASSERT_TRUE(Start("cbAuthentication_Checked=True\nLimit_Threads=1\nLimit_Queue=1\n"));
  const std::string ann = "Authorization: Basic YW5uOmFscGhh\r\n";  // ann:alpha
  // The login: a new record is idle, the next request runs the page.
  EXPECT_EQ(StatusOf(Get(port_, "/a.html", ann)), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(BodyOf(Get(port_, "/a.html", ann)), "file a");
  std::string running, queued;
  std::thread first([&] { running = Get(port_, "/slow.exe", ann); });
  ASSERT_TRUE(server_->WaitForLine("Command GET /slow.exe"));
  std::thread second([&] { queued = Get(port_, "/page.thtml", ann); });
  std::this_thread::sleep_for(300ms);
  struct Case {
    std::string target, headers;
    const char* status;
    std::string body;
  } cases[] = {
      {"/a.html", ann, "HTTP/1.1 200 OK", "file a"},
      {"/hundred.txt", ann + "Range: bytes=10-12\r\n", "HTTP/1.1 206 Partial Content", "012"},
      {"/", ann, "HTTP/1.1 200 OK", "home"},
      {"/a.html", "Authorization: Basic YW5uOndyb25n\r\n", "HTTP/1.1 503 Service Unavailable", ""},  // ann:wrong
      {"/a.html", "", "HTTP/1.1 503 Service Unavailable", ""},
      {"/missing.html", ann, "HTTP/1.1 503 Service Unavailable", ""},
      {"/page.thtml", ann, "HTTP/1.1 503 Service Unavailable", ""},
  };
  for (const auto& c : cases) {
    std::string reply = Get(port_, c.target, c.headers);
    EXPECT_EQ(StatusOf(reply), c.status) << c.target << " " << c.headers;
    EXPECT_NE(BodyOf(reply).find(c.body), std::string::npos) << c.target << " " << c.headers;
  }
  EXPECT_EQ(server_->Stop(), 0);
  first.join();
  second.join();
  EXPECT_EQ(StatusOf(queued), "HTTP/1.1 503 Service Unavailable");
}

// The loop keeps a file it sent open while the name leads to it unchanged: whatever happens to
// the file between two requests on one connection, the next reply is the file as it is then.
TEST_F(Http, AKeptFileIsSentAsItIsNow) {
  ASSERT_TRUE(Start("Http_KeepAlive=True\n"));
  const std::string path = dir_.Path() + "/site/web/kept.txt";
  dir_.Write("site/web/kept.txt", "one");
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* status;
    const char* body;
  } cases[] = {
      {"first", [] {}, "HTTP/1.1 200 OK", "one"},
      {"again", [] {}, "HTTP/1.1 200 OK", "one"},
      {"replaced by a rename", [&] {
         dir_.Write("site/web/kept.new", "second");
         std::filesystem::rename(dir_.Path() + "/site/web/kept.new", path);
       }, "HTTP/1.1 200 OK", "second"},
      {"written over in place", [&] { dir_.Write("site/web/kept.txt", "third"); }, "HTTP/1.1 200 OK", "third"},
      {"grown", [&] { dir_.Write("site/web/kept.txt", "the fourth"); }, "HTTP/1.1 200 OK", "the fourth"},
      {"deleted", [&] { std::filesystem::remove(path); }, "HTTP/1.1 404 Not Found", ""},
      {"made again", [&] { dir_.Write("site/web/kept.txt", "five"); }, "HTTP/1.1 200 OK", "five"},
      {"made a folder", [&] {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       }, "HTTP/1.1 301 Moved Permanently", ""},
  };
  TClient client(port_);
  std::string lastTag;
  for (const auto& c : cases) {
    c.change();
    ASSERT_TRUE(client.Send("GET /kept.txt HTTP/1.1\r\nHost: x\r\n\r\n")) << c.what;
    std::string reply = client.ReadReply();
    EXPECT_EQ(StatusOf(reply), c.status) << c.what;
    if (std::string(c.status) != "HTTP/1.1 200 OK") continue;
    EXPECT_EQ(BodyOf(reply), c.body) << c.what;
    // Each new content is a new version of the file.
    std::string tag = HeaderOf(reply, "ETag");
    if (std::string(c.what) != "again") {
      EXPECT_NE(tag, lastTag) << c.what;
    }
    lastTag = tag;
  }
}

// A kept file that is no longer asked for is closed after a few seconds: deleted, it does not
// keep its disk space.
TEST_F(Http, AKeptFileIsClosedOnceNoLongerAskedFor) {
  ASSERT_TRUE(Start("Http_KeepAlive=True\n"));
  dir_.Write("site/web/gone.txt", "soon gone");
  EXPECT_EQ(BodyOf(Get(port_, "/gone.txt", "Connection: close\r\n")), "soon gone");
  std::filesystem::remove(dir_.Path() + "/site/web/gone.txt");
  auto holdsIt = [&] {
    const std::string fds = "/proc/" + std::to_string(server_->Pid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec).string().find("gone.txt") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(holdsIt());
  bool closed = false;
  for (int i = 0; i < 150 && !closed; ++i) {
    std::this_thread::sleep_for(100ms);
    closed = !holdsIt();
  }
  EXPECT_TRUE(closed);
}

// A plain file is opened before anything else is looked up: a FIFO among the files must not
// hold the event loop until a writer comes, and stays no document.
TEST_F(Http, ANamedPipeIsNoFileAndHoldsNothingUp) {
  ASSERT_EQ(::mkfifo((dir_.Path() + "/site/web/pipe.html").c_str(), 0644), 0);
  ASSERT_TRUE(Start("Limit_IoThreads=1\n"));
  EXPECT_EQ(StatusOf(Get(port_, "/pipe.html")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(BodyOf(Get(port_, "/a.html")), "file a");
}

// Several loops share the listening socket: with many connections open at once, each is
// answered by whichever loop took it.
TEST_F(Http, ManyConnectionsOverSeveralLoopsAreEachAnswered) {
  ASSERT_TRUE(Start("Limit_IoThreads=4\nHttp_KeepAlive=True\n"));
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<TClient>(port_));
  for (int round = 0; round < 2; ++round) {
    for (auto& client : clients) ASSERT_TRUE(client->Send("GET /a.html HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (auto& client : clients) EXPECT_EQ(BodyOf(client->ReadReply()), "file a") << round;
  }
}

TEST_F(Http, ListensWhereItIsToldAndShowsIpv6Clients) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  struct Case {
    const char* address;
    const char* startLine;
    bool v4, v6;
  } cases[] = {
      {"", "Listening for HTTP connections on :", true, true},
      {"::1", "Listening for HTTP connections on [::1]:", false, true},
      {"127.0.0.1", "Listening for HTTP connections on 127.0.0.1:", true, false},
  };
  for (const auto& c : cases) {
    // Several event loops, listening on copies of one socket.
    ASSERT_TRUE(Start(std::string("Limit_IoThreads=3\nListen_Address=") + c.address + "\n")) << c.address;
    EXPECT_TRUE(HasLine(*server_, c.startLine + std::to_string(port_) + ".")) << c.address;
    for (bool v6 : {false, true}) {
      TClient client(port_, v6 ? "::1" : "127.0.0.1");
      bool expected = v6 ? c.v6 : c.v4;
      ASSERT_EQ(client.Connected(), expected) << c.address << (v6 ? " over IPv6" : " over IPv4");
      if (!expected) continue;
      ASSERT_TRUE(client.Send("GET /env.exe HTTP/1.1\r\nHost: x\r\n\r\n"));
      // The gateway program sees the client's own address: IPv4 clients without a mapping.
      EXPECT_EQ(BodyOf(client.ReadReply()), v6 ? "::1\r\n" : "127.0.0.1\r\n") << c.address;
    }
    if (c.v6) {
      EXPECT_TRUE(server_->WaitForLine("Command GET /env.exe received from ::1:")) << c.address;
    }
    EXPECT_EQ(StopSite(), 0);
  }
  EXPECT_FALSE(Start("Listen_Address=no.such.address\n"));
  EXPECT_EQ(server_->Wait(5s), 1);
  EXPECT_TRUE(HasLine(*server_, "Listen address no.such.address is not an IP address"));
}

}  // namespace
}  // namespace tessera::e2e
