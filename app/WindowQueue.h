// Hands the changes that other threads make to the window (log lines, session list entries,
// the connection count) to the window's thread, in the order they were made.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

namespace tessera {

class TWindowQueue {
 public:
  enum class TKind { LogLine, AddSession, RemoveSession, ClearSessions, Connections };
  struct TEntry {
    TKind Kind;
    std::string Text;  // the line or the session identifier; empty for the others
    bool operator==(const TEntry&) const = default;
  };

  // `wake` is called, from the pushing thread, whenever the queue turns from empty to not
  // empty; it must only post a request to drain (never wait for the window's thread).
  explicit TWindowQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Called from any thread: appends one change.
  void Push(TKind kind, std::string text = {});
  // Called on the window's thread: takes every change queued so far, oldest first.
  std::vector<TEntry> Drain();

 private:
  std::function<void()> wake_;
  std::mutex lock_;
  std::vector<TEntry> entries_;
};

}  // namespace tessera
