// Spawning a child with posix_spawn, reading its output until it ends, and reaping it.
#include "server/ExecProg.h"

#include <atomic>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tessera {

namespace {

// Owns one file descriptor.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : fd_(fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() { Close(); }
  int Get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Owns a started child: whoever leaves early kills its process group and reaps it.
class TChild {
 public:
  explicit TChild(pid_t pid) : pid_(pid) {}
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  ~TChild() {
    if (pid_ > 0) {
      Kill();
      Reap();
    }
  }
  pid_t Pid() const { return pid_; }
  // The child has been reaped elsewhere.
  void Forget() { pid_ = -1; }
  void Kill() {
    ::kill(-pid_, SIGKILL);  // the child leads its own group: its own children go too
    ::kill(pid_, SIGKILL);
  }
  void Reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

struct TSpawnSetup {
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attr;
  TSpawnSetup() {
    posix_spawn_file_actions_init(&Actions);
    posix_spawnattr_init(&Attr);
  }
  ~TSpawnSetup() {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attr);
  }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;
};

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> BuildEnvironment(const TParamList* env) {
  std::vector<std::string> out;
  if (env)
    for (const auto& line : *env) out.push_back(line.substr(0, line.find('\0')));
  return out;
}

void TLineSplitter::Feed(std::string_view chunk, std::vector<std::string>& lines) {
  for (char c : chunk) {
    bool wasCr = afterCr_;
    afterCr_ = false;
    if (c == '\n' && wasCr) continue;  // the LF of a CR LF pair whose CR ended the line
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(partial_));
      partial_.clear();
      afterCr_ = c == '\r';
    } else {
      partial_ += c;
    }
  }
}

void TLineSplitter::Finish(std::vector<std::string>& lines) {
  if (!partial_.empty()) lines.push_back(std::move(partial_));
  partial_.clear();
  afterCr_ = false;
}

namespace {
std::atomic<std::size_t> programsRunning{0};
// Counts a started program until its run returns.
struct TRunningCount {
  TRunningCount() { ++programsRunning; }
  ~TRunningCount() { --programsRunning; }
  TRunningCount(const TRunningCount&) = delete;
  TRunningCount& operator=(const TRunningCount&) = delete;
};
}  // namespace

std::size_t ProgramsRunning() { return programsRunning.load(); }

TRunEnd RunProgramIo(const std::vector<std::string>& argv, const TParamList* env,
                     const TProgramIo& io, const TRunOptions& options) {
  if (argv.empty() || argv[0].empty()) return TRunEnd::NotStarted;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return TRunEnd::NotStarted;
  TFd readEnd(ends[0]), writeEnd(ends[1]);
  TFd inputRead, inputWrite;
  if (!io.Input.empty()) {
    if (::pipe2(ends, O_CLOEXEC) != 0) return TRunEnd::NotStarted;
    inputRead.Reset(ends[0]);
    inputWrite.Reset(ends[1]);
  }

  TSpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.Actions, writeEnd.Get(), STDOUT_FILENO);
  if (inputRead.Get() >= 0)
    posix_spawn_file_actions_adddup2(&setup.Actions, inputRead.Get(), STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&setup.Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Sockets and files some other request has open must not live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.Actions, STDERR_FILENO + 1);
  if (!io.Folder.empty()) posix_spawn_file_actions_addchdir_np(&setup.Actions, io.Folder.c_str());
  // The server ignores SIGPIPE and blocks its stop signals; the child starts with neither.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.Attr, &none);
  posix_spawnattr_setsigdefault(&setup.Attr, &all);
  posix_spawnattr_setpgroup(&setup.Attr, 0);
  posix_spawnattr_setflags(&setup.Attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args(argv), envTexts = BuildEnvironment(env);
  std::vector<char*> argp = Pointers(args), envp = Pointers(envTexts);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0].c_str(), &setup.Actions, &setup.Attr, argp.data(),
                    envp.data()) != 0)
    return TRunEnd::NotStarted;
  TChild child(pid);
  TRunningCount counted;
  writeEnd.Close();  // so the pipe reports its end once the child (and its children) close it
  inputRead.Close();

  // A pidfd tells the child's end at once, even when a grandchild keeps the pipe open.
  TFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);
  if (inputWrite.Get() >= 0) ::fcntl(inputWrite.Get(), F_SETFL, O_NONBLOCK);

  auto deadline = std::chrono::steady_clock::now() + options.TimeLimit;
  char buf[16384];
  bool ended = false, timedOut = false, cancelled = false, tooMuch = false, refused = false;
  bool pipeOpen = true;
  std::size_t bytes = 0, written = 0;
  // Reads what waits in the pipe, up to `pieces` reads (so that the time limit and the cancel
  // signal are looked at between them while a program writes without pause); notes when the
  // pipe has reached its end, and stops reading once the output passes its limit or the
  // receiver takes no more.
  auto drain = [&](int pieces) {
    while (!tooMuch && !refused && pieces-- > 0) {
      ssize_t got = ::read(readEnd.Get(), buf, sizeof buf);
      if (got > 0) {
        // The bytes up to the limit are handed on even when this read passes it: whether a
        // program's head and the start of its body arrive in one read or two must not decide
        // whether its reply begins.
        std::size_t take = static_cast<std::size_t>(got);
        if (options.OutputLimit > 0 && bytes + take > options.OutputLimit) {
          take = options.OutputLimit - bytes;
          tooMuch = true;
        }
        bytes += static_cast<std::size_t>(got);
        if (take > 0 && io.Output) {
          // The time the receiver makes the program wait (a slow client of a streamed reply)
          // is not the program's own: the limit moves on by it.
          const auto before = std::chrono::steady_clock::now();
          refused = !io.Output(std::string_view(buf, take));
          deadline += std::chrono::steady_clock::now() - before;
        }
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        if (got == 0 || errno != EAGAIN) pipeOpen = false;
        return;
      }
    }
  };
  // Writes what the input pipe takes now; the input ends once all is written or the program
  // stopped reading.
  auto feed = [&] {
    while (written < io.Input.size()) {
      ssize_t n = ::write(inputWrite.Get(), io.Input.data() + written, io.Input.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0 && errno == EAGAIN) return;
        break;
      }
    }
    inputWrite.Close();
  };
  while (!ended && !tooMuch && !refused) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    int wait = static_cast<int>(std::min<long long>(left.count(), 1000));
    pollfd fds[4];
    nfds_t count = 0;
    int exitedAt = -1, pipeAt = -1, inputAt = -1, cancelAt = -1;
    if (exited.Get() >= 0) {
      exitedAt = static_cast<int>(count);
      fds[count++] = {exited.Get(), POLLIN, 0};
    }
    if (pipeOpen) {
      pipeAt = static_cast<int>(count);
      fds[count++] = {readEnd.Get(), POLLIN, 0};
    }
    if (inputWrite.Get() >= 0) {
      inputAt = static_cast<int>(count);
      fds[count++] = {inputWrite.Get(), POLLOUT, 0};
    }
    if (options.CancelFd >= 0) {
      cancelAt = static_cast<int>(count);
      fds[count++] = {options.CancelFd, POLLIN, 0};
    }
    if (exitedAt < 0 && pipeAt < 0 && inputAt < 0) {
      // No pidfd and the pipe has ended: look for the child's end in short steps.
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        child.Forget();
        break;
      }
      if (cancelAt >= 0 && ::poll(&fds[cancelAt], 1, 0) == 1) {
        cancelled = true;
        break;
      }
      ::usleep(10000);
      continue;
    }
    if (::poll(fds, count, wait) <= 0) continue;
    if (cancelAt >= 0 && (fds[cancelAt].revents & POLLIN)) {
      cancelled = true;
      break;
    }
    if (inputAt >= 0 && fds[inputAt].revents) feed();
    if (exitedAt >= 0 && (fds[exitedAt].revents & POLLIN)) ended = true;
    if (pipeAt >= 0) drain(16);
  }
  inputWrite.Close();
  const bool stopped = timedOut || cancelled || tooMuch || refused;
  if (stopped) child.Kill();
  // What the child wrote in its last moments, or before it was stopped.
  if (pipeOpen) drain(std::numeric_limits<int>::max());
  if (stopped) {
    if (options.Log) {
      if (timedOut)
        options.Log("Gateway program " + argv[0] + " stopped after " +
                    std::to_string(options.TimeLimit.count() / 1000) + " seconds: time limit");
      else if (cancelled)
        options.Log("Gateway program " + argv[0] + " stopped: the server is stopping");
      else if (refused)
        options.Log("Gateway program " + argv[0] + " stopped: its output could not be sent");
      else
        options.Log("Gateway program " + argv[0] + " stopped after more than " +
                    std::to_string(options.OutputLimit) + " bytes of output: Limit_OutputBytes");
    }
  }
  if (child.Pid() > 0) child.Reap();
  return timedOut ? TRunEnd::TimedOut : cancelled ? TRunEnd::Cancelled
                  : tooMuch ? TRunEnd::OutputLimit : refused ? TRunEnd::Refused : TRunEnd::Ended;
}

TRunEnd RunProgram(const std::vector<std::string>& argv, std::vector<std::string>& output,
                   const TParamList* env, const TRunOptions& options) {
  std::vector<std::string> lines;
  TLineSplitter splitter;
  TProgramIo io;
  io.Output = [&](std::string_view chunk) {
    splitter.Feed(chunk, lines);
    return true;
  };
  const TRunEnd end = RunProgramIo(argv, env, io, options);
  if (end == TRunEnd::NotStarted) return end;
  splitter.Finish(lines);
  // Output past the limit is dropped whole.
  if (end == TRunEnd::OutputLimit) lines.clear();
  output = std::move(lines);
  return end;
}

TRunEnd RunProgram(const std::string& commandLine, std::vector<std::string>& output,
                   const TParamList* env, const TRunOptions& options) {
  return RunProgram(std::vector<std::string>{commandLine}, output, env, options);
}

}  // namespace tessera
