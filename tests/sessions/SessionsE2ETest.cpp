// End-to-end tests of HTTP sessions and the authentication step, against the real program
// with clients on two loopback addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Harness.h"

namespace tessera::e2e {
namespace {

std::string Base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += abc[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    for (int k = 18; k >= 6; k -= 6) out += abc[(v >> k) & 63];
    out += '=';
  }
  return out;
}

std::string Basic(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + Base64(user + ":" + password) + "\r\n";
}

std::string GetFrom(const std::string& source, std::uint16_t port, const std::string& target,
                    const std::string& headers = "") {
  return HttpFrom(source, port, "GET " + target + " HTTP/1.1\r\nHost: test.local\r\n" + headers + "\r\n");
}

// The session cookie a reply hands out; empty when it has none.
std::string CookieOf(const std::string& reply) {
  static const std::regex line("\r\nSet-Cookie: IDHTTPSESSIONID=([A-Za-z0-9]{15}); Version=\"1\"; Path=/; Max-Age=(\\d+); HttpOnly; SameSite=Lax\r\n");
  std::smatch m;
  return std::regex_search(reply, m, line) ? m[1].str() : std::string();
}

std::string WithCookie(const std::string& id) { return "Cookie: IDHTTPSESSIONID=" + id + "\r\n"; }

const char* const Ok = "HTTP/1.1 200 OK";
const char* const Refused = "HTTP/1.1 401 Unauthorized";

// A site whose authentication page answers by the password: "ok" for alpha and beta, "fail"
// for wrong, the word "other" for zzz (and an empty text for anything else).
class Program : public ::testing::Test, protected TSiteHost {
 protected:
  void StartWith(const std::string& settings) {
    const TTempDir& d = dir_;
    d.Write("site/web/index.html", "home");
    d.Write("site/auth/index.thtml",
            "<if flag=\"@LOGON_PASSWORD\" value=\"alpha\">ok</if><if flag=\"@LOGON_PASSWORD\" "
            "value=\"beta\">ok</if><if flag=\"@LOGON_PASSWORD\" value=\"wrong\">fail</if><if "
            "flag=\"@LOGON_PASSWORD\" value=\"zzz\">other</if>");
    d.Write("prog/tessera.ini", "[Main]\n" + settings);
    ASSERT_TRUE(StartSite());
  }
  void TearDown() override { EXPECT_EQ(StopSite(), 0); }
  std::string Sessions() const { return dir_.Path() + "/site/sessions/"; }
  std::string CookieFile(const std::string& name) const { return dir_.Read("site/sessions/" + name); }
};

TEST_F(Program, AuthenticationStateMachine) {
  StartWith("cbAuthentication_Checked=True\n");
  // Without credentials every document is refused, the special ones too.
  for (const char* target : {"/", "/session", "/ws_command=x", "/missing"}) {
    std::string reply = GetFrom("127.0.0.1", port_, target);
    EXPECT_EQ(StatusOf(reply), Refused) << target;
    EXPECT_NE(reply.find("\r\nWWW-Authenticate: Basic realm=\"Vireo http server tessera\"\r\n"),
              std::string::npos);
  }
  EXPECT_TRUE(std::filesystem::is_empty(Sessions()));

  // New credentials: the record is created idle and the request refused; the next one runs the
  // page. Until the user passes it, the record lives in memory only.
  const std::string alpha = Basic("ann", "alpha");
  EXPECT_EQ(StatusOf(GetFrom("127.0.0.1", port_, "/", alpha)), Refused);
  EXPECT_TRUE(std::filesystem::is_empty(Sessions()));
  std::string reply = GetFrom("127.0.0.1", port_, "/", alpha);
  EXPECT_EQ(StatusOf(reply), Ok);
  EXPECT_EQ(BodyOf(reply), "home");
  std::string file = CookieFile("127.0.0.1-ann");
  EXPECT_NE(file.find("[cookie]\n"), std::string::npos);
  EXPECT_NE(file.find("auth=1\n"), std::string::npos);
  // The password is kept only as a salted hash.
  EXPECT_EQ(file.find("alpha"), std::string::npos);
  EXPECT_NE(file.find("passhash=scrypt$"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(Sessions() + "127.0.0.1-ann").permissions() &
                std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  EXPECT_EQ(StatusOf(GetFrom("127.0.0.1", port_, "/", alpha)), Ok);

  // Another password runs the page again: "fail" refuses, and the one that passed still passes.
  EXPECT_EQ(StatusOf(GetFrom("127.0.0.1", port_, "/", Basic("ann", "wrong"))), Refused);
  EXPECT_EQ(StatusOf(GetFrom("127.0.0.1", port_, "/", alpha)), Ok);
  EXPECT_EQ(StatusOf(GetFrom("127.0.0.1", port_, "/", Basic("ann", "beta"))), Ok);
  EXPECT_NE(CookieFile("127.0.0.1-ann").find("auth=1\n"), std::string::npos);

  // Any other answer of the page is shown as the error script page, with status 200.
  reply = GetFrom("127.0.0.1", port_, "/", Basic("ann", "zzz"));
  EXPECT_EQ(StatusOf(reply), Ok);
  EXPECT_EQ(BodyOf(reply), "<b>Error script</b>:other");
  reply = GetFrom("127.0.0.1", port_, "/", Basic("ann", "unknown"));
  EXPECT_EQ(BodyOf(reply), "<b>Error script</b>:");
  // An empty password is refused.
  EXPECT_EQ(StatusOf(GetFrom("127.0.0.1", port_, "/", Basic("ann", ""))), Refused);
}

TEST_F(Program, EachClientAddressLogsInOnItsOwn) {
  StartWith("cbAuthentication_Checked=True\n");
  const std::string alpha = Basic("bob", "alpha");
  EXPECT_EQ(StatusOf(GetFrom("127.0.0.1", port_, "/", alpha)), Refused);
  EXPECT_EQ(StatusOf(GetFrom("127.0.0.1", port_, "/", alpha)), Ok);
  // The same user from another address starts afresh, with a file of its own.
  EXPECT_EQ(StatusOf(GetFrom("127.0.0.2", port_, "/", alpha)), Refused);
  EXPECT_EQ(StatusOf(GetFrom("127.0.0.2", port_, "/", alpha)), Ok);
  EXPECT_NE(CookieFile("127.0.0.1-bob").find("auth=1"), std::string::npos);
  EXPECT_NE(CookieFile("127.0.0.2-bob").find("auth=1"), std::string::npos);
}

TEST_F(Program, AnIdleUserMustLogInAgain) {
  StartWith("cbAuthentication_Checked=True\nRxSpinEdit_MaxTimeIdle_Value=2\n");
  const std::string alpha = Basic("cat", "alpha");
  GetFrom("127.0.0.1", port_, "/", alpha);
  ASSERT_EQ(StatusOf(GetFrom("127.0.0.1", port_, "/", alpha)), Ok);
  // Moves the time the user was last seen back by `seconds`, in the file of a stopped server
  // (a running one keeps the record in memory and writes its time stamps in batches).
  auto lastSeen = [&](int seconds) {
    ASSERT_EQ(StopSite(), 0);
    std::string text = CookieFile("127.0.0.1-cat");
    std::time_t then = std::time(nullptr) - seconds;
    std::tm tm{};
    ::localtime_r(&then, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    text = std::regex_replace(text, std::regex("datetime=[^\n]*"), std::string("datetime=") + stamp);
    dir_.Write("site/sessions/127.0.0.1-cat", text, 0600);
    ASSERT_TRUE(StartSite());
  };
  lastSeen(90);  // within two minutes
  EXPECT_EQ(StatusOf(GetFrom("127.0.0.1", port_, "/", alpha)), Ok);
  lastSeen(180);  // three minutes: refused, and the user is no longer authenticated
  EXPECT_EQ(StatusOf(GetFrom("127.0.0.1", port_, "/", alpha)), Refused);
  EXPECT_NE(CookieFile("127.0.0.1-cat").find("auth=0"), std::string::npos);
  // The next request runs the page again.
  EXPECT_EQ(StatusOf(GetFrom("127.0.0.1", port_, "/", Basic("cat", "wrong"))), Refused);
  EXPECT_EQ(StatusOf(GetFrom("127.0.0.1", port_, "/", alpha)), Ok);
}

TEST_F(Program, BadCredentialsAreRefusedAndTouchNoFileOutside) {
  StartWith("cbAuthentication_Checked=True\n");
  const std::string longName(5000, 'n');
  struct Case {
    std::string headers;
  } cases[] = {
      {"Authorization: Basic\r\n"},
      {"Authorization: Basic !!!!\r\n"},
      {"Authorization: Basic " + Base64("nocolon") + "\r\n"},
      {"Authorization: basic " + Base64(":alpha") + "\r\n"},
      {Basic("../escape", "alpha")},
      {Basic("..", "alpha")},
      {Basic("a\\..\\b", "alpha")},
      {Basic(longName, "alpha")},
      {Basic(std::string("nul\0x", 5), "alpha")},
  };
  for (const Case& c : cases) {
    // Twice: a refused name must not pass on the second try either.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(StatusOf(GetFrom("127.0.0.1", port_, "/", c.headers)), Refused) << c.headers.substr(0, 60);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/site/escape"));
  // No name got a file: a user who never passed the page is kept in memory only.
  EXPECT_TRUE(std::filesystem::is_empty(Sessions()));
  // Another scheme ends the connection without a reply; the server goes on.
  EXPECT_EQ(GetFrom("127.0.0.1", port_, "/", "Authorization: Bearer abc\r\n"), "");
  EXPECT_EQ(StatusOf(GetFrom("127.0.0.1", port_, "/", Basic("dan", "alpha"))), Refused);
  EXPECT_EQ(StatusOf(GetFrom("127.0.0.1", port_, "/", Basic("dan", "alpha"))), Ok);
}

TEST_F(Program, AFailedReplyStillCarriesTheNewSessionsCookie) {
  // A document that exists but cannot be read, not even by root: the reply is a 500, and the
  // session started for the request must still reach the browser.
  std::filesystem::create_directories(dir_.Path() + "/site/web");
  std::filesystem::create_symlink("/proc/sys/vm/drop_caches", dir_.Path() + "/site/web/locked.htm");
  StartWith("cbManageSessions_Checked=True\n");
  const std::string reply = GetFrom("127.0.0.1", port_, "/locked.htm");
  EXPECT_EQ(StatusOf(reply), "HTTP/1.1 500 Internal Server Error") << reply;
  const std::string id = CookieOf(reply);
  ASSERT_FALSE(id.empty()) << reply;
  EXPECT_TRUE(server_->WaitForLine("Starting session " + id + " at "));
  EXPECT_EQ(CookieOf(GetFrom("127.0.0.1", port_, "/", WithCookie(id))), "");  // the same session
}

TEST_F(Program, SessionPageCountsShowsAndCloses) {
  StartWith("cbManageSessions_Checked=True\n");
  std::string first = GetFrom("127.0.0.1", port_, "/");
  std::string id = CookieOf(first);
  ASSERT_FALSE(id.empty()) << first;
  EXPECT_NE(first.find("Max-Age=1200; HttpOnly; SameSite=Lax\r\n"), std::string::npos);
  EXPECT_TRUE(server_->WaitForLine("Starting session " + id + " at "));
  // Pages 2 and 3 (a missing document counts twice); the session page is the fifth.
  std::string again = GetFrom("127.0.0.1", port_, "/", WithCookie(id));
  EXPECT_EQ(CookieOf(again), "");  // known sessions get no new cookie
  GetFrom("127.0.0.1", port_, "/missing", WithCookie(id));
  std::string page = GetFrom("127.0.0.1", port_, "/Session/x", WithCookie(id));
  EXPECT_NE(page.find("\r\nContent-Type: text/html; charset=windows-1251\r\n"), std::string::npos);
  const std::string head =
      "<html><head><title>Virtual folder</title></head><body><h1>Session informations</h1>"
      "<table border=1><tr><td>SessionID</td><td>" + id +
      "</td></tr><tr><td>Number of page requested during this session</td><td>5</td></tr>"
      "<tr><td>Session data (raw)</td><td><pre>StartTime=";
  EXPECT_EQ(BodyOf(page).substr(0, head.size()), head);
  const std::string tail =
      "NumViews=5\r\n</pre></td></tr></table><h1>Tools:</h1><h2>Add new parameter</h2>"
      "<form method=\"POST\"><p>Name: <input type=\"text\" Name=\"ParamName\"></p>"
      "<p>value: <input type=\"text\" Name=\"Param\"></p><p><input type=\"Submit\">"
      "<input type=\"reset\"></p></form><h2>Other:</h2><p><a href=\"/Session/x?action=close\">"
      "Close current session</a></p></body></html>";
  EXPECT_EQ(BodyOf(page).substr(BodyOf(page).size() - tail.size()), tail);

  // A posted value is listed as a line of its own, shown as text.
  std::string body = "ParamName=note%3Cb%3E&Param=%3Cscript%3Ealert(1)%3C%2Fscript%3E+%26+more";
  page = HttpFrom("127.0.0.1", port_,
                  "POST /session HTTP/1.1\r\nHost: t\r\n" + WithCookie(id) +
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(page.find("\r\nnote&lt;b&gt;=&lt;script&gt;alert(1)&lt;/script&gt; &amp; more\r\n"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // A document path that tries to break out of the link stays inside it.
  page = GetFrom("127.0.0.1", port_, "/session\"><img>", WithCookie(id));
  EXPECT_NE(page.find("<a href=\"/session&quot;&gt;&lt;img&gt;?action=close\">"), std::string::npos);

  // "action=close" ends the session; its cookie then leads to a new one.
  page = GetFrom("127.0.0.1", port_, "/session?action=Close", WithCookie(id));
  EXPECT_NE(BodyOf(page).find("<h1>Session cleared</h1><p><a href=\"/sessions\">Back</a></p>"),
            std::string::npos);
  EXPECT_TRUE(server_->WaitForLine("Ending session " + id + " at "));
  EXPECT_TRUE(server_->WaitForLine("Session duration was: "));
  std::string next = CookieOf(GetFrom("127.0.0.1", port_, "/", WithCookie(id)));
  EXPECT_FALSE(next.empty());
  EXPECT_NE(next, id);
}

TEST_F(Program, ForgedAndForeignCookiesGetANewSession) {
  StartWith("cbManageSessions_Checked=True\n");
  std::string id = CookieOf(GetFrom("127.0.0.1", port_, "/"));
  ASSERT_FALSE(id.empty());
  for (const std::string& cookie : {WithCookie("AAAAAAAAAAAAAAA"), WithCookie(std::string(4000, 'x')),
                                    std::string("Cookie: IDHTTPSESSIONID\r\n"), std::string("Cookie: ;;=;\r\n")}) {
    std::string reply = GetFrom("127.0.0.1", port_, "/", cookie);
    EXPECT_EQ(StatusOf(reply), Ok);
    EXPECT_FALSE(CookieOf(reply).empty()) << cookie.substr(0, 40);
  }
  // Another address presenting the cookie gets a session of its own; the first one lives on.
  std::string foreign = GetFrom("127.0.0.2", port_, "/session", WithCookie(id));
  EXPECT_FALSE(CookieOf(foreign).empty());
  EXPECT_NE(CookieOf(foreign), id);
  std::string page = GetFrom("127.0.0.1", port_, "/session", WithCookie(id));
  EXPECT_EQ(CookieOf(page), "");
  EXPECT_NE(page.find("<td>" + id + "</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>2</td>"), std::string::npos);
}

TEST_F(Program, IdleSessionsTimeOutAndStopEndsTheRest) {
  StartWith("cbManageSessions_Checked=True\nLimit_SessionSeconds=1\n");
  std::string id = CookieOf(GetFrom("127.0.0.1", port_, "/"));
  ASSERT_FALSE(id.empty());
  GetFrom("127.0.0.1", port_, "/", WithCookie(id));
  // The sweep ends it within about two seconds; the cookie then leads to a new session.
  EXPECT_TRUE(server_->WaitForLine("Ending session " + id + " at ", std::chrono::milliseconds(6000)));
  std::string renewed = CookieOf(GetFrom("127.0.0.1", port_, "/", WithCookie(id)));
  EXPECT_FALSE(renewed.empty());
  EXPECT_NE(renewed, id);

  server_->Stop();
  std::vector<std::string> lines = server_->Lines();
  auto at = [&](const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  long ended = at("Ending session " + renewed + " at "), stopped = at("Stop listening.");
  EXPECT_GE(ended, 0);
  EXPECT_GT(stopped, ended);
}

TEST_F(Program, StopEndsEverySession) {
  StartWith("cbManageSessions_Checked=True\n");
  std::string a = CookieOf(GetFrom("127.0.0.1", port_, "/"));
  std::string b = CookieOf(GetFrom("127.0.0.2", port_, "/"));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(server_->Stop(), 0);
  for (const std::string& id : {a, b}) {
    bool seen = false;
    for (const std::string& line : server_->Lines()) seen = seen || line.starts_with("Ending session " + id + " at ");
    EXPECT_TRUE(seen) << id;
  }
}

}  // namespace
}  // namespace tessera::e2e
