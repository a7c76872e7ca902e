// The single-instance lock over flock() and the beacon over an abstract local socket.
#include "server/MutexUnit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tessera {

// Keeps a program to one running copy and lets a later copy signal the first. The lock is an
// exclusive flock on a file, while the beacon is a thread that answers each connection with one
// byte and then runs a callback. KnockRunningCopy is the client side of that exchange. Lock and
// socket names both start from this folder, so two copies meet only when they get the same folder
// and name.
std::string RuntimeFolder() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir && *dir == '/') return dir;
  std::string fallback = "/tmp/tessera-" + std::to_string(::getuid());
  ::mkdir(fallback.c_str(), 0700);
  return fallback;
}


// Null means either that the lock is held elsewhere or that the file could not be opened. Names
// alike in their first 30 characters share one lock.
std::unique_ptr<TInstanceLock> CreateSingleInstanceMutex(const std::string& name) {
  std::string path = RuntimeFolder() + "/" + name.substr(0, 30) + ".lock";
  TFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.Valid() || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
  // The lock lasts as long as the open descriptor, so ownership passes on instead of closing it
  // here.
  return std::make_unique<TInstanceLock>(fd.Release());
}

namespace {
// An abstract socket address, unique per runtime folder (so per user).
sockaddr_un BeaconAddress(const std::string& className, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = RuntimeFolder() + "/" + className;
  name = name.substr(0, sizeof addr.sun_path - 2);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  // Every byte within the length is part of an abstract name, so the exact length is passed;
  // trailing zeros would make a different address.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}
}  // namespace

TInstanceBeacon::TInstanceBeacon(const std::string& className, std::function<void()> onRaise)
    : onRaise_(std::move(onRaise)) {
  socklen_t length = 0;
  sockaddr_un addr = BeaconAddress(className, length);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // When the name is already bound, the object stays without socket or thread.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd_, 8) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] {
    for (;;) {
      int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      ::send(peer, "1", 1, MSG_NOSIGNAL);
      ::close(peer);
      // Runs on the beacon's thread, after the reply, so the knocking copy does not wait for it.
      if (onRaise_) onRaise_();
    }
  });
}

// Shutdown makes the blocked accept4 fail and ends the loop; closing waits for the join, so the
// thread never uses a closed descriptor.
TInstanceBeacon::~TInstanceBeacon() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

bool KnockRunningCopy(const std::string& className) {
  socklen_t length = 0;
  sockaddr_un addr = BeaconAddress(className, length);
  const TFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) return false;
  char c = 0;
  // A connection can succeed while still queued, before accept4 takes it, so only the byte proves
  // an answer; the wait for it ends after 2 seconds.
  timeval tv{2, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return ::recv(fd.Get(), &c, 1, 0) == 1;
}

}  // namespace tessera
