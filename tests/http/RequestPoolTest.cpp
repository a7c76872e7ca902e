// The request pool's contract: jobs go to the thread that went idle last, wait in a bounded
// queue only while every thread is busy, are refused past it, dropped on close, and none is
// lost however many threads push at once.
#include "http/RequestPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessera::http_detail {
namespace {

using namespace std::chrono_literals;

// Waits for a state the pool reaches by itself; a deadline only so that a fault fails the test
// instead of hanging it.
template <typename Pred>
bool Eventually(Pred pred) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

std::shared_ptr<TRequestPool> StartPool(std::size_t threads, std::size_t queue) {
  auto pool = std::make_shared<TRequestPool>(std::vector<std::shared_ptr<asio::io_context>>{});
  pool->Start(threads, queue);
  return pool;
}

// A job that says on which thread it ran, then holds that thread until its gate opens.
struct THeldJob {
  std::shared_ptr<std::latch> Gate = std::make_shared<std::latch>(1);
  std::shared_ptr<std::atomic<std::thread::id>> RanOn = std::make_shared<std::atomic<std::thread::id>>();
  std::shared_ptr<std::atomic<bool>> Dropped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> Done = std::make_shared<std::atomic<bool>>(false);

  TJob Job() const {
    return {[gate = Gate, ranOn = RanOn, done = Done] {
              ranOn->store(std::this_thread::get_id());
              gate->wait();
              done->store(true);
            },
            [dropped = Dropped] { dropped->store(true); }};
  }
  bool Started() const { return RanOn->load() != std::thread::id(); }
};

TEST(RequestPool, QueuesOnlyWhileEveryThreadIsBusyAndRefusesPastTheQueue) {
  struct Case {
    std::size_t Threads, Queue;
  } cases[] = {{1, 2}, {3, 1}, {2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Threads) + " threads, queue " + std::to_string(c.Queue));
    auto pool = StartPool(c.Threads, c.Queue);
    ASSERT_TRUE(Eventually([&] { return pool->Idle() == c.Threads; }));
    std::vector<THeldJob> jobs(c.Threads + c.Queue + 1);
    // Each thread takes one at once, even with no room to queue.
    for (std::size_t i = 0; i < c.Threads; ++i) ASSERT_TRUE(pool->Push(jobs[i].Job()));
    EXPECT_EQ(pool->Running(), c.Threads);
    EXPECT_EQ(pool->Idle(), 0u);
    for (std::size_t i = c.Threads; i < c.Threads + c.Queue; ++i) ASSERT_TRUE(pool->Push(jobs[i].Job()));
    EXPECT_EQ(pool->Depth(), c.Queue);
    EXPECT_FALSE(pool->Push(jobs.back().Job()));  // full
    EXPECT_EQ(pool->Depth(), c.Queue);
    // The first thread set free empties the queue in arrival order.
    jobs[0].Gate->count_down();
    for (std::size_t i = c.Threads; i < c.Threads + c.Queue; ++i) {
      ASSERT_TRUE(Eventually([&] { return jobs[i].Started(); }));
      EXPECT_EQ(jobs[i].RanOn->load(), jobs[0].RanOn->load());
      jobs[i].Gate->count_down();
    }
    for (std::size_t i = 1; i < c.Threads; ++i) jobs[i].Gate->count_down();
    ASSERT_TRUE(Eventually([&] { return pool->Idle() == c.Threads; }));
    EXPECT_EQ(pool->Running(), 0u);
    EXPECT_EQ(pool->Depth(), 0u);
    EXPECT_FALSE(jobs.back().Started());
    EXPECT_FALSE(jobs.back().Dropped->load());  // refused is the caller's to answer, not dropped
    pool->Close();
    EXPECT_EQ(pool->Wait(10s), 0u);
  }
}

TEST(RequestPool, GivesTheNextJobToTheThreadThatWentIdleLast) {
  auto pool = StartPool(3, 10);
  ASSERT_TRUE(Eventually([&] { return pool->Idle() == 3; }));
  // Three threads made idle one after the other: A, then B, then C.
  THeldJob a, b, c;
  for (const THeldJob* job : {&a, &b, &c}) ASSERT_TRUE(pool->Push(job->Job()));
  ASSERT_TRUE(Eventually([&] { return a.Started() && b.Started() && c.Started(); }));
  std::size_t idle = 0;
  for (const THeldJob* job : {&a, &b, &c}) {
    job->Gate->count_down();
    ASSERT_TRUE(Eventually([&] { return pool->Idle() == idle + 1; }));
    ++idle;
  }
  // Held jobs now take C's thread, then B's, then A's.
  THeldJob first, second, third;
  ASSERT_TRUE(pool->Push(first.Job()));
  ASSERT_TRUE(pool->Push(second.Job()));
  ASSERT_TRUE(pool->Push(third.Job()));
  ASSERT_TRUE(Eventually([&] { return first.Started() && second.Started() && third.Started(); }));
  EXPECT_EQ(first.RanOn->load(), c.RanOn->load());
  EXPECT_EQ(second.RanOn->load(), b.RanOn->load());
  EXPECT_EQ(third.RanOn->load(), a.RanOn->load());
  // Made idle in the order third, second, first: first's thread (C's) is on top again.
  idle = 0;
  for (const THeldJob* job : {&third, &second, &first}) {
    job->Gate->count_down();
    ASSERT_TRUE(Eventually([&] { return pool->Idle() == idle + 1; }));
    ++idle;
  }
  // One job at a time: that thread serves them all.
  std::thread::id last = c.RanOn->load();
  for (int i = 0; i < 20; ++i) {
    THeldJob job;
    job.Gate->count_down();
    ASSERT_TRUE(pool->Push(job.Job()));
    ASSERT_TRUE(Eventually([&] { return job.Done->load() && pool->Idle() == 3; }));
    EXPECT_EQ(job.RanOn->load(), last) << "job " << i;
  }
  pool->Close();
  EXPECT_EQ(pool->Wait(10s), 0u);
}

TEST(RequestPool, CloseDropsTheQueuedJobsAndWaitWaitsForTheRunningOnes) {
  auto pool = StartPool(1, 5);
  THeldJob running, queued1, queued2, late;
  ASSERT_TRUE(pool->Push(running.Job()));
  ASSERT_TRUE(Eventually([&] { return running.Started(); }));
  ASSERT_TRUE(pool->Push(queued1.Job()));
  ASSERT_TRUE(pool->Push(queued2.Job()));
  pool->Close();
  EXPECT_TRUE(queued1.Dropped->load());
  EXPECT_TRUE(queued2.Dropped->load());
  EXPECT_EQ(pool->Depth(), 0u);
  EXPECT_FALSE(pool->Push(late.Job()));
  EXPECT_FALSE(late.Dropped->load());
  // Still running: Wait gives up and says so; the thread is left to end by itself.
  EXPECT_EQ(pool->Wait(20ms), 1u);
  EXPECT_EQ(pool->Running(), 1u);
  running.Gate->count_down();
  ASSERT_TRUE(Eventually([&] { return pool->Running() == 0; }));
  EXPECT_TRUE(running.Done->load());
  EXPECT_FALSE(running.Dropped->load());
  EXPECT_FALSE(queued1.Started());
  EXPECT_FALSE(queued2.Started());
}

TEST(RequestPool, WaitReturnsOnceTheRunningJobsAreDone) {
  auto pool = StartPool(4, 5);
  std::vector<THeldJob> jobs(3);
  for (const THeldJob& job : jobs) ASSERT_TRUE(pool->Push(job.Job()));
  ASSERT_TRUE(Eventually([&] { return pool->Running() == 3 && pool->Idle() == 1; }));
  pool->Close();  // the idle thread ends, the three busy ones finish their jobs first
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    for (const THeldJob& job : jobs) job.Gate->count_down();
  });
  EXPECT_EQ(pool->Wait(20s), 0u);
  opener.join();
  for (const THeldJob& job : jobs) EXPECT_TRUE(job.Done->load());
}

TEST(RequestPool, LosesNoJobWhenManyThreadsPushAtOnce) {
  struct Case {
    std::size_t Threads, Queue;
  } cases[] = {{4, 100000}, {3, 2}, {1, 0}, {8, 1}};
  constexpr int kPushers = 8, kEach = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Threads) + " threads, queue " + std::to_string(c.Queue));
    auto pool = StartPool(c.Threads, c.Queue);
    std::atomic<int> ran{0}, accepted{0}, dropped{0};
    std::vector<std::thread> pushers;
    for (int p = 0; p < kPushers; ++p)
      pushers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i)
          if (pool->Push({[&] { ran.fetch_add(1); }, [&] { dropped.fetch_add(1); }})) accepted.fetch_add(1);
      });
    for (auto& t : pushers) t.join();
    // Every accepted job runs, with no push after it to wake a thread.
    ASSERT_TRUE(Eventually([&] { return ran.load() == accepted.load(); }))
        << ran.load() << " of " << accepted.load() << " ran";
    ASSERT_TRUE(Eventually([&] { return pool->Idle() == c.Threads; }));
    EXPECT_EQ(pool->Running(), 0u);
    EXPECT_EQ(pool->Depth(), 0u);
    if (c.Queue >= kPushers * kEach) {
      EXPECT_EQ(accepted.load(), kPushers * kEach);
    }
    EXPECT_GT(accepted.load(), 0);
    pool->Close();
    EXPECT_EQ(pool->Wait(10s), 0u);
    EXPECT_EQ(dropped.load(), 0);
    EXPECT_EQ(ran.load(), accepted.load());
  }
}

TEST(RequestPool, PushesRacingCloseAreEachRunDroppedOrRefused) {
  for (int round = 0; round < 20; ++round) {
    auto pool = StartPool(2, 4);
    std::atomic<int> ran{0}, accepted{0}, dropped{0};
    std::vector<std::thread> pushers;
    for (int p = 0; p < 4; ++p)
      pushers.emplace_back([&] {
        for (int i = 0; i < 500; ++i)
          if (pool->Push({[&] { ran.fetch_add(1); }, [&] { dropped.fetch_add(1); }})) accepted.fetch_add(1);
      });
    pool->Close();
    for (auto& t : pushers) t.join();
    EXPECT_EQ(pool->Wait(10s), 0u);
    EXPECT_EQ(ran.load() + dropped.load(), accepted.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace tessera::http_detail
