// CGI programs end to end: ".cgi" files in the gateway folder get the request as CGI/1.1 and
// answer with their own head and bytes; git's own HTTP backend serves a clone and a push.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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
    d.Write("prog/tessera.ini", "[Main]\nLimit_GatewaySeconds=1\nLimit_OutputBytes=4096\n");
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

TEST_F(CgiSite, TheTimeLimitAndTheOutputCapApply) {
  std::string reply = Get(port_, "/cgi-bin/slow.cgi");
  EXPECT_EQ(StatusOf(reply), "HTTP/1.1 200 OK");
  EXPECT_TRUE(server_->WaitForLine("slow.cgi stopped after 1 seconds: time limit"));
  reply = Get(port_, "/cgi-bin/loud.cgi");
  EXPECT_EQ(StatusOf(reply), "HTTP/1.1 502 Bad Gateway");
  EXPECT_TRUE(server_->WaitForLine("loud.cgi stopped after more than 4096 bytes of output"));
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
