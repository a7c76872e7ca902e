// Running a program: spawn it, pump its pipes until it ends or must be stopped, reap it.
#include "server/ExecProg.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "posix/Process.h"

namespace tessera {

std::vector<std::string> BuildEnvironment(const TParamList* env) {
  std::vector<std::string> out;
  if (env)
    for (const auto& line : *env) out.push_back(line.substr(0, line.find('\0')));
  return out;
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

// The server's ends of a run's pipes, and the child's ends until the child holds them.
struct TRunPipes {
  TFd OutputRead, OutputWrite, InputRead, InputWrite;
  bool Open(bool withInput) {
    return OpenPipe(OutputRead, OutputWrite) && (!withInput || OpenPipe(InputRead, InputWrite));
  }
};

// Why a run stopped before its program ended by itself.
struct TStops {
  bool TimedOut = false, Cancelled = false, TooMuch = false, Refused = false;
  bool Any() const { return TimedOut || Cancelled || TooMuch || Refused; }
  TRunEnd End() const {
    return TimedOut ? TRunEnd::TimedOut : Cancelled ? TRunEnd::Cancelled
           : TooMuch ? TRunEnd::OutputLimit : Refused ? TRunEnd::Refused : TRunEnd::Ended;
  }
};

// Moves a running program's bytes: the input into its pipe, the output to the receiver, until
// the program ends or one of the stops applies.
class TPump {
 public:
  TPump(TRunPipes& pipes, const TProgramIo& io, const TRunOptions& options)
      : output_(pipes.OutputRead), input_(pipes.InputWrite), io_(io), options_(options),
        deadline_(std::chrono::steady_clock::now() + options.TimeLimit) {
    SetNonBlocking(output_.Get());
    if (input_.Valid()) SetNonBlocking(input_.Get());
  }

  // Runs until the program ends or must be stopped; `child` is reaped here when only waiting
  // tells its end.
  TStops Run(TChild& child);
  // Reads what the program wrote in its last moments, or before it was stopped.
  void DrainRest() {
    input_.Close();
    if (pipeOpen_) Drain(std::numeric_limits<int>::max());
  }

 private:
  void Drain(int pieces);
  void Feed();

  TFd& output_;
  TFd& input_;
  const TProgramIo& io_;
  const TRunOptions& options_;
  std::chrono::steady_clock::time_point deadline_;
  TStops stops_;
  bool pipeOpen_ = true;
  std::size_t bytes_ = 0, written_ = 0;
  char buf_[16384];
};

// Reads what waits in the pipe, up to `pieces` reads (so that the time limit and the cancel
// signal are looked at between them while a program writes without pause); notes when the pipe
// has reached its end, and stops reading once the output passes its limit or the receiver takes
// no more.
void TPump::Drain(int pieces) {
  while (!stops_.TooMuch && !stops_.Refused && pieces-- > 0) {
    ssize_t got = ::read(output_.Get(), buf_, sizeof buf_);
    if (got > 0) {
      // The bytes up to the limit are handed on even when this read passes it: whether a
      // program's head and the start of its body arrive in one read or two must not decide
      // whether its reply begins.
      std::size_t take = static_cast<std::size_t>(got);
      if (options_.OutputLimit > 0 && bytes_ + take > options_.OutputLimit) {
        take = options_.OutputLimit - bytes_;
        stops_.TooMuch = true;
      }
      bytes_ += static_cast<std::size_t>(got);
      if (take > 0 && io_.Output) {
        // The time the receiver makes the program wait (a slow client of a streamed reply) is
        // not the program's own: the limit moves on by it.
        const auto before = std::chrono::steady_clock::now();
        stops_.Refused = !io_.Output(std::string_view(buf_, take));
        deadline_ += std::chrono::steady_clock::now() - before;
      }
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      if (got == 0 || errno != EAGAIN) pipeOpen_ = false;
      return;
    }
  }
}

// Writes what the input pipe takes now; the input ends once all is written or the program
// stopped reading.
void TPump::Feed() {
  while (written_ < io_.Input.size()) {
    ssize_t n = ::write(input_.Get(), io_.Input.data() + written_, io_.Input.size() - written_);
    if (n > 0) {
      written_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno == EAGAIN) return;
      break;
    }
  }
  input_.Close();
}

TStops TPump::Run(TChild& child) {
  const TFd exited = child.ExitFd();
  bool ended = false;
  while (!ended && !stops_.TooMuch && !stops_.Refused) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stops_.TimedOut = true;
      break;
    }
    pollfd fds[4];
    nfds_t count = 0;
    auto watch = [&](int fd, short events) {
      if (fd < 0) return -1;
      fds[count] = {fd, events, 0};
      return static_cast<int>(count++);
    };
    const int exitedAt = watch(exited.Get(), POLLIN);
    const int pipeAt = watch(pipeOpen_ ? output_.Get() : -1, POLLIN);
    const int inputAt = watch(input_.Get(), POLLOUT);
    const int cancelAt = watch(options_.CancelFd, POLLIN);
    if (exitedAt < 0 && pipeAt < 0 && inputAt < 0) {
      // No pidfd and the pipe has ended: look for the child's end in short steps.
      if (child.TryReap()) break;
      if (cancelAt >= 0 && ::poll(&fds[cancelAt], 1, 0) == 1) {
        stops_.Cancelled = true;
        break;
      }
      ::usleep(10000);
      continue;
    }
    if (::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0)
      continue;
    if (cancelAt >= 0 && (fds[cancelAt].revents & POLLIN)) {
      stops_.Cancelled = true;
      break;
    }
    if (inputAt >= 0 && fds[inputAt].revents) Feed();
    if (exitedAt >= 0 && (fds[exitedAt].revents & POLLIN)) ended = true;
    if (pipeAt >= 0) Drain(16);
  }
  return stops_;
}

// The event-log line of a program that had to be stopped.
std::string StopLine(const std::string& program, const TStops& stops, const TRunOptions& options) {
  const std::string head = "Gateway program " + program + " stopped";
  if (stops.TimedOut)
    return head + " after " + std::to_string(options.TimeLimit.count() / 1000) +
           " seconds: time limit";
  if (stops.Cancelled) return head + ": the server is stopping";
  if (stops.Refused) return head + ": its output could not be sent";
  return head + " after more than " + std::to_string(options.OutputLimit) +
         " bytes of output: Limit_OutputBytes";
}

}  // namespace

std::size_t ProgramsRunning() { return programsRunning.load(); }

TRunEnd RunProgramIo(const std::vector<std::string>& argv, const TParamList* env,
                     const TProgramIo& io, const TRunOptions& options) {
  if (argv.empty() || argv[0].empty()) return TRunEnd::NotStarted;
  TRunPipes pipes;
  if (!pipes.Open(!io.Input.empty())) return TRunEnd::NotStarted;
  TSpawnDescription what{argv[0], argv, BuildEnvironment(env), io.Folder, true,
                         {{pipes.OutputWrite.Get(), STDOUT_FILENO}}};
  if (pipes.InputRead.Valid()) what.Keep.push_back({pipes.InputRead.Get(), STDIN_FILENO});
  TChild child = Spawn(what);
  if (!child.Started()) return TRunEnd::NotStarted;
  TRunningCount counted;
  // So that the pipe reports its end once the child (and its children) close it.
  pipes.OutputWrite.Close();
  pipes.InputRead.Close();

  TPump pump(pipes, io, options);
  TStops stops = pump.Run(child);
  if (stops.Any()) child.Kill();
  pump.DrainRest();
  if (stops.Any() && options.Log) options.Log(StopLine(argv[0], stops, options));
  child.Reap();
  return stops.End();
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
