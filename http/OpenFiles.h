// The files an event loop sends, kept open while they stay as they were: a request for one of
// them costs a look-up of its name instead of an open, a status of the open file and a close
// (which in a process of many threads also take the descriptor table's lock).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessera {

// Owns a file descriptor opened for serving (or none).
struct TFileFd {
  int Fd = -1;
  TFileFd() = default;
  explicit TFileFd(int fd) : Fd(fd) {}
  TFileFd(TFileFd&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}
  TFileFd& operator=(TFileFd&& other) noexcept;
  ~TFileFd();
  explicit operator bool() const { return Fd >= 0; }

 private:
  void Close();
};

// Opens `path` when it names a regular file, with its status in `st`; null otherwise. It does
// not block on a FIFO until a writer comes (reads of a regular file do not heed the flag).
std::shared_ptr<const TFileFd> OpenRegularFile(const std::string& path, struct stat& st);

// One loop's kept files. A kept file serves only while its name still leads to the very file as
// it was opened (device, inode, type, size, modification and change times: a rename over it, an
// edit, a chmod all show); one not asked for within IdleTime is closed at the next sweep, so
// that a deleted file does not keep its disk space. One thread's, like its loop.
class TOpenFiles {
 public:
  static constexpr std::size_t Capacity = 16;
  static constexpr std::chrono::seconds IdleTime{5};
  using TClock = std::chrono::steady_clock;

  // The open regular file `path` names now and its status; null when there is none.
  std::shared_ptr<const TFileFd> Open(const std::string& path, struct stat& st, TClock::time_point now);
  // Closes the files not asked for since IdleTime before `now`; true while some stay open.
  bool Sweep(TClock::time_point now);
  std::size_t Size() const { return entries_.size(); }

 private:
  struct TEntry {
    std::string Path;
    std::shared_ptr<const TFileFd> File;
    struct stat Status;
    TClock::time_point Used;
  };
  std::vector<TEntry> entries_;
};

}  // namespace tessera
