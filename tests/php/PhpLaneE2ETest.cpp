// PHP pages in a lane of their own, end to end: with one request thread, a PHP page that runs
// long holds up no tag page and a tag page that runs long holds up no PHP page; the PHP lane's
// queue is capped with 503 of its own; a stop answers what waits in it with 503 in bounded time.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "Harness.h"

namespace tessera::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The site: "wait.php" marks that it runs (a file named by its query) and waits until the file
// "release" exists; "slow.thtml" is a tag page that runs it through INCLUDE. One request
// thread, the embedded engine with the workers and queue each test sets.
class PhpLane : public ::testing::Test, protected TSiteHost {
 protected:
  void SetUp() override {
    const std::string dir = dir_.Path();
    dir_.Write("site/web/wait.php",
               "<?php file_put_contents('" + dir + "/started-' . ($_GET['n'] ?? 'x'), 'x');"
               " while (!file_exists('" + dir + "/release')) { usleep(10000); clearstatcache(); }"
               " echo 'done ', $_GET['n'] ?? 'x';");
    dir_.Write("site/web/slow.thtml", "tag page (<INCLUDE src=\"wait.php\" params=\"n=tag\">)");
    dir_.Write("site/web/echo.php", "<?php echo 'php page';");
    dir_.Write("site/web/page.thtml", "<SETVAR params=\"x=7\">tag page @x");
    fs::create_directories(dir + "/prog/lib-php");
    for (const char* name : {"phpengine.so", "phpworker"})
      fs::copy_file(std::string(TESSERA_BINARY_DIR "/lib-php/") + name, dir + "/prog/lib-php/" + name);
  }
  void TearDown() override {
    Release();
    EXPECT_EQ(StopSite(), 0);
  }
  bool Start(int phpWorkers, int queue) {
    dir_.Write("prog/tessera.ini", "[Main]\ncbInnerPHP_Checked=True\nLimit_GatewaySeconds=60\nLimit_Threads=1\n"
                                   "Limit_PhpWorkers=" + std::to_string(phpWorkers) +
                                       "\nLimit_Queue=" + std::to_string(queue) + "\n");
    return StartSite();
  }
  std::future<std::string> GetLater(const std::string& target) {
    return std::async(std::launch::async, [port = port_, target] { return Get(port, target); });
  }
  // Waits until wait.php runs for `n` (at most twenty seconds).
  bool WaitStarted(const std::string& n) const {
    const std::string marker = dir_.Path() + "/started-" + n;
    for (int i = 0; i < 2000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(marker);
  }
  void Release() const { dir_.Write("release", ""); }
};

TEST_F(PhpLane, ALongPhpPageHoldsUpNoTagPageAndALongTagPageNoPhpPage) {
  ASSERT_TRUE(Start(3, 10));
  // A requested PHP page runs long: the only request thread still answers the tag page.
  auto php = GetLater("/wait.php?n=php");
  ASSERT_TRUE(WaitStarted("php"));
  EXPECT_EQ(BodyOf(Get(port_, "/page.thtml")), "tag page 7\r\n");
  // A tag page runs long (its PHP part in another worker) and holds the only request thread:
  // a requested PHP page still runs, in the third worker.
  auto tag = GetLater("/slow.thtml");
  ASSERT_TRUE(WaitStarted("tag"));
  EXPECT_EQ(BodyOf(Get(port_, "/echo.php")), "php page");
  Release();
  EXPECT_EQ(BodyOf(php.get()), "done php");
  EXPECT_EQ(BodyOf(tag.get()), "tag page (done tag)\r\n");
}

// The lane's one thread runs one page and its queue holds one: of two more PHP pages one
// waits and one is refused, while tag pages go on. A stop then answers the waiting one 503 and
// ends the running one, within seconds.
TEST_F(PhpLane, ItsQueueIsCappedAndAStopAnswersWhatWaitsInIt) {
  ASSERT_TRUE(Start(1, 1));
  auto running = GetLater("/wait.php?n=1");
  ASSERT_TRUE(WaitStarted("1"));
  std::future<std::string> more[] = {GetLater("/wait.php?n=2"), GetLater("/wait.php?n=3")};
  // Whichever came second is refused at once; the other waits.
  int refused = -1;
  for (int i = 0; i < 2000 && refused < 0; ++i) {
    for (int k = 0; k < 2; ++k)
      if (more[k].wait_for(0ms) == std::future_status::ready) refused = k;
    if (refused < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(refused, 0) << "neither request was refused";
  const std::string refusal = more[refused].get();
  EXPECT_EQ(StatusOf(refusal), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(HeaderOf(refusal, "Retry-After"), "1");
  EXPECT_TRUE(server_->WaitForLine("Request queue full"));
  EXPECT_EQ(BodyOf(Get(port_, "/page.thtml")), "tag page 7\r\n");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const std::string queued = more[1 - refused].get();
  EXPECT_EQ(StatusOf(queued), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(HeaderOf(queued, "Retry-After"), "5");
  EXPECT_EQ(StatusOf(running.get()), "HTTP/1.1 503 Service Unavailable");
  EXPECT_FALSE(fs::exists(dir_.Path() + "/started-" + std::to_string(3 - refused)));
}

}  // namespace
}  // namespace tessera::e2e
