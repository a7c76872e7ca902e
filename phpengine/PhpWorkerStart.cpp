// Starting the PHP pool's worker processes: forked by the template, or spawned on their own.
#include "phpengine/PhpWorkerStart.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "phpengine/PhpProtocol.h"
#include "posix/Process.h"

namespace tessera {

namespace {

using Clock = std::chrono::steady_clock;

// The started program's descriptor for its end of the socket.
constexpr int ChildFd = 3;

// A connected pair of stream sockets: the server's end and the end a started process serves.
struct TSocketPair {
  TFd Server, Child;
  bool Open(std::string& error) {
    if (OpenSocketPair(Server, Child)) return true;
    error = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
};

// Spawns the worker program with `childEnd` as its descriptor 3, as a template when `asTemplate`:
// its pid, or -1 with the reason in `error`.
pid_t SpawnProgram(const TPhpPoolOptions& options, int childEnd, bool asTemplate,
                   std::string& error) {
  TSpawnDescription what;
  what.Program = options.WorkerPath;
  what.Args = {options.WorkerPath, options.ModulePath, std::to_string(options.OutputLimit)};
  if (asTemplate) what.Args.push_back("template");
  what.Env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  // The worker's standard input and output are nobody's page; its errors go where the
  // server's go.
  what.Keep = {{STDERR_FILENO, STDERR_FILENO}, {childEnd, ChildFd}};
  int rc = 0;
  TChild child = Spawn(what, &rc);
  if (!child.Started()) {
    error = options.WorkerPath + ": " + std::strerror(rc);
    return -1;
  }
  return child.Release();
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

pid_t TPhpWorkerStarter::StartWorker(TFd& socket, std::string& buffer, std::string& error) {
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
          socket = std::move(pair.Server);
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
  socket = std::move(pair.Server);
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
  templateFd_ = std::move(pair.Server);
  return true;
}

TPhpWorkerStarter::TFork TPhpWorkerStarter::Fork(int workerEnd, pid_t& pid, std::string& error) {
  if (!php::WriteFrame(templateFd_.Get(), {php::MsgFork}, workerEnd)) return TFork::Lost;
  std::vector<std::string> reply;
  const php::TRead got = php::ReadFrame(templateFd_.Get(), templateBuffer_, reply,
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
  templateFd_.Close();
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
