// One owner for a file descriptor, and the pairs of descriptors a child process is handed.
#pragma once

namespace tessera {

// Owns one file descriptor: closed when the owner goes, or handed on with Release.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : fd_(fd) {}
  TFd(TFd&& other) noexcept : fd_(other.Release()) {}
  TFd& operator=(TFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() { Close(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Owns `fd` in place of the descriptor held so far (which is closed).
  void Reset(int fd = -1);
  // Gives the descriptor to the caller, who closes it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close() { Reset(-1); }

 private:
  int fd_ = -1;
};

// Called for a child's standard stream: an anonymous pipe, both ends closed on exec (the child
// gets its end by a spawn's Keep). False when the system has no descriptor to give.
bool OpenPipe(TFd& readEnd, TFd& writeEnd);

// Called for a worker's channel: a connected pair of stream sockets, both closed on exec. False
// when the system refuses; errno says why.
bool OpenSocketPair(TFd& first, TFd& second);

// Makes reads and writes on `fd` return at once when they would wait.
void SetNonBlocking(int fd);

}  // namespace tessera
