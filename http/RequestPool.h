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
class TRequestPool : public std::enable_shared_from_this<TRequestPool> {
 public:
  explicit TRequestPool(std::vector<std::shared_ptr<asio::io_context>> loops) : loops_(std::move(loops)) {}

  void Start(std::size_t threads, std::size_t queue) {
    capacity_ = queue;
    for (std::size_t i = 0; i < threads; ++i)
      threads_.emplace_back([self = shared_from_this()] { self->Loop(); });
  }

  // Queues a job; false when the queue is full or the pool stops.
  bool Push(TJob job) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
  }

  // Takes no more jobs and drops the queued ones.
  void Close() {
    std::deque<TJob> dropped;
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
      dropped.swap(queue_);
    }
    wake_.notify_all();
    for (TJob& job : dropped)
      if (job.Drop) job.Drop();
  }

  std::size_t Depth() {
    std::lock_guard<std::mutex> guard(lock_);
    return queue_.size();
  }
  std::size_t Running() {
    std::lock_guard<std::mutex> guard(lock_);
    return running_;
  }

  // Waits up to `wait` for the running jobs and returns how many still run (their threads are
  // then left to end by themselves).
  std::size_t Wait(std::chrono::milliseconds wait) {
    std::size_t left;
    {
      std::unique_lock<std::mutex> guard(lock_);
      idle_.wait_for(guard, wait, [this] { return running_ == 0; });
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
  void Loop() {
    for (;;) {
      TJob job;
      {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
      }
      job.Run();
      job = {};  // what the job holds goes before it counts as done
      std::lock_guard<std::mutex> guard(lock_);
      if (--running_ == 0) idle_.notify_all();
    }
  }

  std::vector<std::shared_ptr<asio::io_context>> loops_;
  std::mutex lock_;
  std::condition_variable wake_, idle_;
  std::deque<TJob> queue_;
  std::size_t capacity_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tessera::http_detail
