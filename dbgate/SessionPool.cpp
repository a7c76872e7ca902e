// The session pool. Per logon a row of places, each holding one idle session or none, and the
// count of the logon's sessions (idle or in use). A thread takes and gives back with one atomic
// exchange on its own place (its number modulo the row's length), and only when that place is
// empty looks at the others' places: no lock is shared on the way. Logging on, resetting and
// logging off happen outside every lock; the one lock of a logon guards the line of calls that
// wait for a busy logon's session, and is taken only while calls wait.
#include "dbgate/SessionPool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "dbgate/Interruption.h"

namespace tessera::dbgate {

// How long a call waits for one of its logon's server sessions when all are in use, before it
// logs on a session of its own beyond the pool (closed after the call): long enough for ordinary
// calls to end, short enough that one slow statement holding every session stalls no page for long.
constexpr auto kWaitForSession = std::chrono::seconds(2);

// The sessions of one logon. Lives as long as the program (leases and the threads' look-up
// lists point at it); replaced, not changed, when the logon's pool size changes.
class TLogonPool {
 public:
  TLogonPool(std::size_t capacity, bool openFirst)
      : Capacity(capacity), OpenFirst(openFirst), places_(std::make_unique<TPlace[]>(capacity)) {}
  ~TLogonPool() {
    for (std::size_t i = 0; i < Capacity; ++i) std::unique_ptr<TSession>(places_[i].Idle.exchange(nullptr)).reset();
  }
  TLogonPool(const TLogonPool&) = delete;
  TLogonPool& operator=(const TLogonPool&) = delete;

  const std::size_t Capacity;
  // SQLite: a thread with no idle session of its own opens one (while there is room) before it
  // takes another thread's, and never waits for one.
  const bool OpenFirst;
  std::atomic<bool> Retired{false};  // replaced: sessions given back are logged off

  // An idle session from `home`'s place, or (unless `homeOnly`) from any other; null if none.
  std::unique_ptr<TSession> TakeIdle(std::size_t home, bool homeOnly) {
    for (std::size_t k = 0; k < (homeOnly ? 1 : Capacity); ++k) {
      std::atomic<TSession*>& place = places_[(home + k) % Capacity].Idle;
      // A look before the exchange: other threads' places are written only when they hold one.
      if (place.load(std::memory_order_relaxed) == nullptr) continue;
      if (TSession* session = place.exchange(nullptr, std::memory_order_acquire)) return std::unique_ptr<TSession>(session);
    }
    return nullptr;
  }

  // Keeps an idle session, in `home`'s place when it is free; false (the session stays the
  // caller's) when every place is taken, which the count of sessions rules out.
  bool PutIdle(std::unique_ptr<TSession>& session, std::size_t home) {
    for (std::size_t k = 0; k < Capacity; ++k) {
      std::atomic<TSession*>& place = places_[(home + k) % Capacity].Idle;
      TSession* empty = nullptr;
      if (place.load(std::memory_order_relaxed) == nullptr &&
          place.compare_exchange_strong(empty, session.get(), std::memory_order_release, std::memory_order_relaxed)) {
        (void)session.release();
        return true;
      }
    }
    return false;
  }

  // Counts a new session of the pool in; false when the logon has all it may have.
  bool Join() {
    std::size_t n = members_.load(std::memory_order_relaxed);
    while (n < Capacity)
      if (members_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    return false;
  }
  // Counts a session of the pool out, once it is logged off (or its logon failed).
  void Leave() {
    members_.fetch_sub(1, std::memory_order_relaxed);
    ServeWaiters();
  }

  // Every idle session, taken out of the pool and counted out (the caller logs them off).
  std::vector<std::unique_ptr<TSession>> DrainIdle() {
    std::vector<std::unique_ptr<TSession>> drained;
    for (std::size_t i = 0; i < Capacity; ++i)
      if (TSession* session = places_[i].Idle.exchange(nullptr, std::memory_order_acquire)) {
        drained.emplace_back(session);
        members_.fetch_sub(1, std::memory_order_relaxed);
      }
    if (!drained.empty()) ServeWaiters();
    return drained;
  }

  std::size_t IdleCount() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < Capacity; ++i) n += places_[i].Idle.load() != nullptr;
    return n;
  }

  // Whether calls wait in line: a new call then takes its place behind them.
  bool Waiting() const { return waiters_.load(std::memory_order_relaxed) > 0; }

  // The turn of a call that found the logon's sessions all in use: it waits in line until a
  // session given back is handed to it (returned), or a place in the count is (`room` set: the
  // call logs on a session of its own), or until calls are interrupted or `deadline` (null,
  // `room` unset). First come, first served: a call in line is not passed by later ones.
  std::unique_ptr<TSession> WaitTurn(std::chrono::steady_clock::time_point deadline, bool& room) {
    TWaiter me;
    std::unique_lock lock(waitLock_);
    waiters_.fetch_add(1);  // before the look, so that a session given back after it is handed on
    if (waiting_.empty()) {
      if (std::unique_ptr<TSession> idle = TakeIdle(0, false)) {
        waiters_.fetch_sub(1);
        return idle;
      }
      if (Join()) {
        waiters_.fetch_sub(1);
        room = true;
        return nullptr;
      }
    }
    waiting_.push_back(&me);
    returned_.wait_until(lock, deadline, [&] { return me.Given || me.Room || Interrupted(); });
    if (!me.Given && !me.Room) std::erase(waiting_, &me);
    waiters_.fetch_sub(1);
    room = me.Room;
    return std::move(me.Given);
  }

  // Called after a session came back or went: hands idle sessions and places in the count to
  // the calls in line, in their order.
  void ServeWaiters() {
    // The session given back (or counted out) before the look at the line, as a call counts
    // itself in before it looks at the sessions.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiters_.load() == 0) return;
    bool served = false;
    {
      std::lock_guard guard(waitLock_);
      while (!waiting_.empty()) {
        TWaiter& next = *waiting_.front();
        if (!(next.Given = TakeIdle(0, false)) && !(next.Room = Join())) break;
        waiting_.pop_front();
        served = true;
      }
    }
    if (served) returned_.notify_all();
  }

  // Wakes every call in line, so that it sees an interruption.
  void WakeAll() {
    { std::lock_guard guard(waitLock_); }
    returned_.notify_all();
  }

 private:
  // A place on a cache line of its own, so that threads giving back to their own places do
  // not slow one another.
  struct alignas(64) TPlace {
    std::atomic<TSession*> Idle{nullptr};
  };
  std::unique_ptr<TPlace[]> places_;
  // A call in line, on its own stack.
  struct TWaiter {
    std::unique_ptr<TSession> Given;
    bool Room = false;
  };
  alignas(64) std::atomic<std::size_t> members_{0};
  std::atomic<int> waiters_{0};  // calls in line or about to be
  std::mutex waitLock_;          // guards the line
  std::deque<TWaiter*> waiting_;
  std::condition_variable returned_;
};

namespace {

// Every logon's pool, found under `registryLock` the first time a thread calls for the logon;
// afterwards from the thread's own list.
struct TRegistry {
  std::mutex Lock;
  std::unordered_map<std::string, TLogonPool*> Current;  // by logon key
  std::vector<std::unique_ptr<TLogonPool>> All;           // the current and the replaced ones
};

TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

// The thread's place in every logon's row: threads are numbered as they first call.
std::size_t ThreadNumber() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

std::string KeyOf(const TTarget& target, const std::string& user, const std::string& password) {
  std::string key{static_cast<char>('0' + static_cast<int>(target.Backend)),
                  static_cast<char>('0' + static_cast<int>(target.Charset))};
  key.append(target.Address).push_back('\0');
  key.append(user).push_back('\0');
  key.append(password);
  return key;
}

void LogOffAll(std::vector<std::unique_ptr<TSession>> sessions) {
  for (auto& session : sessions) session->LogOff();
}

// The pool of logon `key` with room for `capacity` sessions; a pool of another size is replaced
// (its idle sessions logged off).
TLogonPool& PoolFor(const std::string& key, std::size_t capacity, bool openFirst) {
  struct TKnown {
    std::string Key;
    TLogonPool* Pool;
  };
  thread_local std::vector<TKnown> known;  // a thread calls for few logons
  for (TKnown& k : known)
    if (k.Key == key) {
      if (k.Pool->Capacity == capacity && !k.Pool->Retired.load(std::memory_order_relaxed)) return *k.Pool;
      std::erase_if(known, [&](const TKnown& other) { return other.Key == key; });
      break;
    }
  TRegistry& registry = Registry();
  TLogonPool* pool = nullptr;
  TLogonPool* replaced = nullptr;
  {
    std::lock_guard guard(registry.Lock);
    TLogonPool*& current = registry.Current[key];
    if (current && current->Capacity != capacity) {
      replaced = current;
      replaced->Retired = true;
      current = nullptr;
    }
    if (!current) {
      registry.All.push_back(std::make_unique<TLogonPool>(capacity, openFirst));
      current = registry.All.back().get();
    }
    pool = current;
  }
  if (replaced) LogOffAll(replaced->DrainIdle());
  known.push_back({key, pool});
  return *pool;
}

// Logs on a new session; a refused logon of the pool's session counts it out again.
std::unique_ptr<TSession> LogOnNew(const TTarget& target, const std::string& user, const std::string& password,
                                   TLogonPool* pool) {
  try {
    std::unique_ptr<TSession> session = CreateSession(target, user, password);
    session->LogOn();
    return session;
  } catch (...) {
    if (pool) pool->Leave();
    throw;
  }
}

}  // namespace

TSessionLease::~TSessionLease() {
  if (!session_) return;
  if (!pool_) {
    session_->LogOff();
    return;
  }
  const bool keep = !Interrupted() && session_->Reset();
  if (keep && !pool_->Retired.load() && pool_->PutIdle(session_, ThreadNumber())) {
    // A pool replaced meanwhile may have been emptied before the session went in.
    if (pool_->Retired.load()) LogOffAll(pool_->DrainIdle());
    pool_->ServeWaiters();
    return;
  }
  // A session that lost its server most often lost it with the idle ones of its logon.
  const bool lost = !keep && !session_->Connected();
  session_->LogOff();
  session_.reset();
  pool_->Leave();
  if (lost) LogOffAll(pool_->DrainIdle());
}

TSessionLease AcquireSession(const TTarget& target, const std::string& user, const std::string& password,
                             std::size_t poolSize, bool fresh) {
  if (poolSize == 0) return TSessionLease(LogOnNew(target, user, password, nullptr), nullptr);
  TLogonPool& pool = PoolFor(KeyOf(target, user, password), poolSize, target.Backend == TBackend::Sqlite);
  const std::size_t home = ThreadNumber() % pool.Capacity;
  if (fresh) {
    // A new logon in the place of an idle session when the logon has all it may have.
    if (!pool.Join()) {
      std::unique_ptr<TSession> idle = pool.TakeIdle(home, false);
      if (!idle) return TSessionLease(LogOnNew(target, user, password, nullptr), nullptr);
      idle->LogOff();  // its place in the count goes to the new one
    }
    return TSessionLease(LogOnNew(target, user, password, &pool), &pool);
  }
  const auto deadline = std::chrono::steady_clock::now() + kWaitForSession;
  for (;;) {
    std::unique_ptr<TSession> idle;
    bool room = false;
    if (!pool.OpenFirst && pool.Waiting()) {
      // Calls wait in line already: behind them.
      if (Interrupted()) throw TDbError(InterruptedMessage);
      idle = pool.WaitTurn(deadline, room);
      if (!idle && !room) break;
    } else {
      idle = pool.TakeIdle(home, pool.OpenFirst);
      room = !idle && pool.Join();
      if (!idle && !room && pool.OpenFirst) idle = pool.TakeIdle(home, false);
    }
    if (room) return TSessionLease(LogOnNew(target, user, password, &pool), &pool);
    if (idle) {
      if (idle->Reusable()) return TSessionLease(std::move(idle), &pool);
      idle->LogOff();
      pool.Leave();
      continue;
    }
    if (pool.OpenFirst) break;
    if (Interrupted()) throw TDbError(InterruptedMessage);
    idle = pool.WaitTurn(deadline, room);
    if (room) return TSessionLease(LogOnNew(target, user, password, &pool), &pool);
    if (!idle) break;
    if (idle->Reusable()) return TSessionLease(std::move(idle), &pool);
    idle->LogOff();
    pool.Leave();
  }
  if (Interrupted()) throw TDbError(InterruptedMessage);
  return TSessionLease(LogOnNew(target, user, password, nullptr), nullptr);
}

void DropIdleSessions() {
  std::vector<TLogonPool*> pools;
  {
    TRegistry& registry = Registry();
    std::lock_guard guard(registry.Lock);
    for (const auto& pool : registry.All) pools.push_back(pool.get());
  }
  for (TLogonPool* pool : pools) {
    LogOffAll(pool->DrainIdle());
    pool->WakeAll();  // calls waiting for a session see an interruption
  }
}

std::size_t IdleSessionCount() {
  TRegistry& registry = Registry();
  std::lock_guard guard(registry.Lock);
  std::size_t n = 0;
  for (const auto& pool : registry.All) n += pool->IdleCount();
  return n;
}

}  // namespace tessera::dbgate
