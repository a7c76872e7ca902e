// The single-instance lock and the beacon by which a second copy finds the running one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "posix/Fd.h"

namespace tessera {

// The user's runtime folder: $XDG_RUNTIME_DIR, or /tmp/tessera-<uid> (created, mode 0700).
std::string RuntimeFolder();

// Holds an exclusive lock on a file named after the mutex; the system releases it when the
// holder ends, however it ends.
class TInstanceLock {
 public:
  explicit TInstanceLock(int fd) : fd_(fd) {}
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

 private:
  TFd fd_;  // closing the descriptor releases the lock
};

// Takes the lock named `name` (cut to its first 30 characters); nothing when another process
// holds it or the lock file cannot be opened.
std::unique_ptr<TInstanceLock> CreateSingleInstanceMutex(const std::string& name);

// Listens on a local socket named after the main window's class for as long as it lives, and
// calls `onRaise` whenever another copy knocks.
class TInstanceBeacon {
 public:
  TInstanceBeacon(const std::string& className, std::function<void()> onRaise);
  ~TInstanceBeacon();
  TInstanceBeacon(const TInstanceBeacon&) = delete;
  TInstanceBeacon& operator=(const TInstanceBeacon&) = delete;

 private:
  int fd_ = -1;
  std::function<void()> onRaise_;
  std::thread thread_;
};

// Knocks at the beacon of `className`; true when a running copy answered.
bool KnockRunningCopy(const std::string& className);

}  // namespace tessera
