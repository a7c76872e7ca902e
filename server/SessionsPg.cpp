// The PostgreSQL tables of sessions and login records, over libpq.
#include "server/SessionsPg.h"

#include <endian.h>
#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "http/HttpTypes.h"

namespace tessera {

namespace {

// The statements prepared on each open connection: each is parsed and planned once per
// connection, not once per request.
std::mutex PreparedLock;
std::unordered_map<const PGconn*, std::unordered_set<std::string>> Prepared;

struct TConnClose {
  void operator()(PGconn* c) const {
    {
      std::lock_guard<std::mutex> guard(PreparedLock);
      Prepared.erase(c);
    }
    PQfinish(c);
  }
};
using TConn = std::unique_ptr<PGconn, TConnClose>;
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
  std::string Value;
  bool Bytes = false;
};

constexpr const char* Schema =
    "BEGIN;"
    "SELECT pg_advisory_xact_lock(748315017);"  // two servers starting at once create once
    "CREATE TABLE IF NOT EXISTS tessera_sessions (id text PRIMARY KEY, address text NOT NULL, "
    "vals bytea NOT NULL, seen bigint NOT NULL);"
    "CREATE INDEX IF NOT EXISTS tessera_sessions_seen ON tessera_sessions (seen);"
    "CREATE TABLE IF NOT EXISTS tessera_logins (name bytea PRIMARY KEY, auth boolean NOT NULL, "
    "seen bigint, passhash text NOT NULL);"
    "CREATE INDEX IF NOT EXISTS tessera_logins_seen ON tessera_logins (seen);"
    "COMMIT;";

// The database's clock, so that servers whose clocks differ a little still agree on idle time.
constexpr const char* Now = "extract(epoch from now())::bigint";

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

TResult Exec(PGconn* c, const char* sql, const std::vector<TParam>& params = {}) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const TParam& p : params) {
    values.push_back(p.Value.data());
    lengths.push_back(static_cast<int>(p.Value.size()));
    formats.push_back(p.Bytes ? 1 : 0);
  }
  const int n = static_cast<int>(params.size());
  TResult r;
  if (n == 0) {
    r.reset(PQexecParams(c, sql, 0, nullptr, nullptr, nullptr, nullptr, 1));
  } else {
    const std::string name = "tessera_" + std::to_string(std::hash<std::string_view>{}(sql));
    bool known;
    {
      std::lock_guard<std::mutex> guard(PreparedLock);
      known = Prepared[c].contains(name);
    }
    if (!known) {
      TResult prepared(PQprepare(c, name.c_str(), sql, n, nullptr));
      if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
        if (PQstatus(c) != CONNECTION_OK) throw ELost(Message(c));
        throw std::runtime_error("Sessions store: " + Message(c));
      }
      std::lock_guard<std::mutex> guard(PreparedLock);
      Prepared[c].insert(name);
    }
    r.reset(PQexecPrepared(c, name.c_str(), n, values.data(), lengths.data(), formats.data(), 1));
  }
  ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
  if (PQstatus(c) != CONNECTION_OK) throw ELost(Message(c));
  throw std::runtime_error("Sessions store: " + Message(c));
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
  std::deque<TConn> Idle;
  std::size_t Out = 0;         // connections handed out or being opened
  bool Down = false;           // the last attempt failed; logged once until it works again
  bool SchemaReady = false;
  std::chrono::steady_clock::time_point LastFailure{};
  std::set<std::string> Touched;  // session identifiers seen since the last flush
  bool Running = false;
  std::condition_variable Wake;
  std::thread Writer;

  std::unique_ptr<TSessionsSide> SessionsSide;
  std::unique_ptr<TLoginsSide> LoginsSide;

  TImpl(std::string connection, std::function<void(const std::string&)> log, std::size_t max);

  void Report(bool failed, const std::string& what) {
    bool changed;
    {
      std::lock_guard<std::mutex> guard(Lock);
      changed = Down != failed;
      Down = failed;
      if (failed) LastFailure = std::chrono::steady_clock::now();
    }
    if (changed && Log) Log(what);
  }

  TConn Take() {
    std::unique_lock<std::mutex> guard(Lock);
    Freed.wait(guard, [&] { return !Idle.empty() || Out < MaxConnections; });
    if (!Idle.empty()) {
      TConn c = std::move(Idle.front());
      Idle.pop_front();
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
    TConn c(PQconnectdbParams(keys, values, 1));
    try {
      if (!c || PQstatus(c.get()) != CONNECTION_OK)
        throw ELost(c ? Message(c.get()) : std::string("out of memory"));
      if (schema) {
        TResult r(PQexec(c.get(), Schema));
        if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
          throw std::runtime_error("Sessions store: tables not created: " + Message(c.get()));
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
    {
      std::lock_guard<std::mutex> guard(Lock);
      --Out;
      if (c) Idle.push_back(std::move(c));
    }
    Freed.notify_one();
  }

  // Runs `work` on a connection; a connection that broke is dropped and the work tried once
  // more on a new one. EServiceUnavailable when the database cannot be reached.
  template <class F>
  auto Run(F&& work) -> decltype(work(static_cast<PGconn*>(nullptr))) {
    for (int attempt = 0;; ++attempt) {
      TConn c = Take();
      try {
        auto result = work(c.get());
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
        if (PQtransactionStatus(c.get()) != PQTRANS_IDLE) TResult(PQexec(c.get(), "ROLLBACK"));
        Give(PQstatus(c.get()) == CONNECTION_OK ? std::move(c) : nullptr);
        throw;
      }
    }
  }

  void FlushSessions() {
    std::set<std::string> ids;
    {
      std::lock_guard<std::mutex> guard(Lock);
      ids.swap(Touched);
    }
    if (ids.empty()) return;
    try {
      Run([&](PGconn* c) {
        Exec(c, "BEGIN");
        for (const std::string& id : ids)
          Exec(c, (std::string("UPDATE tessera_sessions SET seen = greatest(seen, ") + Now + ") WHERE id = $1").c_str(),
               {{id}});
        Exec(c, "COMMIT");
        return 0;
      });
    } catch (const std::exception&) {
      // Kept for the next round; the loss itself is logged already.
      std::lock_guard<std::mutex> guard(Lock);
      Touched.insert(ids.begin(), ids.end());
    }
  }
};

class TPgSessionStore::TImpl::TSessionsSide final : public TSharedSessions {
 public:
  explicit TSessionsSide(TImpl& s) : s_(s) {}

  std::optional<TRow> Load(const std::string& id) override {
    return s_.Run([&](PGconn* c) -> std::optional<TRow> {
      TResult r = Exec(c, (std::string("SELECT address, vals, ") + Now + " - seen FROM tessera_sessions WHERE id = $1").c_str(),
                       {{id}});
      if (PQntuples(r.get()) == 0) return std::nullopt;
      return TRow{Bytes(r.get(), 0, 0), Bytes(r.get(), 0, 1), Int64(r.get(), 0, 2)};
    });
  }

  bool Insert(const std::string& id, const std::string& address, const std::string& values) override {
    return s_.Run([&](PGconn* c) {
      TResult r = Exec(c,
                       (std::string("INSERT INTO tessera_sessions (id, address, vals, seen) VALUES ($1, $2, $3, ") +
                        Now + ") ON CONFLICT (id) DO NOTHING")
                           .c_str(),
                       {{id}, {address}, {values, true}});
      return std::strcmp(PQcmdTuples(r.get()), "1") == 0;
    });
  }

  bool Modify(const std::string& id, const std::string& known,
              const std::function<void(std::string&)>& change) override {
    return s_.Run([&](PGconn* c) {
      // Most often nobody changed the session since it was read: one statement that writes
      // only if the values are still those. When they are not, a few more rounds on what is
      // there now, then a locked read and write.
      std::string current = known;
      for (int round = 0; round < 4; ++round) {
        std::string values = current;
        change(values);
        TResult r = Exec(c,
                         (std::string("UPDATE tessera_sessions SET vals = $2, seen = greatest(seen, ") + Now +
                          ") WHERE id = $1 AND vals = $3")
                             .c_str(),
                         {{id}, {values, true}, {current, true}});
        if (std::strcmp(PQcmdTuples(r.get()), "1") == 0) return true;
        TResult now = Exec(c, "SELECT vals FROM tessera_sessions WHERE id = $1", {{id}});
        if (PQntuples(now.get()) == 0) return false;
        current = Bytes(now.get(), 0, 0);
      }
      Exec(c, "BEGIN");
      TResult r = Exec(c, "SELECT vals FROM tessera_sessions WHERE id = $1 FOR UPDATE", {{id}});
      if (PQntuples(r.get()) == 0) {
        Exec(c, "ROLLBACK");
        return false;
      }
      std::string values = Bytes(r.get(), 0, 0);
      change(values);
      Exec(c, (std::string("UPDATE tessera_sessions SET vals = $2, seen = greatest(seen, ") + Now + ") WHERE id = $1").c_str(),
           {{id}, {values, true}});
      Exec(c, "COMMIT");
      return true;
    });
  }

  void Touch(const std::string& id) override {
    std::lock_guard<std::mutex> guard(s_.Lock);
    s_.Touched.insert(id);
  }

  std::optional<std::string> Remove(const std::string& id) override {
    return s_.Run([&](PGconn* c) -> std::optional<std::string> {
      TResult r = Exec(c, "DELETE FROM tessera_sessions WHERE id = $1 RETURNING vals", {{id}});
      if (PQntuples(r.get()) == 0) return std::nullopt;
      return Bytes(r.get(), 0, 0);
    });
  }

  std::vector<std::pair<std::string, std::string>> RemoveIdle(int timeoutSeconds) override {
    return s_.Run([&](PGconn* c) {
      TResult r = Exec(c, (std::string("DELETE FROM tessera_sessions WHERE seen < ") + Now +
                           " - $1::bigint RETURNING id, vals").c_str(),
                       {{std::to_string(timeoutSeconds)}});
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
    return s_.Run([&](PGconn* c) -> std::optional<TCookieRecord> {
      TResult r = Exec(c, "SELECT auth, seen, passhash FROM tessera_logins WHERE name = $1", {{name, true}});
      if (PQntuples(r.get()) == 0) return std::nullopt;
      TCookieRecord rec;
      rec.Auth = Bool(r.get(), 0, 0);
      if (!PQgetisnull(r.get(), 0, 1)) rec.DateTime = static_cast<std::time_t>(Int64(r.get(), 0, 1));
      rec.PassHash = Bytes(r.get(), 0, 2);
      return rec;
    });
  }

  void Save(const std::string& name, const TCookieRecord& record) override {
    s_.Run([&](PGconn* c) {
      Exec(c,
           "INSERT INTO tessera_logins (name, auth, seen, passhash) VALUES ($1, $2::boolean, $3::bigint, $4) "
           "ON CONFLICT (name) DO UPDATE SET auth = excluded.auth, seen = excluded.seen, "
           "passhash = excluded.passhash",
           {{name, true}, {record.Auth ? "true" : "false"}, {std::to_string(record.DateTime.value_or(0))},
            {record.PassHash}});
      return 0;
    });
  }

  void Touch(const std::vector<std::pair<std::string, std::time_t>>& seen) override {
    s_.Run([&](PGconn* c) {
      Exec(c, "BEGIN");
      for (const auto& [name, at] : seen)
        Exec(c, "UPDATE tessera_logins SET seen = greatest(seen, $2::bigint) WHERE name = $1",
             {{name, true}, {std::to_string(at)}});
      Exec(c, "COMMIT");
      return 0;
    });
  }

  void RemoveIdle(std::time_t before) override {
    s_.Run([&](PGconn* c) {
      Exec(c, "DELETE FROM tessera_logins WHERE seen IS NULL OR seen < $1::bigint", {{std::to_string(before)}});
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
    s.Run([](PGconn*) { return 0; });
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
