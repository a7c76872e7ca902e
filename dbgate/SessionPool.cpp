// The session pool: per logon its idle sessions and the count of those in use, under one lock
// held only to take or put a session; logging on, resetting and logging off happen outside it.
#include "dbgate/SessionPool.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dbgate/Interruption.h"

namespace tessera::dbgate {
namespace {

// How long a call waits for one of its logon's sessions when all are in use, before it logs on
// a session of its own beyond the pool (closed after the call): long enough for ordinary calls
// to end, short enough that one slow statement holding every session stalls no page for long.
constexpr auto kWaitForSession = std::chrono::seconds(2);

struct TLogonSessions {
  std::vector<std::unique_ptr<TSession>> Idle;
  std::size_t InUse = 0;  // sessions of the pool held by calls
};

std::mutex poolLock;
std::condition_variable sessionReturned;  // a session came back, or calls are interrupted

std::unordered_map<std::string, TLogonSessions>& Logons() {
  static std::unordered_map<std::string, TLogonSessions> logons;
  return logons;
}

std::string KeyOf(const TTarget& target, const std::string& user, const std::string& password) {
  std::string key{static_cast<char>('0' + static_cast<int>(target.Backend)),
                  static_cast<char>('0' + static_cast<int>(target.Charset))};
  key.append(target.Address).push_back('\0');
  key.append(user).push_back('\0');
  key.append(password);
  return key;
}

// Logs on a new session; a refused logon gives back the place it was to take in the pool.
std::unique_ptr<TSession> LogOnNew(const TTarget& target, const std::string& user, const std::string& password,
                                   const std::string& key, bool counted) {
  try {
    std::unique_ptr<TSession> session = CreateSession(target, user, password);
    session->LogOn();
    return session;
  } catch (...) {
    if (counted) {
      std::lock_guard guard(poolLock);
      --Logons()[key].InUse;
      sessionReturned.notify_all();
    }
    throw;
  }
}

}  // namespace

TSessionLease::~TSessionLease() {
  if (!session_) return;
  if (!counted_) {
    session_->LogOff();
    return;
  }
  const bool keep = !Interrupted() && session_->Reset();
  std::vector<std::unique_ptr<TSession>> dropped;
  {
    std::lock_guard guard(poolLock);
    TLogonSessions& logon = Logons()[key_];
    --logon.InUse;
    if (keep && logon.Idle.size() < poolSize_) {
      logon.Idle.push_back(std::move(session_));
    } else if (!keep && !session_->Connected()) {
      // A session that lost its server most often lost it with the idle ones of its logon.
      dropped = std::exchange(logon.Idle, {});
    }
    sessionReturned.notify_all();
  }
  if (session_) session_->LogOff();
  for (auto& session : dropped) session->LogOff();
}

TSessionLease AcquireSession(const TTarget& target, const std::string& user, const std::string& password,
                             std::size_t poolSize, bool fresh) {
  std::string key = KeyOf(target, user, password);
  if (poolSize == 0) return TSessionLease(LogOnNew(target, user, password, key, false), std::move(key), 0, false);
  std::unique_lock lock(poolLock);
  const auto deadline = std::chrono::steady_clock::now() + kWaitForSession;
  for (;;) {
    TLogonSessions& logon = Logons()[key];
    if (!fresh && !logon.Idle.empty()) {
      std::unique_ptr<TSession> idle = std::move(logon.Idle.back());  // the most recently used
      logon.Idle.pop_back();
      ++logon.InUse;
      lock.unlock();
      if (idle->Reusable()) return TSessionLease(std::move(idle), std::move(key), poolSize, true);
      idle->LogOff();
      lock.lock();
      --Logons()[key].InUse;
      continue;
    }
    if (logon.InUse < poolSize) {
      ++logon.InUse;
      lock.unlock();
      return TSessionLease(LogOnNew(target, user, password, key, true), std::move(key), poolSize, true);
    }
    if (Interrupted()) throw TDbError(InterruptedMessage);
    if (fresh || sessionReturned.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  lock.unlock();
  return TSessionLease(LogOnNew(target, user, password, key, false), std::move(key), poolSize, false);
}

void DropIdleSessions() {
  std::vector<std::unique_ptr<TSession>> dropped;
  {
    std::lock_guard guard(poolLock);
    for (auto& [key, logon] : Logons())
      for (auto& session : logon.Idle) dropped.push_back(std::move(session));
    for (auto& [key, logon] : Logons()) logon.Idle.clear();
    sessionReturned.notify_all();
  }
  for (auto& session : dropped) session->LogOff();
}

std::size_t IdleSessionCount() {
  std::lock_guard guard(poolLock);
  std::size_t n = 0;
  for (const auto& [key, logon] : Logons()) n += logon.Idle.size();
  return n;
}

}  // namespace tessera::dbgate
