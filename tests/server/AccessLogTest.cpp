// Tests of the access log line and of the line writer that puts it into its file.
#include "server/AccessLog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>

#include "server/LineWriter.h"

namespace tessera {
namespace {

// Each case edits its own copy of one base record, so an expected line differs from the plain one
// only through the fields its lambda sets.
TEST(AccessLine, IsTheCombinedFormatWithTheTimeTakenAndEscapesWhatClientsSend) {
  THttpExchangeRecord base;
  base.Peer = "192.0.2.7";
  base.RequestLine = "GET /a?b=1 HTTP/1.1";
  base.Status = 200;
  base.Bytes = 1234;
  // Second zero, with the zone set to UTC below, gives the fixed stamp 01/Jan/1970:00:00:00 +0000.
  // In the machine's own zone the expected text would vary.
  base.Received = std::chrono::system_clock::from_time_t(0);
  // The last field of the line counts microseconds: 1500 here appears as 1500, not as 1.5 or 1.
  base.Duration = std::chrono::microseconds(1500);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    const char* name;
    std::function<void(THttpExchangeRecord&)> change;
    std::string line;
  } cases[] = {
      {"plain", [](THttpExchangeRecord&) {},
       "192.0.2.7 - - [01/Jan/1970:00:00:00 +0000] \"GET /a?b=1 HTTP/1.1\" 200 1234 \"-\" \"-\" 1500"},
      {"user, referrer, agent",
       [](THttpExchangeRecord& r) {
         r.User = "ann";
         r.Referrer = "http://x/";
         r.Agent = "probe/1";
       },
       "192.0.2.7 - ann [01/Jan/1970:00:00:00 +0000] \"GET /a?b=1 HTTP/1.1\" 200 1234 \"http://x/\" \"probe/1\" 1500"},
      {"no body, no request line",
       [](THttpExchangeRecord& r) {
         r.RequestLine.clear();
         r.Status = 408;
         // A body of zero bytes is logged as "-", not as 0.
         r.Bytes = 0;
       },
       "192.0.2.7 - - [01/Jan/1970:00:00:00 +0000] \"-\" 408 - \"-\" \"-\" 1500"},
      {"quotes, backslashes and line breaks cannot fake a line",
       [](THttpExchangeRecord& r) {
         r.Agent = "a\" 200 \\ \r\nforged";
         // The blank in the user name is kept as it is; only the quote gets a backslash.
         r.User = "x y\"";
       },
       "192.0.2.7 - x y\\\" [01/Jan/1970:00:00:00 +0000] \"GET /a?b=1 HTTP/1.1\" 200 1234 \"-\" "
       "\"a\\\" 200 \\\\ \\x0d\\x0aforged\" 1500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THttpExchangeRecord r = base;
    c.change(r);
    EXPECT_EQ(FormatAccessLine(r), c.line);
  }
}

TEST(LineWriter, WritesInOrderAndOpensTheSamePathAgainAfterItWasMoved) {
  char tmpl[] = "/tmp/tessera-lines-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto read = [](const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  };
  {
    // The writer lives in an inner block because "new" and "still new" are never flushed by hand:
    // they are read only after its destructor has run.
    TLineWriter writer;
    ASSERT_TRUE(writer.OpenFile(dir + "/a.log"));
    for (int i = 0; i < 1000; ++i) writer.Add(std::to_string(i));
    writer.Flush();
    std::string text = read(dir + "/a.log");
    EXPECT_EQ(text.substr(0, 6), "0\n1\n2\n");
    EXPECT_EQ(text.substr(text.size() - 4), "999\n");
    ASSERT_EQ(::rename((dir + "/a.log").c_str(), (dir + "/a.log.1").c_str()), 0);
    // A rename does not touch an open descriptor, so this line still lands in a.log.1. It is
    // flushed before Reopen to fix which of the two files gets it.
    writer.Add("late");
    writer.Flush();
    ASSERT_TRUE(writer.Reopen());
    writer.Add("new");
    std::string why;
    // A failed open must leave the current file in use, which is why "still new" is expected in
    // a.log.
    EXPECT_FALSE(writer.OpenFile(dir + "/none/b.log", &why));
    EXPECT_EQ(why, "No such file or directory");
    writer.Add("still new");
  }  // the writer writes what waits before it goes
  EXPECT_EQ(read(dir + "/a.log"), "new\nstill new\n");
  // The last nine bytes are "999\n" (4) and "late\n" (5).
  EXPECT_EQ(read(dir + "/a.log.1").substr(read(dir + "/a.log.1").size() - 9), "999\nlate\n");
  std::system(("rm -rf " + dir).c_str());
}

TEST(LineWriter, DropsAndCountsWhatDoesNotFitWhileTheReaderIsSlow) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program does
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::size_t added = 0;
  {
    TLineWriter writer(4);
    writer.UseDescriptor(ends[1]);
    // Nobody reads the pipe: once it is full the writer waits, the queue fills, and lines go.
    std::string big(70000, 'x');
    // One line of 70000 bytes is more than the 65536 a Linux pipe holds by default, so not even
    // the first can be written whole.
    for (int i = 0; i < 50; ++i) added += writer.Add(big) ? 1 : 0;
    EXPECT_GT(writer.Dropped(), 0u);
    // Each Add either accepts its line or counts it as dropped, so the two numbers must sum to the
    // 50 calls.
    EXPECT_EQ(writer.Dropped() + added, 50u);
    ::close(ends[0]);  // the reader goes: what waits is given up, not retried forever
  }
  ::close(ends[1]);
}

}  // namespace
}  // namespace tessera
