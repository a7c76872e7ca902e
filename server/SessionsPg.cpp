// The PostgreSQL tables of sessions and login records, over libpq.
#include "server/SessionsPg.h"

#include <endian.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/HttpTypes.h"

namespace tessera {

namespace {

// Every statement the store runs, prepared once per connection on its first use: a request's
// statements are then only bound and run, never parsed or planned again. "Now" is the
// database's clock, so that servers whose clocks differ a little still agree on idle time.
#define TESSERA_NOW "extract(epoch from now())::bigint"
enum TStatement : unsigned {
  LoadSession,
  InsertSession,
  SwapValues,
  ReadValues,
  LockValues,
  WriteValues,
  RemoveSession,
  RemoveIdleSessions,
  TouchSessions,
  LoadLogin,
  SaveLogin,
  TouchLogins,
  RemoveIdleLogins,
  StatementCount
};
constexpr const char* StatementText[StatementCount] = {
    "SELECT address, vals, " TESSERA_NOW " - seen FROM tessera_sessions WHERE id = $1",
    "INSERT INTO tessera_sessions (id, address, vals, seen) VALUES ($1, $2, $3, " TESSERA_NOW
    ") ON CONFLICT (id) DO NOTHING",
    // Writes only when the values are still the ones the change was made on.
    "UPDATE tessera_sessions SET vals = $2, seen = greatest(seen, " TESSERA_NOW ") WHERE id = $1 AND vals = $3",
    "SELECT vals FROM tessera_sessions WHERE id = $1",
    "SELECT vals FROM tessera_sessions WHERE id = $1 FOR UPDATE",
    "UPDATE tessera_sessions SET vals = $2, seen = greatest(seen, " TESSERA_NOW ") WHERE id = $1",
    "DELETE FROM tessera_sessions WHERE id = $1 RETURNING vals",
    "DELETE FROM tessera_sessions WHERE seen < " TESSERA_NOW " - $1::bigint RETURNING id, vals",
    "UPDATE tessera_sessions SET seen = greatest(seen, " TESSERA_NOW ") WHERE id = ANY($1::text[])",
    "SELECT auth, seen, passhash FROM tessera_logins WHERE name = $1",
    "INSERT INTO tessera_logins (name, auth, seen, passhash) VALUES ($1, $2::boolean, $3::bigint, $4) "
    "ON CONFLICT (name) DO UPDATE SET auth = excluded.auth, seen = excluded.seen, passhash = excluded.passhash",
    // Names travel as hexadecimal text: an array of bytea would need a second quoting.
    "UPDATE tessera_logins AS l SET seen = greatest(l.seen, t.seen) "
    "FROM unnest($1::text[], $2::bigint[]) AS t(hex, seen) WHERE l.name = decode(t.hex, 'hex')",
    "DELETE FROM tessera_logins WHERE seen IS NULL OR seen < $1::bigint",
};
#undef TESSERA_NOW
static_assert(StatementCount <= 32, "the prepared set of a connection is one 32-bit mask");

struct TPgFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
// One connection of the pool and the statements already prepared on it.
struct TPgConn {
  std::unique_ptr<PGconn, TPgFinish> Conn;
  std::uint32_t Prepared = 0;
  PGconn* get() const { return Conn.get(); }
};
using TConn = std::unique_ptr<TPgConn>;
struct TResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using TResult = std::unique_ptr<PGresult, TResultClear>;

// The connection broke in the middle of a statement: another connection may still work.
struct ELost : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A statement parameter: text, or bytes sent as they are (bytea columns: user names and values
// are bytes in the site's code page, which a text column of a UTF-8 database would refuse).
struct TParam {
  std::string_view Value;
  bool Bytes = false;
};

constexpr const char* Schema =
    "BEGIN;"
    "SELECT pg_advisory_xact_lock(748315017);"  // two servers starting at once create once
    // Room on each page for the next versions of its rows: a request's write, which changes the
    // indexed "seen" at most once a second, then stays on its page with no index entry to add.
    "CREATE TABLE IF NOT EXISTS tessera_sessions (id text PRIMARY KEY, address text NOT NULL, "
    "vals bytea NOT NULL, seen bigint NOT NULL) WITH (fillfactor = 50);"
    "CREATE INDEX IF NOT EXISTS tessera_sessions_seen ON tessera_sessions (seen);"
    "CREATE TABLE IF NOT EXISTS tessera_logins (name bytea PRIMARY KEY, auth boolean NOT NULL, "
    "seen bigint, passhash text NOT NULL);"
    "CREATE INDEX IF NOT EXISTS tessera_logins_seen ON tessera_logins (seen);"
    "COMMIT;";

// Results come back in binary form: bytea as its bytes, bigint as 8 bytes, boolean as 1.
std::string Bytes(const PGresult* r, int row, int col) {
  return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}
long long Int64(const PGresult* r, int row, int col) {
  std::uint64_t v = 0;
  if (PQgetlength(r, row, col) == 8) std::memcpy(&v, PQgetvalue(r, row, col), 8);
  return static_cast<long long>(be64toh(v));
}
bool Bool(const PGresult* r, int row, int col) {
  return PQgetlength(r, row, col) == 1 && PQgetvalue(r, row, col)[0] != 0;
}

std::string Message(PGconn* c) {
  std::string text = PQerrorMessage(c);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& ch : text)
    if (ch == '\n') ch = ' ';
  return text;
}

// Throws for a failed statement: ELost when the connection broke, else a plain failure.
void Check(PGconn* c, const PGresult* r) {
  const ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
  if (PQstatus(c) != CONNECTION_OK) throw ELost(Message(c));
  throw std::runtime_error("Sessions store: " + Message(c));
}

// A statement without parameters, such as BEGIN.
void Command(PGconn* c, const char* sql) {
  TResult r(PQexec(c, sql));
  Check(c, r.get());
}

// Runs one of the store's statements, preparing it on this connection first when needed.
TResult Exec(TPgConn& c, TStatement statement, std::initializer_list<TParam> params) {
  constexpr std::size_t MaxParams = 4;  // the most any statement above takes
  if (params.size() > MaxParams) throw std::logic_error("Sessions store: too many parameters");
  const char* values[MaxParams];
  int lengths[MaxParams], formats[MaxParams];
  int n = 0;
  for (const TParam& p : params) {
    values[n] = p.Value.data();
    lengths[n] = static_cast<int>(p.Value.size());
    formats[n] = p.Bytes ? 1 : 0;
    ++n;
  }
  char name[16];
  std::snprintf(name, sizeof name, "tessera_%u", statement);
  const std::uint32_t bit = std::uint32_t{1} << statement;
  if (!(c.Prepared & bit)) {
    TResult prepared(PQprepare(c.get(), name, StatementText[statement], n, nullptr));
    Check(c.get(), prepared.get());
    c.Prepared |= bit;
  }
  TResult r(PQexecPrepared(c.get(), name, n, values, lengths, formats, 1));
  Check(c.get(), r.get());
  return r;
}

bool OneRow(const PGresult* r) { return std::strcmp(PQcmdTuples(const_cast<PGresult*>(r)), "1") == 0; }

// An array literal of texts: each element quoted, its quotes and backslashes escaped.
std::string TextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char ch : item) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "}";
}

std::string Hex(std::string_view bytes) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += Digits[b >> 4];
    out += Digits[b & 15];
  }
  return out;
}

// Time stamps are written in a transaction that does not wait for its commit to reach the
// disk: a crash of the database loses at most the last second's "last seen" times, which the
// next requests write again; values and logins are always committed to the disk.
template <class F>
void StampTransaction(PGconn* c, F&& statements) {
  Command(c, "BEGIN");
  Command(c, "SET LOCAL synchronous_commit TO off");
  statements();
  Command(c, "COMMIT");
}

}  // namespace

struct TPgSessionStore::TImpl {
  class TSessionsSide;
  class TLoginsSide;

  std::string Connection;
  std::function<void(const std::string&)> Log;
  std::size_t MaxConnections;

  std::mutex Lock;
  std::condition_variable Freed;
  std::vector<TConn> Idle;     // the most recently used last: its server process is warm
  std::size_t Out = 0;         // connections handed out or being opened
  std::size_t Waiting = 0;     // threads waiting for a connection
  bool Down = false;           // the last attempt failed; logged once until it works again
  std::atomic<bool> DownSeen{false};  // Down, read without the lock on every call
  bool SchemaReady = false;
  std::chrono::steady_clock::time_point LastFailure{};
  bool Running = false;
  std::condition_variable Wake;
  std::thread Writer;

  // Session identifiers seen since the last flush whose time stamp no write has carried yet.
  std::mutex TouchLock;
  std::unordered_set<std::string> Touched;

  std::unique_ptr<TSessionsSide> SessionsSide;
  std::unique_ptr<TLoginsSide> LoginsSide;

  TImpl(std::string connection, std::function<void(const std::string&)> log, std::size_t max);

  void Report(bool failed, const std::string& what) {
    // Most calls find the store as it was: no lock for them.
    if (!failed && !DownSeen.load(std::memory_order_relaxed)) return;
    bool changed;
    {
      std::lock_guard<std::mutex> guard(Lock);
      changed = Down != failed;
      Down = failed;
      DownSeen.store(failed, std::memory_order_relaxed);
      if (failed) LastFailure = std::chrono::steady_clock::now();
    }
    if (changed && Log) Log(what);
  }

  TConn Take() {
    std::unique_lock<std::mutex> guard(Lock);
    if (Idle.empty() && Out >= MaxConnections) {
      ++Waiting;
      Freed.wait(guard, [&] { return !Idle.empty() || Out < MaxConnections; });
      --Waiting;
    }
    if (!Idle.empty()) {
      TConn c = std::move(Idle.back());
      Idle.pop_back();
      ++Out;
      return c;
    }
    // While the database is away, each request does not wait for its own connect attempt:
    // one attempt a second is enough to notice its return.
    if (Down && std::chrono::steady_clock::now() - LastFailure < std::chrono::seconds(1))
      throw EServiceUnavailable("Sessions store unavailable");
    ++Out;
    bool schema = !SchemaReady;
    guard.unlock();
    // A connect_timeout of the connection text comes later and wins.
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"5", Connection.c_str(), nullptr};
    auto c = std::make_unique<TPgConn>();
    c->Conn.reset(PQconnectdbParams(keys, values, 1));
    try {
      if (!c->Conn || PQstatus(c->get()) != CONNECTION_OK)
        throw ELost(c->Conn ? Message(c->get()) : std::string("out of memory"));
      // The server's notices ("relation already exists, skipping") are no news to the operator.
      PQsetNoticeProcessor(c->get(), [](void*, const char*) {}, nullptr);
      if (schema) {
        TResult r(PQexec(c->get(), Schema));
        if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
          throw std::runtime_error("Sessions store: tables not created: " + Message(c->get()));
        std::lock_guard<std::mutex> g(Lock);
        SchemaReady = true;
      }
    } catch (const std::exception& e) {
      Give(nullptr);
      Report(true, std::string("Sessions store: cannot connect: ") + e.what() +
                       "; requests that need it are answered 503 until it answers");
      throw EServiceUnavailable("Sessions store unavailable");
    }
    return c;
  }

  // Hands a connection back (null: it was dropped).
  void Give(TConn c) {
    bool wake;
    {
      std::lock_guard<std::mutex> guard(Lock);
      --Out;
      if (c) Idle.push_back(std::move(c));
      wake = Waiting > 0;
    }
    if (wake) Freed.notify_one();
  }

  // Runs `work` on a connection; a connection that broke is dropped and the work tried once
  // more on a new one. EServiceUnavailable when the database cannot be reached.
  template <class F>
  auto Run(F&& work) -> decltype(work(std::declval<TPgConn&>())) {
    for (int attempt = 0;; ++attempt) {
      TConn c = Take();
      try {
        auto result = work(*c);
        Give(std::move(c));
        Report(false, "Sessions store: connected again");
        return result;
      } catch (const ELost& e) {
        Give(nullptr);
        if (attempt == 1) {
          Report(true, std::string("Sessions store: connection lost: ") + e.what() +
                           "; requests that need it are answered 503 until it answers");
          throw EServiceUnavailable("Sessions store unavailable");
        }
        if (Log) Log(std::string("Sessions store: connection lost (") + e.what() + "), trying again");
      } catch (...) {
        // A statement failed on a sound connection: leave no transaction open on it.
        if (PQtransactionStatus(c->get()) != PQTRANS_IDLE) TResult(PQexec(c->get(), "ROLLBACK"));
        Give(PQstatus(c->get()) == CONNECTION_OK ? std::move(c) : nullptr);
        throw;
      }
    }
  }

  // A write of the session's values carried its time stamp too.
  void Stamped(const std::string& id) {
    std::lock_guard<std::mutex> guard(TouchLock);
    Touched.erase(id);
  }

  // Writes the pending time stamps: one statement for all of them.
  void FlushSessions() {
    std::vector<std::string> ids;
    {
      std::lock_guard<std::mutex> guard(TouchLock);
      ids.assign(Touched.begin(), Touched.end());
      Touched.clear();
    }
    if (ids.empty()) return;
    try {
      const std::string array = TextArray(ids);
      Run([&](TPgConn& c) {
        StampTransaction(c.get(), [&] { Exec(c, TouchSessions, {{array}}); });
        return 0;
      });
    } catch (const std::exception&) {
      // Kept for the next round; the loss itself is logged already.
      std::lock_guard<std::mutex> guard(TouchLock);
      Touched.insert(ids.begin(), ids.end());
    }
  }
};

class TPgSessionStore::TImpl::TSessionsSide final : public TSharedSessions {
 public:
  explicit TSessionsSide(TImpl& s) : s_(s) {}

  std::optional<TRow> Load(const std::string& id) override {
    return s_.Run([&](TPgConn& c) -> std::optional<TRow> {
      TResult r = Exec(c, LoadSession, {{id}});
      if (PQntuples(r.get()) == 0) return std::nullopt;
      return TRow{Bytes(r.get(), 0, 0), Bytes(r.get(), 0, 1), Int64(r.get(), 0, 2)};
    });
  }

  bool Insert(const std::string& id, const std::string& address, const std::string& values) override {
    return s_.Run([&](TPgConn& c) { return OneRow(Exec(c, InsertSession, {{id}, {address}, {values, true}}).get()); });
  }

  bool Modify(const std::string& id, const std::string& known,
              const std::function<void(std::string&)>& change) override {
    bool written = s_.Run([&](TPgConn& c) {
      // Most often nobody changed the session since it was read: one statement that writes
      // only if the values are still those. When they are not, a few more rounds on what is
      // there now, then a locked read and write.
      std::string current = known;
      for (int round = 0; round < 4; ++round) {
        std::string values = current;
        change(values);
        if (OneRow(Exec(c, SwapValues, {{id}, {values, true}, {current, true}}).get())) return true;
        TResult now = Exec(c, ReadValues, {{id}});
        if (PQntuples(now.get()) == 0) return false;
        current = Bytes(now.get(), 0, 0);
      }
      Command(c.get(), "BEGIN");
      TResult r = Exec(c, LockValues, {{id}});
      if (PQntuples(r.get()) == 0) {
        Command(c.get(), "ROLLBACK");
        return false;
      }
      std::string values = Bytes(r.get(), 0, 0);
      change(values);
      Exec(c, WriteValues, {{id}, {values, true}});
      Command(c.get(), "COMMIT");
      return true;
    });
    if (written) s_.Stamped(id);
    return written;
  }

  void Touch(const std::string& id) override {
    std::lock_guard<std::mutex> guard(s_.TouchLock);
    s_.Touched.insert(id);
  }

  std::optional<std::string> Remove(const std::string& id) override {
    return s_.Run([&](TPgConn& c) -> std::optional<std::string> {
      TResult r = Exec(c, RemoveSession, {{id}});
      if (PQntuples(r.get()) == 0) return std::nullopt;
      return Bytes(r.get(), 0, 0);
    });
  }

  std::vector<std::pair<std::string, std::string>> RemoveIdle(int timeoutSeconds) override {
    const std::string timeout = std::to_string(timeoutSeconds);
    return s_.Run([&](TPgConn& c) {
      TResult r = Exec(c, RemoveIdleSessions, {{timeout}});
      std::vector<std::pair<std::string, std::string>> ended;
      for (int i = 0; i < PQntuples(r.get()); ++i) ended.emplace_back(Bytes(r.get(), i, 0), Bytes(r.get(), i, 1));
      return ended;
    });
  }

 private:
  TImpl& s_;
};

class TPgSessionStore::TImpl::TLoginsSide final : public TLoginBackend {
 public:
  explicit TLoginsSide(TImpl& s) : s_(s) {}

  bool Shared() const override { return true; }

  std::optional<TCookieRecord> Load(const std::string& name) override {
    return s_.Run([&](TPgConn& c) -> std::optional<TCookieRecord> {
      TResult r = Exec(c, LoadLogin, {{name, true}});
      if (PQntuples(r.get()) == 0) return std::nullopt;
      TCookieRecord rec;
      rec.Auth = Bool(r.get(), 0, 0);
      if (!PQgetisnull(r.get(), 0, 1)) rec.DateTime = static_cast<std::time_t>(Int64(r.get(), 0, 1));
      rec.PassHash = Bytes(r.get(), 0, 2);
      return rec;
    });
  }

  void Save(const std::string& name, const TCookieRecord& record) override {
    const std::string seen = std::to_string(record.DateTime.value_or(0));
    s_.Run([&](TPgConn& c) {
      Exec(c, SaveLogin, {{name, true}, {record.Auth ? "true" : "false"}, {seen}, {record.PassHash}});
      return 0;
    });
  }

  void Touch(const std::vector<std::pair<std::string, std::time_t>>& seen) override {
    if (seen.empty()) return;
    std::vector<std::string> names, times;
    for (const auto& [name, at] : seen) {
      names.push_back(Hex(name));
      times.push_back(std::to_string(at));
    }
    const std::string nameArray = TextArray(names), timeArray = TextArray(times);
    s_.Run([&](TPgConn& c) {
      StampTransaction(c.get(), [&] { Exec(c, TouchLogins, {{nameArray}, {timeArray}}); });
      return 0;
    });
  }

  void RemoveIdle(std::time_t before) override {
    const std::string limit = std::to_string(before);
    s_.Run([&](TPgConn& c) {
      Exec(c, RemoveIdleLogins, {{limit}});
      return 0;
    });
  }

 private:
  TImpl& s_;
};

TPgSessionStore::TImpl::TImpl(std::string connection, std::function<void(const std::string&)> log, std::size_t max)
    : Connection(std::move(connection)),
      Log(std::move(log)),
      MaxConnections(max < 1 ? 1 : max),
      SessionsSide(std::make_unique<TSessionsSide>(*this)),
      LoginsSide(std::make_unique<TLoginsSide>(*this)) {}

TPgSessionStore::TPgSessionStore(std::string connection, std::function<void(const std::string&)> log,
                                 std::size_t maxConnections)
    : impl_(std::make_unique<TImpl>(std::move(connection), std::move(log), maxConnections)) {}

TPgSessionStore::~TPgSessionStore() { Stop(); }

TSharedSessions& TPgSessionStore::Sessions() { return *impl_->SessionsSide; }
TLoginBackend& TPgSessionStore::Logins() { return *impl_->LoginsSide; }

bool TPgSessionStore::Start() {
  Stop();
  TImpl& s = *impl_;
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Running = true;
  }
  s.Writer = std::thread([&s] {
    std::unique_lock<std::mutex> guard(s.Lock);
    while (s.Running) {
      s.Wake.wait_for(guard, std::chrono::seconds(1));
      guard.unlock();
      s.FlushSessions();
      guard.lock();
    }
  });
  try {
    s.Run([](TPgConn&) { return 0; });
    return true;
  } catch (const std::exception&) {
    return false;  // logged by the pool
  }
}

void TPgSessionStore::Stop() {
  TImpl& s = *impl_;
  {
    std::lock_guard<std::mutex> guard(s.Lock);
    s.Running = false;
  }
  s.Wake.notify_all();
  if (s.Writer.joinable()) s.Writer.join();
  s.FlushSessions();
  std::lock_guard<std::mutex> guard(s.Lock);
  s.Idle.clear();
}

void TPgSessionStore::Flush() { impl_->FlushSessions(); }

}  // namespace tessera
