// Idle logged-on sessions kept per logon (back end, address, user, password) so that a call
// need not log on anew; a session is kept only after it is back in the state of a fresh logon.
// Taking and giving back a session takes no lock shared by the request threads: each thread
// has a place of its own among its logon's idle sessions and looks there first.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "dbgate/DataAccess.h"

namespace tessera::dbgate {

class TLogonPool;

// One call's hold on a logged-on session. When it ends a session of the pool goes back to it
// if the session can be reset, and is logged off otherwise; a session beyond the pool is
// logged off.
class TSessionLease {
 public:
  // `pool` null: a session beyond the pool, for this call alone.
  TSessionLease(std::unique_ptr<TSession> session, TLogonPool* pool) : session_(std::move(session)), pool_(pool) {}
  TSessionLease(TSessionLease&& other) noexcept
      : session_(std::move(other.session_)), pool_(std::exchange(other.pool_, nullptr)) {}
  TSessionLease& operator=(TSessionLease&&) = delete;
  ~TSessionLease();

  TSession& operator*() const { return *session_; }
  TSession* operator->() const { return session_.get(); }
  // One of the pool's sessions (else one beyond it, logged off after the call).
  bool Pooled() const { return pool_ != nullptr; }

 private:
  std::unique_ptr<TSession> session_;
  TLogonPool* pool_ = nullptr;  // pools live as long as the program
};

// Called by each call: an idle session of the logon that is still sound, else a new one logged
// on (always a new one with `fresh`, which proves the logon still holds). A logon has at most
// `poolSize` sessions of the pool, idle or in use. On a database server a call that finds them
// all busy waits a moment for one, then logs on a session of its own beyond the pool; an SQLite
// file is opened at once instead, as that costs less than any wait. `poolSize` 0 keeps nothing.
// Throws TDbError when the database refuses the logon (a refused logon leaves nothing in the
// pool), or when calls are interrupted while it waits.
TSessionLease AcquireSession(const TTarget& target, const std::string& user, const std::string& password,
                             std::size_t poolSize, bool fresh = false);

// Called when the server begins to stop or the site's charset changes: logs off every idle
// session and wakes the calls that wait for one.
void DropIdleSessions();

// The number of idle sessions held for every logon together (for tests).
std::size_t IdleSessionCount();

}  // namespace tessera::dbgate
