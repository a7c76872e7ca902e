// End-to-end tests of the program itself: folders, single instance, start failures, the
// settings file round trip, TLS, and stopping whatever runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Harness.h"

namespace tessera::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the real server program in a temporary folder, drives it with requests, signals and shell
// commands, and checks replies, log lines, exit status and the files it leaves. A test writes its
// site and settings first, because the server takes them when it starts, then calls Start, talks
// to the port that Port() reports, and checks what Stop or Wait returns. Two fixtures add a
// prepared TLS setup and a site whose requests do not end by themselves. HasLine looks once
// through the lines logged so far; where a line may still be on its way, the tests use WaitForLine
// instead.
bool HasLine(const TServer& s, const std::string& text) {
  for (const auto& line : s.Lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(Program, CreatesItsFoldersServesAndStopsCleanlyOnSigterm) {
  TTempDir dir;
  TServer server(dir.Path() + "/prog", dir.Path() + "/home");
  // Port 0 lets the system choose a free port, so tests do not collide; the number in use comes
  // from server.Port().
  ASSERT_TRUE(server.Start({"--headless", "--port", "0"}));
  for (const char* folder : {"lib-php", "lib-db", "lib-tag", "web", "web/errors", "web/cgi-bin",
                             "sessions", "auth"})
    EXPECT_TRUE(fs::is_directory(dir.Path() + "/prog/" + folder)) << folder;
  EXPECT_FALSE(fs::exists(dir.Path() + "/prog/info"));
  // The program has just made its web folder and nothing was put there, so even "/" has no
  // document. The 404 still proves that it serves.
  EXPECT_EQ(StatusOf(Get(server.Port(), "/")), "HTTP/1.1 404 Not Found");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(HasLine(server, "Stop listening."));
  EXPECT_FALSE(fs::exists(dir.Path() + "/prog/tessera.ini")) << "headless, the settings file is only read";
}

TEST(Program, StopsWithinSecondsEvenWhileAGatewayProgramRuns) {
  TTempDir dir;
  // `exec` makes the sleep take the shell's place, so the process the server started is the one
  // that lasts, with no child of it left holding the output open.
  dir.Write("site/web/slow.exe", "#!/bin/sh\necho begin\nexec sleep 60\n", 0755);
  TServer server(dir.Path() + "/prog", dir.Path() + "/home");
  ASSERT_TRUE(server.Start({"--headless", "--root", dir.Path() + "/site", "--port", "0"}));
  std::string reply;
  // Get blocks until the reply is complete, so it needs its own thread. That thread writes `reply`
  // by reference, which is why the reply is read only after join().
  std::thread client([&] { reply = Get(server.Port(), "/slow.exe"); });
  ASSERT_TRUE(server.WaitForLine("Command GET /slow.exe"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the program has written its line
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(), 0);
  // The program sleeps for 60 seconds, so a stop within 5 shows that the server ended it and did
  // not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  client.join();
  // What the program wrote before it was ended is no whole page.
  EXPECT_EQ(StatusOf(reply), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(HasLine(server, "slow.exe stopped: the server is stopping"));
}

TEST(Program, ServesARootGivenRelativeOrWithDotsAndDoubleSlashes) {
  TTempDir dir;
  dir.Write("site/web/index.htm", "home");
  dir.Write("site/web/sub/page.htm", "sub page");
  // The program runs in its own folder, "prog", beside "site".
  const std::string roots[] = {"../site", "./../site/", dir.Path() + "/prog/..//site/."};
  // All three spellings lead to the same "site" folder, for example "prog/..//site/." goes up from
  // prog and down again. Each pass must give the same replies.
  for (const std::string& root : roots) {
    TServer server(dir.Path() + "/prog", dir.Path() + "/home");
    ASSERT_TRUE(server.Start({"--headless", "--root", root, "--port", "0", "-multi"})) << root;
    EXPECT_EQ(BodyOf(Get(server.Port(), "/")), "home") << root;
    EXPECT_EQ(BodyOf(Get(server.Port(), "/sub/page.htm")), "sub page") << root;
    // The target climbs out of the web folder. It must be refused with 403 and not 404, although
    // no "prog" folder exists inside "site", so the answer does not depend on what lies there.
    EXPECT_EQ(StatusOf(Get(server.Port(), "/../prog/tessera.ini")), "HTTP/1.1 403 Forbidden") << root;
    EXPECT_EQ(server.Stop(), 0);
  }
}

TEST(Program, RunsOneCopyUnlessMultiComesLast) {
  TTempDir dir;
  // Every copy gets the same home and program folder; with separate ones the copies might never
  // meet, and the test would show nothing.
  std::string home = dir.Path() + "/home";
  TServer first(dir.Path() + "/prog", home);
  ASSERT_TRUE(first.Start({"--headless", "--port", "0"}));
  // The switch counts only as the last argument, in either letter case: "-multi" followed by
  // "start" is refused, while "start" followed by "-MULTI" runs beside the first copy.
  struct Case {
    std::vector<std::string> args;
    bool starts;
  } cases[] = {
      {{"--headless", "--port", "0"}, false},
      {{"--headless", "--port", "0", "-multi", "start"}, false},
      {{"--headless", "--port", "0", "start", "-MULTI"}, true},
  };
  for (const auto& c : cases) {
    TServer second(dir.Path() + "/prog", home);
    bool started = second.Start(c.args, std::chrono::seconds(10));
    EXPECT_EQ(started, c.starts) << c.args.back();
    if (started) {
      EXPECT_EQ(StatusOf(Get(second.Port(), "/")), "HTTP/1.1 404 Not Found");
      EXPECT_EQ(second.Stop(), 0);
    } else {
      // Giving way to a running copy is no error: the status is 0, where a failed start ends with
      // 1.
      EXPECT_EQ(second.Wait(std::chrono::seconds(5)), 0) << "a second copy ends at once";
    }
  }
  // A copy that dies leaves no lock behind.
  first.Stop();
  TServer again(dir.Path() + "/prog", home);
  EXPECT_TRUE(again.Start({"--headless", "--port", "0"}));
}

TEST(Program, ARefusedOrFailedStartExitsWithStatusOne) {
  TTempDir dir;
  TServer holder(dir.Path() + "/prog", dir.Path() + "/home");
  // The holder stays up through all cases, and its port is the one the second case tries to bind.
  // "-multi" comes last everywhere, so that a case fails for its own reason and not because a copy
  // already runs.
  ASSERT_TRUE(holder.Start({"--headless", "--port", "0", "-multi"}));
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--headless", "--root", dir.Path() + "/nowhere", "-multi"},
       "Web root folder (" + dir.Path() + "/nowhere/web) not found."},
      {{"--headless", "--port", std::to_string(holder.Port()), "-multi"},
       "Exception ESocketError in Activate. Error is:\"Could not bind socket. Port " +
           std::to_string(holder.Port())},
  };
  for (const auto& c : cases) {
    TServer s(dir.Path() + "/prog", dir.Path() + "/home");
    EXPECT_FALSE(s.Start(c.args));
    EXPECT_EQ(s.Wait(std::chrono::seconds(5)), 1);
    EXPECT_TRUE(HasLine(s, c.line)) << c.line;
  }
  // The program makes the folders it needs in its own folder, but a root given on the command line
  // that does not exist must not be created.
  EXPECT_FALSE(fs::exists(dir.Path() + "/nowhere"));
}

TEST(Program, ReadsItsSettingsAndLeavesTheFileAsItIs) {
  TTempDir dir;
  dir.Write("site/web/pw.thtml", "user=@LOGON_USERNAME pw=@LOGON_PASSWORD");
  // The text holds things a rewrite would likely change: a port that is no number, a value with
  // spaces around it, an unknown key and an unknown section. The comparison after each run is byte
  // for byte.
  const std::string ini =
      "[Main]\nedPort_Text=12a34\nEdit_DefaultUser_Text= anon \n"
      "Edit_DefaultPassword_Text=old-plain\nMy_Own_Key=kept\ncbActive_Checked=True\n"
      "[Main.MemoIndexFile_Lines]\nCount=0\n[Main.lbDirCollection_Items]\nCount=1\n"
      "Item0=/srv/old\n[Elsewhere]\nx=1\n";
  dir.Write("prog/tessera.ini", ini);
  // The second run starts from whatever the first one left, so a change made at the first stop
  // would show here too.
  for (int run = 0; run < 2; ++run) {
    TServer server(dir.Path() + "/prog", dir.Path() + "/home");
    ASSERT_TRUE(server.Start({"--headless", "--root", dir.Path() + "/site", "--port", "0"}));
    // The spaces around " anon " are gone in the page, though they must stay in the file. The
    // reply also ends with a line break that the page's text does not have.
    EXPECT_EQ(BodyOf(Get(server.Port(), "/pw.thtml")), "user=anon pw=old-plain\r\n") << run;
    ASSERT_EQ(server.Stop(), 0);
    EXPECT_EQ(dir.Read("prog/tessera.ini"), ini);
    EXPECT_FALSE(fs::exists(dir.Path() + "/prog/tessera.ini.secrets"));
  }
}

// Headless, a secret store that the key does not open (another account's config folder) is
// said so and left as it is.
TEST(Program, SaysSoWhenTheSecretStoreDoesNotOpen) {
  TTempDir dir;
  dir.Write("site/web/pw.thtml", "pw=@LOGON_PASSWORD");
  dir.Write("prog/tessera.ini", "[Main]\nEdit_DefaultPassword_Text=old-plain\n");
  dir.Write("prog/tessera.ini.secrets", "[Secrets]\nEdit_DefaultPassword_Text=not-for-this-key\n");
  // The store is read back before the start, so that the later comparison is with the exact bytes
  // on disk.
  const std::string store = dir.Read("prog/tessera.ini.secrets");
  TServer server(dir.Path() + "/prog", dir.Path() + "/other");
  ASSERT_TRUE(server.Start({"--headless", "--root", dir.Path() + "/site", "--port", "0"}));
  // HasLine does not wait, so this line must already be logged by the time Start returns.
  EXPECT_TRUE(HasLine(server, "Secret settings could not be read: the store "));
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(dir.Read("prog/tessera.ini.secrets"), store);
  EXPECT_EQ(dir.Read("prog/tessera.ini"), "[Main]\nEdit_DefaultPassword_Text=old-plain\n");
}

// Prepares certificate files, one page and settings with TLS on, but starts no server: a test may
// first write other settings, then makes its own TServer on dir_. No --root is given, so the pages
// come from prog/web.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key made here opens with the pass phrase "phrase", which the settings below must repeat;
    // a start with another phrase fails.
    ASSERT_TRUE(MakeTlsFiles(dir_.Path() + "/prog/cert"));
    dir_.Write("prog/web/index.html", "over tls");
    dir_.Write("prog/tessera.ini", "[Main]\ncbSSL_Checked=True\nSSL_KeyPassword=phrase\n");
  }
  // Runs openssl's client with `options`, asking for `target`; its output.
  std::string Client(std::uint16_t port, const std::string& options, const std::string& target = "/") {
    // Each call overwrites client.txt. The doubled backslashes reach the shell's printf, which
    // turns them into line ends, so `target` must hold no percent sign or single quote. Standard
    // error goes into the same file, because openssl names the certificate's subject there. The
    // client's exit status is ignored, since a refused handshake is a valid outcome, and `timeout`
    // ends a client whose connection never closes.
    std::string out = dir_.Path() + "/client.txt";
    std::string cmd = "printf 'GET " + target + " HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' | timeout 10 openssl s_client "
                      "-connect 127.0.0.1:" + std::to_string(port) + " -quiet " + options + " > " +
                      out + " 2>&1";
    std::system(cmd.c_str());
    return dir_.Read("client.txt");
  }
  TTempDir dir_;
};

TEST_F(Tls, AcceptsTls13AndRefusesTls11) {
  TServer server(dir_.Path() + "/prog", dir_.Path() + "/home");
  // --port wins over the 443 that the TLS switch proposes.
  ASSERT_TRUE(server.Start({"--headless", "--port", "0"}));
  std::string ok = Client(server.Port(), "-tls1_3");
  EXPECT_NE(ok.find("HTTP/1.1 200 OK"), std::string::npos) << ok;
  EXPECT_NE(ok.find("over tls"), std::string::npos) << ok;
  // At its usual security level the client's own library may decline TLS 1.1. Level 0 makes it
  // willing, so that the refusal comes from the server.
  std::string old = Client(server.Port(), "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_EQ(old.find("HTTP/1.1"), std::string::npos) << old;
  EXPECT_TRUE(server.WaitForLine("TLS handshake with 127.0.0.1:"));
  EXPECT_EQ(StatusOf(Get(server.Port(), "/")), "") << "plain HTTP gets no reply from a TLS port";
  EXPECT_EQ(server.Stop(), 0);
  // Headless, the pass phrase stays where the operator put it.
  EXPECT_EQ(dir_.Read("prog/tessera.ini"), "[Main]\ncbSSL_Checked=True\nSSL_KeyPassword=phrase\n");
}

// Over TLS with Http_HstsSeconds, every reply carries Strict-Transport-Security, and the
// operator's extra lines; without the setting no reply has it.
TEST_F(Tls, HstsAndExtraHeadersByTheSettings) {
  dir_.Write("prog/tessera.ini", "[Main]\ncbSSL_Checked=True\nSSL_KeyPassword=phrase\nHttp_HstsSeconds=600\n"
                                 "[Main.Http_ExtraHeaders]\nCount=1\nItem0=Content-Security-Policy: default-src 'self'\n");
  {
    TServer server(dir_.Path() + "/prog", dir_.Path() + "/home");
    ASSERT_TRUE(server.Start({"--headless", "--port", "0"}));
    const std::string reply = Client(server.Port(), "");
    // The search text spans three header lines, so it checks their order and that nothing stands
    // between them, not only that they are present.
    EXPECT_NE(reply.find("\r\nX-Content-Type-Options: nosniff\r\nStrict-Transport-Security: max-age=600\r\n"
                         "Content-Security-Policy: default-src 'self'\r\n"),
              std::string::npos) << reply;
    EXPECT_EQ(server.Stop(), 0);
  }
  // The first server has gone out of scope by now, so the new settings are read by a fresh start
  // in the same folder.
  dir_.Write("prog/tessera.ini", "[Main]\ncbSSL_Checked=True\nSSL_KeyPassword=phrase\n");
  TServer server(dir_.Path() + "/prog", dir_.Path() + "/home");
  ASSERT_TRUE(server.Start({"--headless", "--port", "0"}));
  const std::string reply = Client(server.Port(), "");
  EXPECT_NE(reply.find("X-Content-Type-Options: nosniff"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("Strict-Transport-Security"), std::string::npos) << reply;
  EXPECT_EQ(server.Stop(), 0);
}

// SIGHUP reads the TLS files again: new connections get the renewed certificate; a broken file
// is logged and the certificate in use stays.
TEST_F(Tls, SighupReloadsTheCertificateForNewConnections) {
  TServer server(dir_.Path() + "/prog", dir_.Path() + "/home");
  ASSERT_TRUE(server.Start({"--headless", "--port", "0"}));
  // The subject comes from openssl's own messages about the certificate chain, not from the reply.
  EXPECT_NE(Client(server.Port(), "").find("CN = localhost"), std::string::npos);
  std::string cert = dir_.Path() + "/prog/cert";
  // Makes a new key and a certificate for it, signed by the same CA, over the files in use. The
  // key keeps the old pass phrase because the settings are not changed.
  std::string renew = "cd " + cert + " && openssl req -newkey rsa:2048 -subj /CN=renewed -passout pass:phrase "
                      "-keyout WSSkey.pem -out req.pem && openssl x509 -req -in req.pem -CA CAcert.pem "
                      "-CAkey ca.key -CAcreateserial -days 2 -out WSScert.pem";
  // Both commands must have finished before the signal; a reload in between could find a new key
  // beside the old certificate.
  ASSERT_EQ(std::system((renew + " >/dev/null 2>&1").c_str()), 0);
  server.Signal(SIGHUP);
  // The signal is handled at the server's own pace. Without this wait the next client could still
  // be shown the old certificate.
  EXPECT_TRUE(server.WaitForLine("TLS files read again: new connections use the certificate " + cert + "/WSScert.pem"));
  std::string renewed = Client(server.Port(), "");
  EXPECT_NE(renewed.find("CN = renewed"), std::string::npos) << renewed;
  EXPECT_NE(renewed.find("over tls"), std::string::npos) << renewed;

  dir_.Write("prog/cert/WSScert.pem", "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  server.Signal(SIGHUP);
  EXPECT_TRUE(server.WaitForLine("TLS files not reloaded, the ones in use stay: "));
  std::string kept = Client(server.Port(), "");
  // The renewed certificate, not the first one, must survive: the failed reload falls back to what
  // was last loaded.
  EXPECT_NE(kept.find("CN = renewed"), std::string::npos) << kept;
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(Tls, Tls12TakesOnlyForwardSecretAeadSuitesAndKeepsConnectionsAlive) {
  // (The client waits for the server to close: a short idle time ends each connection soon.)
  dir_.Write("prog/tessera.ini",
             "[Main]\ncbSSL_Checked=True\nSSL_KeyPassword=phrase\nHttp_KeepAlive=True\nLimit_KeepAliveSeconds=1\n");
  TServer server(dir_.Path() + "/prog", dir_.Path() + "/home");
  ASSERT_TRUE(server.Start({"--headless", "--port", "0"}));
  // A suite passes only with both an ephemeral key exchange and an AEAD cipher. AES256-GCM-SHA384
  // has the cipher but no ephemeral exchange, and ECDHE-RSA-AES128-SHA has the exchange but a CBC
  // cipher, so both are refused.
  struct Case {
    const char* cipher;
    bool accepted;
  } cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", true},  {"ECDHE-RSA-AES256-GCM-SHA384", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true},  {"DHE-RSA-AES128-GCM-SHA256", true},
      {"AES128-SHA", false},                  {"AES256-GCM-SHA384", false},
      {"ECDHE-RSA-AES128-SHA", false},        {"ECDHE-RSA-AES256-SHA384", false},
      {"DHE-RSA-AES256-SHA256", false},
  };
  int tried = 0;
  // The client is held to TLS 1.2 below because `-cipher` does not govern TLS 1.3 suites: with 1.3
  // allowed, a connection could succeed without the suite under test.
  for (const auto& c : cases) {
    // Some systems' TLS library has no finite-field key exchange at all: a suite the client
    // cannot offer tells nothing of the server.
    if (std::system(("openssl ciphers " + std::string(c.cipher) + " >/dev/null 2>&1").c_str()) != 0) {
      std::printf("skipped %s: this system's TLS library does not have it\n", c.cipher);
      continue;
    }
    ++tried;
    // A kept-alive connection stays open after the reply, until it idles too long.
    std::string out = Client(server.Port(), std::string("-tls1_2 -cipher ") + c.cipher);
    EXPECT_EQ(out.find("HTTP/1.1 200 OK") != std::string::npos, c.accepted) << c.cipher << "\n" << out;
  }
  // At most three of the nine suites may be skipped, so the test cannot pass on a system where
  // hardly anything was tried.
  EXPECT_GE(tried, 6);
  EXPECT_EQ(server.Stop(), 0);
}

// A CGI program's output streams over TLS as over plain TCP: whole, up to the close.
TEST_F(Tls, StreamsAProgramsOutput) {
  dir_.Write("prog/web/cgi-bin/big.cgi",
             "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nhead -c 1048576 /dev/zero | tr '\\000' x\n", 0755);
  TServer server(dir_.Path() + "/prog", dir_.Path() + "/home");
  ASSERT_TRUE(server.Start({"--headless", "--port", "0"}));
  const std::string out = Client(server.Port(), "", "/cgi-bin/big.cgi");
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out.substr(0, 2000);
  // The program gives no length and its output is passed on as it comes, so the end of the body is
  // marked by the close of the connection.
  EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out.substr(0, 2000);
  const std::string body = BodyOf(out);
  const std::size_t size = std::size_t{1} << 20;
  // The script writes 1048576 bytes, which is 1 << 20. A shorter body makes substr return less,
  // and the comparison fails.
  EXPECT_EQ(body.substr(0, size), std::string(size, 'x'));
  // Client also captures openssl's messages, which may follow the body. So the total size is not
  // fixed, but the byte after the last expected one must not be another 'x'.
  EXPECT_TRUE(body.size() == size || body[size] != 'x') << body.size();
  EXPECT_EQ(server.Stop(), 0);
}

// Files over TLS come whole whether they go out in the head's own write (small ones) or in
// pieces after it, also one after the other on a kept-alive connection.
TEST_F(Tls, FilesOfEverySizeComeWhole) {
  dir_.Write("prog/tessera.ini",
             "[Main]\ncbSSL_Checked=True\nSSL_KeyPassword=phrase\nHttp_KeepAlive=True\nLimit_KeepAliveSeconds=1\n");
  // One TLS record carries at most 16384 bytes of plain data, so 16385 is the first size that
  // cannot fit in one.
  const std::size_t sizes[] = {1, 16384, 16385, 200000};
  std::string pattern(200000, '\0');
  // The period 251 does not divide the powers of two that buffers tend to have: the byte at 16384
  // is 69, not 0, so a block that is repeated, lost or moved shows up.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 251);
  std::string requests;
  for (std::size_t size : sizes) {
    dir_.Write("prog/web/f" + std::to_string(size) + ".bin", pattern.substr(0, size));
    requests += "GET /f" + std::to_string(size) + ".bin HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n";
  }
  TServer server(dir_.Path() + "/prog", dir_.Path() + "/home");
  ASSERT_TRUE(server.Start({"--headless", "--port", "0"}));
  // All four on one connection, which the server ends once it idles.
  const std::string out = dir_.Path() + "/client.txt";
  // Unlike in Client, standard error is dropped here: the file must hold only the server's bytes
  // for the final check that nothing is left over.
  std::system(("printf '" + requests + "' | timeout 10 openssl s_client -connect 127.0.0.1:" +
               std::to_string(server.Port()) + " -quiet > " + out + " 2>/dev/null").c_str());
  std::string rest = dir_.Read("client.txt");
  for (std::size_t size : sizes) {
    const std::string head = "Content-Length: " + std::to_string(size) + "\r\n";
    // If the length line is missing, `at` is npos, the search from there gives npos too, and the
    // assertion below reports it. The blank line found ends this reply's head, so the body starts
    // at end + 4.
    const std::size_t at = rest.find(head), end = rest.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos) << "no reply for " << size << ":\n" << rest.substr(0, 500);
    EXPECT_EQ(rest.compare(end + 4, size, pattern, 0, size), 0) << "the body of " << size << " bytes";
    // Cuts off this head and body so that the next search starts at the following reply. Replies
    // must therefore come in the order of the requests.
    rest.erase(0, std::min(rest.size(), end + 4 + size));
  }
  // Anything left would be bytes sent beyond the announced lengths.
  EXPECT_EQ(rest, "");
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(Tls, AMissingOrWrongKeyMakesTheStartFail) {
  struct Case {
    const char* ini;
    bool removeKey;
  } cases[] = {{"[Main]\ncbSSL_Checked=True\nSSL_KeyPassword=wrong\n", false},
               {"[Main]\ncbSSL_Checked=True\nSSL_KeyPassword=phrase\n", true}};
  // The order of the cases matters: the second deletes the key file and nothing puts it back, so
  // the wrong pass phrase has to be tried first.
  for (const auto& c : cases) {
    dir_.Write("prog/tessera.ini", c.ini);
    if (c.removeKey) fs::remove(dir_.Path() + "/prog/cert/WSSkey.pem");
    TServer server(dir_.Path() + "/prog", dir_.Path() + "/home");
    EXPECT_FALSE(server.Start({"--headless", "--port", "0"}));
    EXPECT_EQ(server.Wait(std::chrono::seconds(5)), 1);
    EXPECT_TRUE(HasLine(server, "Exception ETlsError in Activate. Error is:\"Private key file "))
        << c.ini;
  }
}

// Stopping while requests run: a slow SQL page, a PHP script in either engine, a gateway program.
bool EngineBuilt() { return fs::exists(TESSERA_BINARY_DIR "/lib-php/phpworker"); }

// Name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores, hence "php_cgi" with an underscore.
struct TEngine {
  const char* Name;
  bool Inner;
};

// GoogleTest finds this by argument type, so it must stay in TEngine's namespace; without it a
// failure would show the parameter as raw bytes.
void PrintTo(const TEngine& engine, std::ostream* os) { *os << engine.Name; }

// Sets up a site with a page, a script and a program that would each run for minutes, once for
// each PHP engine. The site is running when the test body begins.
class StopWhileBusy : public ::testing::TestWithParam<TEngine>, protected TSiteHost {
 protected:
  void SetUp() override {
    // GoogleTest calls TearDown even after a skip here, so StopSite() has to return 0 when no site
    // was started.
    if (GetParam().Inner && !EngineBuilt()) GTEST_SKIP() << "the embedded PHP engine is not built";
    const TTempDir& d = dir_;
    const std::string prog = d.Path() + "/prog";
    fs::create_directories(prog + "/lib-db");
    fs::copy_file(TESSERA_BINARY_DIR "/lib-db/dbgate.so", prog + "/lib-db/dbgate.so");
    d.Write("prog/lib-db/dbgate.ini", "[databases]\nshop=sqlite:data/shop.db\n");
    // An empty file is a valid, empty SQLite database, and the page's statement makes its own
    // rows, so no table is needed.
    d.Write("prog/data/shop.db", "");
    if (EngineBuilt()) {
      fs::create_directories(prog + "/lib-php");
      for (const char* name : {"phpengine.so", "phpworker"})
        fs::copy_file(std::string(TESSERA_BINARY_DIR "/lib-php/") + name, prog + "/lib-php/" + name);
    }
    // The PHP script creates this file as its first act, which lets the test see that the script
    // itself is running.
    started_ = d.Path() + "/php-started";
    // A statement that would count for many minutes.
    d.Write("site/web/slow.thtml",
            "<SQL2 connect=\"dblib:dbgate,sid:shop\">with recursive c(x) as (select 1 union all "
            "select x + 1 from c where x < 4000000000) select count(*) as n from c</SQL2>");
    d.Write("site/web/sleep.php", "<?php file_put_contents('" + started_ + "', 'x'); sleep(600);");
    d.Write("site/web/sleep.exe", "#!/bin/sh\necho begin\nexec sleep 600\n", 0755);
    d.Write("prog/tessera.ini", std::string("[Main]\nLimit_GatewaySeconds=600\ncbInnerPHP_Checked=") +
                                    (GetParam().Inner ? "True" : "False") +
                                    "\nEdit1PhpFullName_Text=/usr/bin/php-cgi\n");
    ASSERT_TRUE(StartSite());
  }
  // The test body has already stopped the server, so StopSite() must also give 0 for a site that
  // has ended.
  void TearDown() override { EXPECT_EQ(StopSite(), 0); }
  std::string started_;
};

TEST_P(StopWhileBusy, SigtermEndsTheProgramWithinSecondsAndRunningRequestsGet503) {
  const char* targets[] = {"/slow.thtml", "/sleep.php", "/sleep.exe"};
  std::string replies[3];
  std::vector<std::thread> clients;
  // Each thread takes its own copy of `i` and writes only its own element of `replies`; with `i`
  // by reference it could use the wrong index.
  for (int i = 0; i < 3; ++i)
    clients.emplace_back([&, i] { replies[i] = Get(port_, targets[i]); });
  for (const char* target : targets)
    ASSERT_TRUE(server_->WaitForLine(std::string("Command GET ") + target)) << target;
  // The log line tells only that the request arrived. This waits up to 2000 times 5 ms, about 10
  // seconds, for the script's file, so that the stop meets running PHP code.
  for (int i = 0; i < 2000 && !fs::exists(started_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(started_)) << "the PHP script did not start";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the statement is counting
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The replies are complete, and may be read, only after the joins.
  for (auto& client : clients) client.join();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(StatusOf(replies[i]), "HTTP/1.1 503 Service Unavailable") << targets[i] << "\n" << replies[i];
  EXPECT_TRUE(HasLine(*server_, "Stop listening."));
  EXPECT_TRUE(HasLine(*server_, "sleep.exe stopped: the server is stopping"));
  for (const char* target : targets)
    EXPECT_TRUE(HasLine(*server_, std::string(target) + " was not run to its end: the server is stopping"))
        << target;
  // This line is expected only from the embedded engine; with php-cgi the general "was not run to
  // its end" line above is what is checked.
  if (GetParam().Inner) {
    EXPECT_TRUE(HasLine(*server_, "PHP script " + dir_.Path() + "/site/web/sleep.php cancelled: the server is stopping"));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, StopWhileBusy,
                         ::testing::Values(TEngine{"embedded", true}, TEngine{"php_cgi", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Here TLS is off, so there are no certificates to read again. By default SIGHUP ends a process,
// so a reply after each signal shows that the program handles it.
TEST(Program, SighupLeavesItServing) {
  TTempDir dir;
  dir.Write("site/web/index.html", "home");
  TServer server(dir.Path() + "/prog", dir.Path() + "/home");
  ASSERT_TRUE(server.Start({"--headless", "--root", dir.Path() + "/site", "--port", "0"}));
  for (int i = 0; i < 3; ++i) {
    server.Signal(SIGHUP);
    EXPECT_EQ(BodyOf(Get(server.Port(), "/")), "home");
  }
  // Wait with no time to wait returns -1 while the process lives. It has to come before Stop,
  // which ends it.
  EXPECT_EQ(server.Wait(std::chrono::seconds(0)), -1);  // still running
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace tessera::e2e
