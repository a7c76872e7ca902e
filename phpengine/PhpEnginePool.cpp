// Worker processes of the embedded PHP engine: starting, handing out, running and replacing.
#include "phpengine/PhpEnginePool.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "phpengine/PhpBridge.h"
#include "phpengine/PhpProtocol.h"
#include "phpengine/PhpWorkerStart.h"

namespace tessera {

namespace {

using Clock = std::chrono::steady_clock;

// True while the descriptor is readable (-1: never).
bool Raised(int fd) {
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && ::poll(&p, 1, 0) == 1;
}

// An entry as the engine sees it: a C string ends at its first NUL.
std::string_view UpToNul(std::string_view entry) { return entry.substr(0, entry.find('\0')); }

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// One worker process and the server's end of its socket; ending the object ends the process.
class TPhpWorkerProcess {
 public:
  TPhpWorkerProcess() = default;
  TPhpWorkerProcess(const TPhpWorkerProcess&) = delete;
  TPhpWorkerProcess& operator=(const TPhpWorkerProcess&) = delete;
  ~TPhpWorkerProcess() { Kill(); }

  bool Alive() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Scripts this process has been given.
  int Runs() const { return runs_; }

  // Starts the worker and waits until it reports its engine started (true) or failed.
  bool Spawn(TPhpWorkerStarter& starter, std::string& error) {
    Kill();
    runs_ = 0;
    const pid_t pid = starter.StartWorker(fd_, buffer_, error);
    if (pid <= 0) return false;
    pid_ = pid;
    return true;
  }

  // Hands the worker one script (the RUN or RUNHTTP frame `request`). False, with the worker
  // killed, when it had ended meanwhile: the script has not started.
  bool Send(const std::vector<std::string_view>& request) {
    ++runs_;
    if (php::WriteFrame(fd_.Get(), request)) return true;
    Kill();
    return false;
  }

  // Waits for the script sent to end; on a time-out, a dead worker or a bad reply the worker is
  // killed. `head` receives the script's head when it sends one.
  TPhpEnginePool::TStatus Receive(std::string_view file, std::string& output, std::string* head,
                                  const TPhpPoolOptions& options) {
    using TStatus = TPhpEnginePool::TStatus;
    std::vector<std::string> reply;
    php::TRead got =
        php::ReadFrame(fd_.Get(), buffer_, reply, Clock::now() + options.TimeLimit, options.CancelFd);
    if (got == php::TRead::Cancelled) {
      Kill();
      if (options.Log) options.Log("PHP script " + std::string(file) + " cancelled: the server is stopping");
      return TStatus::Cancelled;
    }
    if (got == php::TRead::Timeout) {
      Kill();
      if (options.Log)
        options.Log("PHP script " + std::string(file) + " stopped after " +
                    std::to_string(options.TimeLimit.count() / 1000) + " seconds: time limit");
      return TStatus::TimedOut;
    }
    if (got == php::TRead::Ok && !reply.empty() && reply[0] == php::MsgTooMuch) {
      Kill();
      if (options.Log)
        options.Log("PHP script " + std::string(file) + " stopped after more than " +
                    std::to_string(options.OutputLimit) +
                    " bytes of output: Limit_OutputBytes");
      return TStatus::OutputLimit;
    }
    if (got != php::TRead::Ok || reply.size() < 3 || reply.size() > 4 || reply[0] != php::MsgDone) {
      Kill();
      return TStatus::Failed;
    }
    if (head && reply.size() == 4) *head = std::move(reply[3]);
    switch (std::atoi(reply[1].c_str())) {
      case PHPENGINE_OK:
        output = std::move(reply[2]);
        return TStatus::Ok;
      case PHPENGINE_FATAL:
        output = std::move(reply[2]);  // the error's message
        return TStatus::Fatal;
      case PHPENGINE_NO_FILE:
        return TStatus::NoFile;
      default:
        return TStatus::Failed;
    }
  }

  // Asks the worker to end (it shuts its engine down when its socket closes).
  void CloseSocket() {
    fd_.Close();
  }

  // True once the worker has ended and been reaped.
  bool TryReap() {
    if (pid_ <= 0) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return true;
    }
    return false;
  }

  void Kill() {
    CloseSocket();
    buffer_.clear();
    KillAndReap(pid_);
    pid_ = -1;
  }

 private:
  std::atomic<pid_t> pid_{-1};  // read by WorkerPids from other threads
  TFd fd_;
  std::string buffer_;  // bytes of a frame not yet whole
  int runs_ = 0;
};

TPhpEnginePool::TPhpEnginePool(TPhpPoolOptions options)
    : options_(std::move(options)), starter_(std::make_unique<TPhpWorkerStarter>(options_)) {
  if (options_.Workers < 1) options_.Workers = 1;
}

TPhpEnginePool::~TPhpEnginePool() { Stop(); }

bool TPhpEnginePool::Start(std::string& error) {
  if (!IsFile(options_.ModulePath)) {
    error = options_.ModulePath + " not found";
    return false;
  }
  if (!IsFile(options_.WorkerPath)) {
    error = options_.WorkerPath + " not found";
    return false;
  }
  std::vector<std::unique_ptr<TPhpWorkerProcess>> workers;
  for (int i = 0; i < options_.Workers; ++i) {
    auto worker = std::make_unique<TPhpWorkerProcess>();
    std::string why;
    // A later worker that fails is started again before its first run.
    if (!worker->Spawn(*starter_, why) && i == 0) {
      error = why;
      starter_->Stop();
      return false;
    }
    workers.push_back(std::move(worker));
  }
  std::lock_guard guard(lock_);
  workers_ = std::move(workers);
  busy_.assign(workers_.size(), false);
  stopped_ = false;
  replacer_ = std::thread([this] { ReplaceLoop(); });
  return true;
}

std::size_t TPhpEnginePool::Acquire() {
  std::unique_lock guard(lock_);
  if (stopped_ || Raised(options_.CancelFd)) return workers_.size();
  // Runs are served in the order they came: with others waiting, a new run queues behind them.
  if (waiters_.empty()) {
    // A live idle worker first; a dead one only when no live one is idle.
    std::size_t pick = workers_.size();
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      if (busy_[i]) continue;
      if (workers_[i]->Alive()) {
        pick = i;
        break;
      }
      if (pick == workers_.size()) pick = i;
    }
    if (pick < workers_.size()) {
      busy_[pick] = true;
      return pick;
    }
  }
  TWaiter me;
  waiters_.push_back(&me);
  for (;;) {
    if (me.Slot < workers_.size()) return me.Slot;
    if (stopped_ || Raised(options_.CancelFd)) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
      return workers_.size();
    }
    // Woken by a worker handed over, or, at the latest, in time to notice a cancellation.
    me.Wake.wait_for(guard, std::chrono::milliseconds(100));
  }
}

std::size_t TPhpEnginePool::BusyWorkers() const {
  std::lock_guard guard(lock_);
  // A slot whose worker is being replaced is taken, but runs no script.
  return static_cast<std::size_t>(std::count(busy_.begin(), busy_.end(), true)) - replacing_;
}

void TPhpEnginePool::Release(std::size_t slot) {
  {
    std::lock_guard guard(lock_);
    // The worker goes straight to the run that has waited longest, waking only that one.
    if (!stopped_ && !waiters_.empty()) {
      TWaiter* next = waiters_.front();
      waiters_.pop_front();
      next->Slot = slot;
      next->Wake.notify_one();
      return;
    }
    busy_[slot] = false;
  }
  idle_.notify_all();
}

void TPhpEnginePool::Replace(std::size_t slot) {
  {
    std::lock_guard guard(lock_);
    if (!stopped_) {
      toReplace_.push_back(slot);
      ++replacing_;
      replace_.notify_one();
      return;
    }
  }
  // The pool stops (and its replacer with it): the worker just ends.
  workers_[slot]->Kill();
  Release(slot);
}

void TPhpEnginePool::ReplaceLoop() {
  std::unique_lock guard(lock_);
  for (;;) {
    replace_.wait(guard, [this] { return stopped_ || !toReplace_.empty(); });
    if (toReplace_.empty()) return;  // stopped: no slot comes any more
    const std::size_t slot = toReplace_.front();
    toReplace_.pop_front();
    // While the server stops no worker is started; the slot goes back with its worker ended,
    // and a later run starts one itself.
    const bool start = !stopped_ && !Raised(options_.CancelFd);
    guard.unlock();
    // The slot is taken: no run touches its worker meanwhile.
    TPhpWorkerProcess& worker = *workers_[slot];
    worker.Kill();
    if (start) {
      replaced_.fetch_add(1, std::memory_order_relaxed);
      // A worker that cannot start leaves the slot with none; the next run there tries again.
      std::string error;
      worker.Spawn(*starter_, error);
    }
    guard.lock();
    --replacing_;
    guard.unlock();
    Release(slot);
    guard.lock();
  }
}

TPhpEnginePool::TStatus TPhpEnginePool::Run(const std::string& file, const TParamList& vars,
                                            std::string& output) {
  std::vector<std::string_view> request;
  request.reserve(2 + vars.Count());
  request.push_back(php::MsgRun);
  request.push_back(file);
  for (const auto& entry : vars) request.push_back(UpToNul(entry));
  return RunFrame(request, output, nullptr);
}

TPhpEnginePool::TStatus TPhpEnginePool::RunHttp(const std::string& file, const TPhpHttpRequest& http,
                                                std::string& output, std::string& head) {
  // The frame's fields are views of the request: nothing is copied before the socket.
  std::vector<std::string_view> request;
  request.reserve(8 + http.Server.size());
  for (const std::string_view field : {php::MsgRunHttp, std::string_view(file), http.Method, http.Query,
                                       http.ContentType, http.Body, http.Cookie, http.Uri})
    request.push_back(field);
  for (const auto& entry : http.Server) request.push_back(UpToNul(entry));
  head.clear();
  return RunFrame(request, output, &head);
}

TPhpEnginePool::TStatus TPhpEnginePool::RunFrame(const std::vector<std::string_view>& request,
                                                 std::string& output, std::string* head) {
  output.clear();
  std::size_t slot = Acquire();
  if (slot >= workers_.size()) return Raised(options_.CancelFd) ? TStatus::Cancelled : TStatus::Failed;
  // The slot is this thread's until Release: no other thread touches its worker.
  TPhpWorkerProcess& worker = *workers_[slot];
  TStatus status = TStatus::Failed;
  // A worker that ended while idle (killed from outside) refuses the frame; a fresh one then
  // takes the run. (No reaping test before each run: that is a system call a run.)
  bool sent = worker.Alive() && worker.Send(request);
  if (!sent) {
    replaced_.fetch_add(1, std::memory_order_relaxed);
    std::string error;
    sent = worker.Spawn(*starter_, error) && worker.Send(request);
  }
  if (sent) status = worker.Receive(request[1], output, head, options_);
  // A worker that ended in the run, or has had its share, is replaced off this thread: the
  // run's answer does not wait for a start.
  if (worker.Alive() && (options_.RunsPerWorker <= 0 || worker.Runs() < options_.RunsPerWorker))
    Release(slot);
  else
    Replace(slot);
  return status;
}

void TPhpEnginePool::Stop() {
  std::vector<std::unique_ptr<TPhpWorkerProcess>> workers;
  {
    std::unique_lock guard(lock_);
    if (stopped_) return;
    stopped_ = true;
    for (TWaiter* waiter : waiters_) waiter->Wake.notify_one();
    idle_.wait(guard, [&] {
      for (bool b : busy_) if (b) return false;
      return true;
    });
    workers = std::move(workers_);
    busy_.clear();
  }
  idle_.notify_all();
  replace_.notify_all();
  if (replacer_.joinable()) replacer_.join();
  // No worker starts any more.
  starter_->Stop();
  // Every worker shuts its engine down at once; those that take too long are killed.
  for (auto& w : workers) w->CloseSocket();
  auto deadline = Clock::now() + std::chrono::seconds(2);
  for (auto& w : workers)
    while (!w->TryReap() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  workers.clear();  // kills and reaps the rest
}

std::vector<pid_t> TPhpEnginePool::WorkerPids() const {
  std::lock_guard guard(lock_);
  std::vector<pid_t> out;
  for (const auto& w : workers_)
    if (w->Alive()) out.push_back(w->Pid());
  return out;
}

pid_t TPhpEnginePool::TemplatePid() const { return starter_->TemplatePid(); }

std::unique_ptr<TPhpEnginePool> StartPhpEngine(const std::string& libPhpFolder, int workers,
                                               std::chrono::milliseconds timeLimit,
                                               std::function<void(const std::string&)> log,
                                               std::string& error, std::size_t outputLimit,
                                               int cancelFd) {
  std::string folder = libPhpFolder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  TPhpPoolOptions options;
  options.ModulePath = folder + PhpEngineModuleName;
  options.WorkerPath = folder + PhpWorkerProgramName;
  options.Workers = workers;
  options.TimeLimit = timeLimit;
  options.OutputLimit = outputLimit;
  options.Log = std::move(log);
  options.CancelFd = cancelFd;
  auto pool = std::make_unique<TPhpEnginePool>(std::move(options));
  if (!pool->Start(error)) return nullptr;
  return pool;
}

}  // namespace tessera
