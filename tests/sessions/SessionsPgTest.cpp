// Tests of sessions and login records in the PostgreSQL store, against the real PostgreSQL
// server the test starts: two stores stand for two servers behind one balancer.
#include "server/SessionsPg.h"

#include "server/Authentication.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "Harness.h"
#include "http/HttpTypes.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

class PgStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "tessera-pgstore-XXXXXX").string();
    Dir = ::mkdtemp(tmpl.data());
    fs::permissions(Dir, fs::perms::all);  // the postgres user reaches its folder below
    Port = e2e::FreePort();
    Started = std::system(Script("start").c_str()) == 0;
  }
  static void TearDownTestSuite() {
    if (Started) std::system((std::string(TESSERA_SOURCE_DIR "/tests/dbgate/pg-server stop ") + Dir).c_str());
    fs::remove_all(Dir);
  }
  static std::string Script(const std::string& command) {
    return std::string(TESSERA_SOURCE_DIR "/tests/dbgate/pg-server ") + command + " " + Dir + " " +
           std::to_string(Port);
  }
  static std::string Connection() {
    return "host=127.0.0.1 port=" + std::to_string(Port) + " dbname=shop user=tessera password=secret";
  }
  // Runs SQL of the test's own on a connection of its own.
  static void Sql(const std::string& sql) {
    PGconn* c = PQconnectdb(Connection().c_str());
    PQclear(PQexec(c, sql.c_str()));
    PQfinish(c);
  }
  void SetUp() override {
    ASSERT_TRUE(Started) << "no PostgreSQL server";
    ASSERT_TRUE(pg_.Start());
    Sql("DELETE FROM tessera_sessions; DELETE FROM tessera_logins");
  }
  void Log(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    log_.push_back(line);
  }
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& line : log_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  static inline std::string Dir;
  static inline int Port = 0;
  static inline bool Started = false;
  std::mutex lock_;
  std::vector<std::string> log_;
  TPgSessionStore pg_{Connection(), [this](const std::string& line) { Log(line); }};
};

// One server's session store over the shared tables, counting the sessions it ended.
struct TServerSide {
  explicit TServerSide(TPgSessionStore& pg)
      : Store({[](THttpSession& s) { s.Values.Set("StartTime", "now"); },
               [this](THttpSession& s) { Ended.push_back(s.Id() + ":" + s.Values.Value("StartTime")); }}) {
    Store.SetShared(&pg.Sessions());
    Store.Start(1200, false);
  }
  THttpSessionStore Store;
  std::vector<std::string> Ended;
};

std::vector<std::string> Cookie(const THttpSessionPtr& s) { return {"IDHTTPSESSIONID=" + s->Id()}; }

TEST_F(PgStore, TwoServersShareSessionsAndTheirValues) {
  TServerSide a(pg_), b(pg_);
  THttpSessionPtr s = a.Store.Create("203.0.113.9");
  ASSERT_TRUE(s);
  // Bytes of the site's code page, line breaks and backslashes come back as they went in.
  const std::string odd = "\xcf\xf0\xe8\xe2\xe5\xf2 a\\b\r\nc";
  a.Store.Modify(*s, [&](TParamList& v) { v.Set("Greeting", odd); });

  THttpSessionPtr seen = b.Store.Lookup(Cookie(s), "203.0.113.9");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Values.Value("StartTime"), "now");
  EXPECT_EQ(seen->Values.Value("Greeting"), odd);
  // The same cookie from another address is no key, on either server.
  EXPECT_EQ(b.Store.Lookup(Cookie(s), "203.0.113.10"), nullptr);
  EXPECT_EQ(a.Store.Lookup({"IDHTTPSESSIONID=AAAAAAAAAAAAAAA"}, "203.0.113.9"), nullptr);

  b.Store.Modify(*seen, [](TParamList& v) { v.Set("NumViews", "7"); });
  EXPECT_EQ(a.Store.Lookup(Cookie(s), "203.0.113.9")->Values.Value("NumViews"), "7");

  // Ended on one server: gone on both, and ended once.
  EXPECT_TRUE(b.Store.EndSession(s->Id()));
  EXPECT_FALSE(a.Store.EndSession(s->Id()));
  EXPECT_EQ(a.Store.Lookup(Cookie(s), "203.0.113.9"), nullptr);
  EXPECT_EQ(b.Ended, std::vector<std::string>{s->Id() + ":now"});
  EXPECT_TRUE(a.Ended.empty());
  // A server's stop leaves the shared sessions to the others.
  THttpSessionPtr kept = a.Store.Create("203.0.113.9");
  a.Store.Stop();
  EXPECT_TRUE(b.Store.Lookup(Cookie(kept), "203.0.113.9"));
}

TEST_F(PgStore, ChangesFromTwoServersAtOnceAreNeverLost) {
  TServerSide a(pg_), b(pg_);
  THttpSessionPtr s = a.Store.Create("::1");
  auto count = [](THttpSessionStore& store, THttpSessionPtr session) {
    for (int i = 0; i < 40; ++i)
      store.Modify(*session, [](TParamList& v) {
        v.Set("NumViews", std::to_string(std::stoi("0" + v.Value("NumViews")) + 1));
      });
  };
  THttpSessionPtr onB = b.Store.Lookup(Cookie(s), "::1");
  ASSERT_TRUE(onB);
  std::thread t1(count, std::ref(a.Store), s), t2(count, std::ref(b.Store), onB);
  t1.join();
  t2.join();
  EXPECT_EQ(a.Store.Lookup(Cookie(s), "::1")->Values.Value("NumViews"), "80");
}

TEST_F(PgStore, AnIdleSessionEndsOnceWhicheverServerFindsIt) {
  TServerSide a(pg_), b(pg_);
  THttpSessionPtr s1 = a.Store.Create("127.0.0.1"), s2 = a.Store.Create("127.0.0.1");
  Sql("UPDATE tessera_sessions SET seen = seen - 1300");
  b.Store.Sweep();
  a.Store.Sweep();
  EXPECT_EQ(b.Ended.size(), 2u);
  EXPECT_TRUE(a.Ended.empty());
  THttpSessionPtr s3 = a.Store.Create("127.0.0.1");
  Sql("UPDATE tessera_sessions SET seen = seen - 1300");
  EXPECT_EQ(b.Store.Lookup(Cookie(s3), "127.0.0.1"), nullptr);  // a lookup ends it too
  EXPECT_EQ(b.Ended.size(), 3u);
}

TEST_F(PgStore, ASessionOnlyLookedUpStaysAliveOnceItsTimeStampIsWritten) {
  TServerSide a(pg_), b(pg_);
  THttpSessionPtr s = a.Store.Create("127.0.0.1");
  // Idle for most of its time-out: still found, and seen now, in the next batch.
  Sql("UPDATE tessera_sessions SET seen = seen - 1100");
  ASSERT_TRUE(a.Store.Lookup(Cookie(s), "127.0.0.1"));
  pg_.Flush();
  // Had the lookup's time stamp not been written, the session would now be idle past its time-out.
  Sql("UPDATE tessera_sessions SET seen = seen - 200");
  b.Store.Sweep();
  EXPECT_TRUE(b.Ended.empty());
  EXPECT_TRUE(b.Store.Lookup(Cookie(s), "127.0.0.1"));
  // A change of values carries the time stamp by itself.
  Sql("UPDATE tessera_sessions SET seen = seen - 1100");
  a.Store.Modify(*s, [](TParamList& v) { v.Set("NumViews", "2"); });
  Sql("UPDATE tessera_sessions SET seen = seen - 200");
  b.Store.Sweep();
  EXPECT_TRUE(b.Ended.empty());
}

TEST_F(PgStore, LoginTimeStampsKeepTheLatestTimeWrittenForEachRecord) {
  TLoginBackend& logins = pg_.Logins();
  // Names are bytes: the site's code page, quotes and backslashes as they are.
  const std::string names[] = {"203.0.113.9-\xe0\xed\xed", "10.0.0.1-o\"brien\\x", "10.0.0.2-{a,b}"};
  for (const std::string& name : names) logins.Save(name, {true, 1000, "hash"});
  logins.Touch({{names[0], 3000}, {names[1], 500}, {names[2], 2000}});
  logins.Touch({{names[0], 2500}});
  const std::time_t expected[] = {3000, 1000, 2000};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(i);
    auto record = logins.Load(names[i]);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->DateTime, expected[i]);
    EXPECT_TRUE(record->Auth);
    EXPECT_EQ(record->PassHash, "hash");
  }
}

TEST_F(PgStore, LoginRecordsAreSharedOnceTheUserPassed) {
  TLoginRecords a(pg_.Logins(), {}), b(pg_.Logins(), {});
  const std::string name = "203.0.113.9-\xe0\xed\xed";  // a user name in the site's code page
  EXPECT_FALSE(a.CheckIdle(name, 600));  // new: refused, and kept in this server's memory only
  EXPECT_TRUE(a.CheckIdle(name, 600));
  EXPECT_FALSE(b.CheckIdle(name, 600));  // the other server has not seen the user
  a.Passed(name, "\xe0\xed\xed", "alpha", HashPassword("alpha"));
  // Now both servers know the user passed, with that password only.
  EXPECT_TRUE(b.CheckIdle(name, 600));
  EXPECT_TRUE(b.Verified(name, "\xe0\xed\xed", "alpha"));
  EXPECT_FALSE(b.Verified(name, "\xe0\xed\xed", "beta"));

  // Idle past the limit as a third server finds it: "auth" = "0" for every server.
  a.Flush();
  b.Flush();
  Sql("UPDATE tessera_logins SET seen = seen - 700");
  TLoginRecords c(pg_.Logins(), {});
  EXPECT_FALSE(c.CheckIdle(name, 600));
  EXPECT_TRUE(a.CheckIdle(name, 600));  // a saw the user itself a moment ago
  EXPECT_FALSE(a.Verified(name, "\xe0\xed\xed", "alpha"));

  // Idle records are removed from the table.
  a.Passed(name, "\xe0\xed\xed", "alpha", HashPassword("alpha"));
  a.Start([] { return 600L; });
  a.Flush();
  Sql("UPDATE tessera_logins SET seen = seen - 700");
  a.Sweep();
  a.Stop();
  EXPECT_FALSE(pg_.Logins().Load(name));
}

TEST_F(PgStore, ALostConnectionIsRetriedAndAnAbsentDatabaseAnswers503) {
  TServerSide a(pg_);
  THttpSessionPtr s = a.Store.Create("127.0.0.1");
  // The server ends every connection of the store: the next call works on a new one.
  Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'tessera' AND pid <> "
      "pg_backend_pid()");
  EXPECT_TRUE(a.Store.Lookup(Cookie(s), "127.0.0.1"));
  EXPECT_TRUE(Logged("Sessions store: connection lost"));

  // The database is away: requests that need it fail, never with a new session.
  ASSERT_EQ(std::system((std::string(TESSERA_SOURCE_DIR "/tests/dbgate/pg-server stop ") + Dir).c_str()), 0);
  EXPECT_THROW(a.Store.Lookup(Cookie(s), "127.0.0.1"), EServiceUnavailable);
  EXPECT_THROW(a.Store.Create("127.0.0.1"), EServiceUnavailable);
  EXPECT_TRUE(Logged("requests that need it are answered 503"));
  ASSERT_EQ(std::system(Script("resume").c_str()), 0);
  // Back: the session is there again (attempts to reconnect are at most one a second).
  THttpSessionPtr back;
  for (int i = 0; i < 100 && !back; ++i) {
    try {
      back = a.Store.Lookup(Cookie(s), "127.0.0.1");
    } catch (const EServiceUnavailable&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(back);
  EXPECT_TRUE(Logged("Sessions store: connected again"));
}

}  // namespace
}  // namespace tessera
