// Folder phpengine/: the embedded PHP engine's module, its worker program and the pool client. It
// includes parser/ and posix/ only; the server wires it in (server/PhpHost), so nothing here
// knows of requests, pages or the window.
//
// The server's side of the embedded PHP engine: a small pool of worker processes, each running
// one engine and one script at a time, started (forked from a template whose engine has
// started), watched and restarted by the server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "parser/ParamList.h"

namespace tessera {

// File names inside the PHP library folder.
inline constexpr const char* PhpEngineModuleName = "phpengine.so";
inline constexpr const char* PhpWorkerProgramName = "phpworker";

struct TPhpPoolOptions {
  std::string ModulePath;  // the engine module
  std::string WorkerPath;  // the worker program that loads it
  int Workers = 4;         // scripts that run at once
  // A script still running after this long has its worker killed (and later replaced); the
  // page then gets an empty output.
  std::chrono::milliseconds TimeLimit{60000};
  // How long a new worker or template may take to load the module and start its engine, and
  // the template to answer a request for a worker.
  std::chrono::milliseconds StartLimit{10000};
  // A worker is replaced after this many scripts, so memory that an extension leaks from run
  // to run cannot pile up; 0 keeps workers for good. A start costs as much CPU as hundreds of
  // small runs (a tenth of that when the worker is forked from the template), so the share is
  // large.
  int RunsPerWorker = 10000;
  // A script that prints more than this many bytes has its worker stopped (and later
  // replaced); the run then ends with OutputLimit. 0 for no limit.
  std::size_t OutputLimit = 0;
  // Receives the line that reports a killed script; may be empty.
  std::function<void(const std::string&)> Log;
  // While this descriptor is readable (the server stops), runs are cancelled: a running script
  // has its worker killed (and later replaced), a waiting or new run does not start. -1: none.
  int CancelFd = -1;
};

class TPhpWorkerProcess;
class TPhpWorkerStarter;

// An HTTP request that a script answers itself (its $_GET, $_POST, $_COOKIE and $_SERVER): views
// of what the caller keeps for the run, so that neither the body nor the variables are copied.
struct TPhpHttpRequest {
  std::string_view Method, Query, ContentType, Body, Cookie, Uri;
  const std::vector<std::string_view>& Server;  // NAME=value entries
};

class TPhpEnginePool {
 public:
  explicit TPhpEnginePool(TPhpPoolOptions options);
  // Stops the pool.
  ~TPhpEnginePool();
  TPhpEnginePool(const TPhpEnginePool&) = delete;
  TPhpEnginePool& operator=(const TPhpEnginePool&) = delete;

  // Called once at program start: starts every worker. False, with the reason in `error`, when
  // the module or the worker program is missing or the first worker cannot start its engine.
  bool Start(std::string& error);

  enum class TStatus { Ok, Fatal, NoFile, Failed, TimedOut, Cancelled, OutputLimit };
  // Called for each PHP page, from any thread: runs `file` with `vars` as its request variables
  // in an idle worker (waiting for one while all are busy) and returns its printed output,
  // which is empty unless the status is Ok (Fatal: the engine's message of the error, when it
  // logged one). A worker that dies, hangs or talks nonsense is
  // killed and replaced before its next run; so is one whose run is cancelled (Cancelled).
  TStatus Run(const std::string& file, const TParamList& vars, std::string& output);

  // Like Run, for a script that answers `request` itself: `head` receives its head as CGI header
  // lines (status first) when the status is Ok.
  TStatus RunHttp(const std::string& file, const TPhpHttpRequest& request, std::string& output,
                  std::string& head);

  // Called at program end: waits for the runs in progress, then ends every worker and the
  // template.
  void Stop();

  // Workers running a script now, and workers started anew in place of one that had ended
  // (for the metrics page).
  std::size_t BusyWorkers() const;
  std::uint64_t ReplacedWorkers() const { return replaced_.load(std::memory_order_relaxed); }

  // Process ids of the live workers (for tests that crash one on purpose).
  std::vector<pid_t> WorkerPids() const;
  // Process id of the template the workers are forked from, or -1 while there is none (for
  // tests).
  pid_t TemplatePid() const;

 private:
  TStatus RunFrame(const std::vector<std::string_view>& request, std::string& output, std::string* head);
  std::size_t Acquire();
  void Release(std::size_t slot);
  // Called by the run that leaves its slot's worker ended or spent: the slot stays taken until
  // the replacer thread has started a fresh worker in it, so no run waits for a start.
  void Replace(std::size_t slot);
  void ReplaceLoop();

  TPhpPoolOptions options_;
  std::unique_ptr<TPhpWorkerStarter> starter_;  // makes the workers
  mutable std::mutex lock_;
  std::condition_variable idle_;  // a worker came free (Stop waits for all)
  // A run waiting for a worker: Release hands it its slot.
  struct TWaiter {
    std::condition_variable Wake;
    std::size_t Slot = static_cast<std::size_t>(-1);
  };
  std::deque<TWaiter*> waiters_;  // oldest first
  std::vector<std::unique_ptr<TPhpWorkerProcess>> workers_;
  std::vector<bool> busy_;
  std::deque<std::size_t> toReplace_;  // slots whose worker the replacer starts anew
  std::size_t replacing_ = 0;          // slots with the replacer, queued or being started
  std::condition_variable replace_;    // a slot came to the replacer, or the pool stops
  std::thread replacer_;
  std::atomic<std::uint64_t> replaced_{0};
  bool stopped_ = true;
};

// Called at program start with the PHP library folder: a started pool over its engine module
// and worker program, or null (the reason in `error`) when the engine cannot run. `outputLimit`
// and `cancelFd` as in TPhpPoolOptions.
std::unique_ptr<TPhpEnginePool> StartPhpEngine(const std::string& libPhpFolder, int workers,
                                               std::chrono::milliseconds timeLimit,
                                               std::function<void(const std::string&)> log,
                                               std::string& error, std::size_t outputLimit = 0,
                                               int cancelFd = -1);

}  // namespace tessera
