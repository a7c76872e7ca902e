// End-to-end tests of running the program as a service: the settings file left to its owner,
// the set-up check, the access log and its reopening, quiet output, the metrics page, and the
// service manager's readiness notices and passed sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "Harness.h"

namespace tessera::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Finds text as a substring, so callers can give a fragment and leave out parts that vary between
// runs, such as a port or a temporary path.
bool HasLine(const TServer& s, const std::string& text) {
  for (const auto& line : s.Lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Joins the output for failure messages, one program line per text line.
std::string AllLines(const TServer& s) {
  std::string all;
  for (const auto& line : s.Lines()) all += line + "\n";
  return all;
}

// The program folder "prog" with the site "site" and a settings file written by the test.
class Service : public TSiteHost, public ::testing::Test {
 protected:
  // The body is four bytes with no line break; the access log pattern "200 4" and the metrics byte
  // count 7 * 4 depend on that length.
  void SetUp() override { dir_.Write("site/web/index.html", "home"); }
  // Has to come before the start of the program when the test wants the new text to take effect in
  // that run.
  void WriteIni(const std::string& text) { dir_.Write("prog/tessera.ini", text); }
  std::string Path(const std::string& relative) const { return dir_.Path() + "/" + relative; }
};

// Compares the settings file byte for byte after a run. The text holds what a parse and rewrite
// would tend to lose: two comment styles, spaces around one equals sign, an empty line, an unknown
// key and a password in plain text.
TEST_F(Service, HeadlessNeverWritesTheSettingsFileItReads) {
  const std::string original =
      "; settings of the shop, kept by the operator\n"
      "[Main]\n"
      "RxSpinEdit_MaxTimeIdle_Value = 10\n"
      "\n"
      "# the anonymous login\n"
      "Edit_DefaultUser_Text=anon\n"
      "Edit_DefaultPassword_Text=plain\n"
      "Our_Own_Key=kept\n"
      "cbActive_Checked=True\n";
  dir_.Write("site/web/pw.thtml", "user=@LOGON_USERNAME pw=@LOGON_PASSWORD");
  // Covers a writable and a read-only file. SCOPED_TRACE prints the mode in decimal, so a failure
  // shows 420 for 0644 and 292 for 0444. The writable round goes first, which leaves a file that
  // the second round can still overwrite.
  for (unsigned mode : {0644u, 0444u}) {
    SCOPED_TRACE(mode);
    WriteIni(original);
    ::chmod(Path("prog/tessera.ini").c_str(), mode);
    ASSERT_TRUE(StartSite());
    // Shows that the settings were really read, so the unchanged file later is not the result of
    // the program ignoring it.
    EXPECT_EQ(BodyOf(Get(port_, "/pw.thtml")), "user=anon pw=plain\r\n");
    // The operator changes a value while the program runs: the stop must not undo it.
    std::string changed = original;
    // "= 10" occurs once, in the one line written with spaces around its equals sign, and the
    // replacement has the same four characters, so the rest of the text stays put.
    changed.replace(changed.find("= 10"), 4, "= 30");
    ::chmod(Path("prog/tessera.ini").c_str(), 0644);
    // The file is made writable just before this and set back after it, because in the 0444 round
    // an ordinary user could not write it.
    WriteIni(changed);
    ::chmod(Path("prog/tessera.ini").c_str(), mode);
    EXPECT_EQ(StopSite(), 0);
    EXPECT_EQ(dir_.Read("prog/tessera.ini"), changed);
    // Neither a side file for secrets nor a temporary file of a half-done save may be left beside
    // the settings.
    EXPECT_FALSE(fs::exists(Path("prog/tessera.ini.secrets")));
    EXPECT_FALSE(fs::exists(Path("prog/tessera.ini.tmp")));
  }
  // Without a settings file the defaults hold, and none is made.
  fs::remove(Path("prog/tessera.ini"));
  ASSERT_TRUE(StartSite());
  EXPECT_EQ(StopSite(), 0);
  EXPECT_FALSE(fs::exists(Path("prog/tessera.ini")));
}

// Runs the program with --check once per table row, in a fresh folder, and compares its exit
// status and printed lines. Rows that give warnings alone expect status 0; rows with an error
// expect 1.
TEST_F(Service, CheckReportsEveryBrokenSetUp) {
  struct Case {
    const char* name;
    std::string ini;                                  // the settings file's [Main] lines
    std::map<std::string, std::string> files;         // more files under the temporary folder
    int status;
    // Fragments, looked up one by one. The unloadable library needs two, because the path of the
    // temporary folder stands between them in the printed line.
    std::vector<std::string> lines;                   // each printed
  } cases[] = {
      {"sound", "edPort_Text=8080\n", {}, 0, {": 0 error(s), "}},
      {"unknown key", "edPort_Txt=8080\n", {}, 0, {"warning: [Main] edPort_Txt=8080: unknown key, not read"}},
      {"fixed folder name", "RootWeb_Text=public\n", {}, 0,
       {"warning: [Main] RootWeb_Text=public: has no effect, the folder is always \"web\""}},
      {"plain secret", "Edit_DefaultPassword_Text=pw\n", {}, 0,
       {"warning: [Main] Edit_DefaultPassword_Text: a secret in plain text"}},
      {"number out of range", "RxSpinEdit_MaxTimeIdle_Value=99\n", {}, 0,
       {"warning: [Main] RxSpinEdit_MaxTimeIdle_Value=99: outside 2 to 60, 60 is used"}},
      {"bad switch", "cbSSL_Checked=yes\n", {}, 1,
       {"error: [Main] cbSSL_Checked=yes: neither True nor False", "1 error(s)"}},
      {"bad number", "Limit_Threads=many\n", {}, 1, {"error: [Main] Limit_Threads=many: not a whole number"}},
      {"bad port", "edPort_Text=70000\n", {}, 1, {"error: edPort_Text=70000: not a port"}},
      {"bad listen address", "Listen_Address=localhost\n", {}, 1,
       {"error: Listen_Address=localhost: not an IP address"}},
      {"bad metrics address", "Metrics_Address=9179\n", {}, 1, {"error: Metrics_Address=9179: not an IP address and port"}},
      {"bad development clients", "Site_Debug=True\nSite_DebugClients=127.0.0.1 nobody\n", {}, 1,
       {"error: Site_DebugClients: \"nobody\" is no address or address range"}},
      {"access log folder missing", "AccessLog_File=/nonexistent/tessera/access.log\n", {}, 1,
       {"error: AccessLog_File=/nonexistent/tessera/access.log: cannot be written (its folder /nonexistent/tessera does not exist)"}},
      {"missing root", "RootDir_Text=/nonexistent/site\n", {}, 1,
       {"error: the root folder /nonexistent/site does not exist: the start is refused"}},
      {"TLS without its files", "cbSSL_Checked=True\n", {}, 1, {"error: TLS is on but its files cannot be used"}},
      {"unloadable library", "", {{"prog/lib-db/broken.so", "not a library"}}, 1,
       {"error: the library ", "/prog/lib-db/broken.so cannot be loaded: "}},
      {"unknown section", "[Mian]\nx=1\n", {}, 0, {"warning: [Mian]: unknown section, not read"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case keeps the files of one row, such as broken.so, from changing the result of
    // the next.
    TTempDir dir;
    dir.Write("site/web/index.html", "home");
    // rfind with position 0 asks whether the text begins with "[". The "unknown section" case
    // brings its own header and is written as it stands; the others get "[Main]" put in front,
    // even when their text is empty.
    dir.Write("prog/tessera.ini", std::string(c.ini.rfind("[", 0) == 0 ? "" : "[Main]\n") + c.ini);
    for (const auto& [path, text] : c.files) dir.Write(path, text);
    TServer check(dir.Path() + "/prog", dir.Path() + "/home");
    std::vector<std::string> args{"--check", "--root", dir.Path() + "/site"};
    // Without --root the folder comes from RootDir_Text, which is the setting this case is about.
    if (std::string(c.name) == "missing root") args = {"--check"};
    // A --check run ends without serving, so Start is expected to give false; the verdict is the
    // exit status that Wait returns.
    EXPECT_FALSE(check.Start(args, 20s));
    EXPECT_EQ(check.Wait(10s), c.status) << AllLines(check);
    for (const auto& line : c.lines) EXPECT_TRUE(HasLine(check, line)) << line << "\n" << AllLines(check);
  }
  // A settings file named on the command line must be there.
  TServer check(Path("prog"), Path("home"));
  // Contrast with the start without a settings file above: a missing default file means defaults,
  // a missing file named with --ini is an error.
  EXPECT_FALSE(check.Start({"--check", "--ini", Path("none.ini")}));
  EXPECT_EQ(check.Wait(10s), 1);
  EXPECT_TRUE(HasLine(check, "error: the settings file " + Path("none.ini") + " does not exist"));
}

TEST_F(Service, HelpListsEveryOption) {
  TServer help(Path("prog"), Path("home"));
  EXPECT_FALSE(help.Start({"--help"}));
  EXPECT_EQ(help.Wait(10s), 0);
  // The blanks around "start" and "-multi" tie the match to an entry of the option list rather
  // than to the same word inside a sentence.
  for (const char* option : {"--headless", "--check", "--ini FILE", "--root DIR", "--port N", "  start ",
                             "  -multi ", "--help", "--version"})
    EXPECT_TRUE(HasLine(help, option)) << option << "\n" << AllLines(help);
}

TEST_F(Service, WritesTheAccessLogInCombinedFormatAndReopensItOnSighup) {
  const std::string log = Path("logs/access.log");
  // The folder must exist before the start, since the program reports an access log in a missing
  // folder as an error.
  fs::create_directories(Path("logs"));
  // Authentication is off, yet the third request's Authorization header still puts its user name
  // into the log.
  WriteIni("[Main]\nAccessLog_File=" + log + "\ncbAuthentication_Checked=False\n");
  ASSERT_TRUE(StartSite());
  Get(port_, "/", "Referer: http://example.org/a\"b\r\nUser-Agent: probe/1.0\r\n");
  Get(port_, "/missing?q=1");
  Http(port_, "HEAD / HTTP/1.0\r\nAuthorization: Basic dXNlcjpwdw==\r\n\r\n");
  // The lines are written off the request threads: wait for them.
  auto waitLines = [&](const std::string& file, std::size_t n) {
    // Polls up to 200 times with 20 ms pauses, about 4 seconds. On a timeout the caller gets
    // whatever is there, so its own check fails and prints it.
    for (int i = 0; i < 200; ++i) {
      std::string text = dir_.Read(file);
      // Counts line ends, not text, so a line still being written is not taken for a finished one.
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= n) return text;
      std::this_thread::sleep_for(20ms);
    }
    return dir_.Read(file);
  };
  std::string text = waitLines("logs/access.log", 3);
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // Has to be an ASSERT: the loop below reads got[0] to got[2]. It also rules out extra lines.
  ASSERT_EQ(got.size(), 3u) << text;
  // Matches a time such as [05/Mar/2024:09:07:01 +0100], with the offset's sign required.
  const std::string time = R"(\[\d\d/[A-Z][a-z][a-z]/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])";
  // In the order the requests were sent. The first pattern wants the quote in the Referer preceded
  // by a backslash, so it cannot end its field; absent headers appear as "-", as does the size of
  // the HEAD reply. A whole number follows the usual combined fields.
  const std::regex expected[] = {
      std::regex(R"(^127\.0\.0\.1 - - )" + time + R"( "GET / HTTP/1\.1" 200 4 "http://example\.org/a\\"b" "probe/1\.0" \d+$)"),
      std::regex(R"(^127\.0\.0\.1 - - )" + time + R"( "GET /missing\?q=1 HTTP/1\.1" 404 \d+ "-" "-" \d+$)"),
      std::regex(R"(^127\.0\.0\.1 - user )" + time + R"( "HEAD / HTTP/1\.0" 200 - "-" "-" \d+$)"),
  };
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::regex_match(got[i], expected[i])) << got[i];

  // Rotation: the file is moved away, SIGHUP, and the next lines go to a new file.
  fs::rename(log, log + ".1");
  Get(port_, "/");  // still into the moved file
  // Waits for the fourth line before the signal. As lines are written off the request threads, it
  // could otherwise end up in the new file.
  waitLines("logs/access.log.1", 4);
  server_->Signal(SIGHUP);
  // Gives the program time to act on the signal; a request sent too early could still be logged in
  // the moved file.
  std::this_thread::sleep_for(300ms);
  Get(port_, "/after");
  EXPECT_NE(waitLines("logs/access.log", 1).find("\"GET /after HTTP/1.1\" 404"), std::string::npos);
  EXPECT_EQ(dir_.Read("logs/access.log.1").find("/after"), std::string::npos);
  EXPECT_EQ(StopSite(), 0);
}

// Runs the site once with the setting on and once off. The "Stop listening." line must appear both
// times, which shows that the setting silences the request lines and not the output as a whole.
TEST_F(Service, EventLogRequestsOffKeepsPerRequestLinesOutOfTheOutput) {
  for (bool requests : {true, false}) {
    SCOPED_TRACE(requests);
    WriteIni(std::string("[Main]\nEventLog_Requests=") + (requests ? "True" : "False") + "\n");
    ASSERT_TRUE(StartSite());
    EXPECT_EQ(BodyOf(Get(port_, "/")), "home");
    EXPECT_EQ(StopSite(), 0);
    EXPECT_TRUE(HasLine(*server_, "Stop listening."));
    // Comparing with requests makes one check serve both rounds: the line must be present with
    // True and absent with False.
    for (const char* line : {"Command GET / received from 127.0.0.1:", "Serving file "})
      EXPECT_EQ(HasLine(*server_, line), requests) << line << "\n" << AllLines(*server_);
  }
}

// The port of the metrics listener, from its start line; 0 when there is none.
std::uint16_t MetricsPortOf(const TServer& s) {
  // The tests set the metrics port to 0 and let the system choose, so the start line is where the
  // real port is learned.
  static const std::regex at(R"(^Metrics on http://127\.0\.0\.1:(\d+)/metrics\.$)");
  std::smatch m;
  for (const auto& line : s.Lines())
    if (std::regex_match(line, m, at)) return static_cast<std::uint16_t>(std::stoi(m[1]));
  return 0;
}

// The metrics page's samples, parsed from the text format: every sample line is
// "name{labels} value"; a line of another form fails the test.
std::map<std::string, double> MetricSamples(std::uint16_t metricsPort) {
  std::map<std::string, double> samples;
  std::string page = Get(metricsPort, "/metrics");
  EXPECT_EQ(StatusOf(page), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << page;
  std::istringstream text(BodyOf(page));
  // Group 1 is the name with its labels, group 3 the value. The line
  // tessera_requests_total{class="2xx"} 7 becomes the key tessera_requests_total{class="2xx"} with
  // the value 7.
  static const std::regex sample(R"(^([a-z_]+(\{[^}]*\})?) (\S+)$)");
  std::smatch m;
  for (std::string line; std::getline(text, line);) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_TRUE(std::regex_match(line, m, sample)) << line;
    // After a failed match m is empty; skipping it keeps stod from throwing on an empty text, so
    // the remaining lines are still read.
    if (!m.empty()) samples[m[1]] = std::stod(m[3]);
  }
  return samples;
}

TEST_F(Service, MetricsCountTheRequestsSentByStatusClassAndLatency) {
  WriteIni("[Main]\nMetrics_Address=127.0.0.1:0\n");
  ASSERT_TRUE(StartSite());
  std::uint16_t metricsPort = MetricsPortOf(*server_);
  ASSERT_NE(metricsPort, 0) << AllLines(*server_);
  // Seven replies of 200, three of 404 and one of 413 give 7 in class 2xx, 3 + 1 = 4 in class 4xx,
  // and 11 requests in all.
  for (int i = 0; i < 7; ++i) Get(port_, "/");
  for (int i = 0; i < 3; ++i) Get(port_, "/missing");
  Http(port_, "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\n");  // 413
  std::map<std::string, double> samples = MetricSamples(metricsPort);
  EXPECT_EQ(samples["tessera_requests_total{class=\"2xx\"}"], 7);
  EXPECT_EQ(samples["tessera_requests_total{class=\"4xx\"}"], 4);
  EXPECT_EQ(samples["tessera_requests_total{class=\"5xx\"}"], 0);
  EXPECT_EQ(samples["tessera_request_duration_seconds_count"], 11);
  EXPECT_EQ(samples["tessera_request_duration_seconds_bucket{le=\"+Inf\"}"], 11);
  // Buckets are cumulative: one with a higher bound includes the requests of those below it, and
  // "+Inf" equals the count.
  EXPECT_LE(samples["tessera_request_duration_seconds_bucket{le=\"0.005\"}"],
            samples["tessera_request_duration_seconds_bucket{le=\"10\"}"]);
  // A lower bound, 28 bytes for the seven home pages, because the error replies may add bytes of
  // their own.
  EXPECT_GE(samples["tessera_response_bytes_total"], 7 * 4);
  // These values are not fixed by the test, so their presence is checked. count is needed, as
  // operator[] would create a missing name with the value 0.
  for (const char* name : {"tessera_connections_open", "tessera_request_queue_depth", "tessera_php_workers_busy",
                           "tessera_php_workers_replaced_total", "tessera_gateway_programs_running",
                           "tessera_event_log_lines_dropped_total"})
    EXPECT_EQ(samples.count(name), 1u) << name;
  EXPECT_EQ(StatusOf(Get(metricsPort, "/other")), "HTTP/1.1 404 Not Found");
  // The metrics listener's own requests are not counted.
  EXPECT_EQ(StopSite(), 0);
}

// Compares the counters before and after two views of a page that makes three database calls, two
// of which fail.
TEST_F(Service, MetricsCountTheDataLibrarysCallsAndTheirErrors) {
  fs::create_directories(Path("prog/lib-db"));
  fs::copy_file(TESSERA_BINARY_DIR "/lib-db/dbgate.so", Path("prog/lib-db/dbgate.so"));
  dir_.Write("prog/lib-db/dbgate.ini", "[databases]\nshop=sqlite:data/shop.db\n");
  // SQLite takes an empty file as an empty database, so the logon to "shop" works while
  // no_such_table does not exist.
  dir_.Write("prog/data/shop.db", "");
  // Each view: a call that answers, one that fails in its statement, one whose logon is refused
  // (no such database file).
  dir_.Write("site/web/row.html", "<b>@V</b>");
  dir_.Write("site/web/rows.thtml",
             "<SQL2 connect=\"dblib:dbgate,sid:shop\" rowdest=\"row.html\">select 'x' || 2 as v</SQL2>|"
             "<SQL2 connect=\"dblib:dbgate,sid:shop\">select v from no_such_table</SQL2>|"
             "<SQL2 connect=\"dblib:dbgate,sid:missing.db\">select 1 as n</SQL2>");
  WriteIni("[Main]\nMetrics_Address=127.0.0.1:0\n");
  ASSERT_TRUE(StartSite());
  std::uint16_t metricsPort = MetricsPortOf(*server_);
  ASSERT_NE(metricsPort, 0) << AllLines(*server_);
  const std::string calls = "tessera_database_calls_total{library=\"dbgate\"}";
  const std::string errors = "tessera_database_errors_total{library=\"dbgate\"}";
  auto before = MetricSamples(metricsPort);
  // The library's series must be listed before its first call. This check precedes the lookups
  // below, which would insert the key themselves.
  EXPECT_EQ(before.count(calls), 1u);
  EXPECT_EQ(before[calls], 0);
  EXPECT_EQ(before[errors], 0);
  for (int i = 0; i < 2; ++i) {
    std::string body = BodyOf(Get(port_, "/rows.thtml"));
    // Tests the beginning of the page only; the output of the two failing calls comes after it.
    EXPECT_EQ(body.rfind("<b>x2</b>", 0), 0u) << body;  // the good call's row
  }
  auto after = MetricSamples(metricsPort);
  // Two views of three calls make 6 calls; two failures in each view make 4 errors. Failed calls
  // therefore count in both numbers.
  EXPECT_EQ(after[calls], 6);
  EXPECT_EQ(after[errors], 4);
  EXPECT_EQ(StopSite(), 0);
}

// A datagram socket standing for the service manager's notification socket.
class TNotifySocket {
 public:
  // Binds at once, so the object must be created before the program starts. From then on the
  // system queues the notices, and none is lost while the test does something else.
  explicit TNotifySocket(std::string path) : path_(std::move(path)) {
    // SOCK_CLOEXEC keeps this descriptor from being inherited by the program under test.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array; the path must fit, as snprintf cuts a longer one.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~TNotifySocket() { ::close(fd_); }
  // The next datagram, or "" after `wait`.
  std::string Next(std::chrono::milliseconds wait = 5000ms) {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error; both become an empty text, which no expected
    // notice equals.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
    char buf[1024];
    // One recv takes one whole datagram, so two notices sent in quick succession still arrive in
    // separate calls of Next.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_;
};

// Reads the notices in the order of the program's life: ready, reloading, ready again, stopping.
// Each Next consumes one, so an extra or missing notice shifts the later checks.
TEST_F(Service, TellsTheServiceManagerWhenReadyReloadingAndStopping) {
  TNotifySocket notify(Path("notify.sock"));
  server_ = std::make_unique<TServer>(Path("prog"), Path("home"));
  // No wrapping command here, just one more environment variable. It has to be set before Start.
  server_->Through({}, {"NOTIFY_SOCKET=" + Path("notify.sock")});
  ASSERT_TRUE(server_->Start({"--headless", "--root", Path("site"), "--port", "0"}));
  EXPECT_EQ(notify.Next().rfind("READY=1\n", 0), 0u);
  server_->Signal(SIGHUP);
  // The clock value after MONOTONIC_USEC= differs from run to run, so the prefix alone is
  // compared.
  EXPECT_EQ(notify.Next().rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u);
  EXPECT_EQ(notify.Next(), "READY=1");
  EXPECT_EQ(BodyOf(Get(server_->Port(), "/")), "home");
  EXPECT_EQ(server_->Stop(), 0);
  // Can be read after the program has ended, since the datagram waits in the test's own socket.
  EXPECT_EQ(notify.Next(), "STOPPING=1");
}

// A listening socket on a free port of loopback address `ip` (IPv4 or IPv6), as a service
// manager would bind it; -1 when this machine cannot bind it.
int ListeningSocket(const std::string& ip, std::uint16_t& port) {
  // Zeroed storage large enough for either family; v4 and v6 are two views of the same bytes. The
  // port stays 0, which makes bind choose a free one.
  sockaddr_storage address{};
  socklen_t size = 0;
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  if (::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    size = sizeof v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    size = sizeof v6;
  } else {
    return -1;
  }
  // Created without SOCK_CLOEXEC, because the program has to inherit it, and left in blocking
  // mode.
  int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
  // The order matters: getsockname comes after bind and writes the chosen port back into address.
  // The chain ends at the first failure.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // The port is stored in network byte order, hence ntohs.
  port = ntohs(address.ss_family == AF_INET ? v4.sin_port : v6.sin6_port);
  return fd;
}

TEST_F(Service, ListensOnASocketPassedByTheServiceManagerAndNamesItsAddress) {
  // The settings name another address and port; the passed socket wins, and the start line
  // names the address and port it is bound to.
  const struct {
    // Ip is the address to bind, Shown its form in the start line, where IPv6 stands in brackets.
    std::string Ip, Shown;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ip);
    // Several event loops take connections from the one socket, which comes blocking.
    WriteIni("[Main]\nedPort_Text=1\nListen_Address=127.0.0.2\nLimit_IoThreads=3\n");
    std::uint16_t port = 0;
    int fd = ListeningSocket(c.Ip, port);
    if (fd < 0) {
      EXPECT_NE(c.Ip, "127.0.0.1") << "no IPv4 loopback socket";
      continue;  // no IPv6 on this machine
    }
    server_ = std::make_unique<TServer>(Path("prog"), Path("home"));
    // The variables as the service manager sets them: LISTEN_PID names the program's own process.
    server_->Through({"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" \"$@\""}, {}, fd);
    // The shell receives the program as $0 and these arguments as $@. exec keeps the process id,
    // so the $$ stored in LISTEN_PID is still right once the program runs.
    ASSERT_TRUE(server_->Start({"--headless", "--root", Path("site")})) << AllLines(*server_);
    ::close(fd);
    EXPECT_EQ(server_->Port(), port);
    std::string line = "Listening for HTTP connections on " + c.Shown + ":" + std::to_string(port) + ".";
    EXPECT_TRUE(HasLine(*server_, line)) << line << "\n" << AllLines(*server_);
    if (c.Ip == "127.0.0.1") {
      // Twice as many connections as the three event loops, one after the other. A loop that
      // blocked on the shared socket could leave a request without its answer.
      for (int i = 0; i < 6; ++i) EXPECT_EQ(BodyOf(Get(port, "/")), "home") << i;
    }
    EXPECT_EQ(server_->Stop(), 0);
  }
}

TEST_F(Service, StartsUnderSystemdSocketActivateOnTheFirstConnection) {
  if (!fs::exists("/usr/bin/systemd-socket-activate")) GTEST_SKIP() << "systemd-socket-activate is not installed";
  std::uint16_t port = static_cast<std::uint16_t>(FreePort());
  server_ = std::make_unique<TServer>(Path("prog"), Path("home"));
  // The wrapper holds the listening socket and runs the program on the first connection; each -E
  // names an environment variable to hand on to it.
  server_->Through({"/usr/bin/systemd-socket-activate", "-l", "127.0.0.1:" + std::to_string(port), "-E",
                    "XDG_RUNTIME_DIR", "-E", "XDG_CONFIG_HOME", "-E", "HOME"});
  // The program starts only when the first client knocks, and that client is answered.
  auto first = std::async(std::launch::async, [&] {
    // An empty reply means nothing answered yet, for example because the wrapper is not listening.
    // The pauses add up to 5 seconds.
    for (int i = 0; i < 100; ++i) {
      std::string reply = Get(port, "/");
      if (!reply.empty()) return reply;
      std::this_thread::sleep_for(50ms);
    }
    return std::string();
  });
  ASSERT_TRUE(server_->Start({"--headless", "--root", Path("site")})) << AllLines(*server_);
  // get waits for the client thread. Its answer shows that the connection which caused the start
  // was served, not dropped.
  EXPECT_EQ(BodyOf(first.get()), "home");
  EXPECT_EQ(server_->Port(), port);
  EXPECT_TRUE(HasLine(*server_, "Listening for HTTP connections on 127.0.0.1:" + std::to_string(port) + "."))
      << AllLines(*server_);
  EXPECT_EQ(server_->Stop(), 0);
}

}  // namespace
}  // namespace tessera::e2e
