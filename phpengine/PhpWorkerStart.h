// How the PHP pool's worker processes start: forked by a template process that has started the
// engine once (so a worker costs a fork, not an engine start, and shares the template's opcode
// cache), or spawned on their own when no template can make one.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

#include "phpengine/PhpEnginePool.h"
#include "posix/Process.h"

namespace tessera {

// Starts the workers of one pool, from any thread.
class TPhpWorkerStarter {
 public:
  // `options` stays the caller's and outlives the starter.
  explicit TPhpWorkerStarter(const TPhpPoolOptions& options) : options_(options) {}
  ~TPhpWorkerStarter() { Stop(); }
  TPhpWorkerStarter(const TPhpWorkerStarter&) = delete;
  TPhpWorkerStarter& operator=(const TPhpWorkerStarter&) = delete;

  // Called for each new worker: starts one, the template's way when it can, and waits until its
  // engine is ready. Returns its pid, with the server's end of its socket in `socket` and bytes
  // read past its greeting in `buffer`; or -1 with the reason in `error`. A template that has
  // ended, hangs or cannot fork is replaced by a new one; when that one cannot make the worker
  // either, the worker is spawned on its own.
  pid_t StartWorker(TFd& socket, std::string& buffer, std::string& error);

  // Called when the pool stops: ends the template (a later StartWorker starts another).
  void Stop();

  // The template's process id, or -1 while there is none (for tests).
  pid_t TemplatePid() const;

 private:
  enum class TFork { Made, Refused, Lost };
  bool StartTemplate(std::string& error);
  TFork Fork(int workerEnd, pid_t& pid, std::string& error);
  void EndTemplate();

  const TPhpPoolOptions& options_;
  mutable std::mutex lock_;  // one request to the template at a time
  pid_t templatePid_ = -1;
  TFd templateFd_;
  std::string templateBuffer_;
};

}  // namespace tessera
