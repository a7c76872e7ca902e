// The register of running calls and the interruption flag.
#include "dbgate/Interruption.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace tessera::dbgate {
namespace {

std::atomic<bool> interrupted{false};
// Guards the register; a session is interrupted only while it is in it, so never after its
// call has logged it off.
std::mutex registerLock;
std::vector<TSession*> running;

}  // namespace

void SetInterrupted(bool on) {
  // The flag first: a call that registers after the sweep below sees it.
  interrupted = on;
  if (!on) return;
  std::lock_guard guard(registerLock);
  for (TSession* session : running) session->Interrupt();
}

bool Interrupted() { return interrupted.load(); }

TRunningCall::TRunningCall(TSession& session) : session_(session) {
  std::lock_guard guard(registerLock);
  running.push_back(&session_);
  if (interrupted) session_.Interrupt();
}

TRunningCall::~TRunningCall() {
  std::lock_guard guard(registerLock);
  running.erase(std::find(running.begin(), running.end(), &session_));
}

}  // namespace tessera::dbgate
