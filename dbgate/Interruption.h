// Ending the database calls in progress when the server stops: a flag that refuses new work and
// a register of the sessions that calls hold, so that each can be interrupted from outside.
#pragma once

#include "dbgate/DataAccess.h"

namespace tessera::dbgate {

// Called by the interruptCalls export, from any thread. On: every registered session is
// interrupted, and Interrupted() holds until it is called with off.
void SetInterrupted(bool on);

// Called by calls between their steps, and by back ends that start a statement: true while
// calls are to end at once.
bool Interrupted();

// The message of the database error an interrupted call reports.
inline constexpr const char* InterruptedMessage = "interrupted: the server is stopping";

// Registers a logged-on session for the length of one call, so that SetInterrupted reaches it;
// a session registered while calls are interrupted is interrupted at once. Must end before the
// session logs off, on the thread that made it.
class TRunningCall {
 public:
  explicit TRunningCall(TSession& session);
  ~TRunningCall();
  TRunningCall(const TRunningCall&) = delete;
  TRunningCall& operator=(const TRunningCall&) = delete;

 private:
  TSession& session_;
};

}  // namespace tessera::dbgate
