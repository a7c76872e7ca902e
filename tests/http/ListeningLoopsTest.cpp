// The event loops share one listening socket: two take new connections while the load is
// light, more join when those are busy or when connections wait for them, and leave again when
// the load has gone; connections get their places under the limit in the order they came; every
// connection is answered all the while; a stop closes the socket whole.
#include "http/HttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/MimeTypes.h"
#include "Harness.h"

namespace tessera {
namespace {

using namespace std::chrono_literals;

// Where "/wait" requests stop, holding their loops, until the test opens it.
class TGate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> guard(lock_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `count` requests stand at the gate (they never leave it while it is shut).
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, 20s, [&] { return waiting_ >= count; });
  }
  int Waiting() {
    std::lock_guard<std::mutex> guard(lock_);
    return waiting_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

class ListeningLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    THttpEvents events;
    events.OnQuickCommand = [this](THttpRequest& rq, THttpReply& rp, THttpExchange&) {
      // "/wait" holds its loop off the cores, as a loop whose thread is preempted or blocked.
      if (rq.Document == "/wait") gate_.Pass();
      const auto until = std::chrono::steady_clock::now() + 5ms;
      while (rq.Document != "/wait" && std::chrono::steady_clock::now() < until) {
      }
      rp.ContentText = "ran " + rq.Document;
      return true;
    };
    events.OnStatus = [this](const std::string& line) {
      std::lock_guard<std::mutex> guard(statusLock_);
      status_.push_back(line);
    };
    server_ = std::make_unique<THttpServer>(std::move(events), mime_);
  }
  void TearDown() override {
    gate_.Open();
    JoinWaiters();
    server_->Stop();
  }

  void Start(int loops, std::uint16_t port = 0, double busyShare = 0.05, int connections = 10000) {
    THttpLimits limits;
    limits.IoThreads = loops;
    limits.Connections = connections;
    // Loops join at a small load, which a machine busy with other work still gives them.
    limits.ListenBusyShare = busyShare;
    server_->Start("127.0.0.1", port, limits, nullptr);
    port_ = server_->Port();
  }
  std::string Get(const std::string& document = "/x") {
    return e2e::Http(port_, "GET " + document + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30s);
  }
  // Asks for "/wait" from `count` threads; answered_ counts the handler's replies.
  void Waiters(int count) {
    for (int i = 0; i < count; ++i)
      waiters_.emplace_back([this] {
        if (Get("/wait").find("\r\n\r\nran /wait") != std::string::npos) ++answered_;
      });
  }
  void JoinWaiters() {
    for (auto& t : waiters_) t.join();
    waiters_.clear();
  }
  bool StatusSaid(const std::string& text) {
    std::lock_guard<std::mutex> guard(statusLock_);
    for (const auto& line : status_)
      if (line.find(text) != std::string::npos) return true;
    return false;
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

  TGate gate_;
  std::vector<std::thread> waiters_;
  std::atomic<int> answered_{0};
  std::mutex statusLock_;
  std::vector<std::string> status_;
  TMimeTable mime_;
  std::unique_ptr<THttpServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ListeningLoops, JoinUnderLoadAndLeaveAfterIt) {
  Start(3);
  EXPECT_EQ(server_->ListeningLoops(), 2u);
  Load(8, "/x", 3);
  // Loops that left take connections again when they come back; meanwhile the others do.
  EXPECT_TRUE(WaitFor([&] { return server_->ListeningLoops() == 2; })) << server_->ListeningLoops();
  for (int i = 0; i < 20; ++i) EXPECT_NE(Get().find("ran /x"), std::string::npos) << i;
}

// Listening loops that use no CPU time while connections wait for them (here stopped in their
// requests) are not taken for idle: the connections waiting bring the other loops in. Each
// loop that listens takes one request and stops in it, so the queue the plan sees only shrinks
// by the loops that join: however slowly the machine runs, the loops double until all listen.
TEST_F(ListeningLoops, WaitingConnectionsBringLoopsThatLookIdle) {
  Start(6, 0, 0.7);
  EXPECT_EQ(server_->ListeningLoops(), 2u);
  Waiters(16);
  EXPECT_TRUE(WaitFor([&] { return server_->ListeningLoops() == 6; })) << server_->ListeningLoops();
  // Every loop took a connection of the queue (and none took more).
  EXPECT_TRUE(gate_.WaitFor(6)) << gate_.Waiting();
  EXPECT_EQ(gate_.Waiting(), 6);
  gate_.Open();
  JoinWaiters();
  EXPECT_EQ(answered_.load(), 16);
}

// Connections that wait in the queue while the loops are held get their places under the
// limit in the order they came: the two before take the last places, the one after them is
// closed at once, without a byte.
TEST_F(ListeningLoops, QueuedConnectionsTakeThePlacesLeftInTheOrderTheyCame) {
  Start(3, 0, 0.7, 4);
  EXPECT_EQ(server_->ListeningLoops(), 2u);
  Waiters(2);
  ASSERT_TRUE(gate_.WaitFor(2));
  // Both listening loops are held: these wait in the queue until the third loop joins for them.
  e2e::TClient first(port_), second(port_), third(port_);
  ASSERT_TRUE(first.Send("GET /x HTTP/1.1\r\n"));
  ASSERT_TRUE(second.Send("GET /x HTTP/1.1\r\n"));
  ASSERT_TRUE(third.Send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::size_t got = 0;
  EXPECT_TRUE(third.WaitClosed(20s, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(server_->ListeningLoops(), 3u);
  EXPECT_TRUE(StatusSaid("Connection limit of 4 reached"));
  gate_.Open();
  JoinWaiters();
  EXPECT_EQ(answered_.load(), 2);
  for (auto* client : {&first, &second}) {
    ASSERT_TRUE(client->Send("Host: x\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(client->ReadToClose().find("\r\n\r\nran /x"), std::string::npos);
  }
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
