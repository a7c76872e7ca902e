// The event loops share one listening socket: two take new connections while the load is
// light, more join when those are busy and leave again when the load has gone, and every
// connection is answered all the while; a stop closes the socket whole.
#include "http/HttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/MimeTypes.h"
#include "Harness.h"

namespace tessera {
namespace {

using namespace std::chrono_literals;

// Each request keeps its loop busy for a while: answered in the loop, it spins there.
class ListeningLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    THttpEvents events;
    events.OnQuickCommand = [](THttpRequest& rq, THttpReply& rp, THttpExchange&) {
      // "/wait" holds its loop off the cores, as a loop whose thread is preempted or blocked.
      if (rq.Document == "/wait") std::this_thread::sleep_for(50ms);
      const auto until = std::chrono::steady_clock::now() + 5ms;
      while (rq.Document != "/wait" && std::chrono::steady_clock::now() < until) {
      }
      rp.ContentText = "ran " + rq.Document;
      return true;
    };
    server_ = std::make_unique<THttpServer>(std::move(events), mime_);
  }
  void TearDown() override { server_->Stop(); }

  void Start(int loops, std::uint16_t port = 0, double busyShare = 0.05) {
    THttpLimits limits;
    limits.IoThreads = loops;
    // Loops join at a small load, which a machine busy with other work still gives them.
    limits.ListenBusyShare = busyShare;
    server_->Start("127.0.0.1", port, limits, nullptr);
    port_ = server_->Port();
  }
  std::string Get(const std::string& document = "/x") {
    return e2e::Http(port_, "GET " + document + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  template <typename TCheck>
  static bool WaitFor(const TCheck& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }

  // `clients` ask for `document` over and over until `listening` loops listen: every request
  // is answered all the while.
  void Load(int clients, const std::string& document, std::size_t listening) {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        while (!stop) {
          if (Get(document).find("\r\n\r\nran " + document) != std::string::npos) ++answered;
          else ++wrong;
        }
      });
    }
    EXPECT_TRUE(WaitFor([&] { return server_->ListeningLoops() == listening; })) << server_->ListeningLoops();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
  }

  TMimeTable mime_;
  std::unique_ptr<THttpServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ListeningLoops, JoinUnderLoadAndLeaveAfterIt) {
#if !TESSERA_ASIO_INTERNALS
  GTEST_SKIP() << "built on Asio's public interface: every loop listens on a socket of its own";
#endif
  Start(3);
  EXPECT_EQ(server_->ListeningLoops(), 2u);
  Load(8, "/x", 3);
  // Loops that left take connections again when they come back; meanwhile the others do.
  EXPECT_TRUE(WaitFor([&] { return server_->ListeningLoops() == 2; })) << server_->ListeningLoops();
  for (int i = 0; i < 20; ++i) EXPECT_NE(Get().find("ran /x"), std::string::npos) << i;
}

// Listening loops that use no CPU time while connections wait for them (here blocked in their
// requests) are not taken for idle: the connections waiting bring the other loops in.
TEST_F(ListeningLoops, WaitingConnectionsBringLoopsThatLookIdle) {
#if !TESSERA_ASIO_INTERNALS
  GTEST_SKIP() << "built on Asio's public interface: every loop listens on a socket of its own";
#endif
  Start(6, 0, 0.7);
  EXPECT_EQ(server_->ListeningLoops(), 2u);
  Load(24, "/wait", 6);
}

TEST_F(ListeningLoops, OneLoopListensAloneAndAStopFreesThePort) {
  Start(1);
  EXPECT_EQ(server_->ListeningLoops(), 1u);
  server_->Stop();
  EXPECT_EQ(server_->ListeningLoops(), 0u);
  // The loops' copies of the socket are all closed: the port can be bound again at once.
  Start(3);
  const std::uint16_t port = port_;
  EXPECT_NE(Get().find("ran /x"), std::string::npos);
  server_->Stop();
  Start(3, port);
  EXPECT_EQ(port_, port);
  EXPECT_NE(Get().find("ran /x"), std::string::npos);
}

}  // namespace
}  // namespace tessera
