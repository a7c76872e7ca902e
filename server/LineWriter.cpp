// The line writer's queue and its writing thread.
#include "server/LineWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessera {

namespace {
int OpenForAppend(const std::string& path, std::string* why) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0 && why) *why = std::strerror(errno);
  return fd;
}
}  // namespace

TLineWriter::TLineWriter(std::size_t capacity) : capacity_(capacity), thread_([this] { Loop(); }) {}

TLineWriter::~TLineWriter() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool TLineWriter::OpenFile(const std::string& path, std::string* why) {
  int fd = OpenForAppend(path, why);
  if (fd < 0) return false;
  // A batch being written keeps its descriptor until it is done.
  std::unique_lock<std::mutex> guard(lock_);
  written_.wait(guard, [this] { return !writing_; });
  owned_.Reset(fd);
  fd_ = fd;
  path_ = path;
  return true;
}

void TLineWriter::UseDescriptor(int fd) {
  std::unique_lock<std::mutex> guard(lock_);
  written_.wait(guard, [this] { return !writing_; });
  owned_.Close();
  fd_ = fd;
  path_.clear();
}

bool TLineWriter::Reopen(std::string* why) {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(lock_);
    path = path_;
  }
  if (path.empty()) return true;  // a descriptor is not reopened
  return OpenFile(path, why);
}

bool TLineWriter::Add(std::string line) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    line += '\n';
    queue_.push_back(std::move(line));
    ++added_;
  }
  wake_.notify_one();
  return true;
}

void TLineWriter::Flush() {
  std::unique_lock<std::mutex> guard(lock_);
  std::uint64_t target = added_;
  written_.wait(guard, [&] { return done_ >= target; });
}

std::uint64_t TLineWriter::Dropped() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dropped_;
}

void TLineWriter::Loop() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    // Everything that waits goes out in one write; the lock is not held while writing, but the
    // descriptor stays the same until the batch is done (OpenFile waits for it).
    writing_ = true;
    std::string batch;
    std::size_t lines = 0;
    while (!queue_.empty() && batch.size() < (1 << 20)) {
      batch += queue_.front();
      queue_.pop_front();
      ++lines;
    }
    int fd = fd_;
    guard.unlock();
    for (std::size_t at = 0; fd >= 0 && at < batch.size();) {
      ssize_t n = ::write(fd, batch.data() + at, batch.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a full disk or a closed reader: the lines are lost, not retried forever
      at += static_cast<std::size_t>(n);
    }
    guard.lock();
    writing_ = false;
    done_ += lines;
    written_.notify_all();
  }
}

}  // namespace tessera
