// The queue of changes bound for the window's thread.
#include "app/WindowQueue.h"

namespace tessera {

void TWindowQueue::Push(TKind kind, std::string text) {
  bool first;
  {
    std::lock_guard<std::mutex> guard(lock_);
    first = entries_.empty();
    entries_.push_back({kind, std::move(text)});
  }
  // Outside the lock: one drain request per batch is enough, and the window's thread may be
  // pushing too.
  if (first && wake_) wake_();
}

std::vector<TWindowQueue::TEntry> TWindowQueue::Drain() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::exchange(entries_, {});
}

}  // namespace tessera
