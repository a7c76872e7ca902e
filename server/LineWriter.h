// Writes text lines to a file or descriptor from a thread of its own, so that whoever adds a
// line never waits for the disk or for a slow reader of a pipe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "posix/Fd.h"

namespace tessera {

class TLineWriter {
 public:
  // `capacity`: lines that may wait; past it new lines are dropped and counted.
  explicit TLineWriter(std::size_t capacity = 65536);
  // Writes what waits, then ends its thread.
  ~TLineWriter();
  TLineWriter(const TLineWriter&) = delete;
  TLineWriter& operator=(const TLineWriter&) = delete;

  // Appends to `path` (created with mode 0640 when missing); false with `why` when it cannot be
  // opened. A file opened before is closed once what waits for it is written.
  bool OpenFile(const std::string& path, std::string* why = nullptr);
  // Writes to `fd`, which the caller keeps open (standard output).
  void UseDescriptor(int fd);
  // Called after the file was moved away (log rotation): opens the same path anew. False with
  // `why` when it cannot; the writer then keeps the file it had.
  bool Reopen(std::string* why = nullptr);

  // Queues one line (its line end is added); false when it was dropped. Any thread.
  bool Add(std::string line);
  // Returns once every line added before the call is written.
  void Flush();
  std::uint64_t Dropped() const;

 private:
  void Loop();
  mutable std::mutex lock_;
  std::condition_variable wake_, written_;
  std::deque<std::string> queue_;
  std::size_t capacity_;
  std::uint64_t added_ = 0, done_ = 0, dropped_ = 0;
  bool stopping_ = false;
  bool writing_ = false;  // a batch is being written outside the lock
  int fd_ = -1;   // where lines go: owned_, or a descriptor the caller keeps
  TFd owned_;
  std::string path_;
  std::thread thread_;
};

}  // namespace tessera
