// The register of running calls and the interruption flag. Each thread registers its calls'
// sessions in a list of its own, under a lock of its own, so that a call takes no lock that
// other threads' calls take; only an interruption walks every thread's list.
#include "dbgate/Interruption.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tessera::dbgate {
namespace {

std::atomic<bool> interrupted{false};

// One thread's running calls. Its lock is taken by the thread's own calls and by an
// interruption; a session is interrupted only while it is in the list, so never after its call
// has logged it off.
struct TThreadCalls {
  std::mutex Lock;
  std::vector<TSession*> Running;
};

// Every thread's list, for as long as the thread lives.
std::mutex threadsLock;
std::vector<std::shared_ptr<TThreadCalls>>& Threads() {
  static std::vector<std::shared_ptr<TThreadCalls>> threads;
  return threads;
}

// The calling thread's list, put into the register at its first call and taken out as the
// thread ends.
TThreadCalls& OwnCalls() {
  struct TOwner {
    std::shared_ptr<TThreadCalls> Calls = std::make_shared<TThreadCalls>();
    TOwner() {
      std::lock_guard guard(threadsLock);
      Threads().push_back(Calls);
    }
    ~TOwner() {
      std::lock_guard guard(threadsLock);
      std::erase(Threads(), Calls);
    }
  };
  thread_local TOwner owner;
  return *owner.Calls;
}

}  // namespace

void SetInterrupted(bool on) {
  // The flag first: a call that registers after the sweep below sees it.
  interrupted = on;
  if (!on) return;
  std::lock_guard guard(threadsLock);
  for (const auto& calls : Threads()) {
    std::lock_guard own(calls->Lock);
    for (TSession* session : calls->Running) session->Interrupt();
  }
}

bool Interrupted() { return interrupted.load(); }

TRunningCall::TRunningCall(TSession& session) : session_(session) {
  TThreadCalls& calls = OwnCalls();
  std::lock_guard guard(calls.Lock);
  calls.Running.push_back(&session_);
  if (interrupted) session_.Interrupt();
}

TRunningCall::~TRunningCall() {
  TThreadCalls& calls = OwnCalls();
  std::lock_guard guard(calls.Lock);
  calls.Running.erase(std::find(calls.Running.begin(), calls.Running.end(), &session_));
}

}  // namespace tessera::dbgate
