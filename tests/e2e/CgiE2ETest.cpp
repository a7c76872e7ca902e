// CGI programs end to end: ".cgi" files in the gateway folder get the request as CGI/1.1 and
// answer with their own head and bytes, which go out while the program writes them; git's own
// HTTP backend serves a clone and a push.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Harness.h"

namespace tessera::e2e {
namespace {

namespace fs = std::filesystem;

class CgiSite : public ::testing::Test, protected TSiteHost {
 protected:
  void SetUp() override {
    const TTempDir& d = dir_;
    d.Write("site/web/cgi-bin/env.cgi",
            "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\nX-Program: env\\r\\n\\r\\n'\n"
            "for v in GATEWAY_INTERFACE REQUEST_METHOD SCRIPT_NAME PATH_INFO QUERY_STRING CONTENT_LENGTH "
            "CONTENT_TYPE HTTP_X_TEST REMOTE_ADDR SERVER_PROTOCOL; do eval \"echo $v=\\$$v\"; done\n"
            "echo \"folder=$(pwd)\"\nprintf body=\ncat\n",
            0755);
    d.Write("site/web/cgi-bin/bytes.cgi",
            "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\n\\n\\000\\r\\n\\377\\r\\r\\n'\n", 0755);
    d.Write("site/web/cgi-bin/status.cgi",
            "#!/bin/sh\nprintf 'Status: 418 Teapot\\nSet-Cookie: a=1\\nSet-Cookie: b=2\\n\\nshort and stout'\n", 0755);
    d.Write("site/web/cgi-bin/away.cgi", "#!/bin/sh\nprintf 'Location: /elsewhere\\n\\n'\n", 0755);
    d.Write("site/web/cgi-bin/nohead.cgi", "#!/bin/sh\necho just text\n", 0755);
    d.Write("site/web/cgi-bin/slow.cgi", "#!/bin/sh\nprintf 'X: 1\\n\\n'\nexec sleep 60\n", 0755);
    d.Write("site/web/cgi-bin/loud.cgi", "#!/bin/sh\nprintf 'X: 1\\n\\n'\nexec yes\n", 0755);
    // The same program outside the gateway folder is a file like any other; an ".exe" keeps its
    // line rule.
    d.Write("site/web/elsewhere.cgi", "#!/bin/sh\necho not run\n", 0755);
    d.Write("site/web/cgi-bin/lines.exe", "#!/bin/sh\nprintf 'a\\nb\\rc'\n", 0755);
    // Three seconds: a shell started on a loaded machine still writes its head well within them.
    d.Write("prog/tessera.ini", "[Main]\nLimit_GatewaySeconds=3\nLimit_OutputBytes=4096\n");
    ASSERT_TRUE(StartSite());
  }
  void TearDown() override { EXPECT_EQ(StopSite(), 0); }
};

TEST_F(CgiSite, AProgramGetsTheRequestAsCgiAndItsBodyOnStandardInput) {
  const std::string reply = Http(port_,
      std::string("POST /cgi-bin/env.cgi/some/where%20else?x=1&y=%20 HTTP/1.1\r\nHost: h\r\nX-Test: yes\r\n"
                  "Content-Type: text/x\r\nContent-Length: 9\r\n\r\n") + std::string("body\0here", 9));
  EXPECT_EQ(StatusOf(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\nX-Program: env\r\n"), std::string::npos) << reply;
  EXPECT_EQ(BodyOf(reply),
            "GATEWAY_INTERFACE=CGI/1.1\nREQUEST_METHOD=POST\nSCRIPT_NAME=/cgi-bin/env.cgi\n"
            "PATH_INFO=/some/where else\nQUERY_STRING=x=1&y=%20\nCONTENT_LENGTH=9\nCONTENT_TYPE=text/x\n"
            "HTTP_X_TEST=yes\nREMOTE_ADDR=127.0.0.1\nSERVER_PROTOCOL=HTTP/1.1\n"
            "folder=" + dir_.Path() + "/site/web/cgi-bin\nbody=body" + std::string(1, '\0') + "here");
}

// However the program's name is spelled, it is run, never sent as a file.
TEST_F(CgiSite, AProgramIsRunWhateverTheSpellingOfItsName) {
  for (const char* target : {"/cgi-bin/env.cgi", "/cgi-bin/env%2Ecgi", "/cgi-bin/env%2ecgi/x",
                             "/cgi-bin/%65nv.cgi", "/cgi-bin//env.cgi", "/cgi-bin/./env.cgi"}) {
    const std::string reply = Get(port_, target);
    EXPECT_EQ(StatusOf(reply), "HTTP/1.1 200 OK") << target;
    EXPECT_TRUE(BodyOf(reply).starts_with("GATEWAY_INTERFACE=CGI/1.1\n")) << target << "\n" << reply;
    EXPECT_EQ(reply.find("#!/bin/sh"), std::string::npos) << target;
  }
}

TEST_F(CgiSite, TheHeadBecomesTheRepliesAndTheBodyGoesOutAsBytes) {
  std::string reply = Get(port_, "/cgi-bin/bytes.cgi");
  EXPECT_NE(reply.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos) << reply;
  EXPECT_EQ(BodyOf(reply), std::string("\0\r\n\xff\r\r\n", 7));
  reply = Get(port_, "/cgi-bin/status.cgi");
  EXPECT_EQ(StatusOf(reply).substr(0, 12), "HTTP/1.1 418");
  EXPECT_NE(reply.find("\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"), std::string::npos) << reply;
  // A program that names no type gets the server's, with the site's charset as every page.
  EXPECT_NE(reply.find("\r\nContent-Type: text/html; charset="), std::string::npos) << reply;
  EXPECT_EQ(BodyOf(reply), "short and stout");
  reply = Get(port_, "/cgi-bin/away.cgi");
  EXPECT_EQ(StatusOf(reply), "HTTP/1.1 302 Found");
  EXPECT_NE(reply.find("\r\nLocation: /elsewhere\r\n"), std::string::npos) << reply;
  // A program that sends no head has failed as a gateway.
  EXPECT_EQ(StatusOf(Get(port_, "/cgi-bin/nohead.cgi")), "HTTP/1.1 502 Bad Gateway");
  EXPECT_TRUE(server_->WaitForLine("nohead.cgi sent no CGI header lines"));
  // Outside the gateway folder nothing runs; ".exe" programs keep their lines.
  EXPECT_EQ(BodyOf(Get(port_, "/elsewhere.cgi")), "#!/bin/sh\necho not run\n");
  EXPECT_EQ(BodyOf(Get(port_, "/cgi-bin/lines.exe")), "a\r\nb\r\nc\r\n");
}

// The body goes out as the program writes it, so a program stopped by a limit leaves the reply
// it began: cut short, never followed by another.
TEST_F(CgiSite, TheTimeLimitAndTheOutputCapApply) {
  std::string reply = Get(port_, "/cgi-bin/slow.cgi");
  EXPECT_EQ(StatusOf(reply), "HTTP/1.1 200 OK");
  EXPECT_TRUE(server_->WaitForLine("slow.cgi stopped after 3 seconds: time limit"));
  reply = Get(port_, "/cgi-bin/loud.cgi");
  EXPECT_EQ(StatusOf(reply), "HTTP/1.1 200 OK");
  const std::string body = BodyOf(reply);
  EXPECT_LE(body.size(), 4096u);
  EXPECT_EQ(body.find_first_not_of("y\n"), std::string::npos) << body;
  EXPECT_EQ(reply.find("502"), std::string::npos);
  EXPECT_TRUE(server_->WaitForLine("loud.cgi stopped after more than 4096 bytes of output"));
}

// The body reaches the program's standard input byte for byte, and the query its QUERY_STRING,
// whatever the body holds and however it was framed.
TEST_F(CgiSite, TheBodyAndTheQueryReachTheProgramApart) {
  const std::string binary("a=1\r\n\0\xff\r\nq=2\r\n", 15);
  struct Case {
    const char* name;
    std::string request;
    std::string query, body;
  } cases[] = {
      {"length", "POST /cgi-bin/env.cgi?q=1&r=%0D%0A HTTP/1.1\r\nHost: h\r\nContent-Length: 15\r\n\r\n" + binary,
       "q=1&r=%0D%0A", binary},
      {"chunked", "POST /cgi-bin/env.cgi?q=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\n" + binary.substr(0, 5) + "\r\na\r\n" + binary.substr(5) + "\r\n0\r\n\r\n",
       "q=1", binary},
      {"chunked, no query", "POST /cgi-bin/env.cgi HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "f\r\n" + binary + "\r\n0\r\n\r\n",
       "", binary},
      {"query only", "GET /cgi-bin/env.cgi?x=%0D%0A HTTP/1.1\r\nHost: h\r\n\r\n", "x=%0D%0A", ""},
  };
  for (const auto& c : cases) {
    const std::string body = BodyOf(Http(port_, c.request));
    EXPECT_NE(body.find("\nQUERY_STRING=" + c.query + "\n"), std::string::npos) << c.name << "\n" << body;
    if (!c.body.empty()) {
      EXPECT_NE(body.find("\nCONTENT_LENGTH=" + std::to_string(c.body.size()) + "\n"), std::string::npos)
          << c.name << "\n" << body;
    }
    EXPECT_TRUE(body.ends_with("\nbody=" + c.body)) << c.name << "\n" << body;
  }
}

// Long and large runs: generous limits, connections kept open.
class CgiStreamSite : public ::testing::Test, protected TSiteHost {
 protected:
  void SetUp() override {
    const TTempDir& d = dir_;
    // Writes a first piece, then waits (half a minute at most) for the file its query names.
    d.Write("site/web/cgi-bin/pieces.cgi",
            "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nfirst piece|'\ni=0\n"
            "while [ ! -e \"$QUERY_STRING\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
            "printf 'second piece'\n",
            0755);
    d.Write("site/web/cgi-bin/length.cgi", "#!/bin/sh\nprintf 'Content-Length: 5\\n\\nhello'\n", 0755);
    d.Write("site/web/cgi-bin/over.cgi", "#!/bin/sh\nprintf 'Content-Length: 5\\n\\nhello world'\n", 0755);
    d.Write("site/web/cgi-bin/short.cgi", "#!/bin/sh\nprintf 'Content-Length: 10\\n\\nhello'\n", 0755);
    d.Write("site/web/cgi-bin/big.cgi",
            "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\n\\n'\nexec head -c 67108864 /dev/zero\n", 0755);
    d.Write("site/web/plain.txt", "plain");
    d.Write("prog/tessera.ini",
            "[Main]\nLimit_GatewaySeconds=600\nLimit_OutputBytes=268435456\nHttp_KeepAlive=True\n");
    ASSERT_TRUE(StartSite());
  }
  void TearDown() override { EXPECT_EQ(StopSite(), 0); }

  // A figure of the server's memory from /proc, in KiB ("VmRSS", "VmHWM").
  long MemoryKiB(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(server_->Pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
  }
};

// The client has the head and the first piece while the program still runs (it ends only once
// the test has seen them), framed in chunks for an HTTP/1.1 client (whether or not the
// connection stays open, so that a cut reply shows), else up to the close.
TEST_F(CgiStreamSite, TheClientGetsEachPieceWhileTheProgramRuns) {
  const std::chrono::seconds wait(20);  // less than the program waits for its file
  struct Case {
    const char* name;
    std::string version, headers;
    bool chunked, staysOpen;
  } cases[] = {
      {"http11-keepalive", "HTTP/1.1", "Host: h\r\n", true, true},
      {"http11-close", "HTTP/1.1", "Host: h\r\nConnection: close\r\n", true, false},
      {"http10", "HTTP/1.0", "", false, false},
  };
  for (const auto& c : cases) {
    const std::string marker = dir_.Path() + "/go-" + c.name;
    TClient client(port_);
    ASSERT_TRUE(client.Send("GET /cgi-bin/pieces.cgi?" + marker + " " + c.version + "\r\n" + c.headers + "\r\n"));
    const std::string head = client.ReadUntil("\r\n\r\n", wait);
    EXPECT_EQ(StatusOf(head), "HTTP/1.1 200 OK") << c.name;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, c.chunked) << head;
    EXPECT_NE(head.find(c.staysOpen ? "Connection: keep-alive" : "Connection: close"), std::string::npos) << head;
    const std::string first = client.ReadUntil("first piece|", wait);
    ASSERT_FALSE(first.empty()) << c.name << ": the first piece did not come while the program ran";
    std::ofstream(marker).put('x');
    if (c.chunked) {
      bool whole = false;
      EXPECT_EQ(Unchunk(first + client.ReadUntil("\r\n0\r\n\r\n", wait), whole), "first piece|second piece");
      EXPECT_TRUE(whole);
      if (!c.staysOpen) continue;
      // The connection carries the next request.
      ASSERT_TRUE(client.Send("GET /plain.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
      EXPECT_EQ(BodyOf(client.ReadReply(false, wait)), "plain");
    } else {
      EXPECT_EQ(first + client.ReadToClose(wait), "first piece|second piece") << c.name;
    }
  }
}

// A length the program gives goes out, and exactly that many bytes follow: the connection stays
// open for the next request unless the program wrote less.
TEST_F(CgiStreamSite, ALengthTheProgramGivesIsKept) {
  struct Case {
    const char* program;
    std::string length, body;
    bool staysOpen;
  } cases[] = {
      {"length.cgi", "5", "hello", true},
      {"over.cgi", "5", "hello", true},
      {"short.cgi", "10", "hello", false},
  };
  for (const auto& c : cases) {
    TClient client(port_);
    ASSERT_TRUE(client.Send(std::string("GET /cgi-bin/") + c.program + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string head = client.ReadUntil("\r\n\r\n");
    EXPECT_NE(head.find("\r\nContent-Length: " + c.length + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    if (c.staysOpen) {
      EXPECT_EQ(client.ReadUntil(c.body), c.body) << c.program;
      ASSERT_TRUE(client.Send("GET /plain.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
      const std::string next = client.ReadReply();
      EXPECT_EQ(StatusOf(next), "HTTP/1.1 200 OK") << c.program;
      EXPECT_EQ(BodyOf(next), "plain") << c.program;
    } else {
      EXPECT_EQ(client.ReadToClose(), c.body) << c.program;
    }
  }
}

// 64 MiB to a client that takes its time: the program waits for the reader, so the server never
// holds more than a small part of the output.
TEST_F(CgiStreamSite, ALargeOutputToASlowReaderStaysSmallInTheServer) {
  const long before = MemoryKiB("VmRSS");
  ASSERT_GT(before, 0);
  TClient client(port_);
  ASSERT_TRUE(client.Send("GET /cgi-bin/big.cgi HTTP/1.0\r\n\r\n"));
  ASSERT_FALSE(client.ReadUntil("\r\n\r\n", std::chrono::seconds(20)).empty());
  // The reader pauses (well within the reply deadline) while the program could write it all.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string body = client.ReadToClose(std::chrono::seconds(120));
  EXPECT_EQ(body.size(), std::size_t{64} << 20);
  EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](char b) { return b == '\0'; }));
  const long peak = MemoryKiB("VmHWM");
  EXPECT_LT(peak - before, 24 * 1024) << "KiB at the peak " << peak << ", before " << before;
  EXPECT_TRUE(server_->WaitForLine("Serving file " + dir_.Path() + "/site/web/cgi-bin/big.cgi"));
}

// A program that writes without end to a reader that takes nothing.
class CgiStalledReader : public ::testing::Test, protected TSiteHost {
 protected:
  // Starts the site with this reply deadline and has a client stop reading after the head.
  void StartStalled(int clientSeconds) {
    dir_.Write("site/web/cgi-bin/yes.cgi", "#!/bin/sh\nprintf 'X: 1\\n\\n'\nexec yes\n", 0755);
    dir_.Write("prog/tessera.ini", "[Main]\nLimit_GatewaySeconds=600\nLimit_OutputBytes=1073741824\n"
                                   "Limit_ClientSeconds=" + std::to_string(clientSeconds) + "\n");
    ASSERT_TRUE(StartSite());
    client_ = std::make_unique<TClient>(port_);
    ASSERT_TRUE(client_->Send("GET /cgi-bin/yes.cgi HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_FALSE(client_->ReadUntil("\r\n\r\n").empty());
  }
  void TearDown() override { EXPECT_EQ(StopSite(), 0); }
  std::unique_ptr<TClient> client_;
};

// The reader is dropped at the reply deadline, and its program ended.
TEST_F(CgiStalledReader, IsDroppedAndItsProgramEnded) {
  StartStalled(1);
  EXPECT_TRUE(server_->WaitForLine("Client too slow reading the reply", std::chrono::seconds(60)));
  EXPECT_TRUE(server_->WaitForLine("yes.cgi stopped: its output could not be sent", std::chrono::seconds(60)));
  EXPECT_TRUE(client_->WaitClosed(std::chrono::seconds(60)));
}

// A program waiting for such a reader does not hold up the stop of the server.
TEST_F(CgiStalledReader, DoesNotHoldUpTheStop) {
  StartStalled(600);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the program has filled what waits
  EXPECT_EQ(StopSite(), 0);
  EXPECT_TRUE(server_->WaitForLine("yes.cgi stopped"));
  EXPECT_TRUE(client_->WaitClosed(std::chrono::seconds(60)));
}

// git's own HTTP backend behind the gateway folder: a real git client clones and pushes.
TEST(GitOverCgi, ClonesAndPushesThroughTheServer) {
  const char* backend = "/usr/lib/git-core/git-http-backend";
  if (!fs::exists(backend)) GTEST_SKIP() << "git's HTTP backend is not installed";
  TTempDir dir;
  const std::string root = dir.Path();
  dir.Write("site/web/cgi-bin/git.cgi",
            "#!/bin/sh\nGIT_PROJECT_ROOT='" + root + "/repos' GIT_HTTP_EXPORT_ALL=1 exec " + backend + "\n",
            0755);
  const std::string git = "HOME='" + root + "' GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@t ";
  auto run = [&](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); };
  ASSERT_EQ(run(git + "init -q --bare -b main '" + root + "/repos/r.git'"), 0);
  ASSERT_EQ(run(git + "-C '" + root + "/repos/r.git' config http.receivepack true"), 0);
  ASSERT_EQ(run(git + "init -q -b main '" + root + "/seed' && cd '" + root + "/seed' && echo one > f && " +
                git + "add f && " + git + "commit -qm one && " + git + "push -q '" + root + "/repos/r.git' main"),
            0);
  TServer server(root + "/prog", root + "/home");
  ASSERT_TRUE(server.Start({"--headless", "--root", root + "/site", "--port", "0"}));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/cgi-bin/git.cgi/r.git";
  ASSERT_EQ(run(git + "clone -q '" + url + "' '" + root + "/clone'"), 0);
  EXPECT_EQ(dir.Read("clone/f"), "one\n");
  // A push of a larger file, so that the pack is binary and sizeable.
  ASSERT_EQ(run("cd '" + root + "/clone' && head -c 300000 /dev/urandom > big && " + git + "add big && " +
                git + "commit -qm two && " + git + "push -q origin main"),
            0);
  ASSERT_EQ(run(git + "clone -q '" + url + "' '" + root + "/again'"), 0);
  EXPECT_TRUE(fs::exists(root + "/again/big"));
  EXPECT_EQ(fs::file_size(root + "/again/big"), 300000u);
  EXPECT_EQ(run("cmp '" + root + "/clone/big' '" + root + "/again/big'"), 0);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace tessera::e2e
