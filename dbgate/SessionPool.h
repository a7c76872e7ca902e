// Idle logged-on sessions kept per logon (back end, address, user, password) so that a call
// need not log on anew; a session is kept only after it is back in the state of a fresh logon.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "dbgate/DataAccess.h"

namespace tessera::dbgate {

// One call's hold on a logged-on session. When it ends a session of the pool goes back to it
// if the session can be reset and the pool has room, and is logged off otherwise; a session
// beyond the pool is logged off.
class TSessionLease {
 public:
  TSessionLease(std::unique_ptr<TSession> session, std::string key, std::size_t poolSize, bool counted)
      : session_(std::move(session)), key_(std::move(key)), poolSize_(poolSize), counted_(counted) {}
  TSessionLease(TSessionLease&& other) noexcept
      : session_(std::move(other.session_)), key_(std::move(other.key_)), poolSize_(other.poolSize_),
        counted_(other.counted_) {}
  TSessionLease& operator=(TSessionLease&&) = delete;
  ~TSessionLease();

  TSession& operator*() const { return *session_; }
  TSession* operator->() const { return session_.get(); }

 private:
  std::unique_ptr<TSession> session_;
  std::string key_;
  std::size_t poolSize_ = 0;
  bool counted_ = false;  // one of the pool's sessions (else one beyond it, for this call alone)
};

// Called by each call: an idle session of the logon that is still sound, else a new one logged
// on (always a new one with `fresh`, which proves the logon still holds). At most `poolSize`
// sessions of a logon are in use at once: a call that finds them all busy waits a moment for
// one, then logs on a session of its own beyond the pool. `poolSize` 0 keeps nothing. Throws
// TDbError when the database refuses the logon (a refused logon leaves nothing in the pool),
// or when calls are interrupted while it waits.
TSessionLease AcquireSession(const TTarget& target, const std::string& user, const std::string& password,
                             std::size_t poolSize, bool fresh = false);

// Called when the server begins to stop: logs off every idle session.
void DropIdleSessions();

// The number of idle sessions held for every logon together (for tests).
std::size_t IdleSessionCount();

}  // namespace tessera::dbgate
