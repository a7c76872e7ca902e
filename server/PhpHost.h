// The server's PHP host: hands the core the PHP page runner, starts the embedded engine's
// worker pool when the program starts and shuts it down at the end.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/HttpTypes.h"
#include "phpengine/PhpEnginePool.h"
#include "server/CgiHead.h"
#include "server/ServerCore.h"

namespace tessera {

class TPhpHost {
 public:
  // Called once, before the server first listens: hands `core` the runner of PHP pages, which
  // runs them in the embedded engine once it is started, or through the external interpreter,
  // and the runner of a PHP page that is the requested document, which runs it as a CGI script
  // answering the request (its head into the reply, its output a page as before).
  explicit TPhpHost(TServerCore& core);
  ~TPhpHost();
  TPhpHost(const TPhpHost&) = delete;
  TPhpHost& operator=(const TPhpHost&) = delete;

  // Called at start-up (the headless program) or when the window is first shown, with the
  // settings applied: starts the engine from `libPhpFolder` with Limit_PhpWorkers workers and
  // takes Limit_GatewaySeconds and Limit_OutputBytes as the limits of every PHP run. False, with
  // a log line that says why, when the engine cannot start; the caller then switches cbInnerPHP
  // off. Tells the core the worker count for its PHP lane (see TServerCore::SetPhpLane). In
  // either engine, runs end (and waiting ones do not start) while the core's stop signal is
  // raised.
  bool Start(const std::string& libPhpFolder);

  // Called at program end, once the server has stopped: shuts the engine down. Later runs in
  // the engine give empty pages.
  void Stop();

  // The embedded engine's workers running a script and workers replaced so far; zeros while
  // the engine is not started (for the metrics page).
  std::size_t BusyWorkers() const { return pool_ ? pool_->BusyWorkers() : 0; }
  std::uint64_t ReplacedWorkers() const { return pool_ ? pool_->ReplacedWorkers() : 0; }

 private:
  // Runs the requested document `path` as a script that answers `request`: OutText := its output
  // with the first eject tag cut out (OutParams += that tag's parameters), `head` := its head.
  void RunDocument(const THttpRequest& request, const std::string& path,
                   const std::string& relativePath, TCgiHead& head, TParamList& OutParams,
                   bool UseInnerEngine, const std::string& InterpreterPath, std::string& OutText);

  TServerCore& core_;
  TPhpRunner plain_;  // the runner of PHP pages that are not the requested document
  std::unique_ptr<TPhpEnginePool> pool_;  // set by Start before the server listens
  std::chrono::seconds limit_{60};
  std::size_t outputLimit_ = std::size_t{64} << 20;  // Limit_OutputBytes, also set by Start
};

}  // namespace tessera
