// The request pool: handler threads behind a bounded queue. The layer runs one for ordinary
// requests and one for each lane. Internal to the HTTP layer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace tessera::http_detail {

namespace asio = boost::asio;

// One complete request, waiting for or running in the pool. Drop answers it when the pool
// stops before running it.
struct TJob {
  std::function<void()> Run;
  std::function<void()> Drop;
};

// The handler threads and the bounded queue in front of them: the request pool, and each lane
// another instance. Its threads share its ownership, and it keeps the event loops alive, so
// that handlers that outlive a stop still find both.
//
// A job goes straight to the thread that went idle last, woken on its own semaphore: that
// thread's stack and cache are still warm, under light load the same few threads do all the
// work, and no other idle thread wakes for it. Only when every thread is busy does a job wait
// in the queue, which the threads empty in arrival order before they go idle again, so a
// queued job never waits while a thread is idle.
class TRequestPool : public std::enable_shared_from_this<TRequestPool> {
 public:
  explicit TRequestPool(std::vector<std::shared_ptr<asio::io_context>> loops) : loops_(std::move(loops)) {}

  // Called once, before the first Push: starts `threads` handler threads with room for
  // `queue` jobs waiting while all of them are busy.
  void Start(std::size_t threads, std::size_t queue) {
    capacity_ = queue;
    idle_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<TWorker>());
    for (auto& worker : workers_)
      threads_.emplace_back([self = shared_from_this(), me = worker.get()] { self->Loop(*me); });
  }

  // Hands a job to an idle thread, or queues it; false when every thread is busy and the queue
  // is full, or the pool stops.
  bool Push(TJob job) {
    TWorker* idle = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return false;
      if (idle_.empty()) {
        if (queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(job));
        return true;
      }
      idle = idle_.back();
      idle_.pop_back();
      idle->Job = std::move(job);
      ++running_;
    }
    // The worker (owned by the pool, which the caller holds) stays until the pool goes.
    idle->Wake.release();
    return true;
  }

  // Takes no more jobs, drops the queued ones and lets the idle threads end; the running
  // jobs finish.
  void Close() {
    std::deque<TJob> dropped;
    std::vector<TWorker*> idle;
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
      dropped.swap(queue_);
      idle.swap(idle_);
    }
    for (TWorker* worker : idle) worker->Wake.release();  // with no job: the thread ends
    for (TJob& job : dropped)
      if (job.Drop) job.Drop();
  }

  // Jobs waiting for a thread.
  std::size_t Depth() {
    std::lock_guard<std::mutex> guard(lock_);
    return queue_.size();
  }
  // Jobs handed to a thread and not yet done.
  std::size_t Running() {
    std::lock_guard<std::mutex> guard(lock_);
    return running_;
  }
  // Threads waiting for a job (tests look at it to know which thread will get the next one).
  std::size_t Idle() {
    std::lock_guard<std::mutex> guard(lock_);
    return idle_.size();
  }

  // Called after Close: waits up to `wait` for the running jobs and returns how many still run
  // (their threads are then left to end by themselves).
  std::size_t Wait(std::chrono::milliseconds wait) {
    std::size_t left;
    {
      std::unique_lock<std::mutex> guard(lock_);
      done_.wait_for(guard, wait, [this] { return running_ == 0; });
      left = running_;
    }
    for (auto& t : threads_) {
      if (left == 0) t.join();
      else t.detach();
    }
    threads_.clear();
    return left;
  }

 private:
  // One handler thread's hand-off place: Push leaves the job under the lock, then wakes it;
  // Close wakes it with none.
  struct TWorker {
    std::binary_semaphore Wake{0};
    std::optional<TJob> Job;
  };

  void Loop(TWorker& me) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      TJob job;
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        guard.unlock();
      } else if (stopping_) {
        return;
      } else {
        idle_.push_back(&me);  // last in, first out
        guard.unlock();
        me.Wake.acquire();
        // The semaphore orders Push's (or Close's) writes before this read.
        if (!me.Job) return;
        job = std::move(*me.Job);
        me.Job.reset();
      }
      job.Run();
      job = {};  // what the job holds goes before it counts as done
      guard.lock();
      if (--running_ == 0) done_.notify_all();
    }
  }

  std::vector<std::shared_ptr<asio::io_context>> loops_;
  std::mutex lock_;
  std::condition_variable done_;
  std::deque<TJob> queue_;
  std::vector<TWorker*> idle_;  // the most recently idle last
  std::size_t capacity_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<TWorker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace tessera::http_detail
