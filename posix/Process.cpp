// Spawning with posix_spawn, owning and reaping children, and copying a warm process.
#include "posix/Process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessera {

namespace {

// The C library's spawn attributes, destroyed on every path.
struct TSpawnAttributes {
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attr;
  TSpawnAttributes() {
    posix_spawn_file_actions_init(&Actions);
    posix_spawnattr_init(&Attr);
  }
  ~TSpawnAttributes() {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attr);
  }
  TSpawnAttributes(const TSpawnAttributes&) = delete;
  TSpawnAttributes& operator=(const TSpawnAttributes&) = delete;
};

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

TChild& TChild::operator=(TChild&& other) noexcept {
  if (this != &other) {
    KillAndReap();
    pid_ = other.pid_;
    leadsGroup_ = other.leadsGroup_;
    other.pid_ = -1;
  }
  return *this;
}

TFd TChild::ExitFd() const { return TFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))); }

void TChild::Kill() const {
  if (pid_ <= 0) return;
  if (leadsGroup_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

void TChild::Reap() {
  if (pid_ <= 0) return;
  WaitFor(pid_);
  pid_ = -1;
}

bool TChild::TryReap() {
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    return true;
  }
  return false;
}

void TChild::KillAndReap() {
  Kill();
  Reap();
}

TChild Spawn(const TSpawnDescription& what, int* error) {
  TSpawnAttributes setup;
  int highest = STDERR_FILENO;
  // A pair of equal numbers clears the descriptor's close-on-exec flag.
  for (const auto& [from, to] : what.Keep) {
    posix_spawn_file_actions_adddup2(&setup.Actions, from, to);
    highest = std::max(highest, to);
  }
  auto kept = [&what](int fd) {
    return std::any_of(what.Keep.begin(), what.Keep.end(),
                       [fd](const auto& pair) { return pair.second == fd; });
  };
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream)
    if (!kept(stream))
      posix_spawn_file_actions_addopen(&setup.Actions, stream, "/dev/null",
                                       stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  // Sockets and files some other request has open must not live on in the child (a close of a
  // descriptor that is not open is no failure).
  for (int fd = STDERR_FILENO + 1; fd < highest; ++fd)
    if (!kept(fd)) posix_spawn_file_actions_addclose(&setup.Actions, fd);
  posix_spawn_file_actions_addclosefrom_np(&setup.Actions, highest + 1);
  if (!what.Folder.empty()) posix_spawn_file_actions_addchdir_np(&setup.Actions, what.Folder.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.Attr, &none);
  posix_spawnattr_setsigdefault(&setup.Attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (what.OwnGroup) {
    posix_spawnattr_setpgroup(&setup.Attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.Attr, flags);

  std::vector<std::string> args(what.Args), env(what.Env);
  if (args.empty()) args.push_back(what.Program);
  std::vector<char*> argp = Pointers(args), envp = Pointers(env);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, what.Program.c_str(), &setup.Actions, &setup.Attr, argp.data(), envp.data());
  if (rc != 0) {
    if (error) *error = rc;
    return TChild();
  }
  return TChild(pid, what.OwnGroup);
}

void KillAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  WaitFor(pid);
}

namespace {

// Where the C library keeps the calling thread's id in its own record of the thread, or null
// when the kernel does not say. Locks mark their owner with that id.
pid_t* ThreadIdRecord() {
  pid_t* record = nullptr;
  if (::prctl(PR_GET_TID_ADDRESS, &record, 0, 0, 0) != 0 || !record) return nullptr;
  return *record == static_cast<pid_t>(::syscall(SYS_gettid)) ? record : nullptr;
}

}  // namespace

// SPEED: the sibling fork is the warm PHP template's fast path (a worker costs a fork, not an
// engine start); TForkAs::Child, plain fork(), is its twin and the test holds one against the
// other. The C library's fork() cannot make a sibling, so the sibling is a raw clone:
// - CLONE_PARENT makes the copy the parent's child, so the server kills, reaps and counts a
//   worker as one it spawned itself (a child of the template would be reaped by nobody).
// - The raw call skips the fork handlers fork() runs; the caller is single-threaded and holds no
//   lock, so they would have nothing to do.
// - fork() also writes the copy's thread id into the C library's record of the thread; without
//   that every copy would own the locks of every other (a lock in shared memory that an
//   extension takes), so CLONE_CHILD_SETTID has the kernel write it there.
pid_t ForkProcess(TForkAs as) {
  if (as == TForkAs::Child) return ::fork();
  pid_t* const idRecord = ThreadIdRecord();
  const long flags = CLONE_PARENT | SIGCHLD | (idRecord ? CLONE_CHILD_SETTID : 0);
  return static_cast<pid_t>(::syscall(SYS_clone, flags, 0, nullptr, idRecord, 0));
}

}  // namespace tessera
