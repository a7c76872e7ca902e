// End to end behind a load balancer: two real servers, nginx in front of them (round robin, no
// stickiness) and one PostgreSQL server, all started here. Sessions and logins are shared,
// and the pages see the real client's address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "Harness.h"

extern char** environ;

namespace tessera::e2e {
namespace {

namespace fs = std::filesystem;

// The nginx configuration of the "Several machines" section of the README, with the ports and
// folders of the test.
std::string NginxConfig(const std::string& dir, int port, const std::vector<int>& upstreams) {
  std::string servers;
  for (int p : upstreams) servers += "    server 127.0.0.1:" + std::to_string(p) + " max_fails=1 fail_timeout=30s;\n";
  return "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
         "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
         "  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n"
         "  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n"
         "  scgi_temp_path " + dir + "/scgi;\n"
         "  upstream tessera {\n" + servers + "    keepalive 16;\n  }\n"
         "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n"
         "    location / {\n      proxy_pass http://tessera;\n      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n      proxy_set_header Host $host;\n"
         "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
         "      proxy_set_header X-Forwarded-Proto $scheme;\n    }\n  }\n}\n";
}

// nginx in the foreground, ended with the test.
class TNginx {
 public:
  bool Start(const std::string& config, const std::string& dir, int port) {
    std::ofstream(dir + "/nginx.conf") << config;
    std::vector<std::string> args{"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    // Listening once a connection is taken.
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~TNginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// A request from the loopback address 127.0.0.2, so that the client is not the balancer.
std::string GetFrom2(std::uint16_t port, const std::string& target, const std::string& headers) {
  return HttpFrom("127.0.0.2", port,
                  "GET " + target + " HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n" + headers + "\r\n");
}

std::size_t LinesWith(const TServer& server, const std::string& part) {
  std::size_t n = 0;
  for (const auto& line : server.Lines()) n += line.find(part) != std::string::npos;
  return n;
}

TEST(Balancer, TwoServersBehindNginxShareSessionsAndLogins) {
  TTempDir dir;
  const std::string root = dir.Path();
  fs::permissions(root, fs::perms::all);  // the postgres user reaches its folder below
  fs::create_directories(root + "/pg");
  const int pgPort = FreePort();
  const std::string pgServer = std::string(TESSERA_SOURCE_DIR "/tests/dbgate/pg-server ");
  ASSERT_EQ(std::system((pgServer + "start " + root + "/pg " + std::to_string(pgPort)).c_str()), 0);
  struct TPgStop {
    std::string Command;
    ~TPgStop() { std::system(Command.c_str()); }
  } pgStop{pgServer + "stop " + root + "/pg"};

  // One site for both servers: a gateway program that shows the client's address, and an
  // authentication page that lets ann in with her password.
  dir.Write("site/web/env.exe", "#!/bin/sh\nprintf '%s' \"$REMOTE_ADDR\"\n", 0755);
  dir.Write("site/auth/index.thtml", "<if flag=\"@LOGON_PASSWORD\" value=\"alpha\">ok</if>");
  const std::string connection =
      "host=127.0.0.1 port=" + std::to_string(pgPort) + " dbname=shop user=tessera password=secret";
  const std::string settings =
      "[Main]\ncbManageSessions_Checked=True\ncbAuthentication_Checked=True\n"
      "Trusted_Proxies=127.0.0.1\nHttp_KeepAlive=True\nSessions_Store=" + connection + "\n";
  std::vector<std::unique_ptr<TServer>> servers;
  std::vector<int> ports;
  for (const char* name : {"a", "b"}) {
    dir.Write(std::string(name) + "/prog/tessera.ini", settings);
    servers.push_back(std::make_unique<TServer>(root + "/" + name + "/prog", root + "/" + name + "/home"));
    ASSERT_TRUE(servers.back()->Start({"--headless", "--root", root + "/site", "--port", "0"}));
    ports.push_back(servers.back()->Port());
  }
  fs::create_directories(root + "/nginx");
  const int port = FreePort();
  TNginx nginx;
  ASSERT_TRUE(nginx.Start(NginxConfig(root + "/nginx", port, ports), root + "/nginx", port));
  const auto p = static_cast<std::uint16_t>(port);

  // New credentials: each server answers its first request with them 401 (the record of a
  // user who has not passed is kept in that server's memory only); then the page runs once.
  const std::string login = "Authorization: Basic YW5uOmFscGhh\r\n";  // ann:alpha
  std::string reply;
  int refused = 0;
  for (int i = 0; i < 4; ++i) {
    reply = GetFrom2(p, "/session?ParamName=color&Param=blue", login);
    if (StatusOf(reply) != "HTTP/1.1 401 Unauthorized") break;
    ++refused;
  }
  ASSERT_EQ(StatusOf(reply), "HTTP/1.1 200 OK") << reply;
  EXPECT_LE(refused, 2);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(reply, m, std::regex("Set-Cookie: IDHTTPSESSIONID=([A-Za-z0-9]{15});[^\r]*HttpOnly; SameSite=Lax\r\n")))
      << reply;
  const std::string sessionId = m[1].str();  // (the match points into `reply`, which is reused)
  const std::string cookie = "Cookie: IDHTTPSESSIONID=" + sessionId + "\r\n";

  // 20 requests, round robin over both servers; the first server stops half-way.
  for (int i = 0; i < 20; ++i) {
    if (i == 10) {
      EXPECT_EQ(servers[0]->Stop(), 0);
    }
    bool page = i % 2 == 0;
    reply = GetFrom2(p, page ? "/session" : "/env.exe", login + cookie);
    ASSERT_EQ(StatusOf(reply), "HTTP/1.1 200 OK") << i << reply;
    EXPECT_EQ(reply.find("Set-Cookie:"), std::string::npos) << i;  // the same session throughout
    if (page) {
      EXPECT_NE(BodyOf(reply).find("color=blue\r\n"), std::string::npos) << i;
      EXPECT_NE(BodyOf(reply).find("<td>" + sessionId + "</td>"), std::string::npos) << i;
    } else {
      EXPECT_EQ(BodyOf(reply), "127.0.0.2\r\n") << i;  // the client, not the balancer
    }
  }
  // Every request counted in the one session: the first page, 20 more, and this one.
  reply = GetFrom2(p, "/session", login + cookie);
  EXPECT_NE(BodyOf(reply).find("NumViews=22\r\n"), std::string::npos) << BodyOf(reply);

  // Both servers served, saw the real client, and the login was asked for once.
  for (const auto& server : servers) {
    EXPECT_GE(LinesWith(*server, "Command GET /session received from 127.0.0.2"), 1u);
  }
  EXPECT_GE(LinesWith(*servers[0], "Command GET /env.exe received from 127.0.0.2"), 1u);
  // One login record, passed, in the shared store: no server asked again.
  std::string rows;
  if (FILE* psql = ::popen(("psql -Atc 'select count(*), bool_and(auth) from tessera_logins' '" + connection + "'").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, psql)) rows += buf;
    ::pclose(psql);
  }
  EXPECT_EQ(rows, "1|t\n");

  // Without its database the server answers 503, neither a page nor a new session, and says why.
  ASSERT_EQ(std::system(pgStop.Command.c_str()), 0);
  pgStop.Command = "true";
  for (const std::string& headers : {login + cookie, login}) {
    reply = GetFrom2(p, "/session", headers);
    EXPECT_EQ(StatusOf(reply), "HTTP/1.1 503 Service Unavailable") << reply;
    EXPECT_EQ(reply.find("Set-Cookie:"), std::string::npos);
  }
  EXPECT_TRUE(servers[1]->WaitForLine("requests that need it are answered 503"));
  EXPECT_EQ(servers[1]->Stop(), 0);
}

}  // namespace
}  // namespace tessera::e2e
