// End-to-end tests of HTTP/2 through the real program: frame-level cases of a client that can
// send any frame (tests/e2e/h2/h2_cases.py, over Debian's hyperframe and hpack), curl over
// HTTP/2, prior knowledge on plain TCP, and what the event log says when a limit acts.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include "Harness.h"

namespace tessera::e2e {
namespace {

namespace fs = std::filesystem;

// Runs a shell command; its output and exit status.
struct TRun {
  std::string Output;
  // Stays -1 when the command could not be started, and is -1 when a signal ended it.
  int Status = -1;
};
TRun Shell(const std::string& command) {
  TRun run;
  // Standard error joins the output, so a failed check can print what the command complained
  // about.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.Output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The absolute path picks the system's interpreter, with the system's packages, whatever python3
// comes first in PATH. Callers append the case name, the port and "tls" or "plain".
std::string Cases() { return "/usr/bin/python3 " TESSERA_SOURCE_DIR "/tests/e2e/h2/h2_cases.py"; }

// A site under the program folder (with its TLS files) of every kind of reply: files, a page,
// programs that stream, wait or name their length, and a PHP page through the external
// interpreter.
class Http2Site : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificates must lie in the program folder before the program starts. When this fails,
    // GoogleTest skips the test body but still runs TearDown.
    ASSERT_TRUE(MakeTlsFiles(dir_.Path() + "/prog/cert"));
    dir_.Write("prog/web/1k.html", std::string(1024, 'k'));
    std::string pattern(100000, '\0');
    // 251 is no divisor of a power of two, so blocks that are swapped or repeated show up: the
    // byte at 0 is 0, while the one at 16384 is 69.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 251);
    dir_.Write("prog/web/100k.bin", pattern);
    dir_.Write("prog/web/big.bin", std::string(1 << 20, 'b'));
    dir_.Write("prog/web/page.thtml", "<html><body><h1>Hello @who</h1></body></html>");
    // The product shows that the interpreter ran and got the query: n=6 gives "php says 42".
    dir_.Write("prog/web/p.php", "<?php echo 'php says ' . ($_GET['n'] * 7); ?>");
    // Names no length, so the server cannot know the size of the 300000 bytes beforehand. The
    // doubled backslashes leave "\n" and "\000" for the shell's printf and tr; mode 0755 makes the
    // script executable.
    dir_.Write("prog/web/cgi-bin/stream.cgi",
               "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nhead -c 300000 /dev/zero | tr '\\000' x\n", 0755);
    dir_.Write("prog/web/cgi-bin/length.cgi", "#!/bin/sh\nprintf 'Content-Length: 5\\n\\nhello'\n", 0755);
    // Prints nothing for two seconds, not even its header, so a reply to it stays open meanwhile.
    dir_.Write("prog/web/cgi-bin/slow.cgi", "#!/bin/sh\nsleep 2\nprintf 'Content-Type: text/plain\\n\\nslow done\\n'\n",
               0755);
  }
  // Starts the program with TLS (or without) and `extra` settings lines.
  void StartServer(const std::string& extra, bool tls = true) {
    // The file is written anew on each call, so a second start in one test keeps no setting of the
    // first. extra lands in the [Main] section. The limits of 2 seconds let the cases that wait
    // for a timeout end soon.
    dir_.Write("prog/tessera.ini", std::string("[Main]\n") + (tls ? "cbSSL_Checked=True\nSSL_KeyPassword=phrase\n" : "") +
                                       "cbInnerPHP_Checked=False\nEdit1PhpFullName_Text=/usr/bin/php-cgi\n"
                                       "Limit_ClientSeconds=2\nLimit_KeepAliveSeconds=2\n" + extra);
    server_ = std::make_unique<TServer>(dir_.Path() + "/prog", dir_.Path() + "/home");
    // ASSERT macros return from the function without a value, so StartServer has to be void.
    ASSERT_TRUE(server_->Start({"--headless", "--port", "0"}));
  }
  TRun Case(const std::string& name, bool tls = true) {
    // tls has to agree with what StartServer was given, since the client is told here which of the
    // two to speak.
    return Shell(Cases() + " " + name + " " + std::to_string(server_->Port()) + (tls ? " tls" : " plain"));
  }
  void TearDown() override {
    // server_ is null when SetUp failed, and tests that stop the program themselves have nothing
    // left to check. A program that crashed unnoticed still counts as running until it is reaped,
    // so Stop then returns, for example, 139 for SIGSEGV and the test fails.
    if (server_ && server_->Running()) {
      EXPECT_EQ(server_->Stop(), 0);
    }
  }
  TTempDir dir_;
  // Declared after dir_ and so destroyed before it: the program is stopped before its folder is
  // removed.
  std::unique_ptr<TServer> server_;
};

// Each case: what the client checks, and a line the event log must then hold (empty: none).
struct TCase {
  const char* Name;
  // Any part of a line will do, as WaitForLine searches for a substring.
  const char* LogLine;
};

// GoogleTest finds this function through the namespace of TCase and prints the name in its
// messages instead of the struct's raw bytes.
void PrintTo(const TCase& c, std::ostream* out) { *out << c.Name; }

// Each case gets a fixture of its own and with it a fresh folder and program, so a log line cannot
// come from another case.
class Http2Cases : public Http2Site, public ::testing::WithParamInterface<TCase> {};

TEST_P(Http2Cases, AnswersAsDesigned) {
  StartServer("");
  const TRun run = Case(GetParam().Name);
  EXPECT_EQ(run.Status, 0) << run.Output;
  // Tests the first character, which is the terminating zero for "". The log is read from the
  // program's standard output, and waiting allows for a line that is printed only after the client
  // has ended.
  if (*GetParam().LogLine) {
    EXPECT_TRUE(server_->WaitForLine(GetParam().LogLine)) << GetParam().Name << ": no log line " << GetParam().LogLine;
  }
}

// The texts stop where a varying part such as the client's port would begin. The function at the
// end puts the case name into the test name, as in Frames/Http2Cases.AnswersAsDesigned/replies, so
// names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Frames, Http2Cases,
    ::testing::Values(TCase{"replies", ""}, TCase{"upload", "Request body too large from 127.0.0.1:"}, TCase{"tiny_window", ""}, TCase{"one_slow_stream", ""},
                      TCase{"unread_window", "too slow reading the reply of stream 1: RST_STREAM CANCEL"},
                      TCase{"stream_limit", ""},
                      TCase{"slow_request", "too slow sending the request of stream 1: RST_STREAM CANCEL"},
                      TCase{"rapid_reset", "streams reset before their reply: GOAWAY ENHANCE_YOUR_CALM"},
                      TCase{"continuation_count", "GOAWAY ENHANCE_YOUR_CALM"},
                      TCase{"continuation_bytes", "before its end: GOAWAY ENHANCE_YOUR_CALM"},
                      TCase{"fault_while_writing", "before its end: GOAWAY ENHANCE_YOUR_CALM"},
                      TCase{"hpack_bomb", "header block decoding to more than"},
                      TCase{"header_too_large", "Request header too large from 127.0.0.1:"},
                      TCase{"settings_flood", "empty DATA frames: GOAWAY ENHANCE_YOUR_CALM"},
                      TCase{"ping_flood", "GOAWAY ENHANCE_YOUR_CALM"},
                      TCase{"priority_flood", "empty DATA frames: GOAWAY ENHANCE_YOUR_CALM"},
                      TCase{"window_update_flood", "empty DATA frames: GOAWAY ENHANCE_YOUR_CALM"},
                      TCase{"empty_data_flood", "empty DATA frames: GOAWAY ENHANCE_YOUR_CALM"},
                      TCase{"malformed", ""}, TCase{"other_method", "Command other: PUT"},
                      TCase{"idle", "idle too long: closed"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Http2Site, CurlSpeaksHttp2AndTheAccessLogNamesIt) {
  StartServer("AccessLog_File=access.log\n");
  const std::string url = "https://127.0.0.1:" + std::to_string(server_->Port()) + "/1k.html";
  // The body goes to /dev/null, so the output is just the version, status and body size. -k
  // accepts the certificate, whose CA the system does not know.
  TRun run = Shell("curl -sk --http2 -o /dev/null -w '%{http_version} %{http_code} %{size_download}' " + url);
  EXPECT_EQ(run.Output, "2 200 1024");
  run = Shell("curl -sk --http1.1 -o /dev/null -w '%{http_version} %{http_code}' " + url);
  EXPECT_EQ(run.Output, "1.1 200") << "HTTP/1.1 stays offered";
  // The access log is read only after the program has ended, so nothing is still to be written to
  // it.
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_NE(dir_.Read("prog/access.log").find("\"GET /1k.html HTTP/2.0\" 200 1024"), std::string::npos)
      << dir_.Read("prog/access.log");
}

TEST_F(Http2Site, SessionsRunEveryRequestInThePool) {
  StartServer("cbManageSessions_Checked=True\n");
  // Both cases run against the same program, the second after whatever the first left behind. The
  // "session" case is not among the Frames cases, which run without this setting.
  for (const char* name : {"session", "replies"}) {
    const TRun run = Case(name);
    EXPECT_EQ(run.Status, 0) << run.Output;
  }
}

TEST_F(Http2Site, Http2OffLeavesTlsToHttp11) {
  StartServer("Http2=False\n");
  // With --http2 curl offers HTTP/1.1 as well during the TLS handshake, so the request succeeds
  // over the older version.
  TRun run = Shell("curl -sk --http2 -o /dev/null -w '%{http_version} %{http_code}' https://127.0.0.1:" +
                 std::to_string(server_->Port()) + "/1k.html");
  EXPECT_EQ(run.Output, "1.1 200");
}

TEST_F(Http2Site, CleartextByPriorKnowledgeOnlyWhenSwitchedOn) {
  StartServer("Http2_Cleartext=True\n", false);
  const std::string url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/1k.html";
  TRun run = Shell("curl -s --http2-prior-knowledge -o /dev/null -w '%{http_version} %{http_code}' " + url);
  EXPECT_EQ(run.Output, "2 200");
  run = Case("replies", false);
  EXPECT_EQ(run.Status, 0) << run.Output;
  // No upgrade from HTTP/1.1: the request is answered as HTTP/1.1.
  run = Shell("curl -s --http2 -o /dev/null -w '%{http_version} %{http_code}' " + url);
  EXPECT_EQ(run.Output, "1.1 200");
  EXPECT_EQ(server_->Stop(), 0);

  // The second start writes the settings without Http2_Cleartext, so the same request now meets
  // the default.
  StartServer("", false);
  run = Shell("curl -s --http2-prior-knowledge -o /dev/null -w '%{http_code}' " + std::string("http://127.0.0.1:") +
            std::to_string(server_->Port()) + "/1k.html");
  // curl writes 000 when it received no HTTP status at all.
  EXPECT_EQ(run.Output, "000") << "the preface is no request";
  // Its request line names HTTP/2.0, a version this connection does not speak.
  EXPECT_TRUE(server_->WaitForLine("HTTP version not supported from 127.0.0.1:"));
}

TEST_F(Http2Site, StopSendsGoAwayToOpenConnections) {
  StartServer("");
  // Shell would wait for the client to end, but this one has to stay connected while the program
  // is being stopped.
  FILE* client = ::popen((Cases() + " stop " + std::to_string(server_->Port()) + " tls 2>&1").c_str(), "r");
  ASSERT_NE(client, nullptr);
  char line[256] = {};
  // Blocks until the client reports that it is ready, so the stop cannot overtake its connection.
  ASSERT_NE(std::fgets(line, sizeof line, client), nullptr);
  EXPECT_EQ(std::string(line), "ready\n");
  // The function is called only when the check fails, since GoogleTest evaluates what is streamed
  // only then.
  EXPECT_EQ(server_->Stop(), 0) << [&] {
    std::string printed;
    for (const std::string& l : server_->Lines()) printed += l + "\n";
    return printed + "stderr:\n" + dir_.Read("home/stderr.txt");
  }();
  // Reading to the end lets the client finish without blocking on a full pipe, and keeps its words
  // for the message below.
  std::string rest;
  while (std::fgets(line, sizeof line, client)) rest += line;
  const int status = ::pclose(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << rest;
}

}  // namespace
}  // namespace tessera::e2e
