// Request lanes: pools of their own beside the request pool, chosen per request, each with its
// own threads and queue, all of them answered 503 past their queue and by a stop, and counted
// together.
#include "http/HttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/MimeTypes.h"
#include "Harness.h"

namespace tessera {
namespace {

using namespace std::chrono_literals;

// One GET for `document`, answered with all the server sends until it closes the connection.
std::string Get(std::uint16_t port, const std::string& document) {
  return e2e::Http(port, "GET " + document + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

std::string StatusOf(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string RetryAfterOf(const std::string& reply) {
  const std::size_t at = reply.find("\r\nRetry-After: ");
  if (at == std::string::npos) return {};
  return reply.substr(at + 15, reply.find("\r\n", at + 15) - at - 15);
}

// What the handlers share with the test: documents beginning with "/hold" wait until the gate
// opens. Shared with the handlers, since a stop may leave them running after the server is gone.
struct TGate {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Open = false;
  int Holding = 0;  // handlers waiting at the gate now
  std::vector<std::string> Status;

  void Hold() {
    std::unique_lock<std::mutex> guard(Lock);
    ++Holding;
    Changed.notify_all();
    Changed.wait(guard, [this] { return Open; });
    --Holding;
    Changed.notify_all();
  }
  bool WaitHolding(int n) {
    std::unique_lock<std::mutex> guard(Lock);
    return Changed.wait_for(guard, 20s, [&] { return Holding == n; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(Lock);
    Open = true;
    Changed.notify_all();
  }
};

// A server whose request pool has one thread and whose lanes one thread each: "/lane1..." goes
// to lane 1, "/lane2..." to lane 2, "/lane9..." to a lane that does not exist, the rest to the
// request pool. Every queue takes one request.
class RequestLanes : public ::testing::Test {
 protected:
  void SetUp() override {
    THttpEvents events;
    std::shared_ptr<TGate> gate = gate_;
    events.OnCommandGet = [gate](THttpRequest& rq, THttpReply& rp, THttpExchange&) {
      if (rq.Document.find("/hold") != std::string::npos) gate->Hold();
      rp.ContentText = "ran " + rq.Document;
    };
    events.OnLane = [](const THttpRequest& rq) -> std::size_t {
      return rq.Document.starts_with("/lane") ? static_cast<std::size_t>(rq.Document[5] - '0') : 0;
    };
    events.OnStatus = [gate](const std::string& text) {
      std::lock_guard<std::mutex> guard(gate->Lock);
      gate->Status.push_back(text);
    };
    server_ = std::make_unique<THttpServer>(std::move(events), mime_);
  }
  void TearDown() override {
    gate_->Release();
    server_->Stop();
    EXPECT_TRUE(gate_->WaitHolding(0));  // nothing left behind outlives the test
  }

  void Start(std::chrono::milliseconds stopWait = 3000ms) {
    THttpLimits limits;
    limits.IoThreads = 1;
    limits.Threads = 1;
    limits.LaneThreads = {1, 1};
    limits.Queue = 1;
    limits.StopWait = stopWait;
    server_->Start("127.0.0.1", 0, limits, nullptr);
    port_ = server_->Port();
  }
  std::future<std::string> GetLater(const std::string& document) {
    return std::async(std::launch::async, [port = port_, document] { return Get(port, document); });
  }
  // Waits until `done` holds (at most twenty seconds).
  template <typename TCheck>
  static bool WaitFor(const TCheck& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }
  // Waits until `depth` requests are queued in all.
  bool WaitQueued(std::size_t depth) {
    return WaitFor([&] { return server_->QueueDepth() == depth; });
  }
  bool HasStatus(const std::string& text) {
    std::lock_guard<std::mutex> guard(gate_->Lock);
    for (const auto& line : gate_->Status)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  TMimeTable mime_;
  std::shared_ptr<TGate> gate_ = std::make_shared<TGate>();
  std::unique_ptr<THttpServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(RequestLanes, EachLaneRunsAndQueuesApartAndTheCountsTakeThemAll) {
  Start();
  // The request pool's only thread is held: every lane still answers.
  auto heldMain = GetLater("/hold-main");
  ASSERT_TRUE(gate_->WaitHolding(1));
  EXPECT_EQ(StatusOf(Get(port_, "/lane1/a")), "HTTP/1.1 200 OK");
  EXPECT_NE(Get(port_, "/lane2/a").find("ran /lane2/a"), std::string::npos);
  // Lane 1 held too: lane 2 still answers.
  auto heldLane = GetLater("/lane1/hold");
  ASSERT_TRUE(gate_->WaitHolding(2));
  EXPECT_NE(Get(port_, "/lane2/b").find("ran /lane2/b"), std::string::npos);
  // (A handler whose reply is out may count as running a moment longer.)
  EXPECT_TRUE(WaitFor([&] { return server_->RequestsRunning() == 2; }));

  // One request waits in each held pool's queue; past it each is refused, whatever the other
  // queues hold. A lane that does not exist is the request pool.
  auto queuedMain = GetLater("/main");
  ASSERT_TRUE(WaitQueued(1));
  auto queuedLane = GetLater("/lane1/queued");
  ASSERT_TRUE(WaitQueued(2));
  for (const char* document : {"/other", "/lane9/x", "/lane1/other"}) {
    const std::string refused = Get(port_, document);
    EXPECT_EQ(StatusOf(refused), "HTTP/1.1 503 Service Unavailable") << document;
    EXPECT_EQ(RetryAfterOf(refused), "1") << document;
  }
  EXPECT_TRUE(HasStatus("Request queue full"));
  EXPECT_NE(Get(port_, "/lane2/c").find("ran /lane2/c"), std::string::npos);

  gate_->Release();
  for (auto* reply : {&heldMain, &heldLane, &queuedMain, &queuedLane})
    EXPECT_EQ(StatusOf(reply->get()), "HTTP/1.1 200 OK");
  EXPECT_EQ(server_->QueueDepth(), 0u);
}

// A stop answers what every lane has queued with 503 and waits for the handlers of all lanes
// within one StopWait, not one each.
TEST_F(RequestLanes, AStopAnswersEveryLanesQueueAndWaitsOnceForAllHandlers) {
  Start(2000ms);
  std::vector<std::future<std::string>> held, queued;
  for (const char* document : {"/hold-main", "/lane1/hold", "/lane2/hold"}) held.push_back(GetLater(document));
  ASSERT_TRUE(gate_->WaitHolding(3));
  std::size_t depth = 0;
  for (const char* document : {"/main", "/lane1/queued", "/lane2/queued"}) {
    queued.push_back(GetLater(document));
    ASSERT_TRUE(WaitQueued(++depth)) << document;
  }
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  // Three pools waited for one after the other would take three times StopWait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(HasStatus("3 request(s) still running at the stop were left behind"));
  for (auto& reply : queued) {
    const std::string text = reply.get();
    EXPECT_EQ(StatusOf(text), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(RetryAfterOf(text), "5");
  }
  gate_->Release();
  for (auto& reply : held) reply.get();  // the handlers left behind end, whatever their clients got
}

}  // namespace
}  // namespace tessera
