// Starting the PHP pool's worker processes: forked by the template, or spawned on their own.
#include "phpengine/PhpWorkerStart.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "phpengine/PhpProtocol.h"

namespace tessera {

namespace {

using Clock = std::chrono::steady_clock;

// The started program's descriptor for its end of the socket.
constexpr int ChildFd = 3;

// Owns one file descriptor.
class TFd {
 public:
  TFd() = default;
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() { Close(); }
  int Get() const { return fd_; }
  void Set(int fd) {
    Close();
    fd_ = fd;
  }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A connected pair of stream sockets: the server's end and the end a started process serves.
struct TSocketPair {
  TFd Server, Child;
  bool Open(std::string& error) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      error = std::string("socketpair: ") + std::strerror(errno);
      return false;
    }
    Server.Set(ends[0]);
    Child.Set(ends[1]);
    return true;
  }
};

// Spawns the worker program with `childEnd` as its descriptor 3, as a template when `asTemplate`:
// its pid, or -1 with the reason in `error`.
pid_t SpawnProgram(const TPhpPoolOptions& options, int childEnd, bool asTemplate,
                   std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The worker's standard output is nobody's page; its errors go where the server's go.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, childEnd, ChildFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, ChildFd + 1);
  // The server blocks its stop signals and ignores SIGPIPE; the worker starts with neither,
  // in a process group of its own so that a terminal's signals reach only the server.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string program = options.WorkerPath, module = options.ModulePath;
  std::string path = "PATH=/usr/local/bin:/usr/bin:/bin";
  std::string limit = std::to_string(options.OutputLimit);
  std::string mode = "template";
  char* argv[] = {program.data(), module.data(), limit.data(), asTemplate ? mode.data() : nullptr,
                  nullptr};
  char* envp[] = {path.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = program + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// Waits for the greeting of a process started on `socket`, which says its engine has started:
// true, with the pid it gives in `reported` (0 if none); or false with the reason in `error`.
bool AwaitReady(int socket, std::string& buffer, const TPhpPoolOptions& options, pid_t& reported,
                std::string& error) {
  buffer.clear();  // nothing of an earlier try
  std::vector<std::string> fields;
  php::TRead got = php::ReadFrame(socket, buffer, fields, Clock::now() + options.StartLimit);
  if (got == php::TRead::Ok && !fields.empty() && fields[0] == php::MsgReady) {
    reported = fields.size() >= 2 ? static_cast<pid_t>(std::atol(fields[1].c_str())) : 0;
    return true;
  }
  if (got == php::TRead::Ok && fields.size() >= 2 && fields[0] == php::MsgFail)
    error = fields[1];
  else
    error = got == php::TRead::Timeout ? "the engine did not start in time"
                                       : "the worker ended while starting the engine";
  return false;
}

}  // namespace

void KillAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

pid_t TPhpWorkerStarter::StartWorker(int& socket, std::string& buffer, std::string& error) {
  // The template there is first; in place of one that fails, one new template, no more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    TSocketPair pair;
    if (!pair.Open(error)) return -1;
    pid_t forked = -1;
    TFork result = TFork::Lost;
    bool fresh = false;
    {
      std::lock_guard guard(lock_);
      fresh = templatePid_ <= 0;
      if (fresh && !StartTemplate(error)) break;
      result = Fork(pair.Child.Get(), forked, error);
      if (result != TFork::Made) EndTemplate();
    }
    if (result != TFork::Refused) {
      // A template lost on the way may have made the worker all the same: with the other
      // copies of its end closed, the worker greets (and gives its pid), or the end reads as
      // closed.
      pair.Child.Close();
      pid_t reported = 0;
      if (AwaitReady(pair.Server.Get(), buffer, options_, reported, error)) {
        const pid_t pid = result == TFork::Made ? forked : reported;
        if (pid > 0) {
          socket = pair.Server.Release();
          return pid;
        }
      }
      KillAndReap(forked);
      // A worker that fails as it comes from the template says the template is no good.
      if (result == TFork::Made) {
        std::lock_guard guard(lock_);
        EndTemplate();
      }
    }
    if (fresh) break;
  }
  TSocketPair pair;
  if (!pair.Open(error)) return -1;
  const pid_t pid = SpawnProgram(options_, pair.Child.Get(), false, error);
  if (pid < 0) return -1;
  pair.Child.Close();
  pid_t reported = 0;
  if (!AwaitReady(pair.Server.Get(), buffer, options_, reported, error)) {
    KillAndReap(pid);
    return -1;
  }
  socket = pair.Server.Release();
  return pid;
}

bool TPhpWorkerStarter::StartTemplate(std::string& error) {
  TSocketPair pair;
  if (!pair.Open(error)) return false;
  const pid_t pid = SpawnProgram(options_, pair.Child.Get(), true, error);
  if (pid < 0) return false;
  pair.Child.Close();
  pid_t reported = 0;
  if (!AwaitReady(pair.Server.Get(), templateBuffer_, options_, reported, error)) {
    KillAndReap(pid);
    return false;
  }
  templatePid_ = pid;
  templateFd_ = pair.Server.Release();
  return true;
}

TPhpWorkerStarter::TFork TPhpWorkerStarter::Fork(int workerEnd, pid_t& pid, std::string& error) {
  if (!php::WriteFrame(templateFd_, {php::MsgFork}, workerEnd)) return TFork::Lost;
  std::vector<std::string> reply;
  const php::TRead got = php::ReadFrame(templateFd_, templateBuffer_, reply,
                                        Clock::now() + options_.StartLimit);
  if (got != php::TRead::Ok || reply.size() != 2) return TFork::Lost;
  if (reply[0] == php::MsgFail) {
    error = "the PHP template could not fork: " + reply[1];
    return TFork::Refused;
  }
  pid = static_cast<pid_t>(std::atol(reply[1].c_str()));
  return reply[0] == php::MsgForked && pid > 0 ? TFork::Made : TFork::Lost;
}

void TPhpWorkerStarter::EndTemplate() {
  if (templateFd_ >= 0) ::close(templateFd_);
  templateFd_ = -1;
  KillAndReap(templatePid_);
  templatePid_ = -1;
  templateBuffer_.clear();
}

void TPhpWorkerStarter::Stop() {
  std::lock_guard guard(lock_);
  EndTemplate();
}

pid_t TPhpWorkerStarter::TemplatePid() const {
  std::lock_guard guard(lock_);
  return templatePid_;
}

}  // namespace tessera
