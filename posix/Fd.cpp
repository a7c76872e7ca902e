// The descriptor owner and the pipes and socket pairs handed to children.
#include "posix/Fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessera {

void TFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

bool OpenPipe(TFd& readEnd, TFd& writeEnd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  readEnd.Reset(ends[0]);
  writeEnd.Reset(ends[1]);
  return true;
}

bool OpenSocketPair(TFd& first, TFd& second) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  first.Reset(ends[0]);
  second.Reset(ends[1]);
  return true;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace tessera
