// Tests of the session store: identifiers, the cookie line, lookup by cookie and address, the
// time-out on lookup and in the sweep, ending by identifier and at stop.
#include "server/HttpSessions.h"

#include <gtest/gtest.h>

#include <set>

namespace tessera {
namespace {

TEST(RandomSessionId, FifteenLettersAndDigitsEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = RandomSessionId();
    ASSERT_EQ(id.size(), 15u);
    for (char c : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(CookieValues, FindsEveryCookieOfTheName) {
  struct Case {
    std::vector<std::string> headers;
    std::vector<std::string> values;
  } cases[] = {
      {{"IDHTTPSESSIONID=abc"}, {"abc"}},
      {{"a=1; IDHTTPSESSIONID=abc ;b=2"}, {"abc"}},
      {{"IDHTTPSESSIONID=\"abc\""}, {"abc"}},
      {{"IDHTTPSESSIONID=one", "x=y; IDHTTPSESSIONID=two"}, {"one", "two"}},
      {{"idhttpsessionid=abc", "IDHTTPSESSIONIDX=abc", "IDHTTPSESSIONID", ";;=;"}, {}},
      {{"IDHTTPSESSIONID="}, {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(CookieValues(c.headers, "IDHTTPSESSIONID"), c.values) << c.headers[0];
}

class Store : public ::testing::Test {
 protected:
  Store()
      : store_({[this](THttpSession& s) { started_.push_back(s.Id()); },
                [this](THttpSession& s) { ended_.push_back(s.Id()); }},
               [this] { return now_; }) {
    store_.Start(1200, false);
  }
  std::vector<std::string> Cookie(const THttpSessionPtr& s) { return {"IDHTTPSESSIONID=" + s->Id()}; }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::vector<std::string> started_, ended_;
  THttpSessionStore store_;
};

TEST_F(Store, CreatesLooksUpByCookieAndAddressAndWritesTheCookieLine) {
  THttpSessionPtr s = store_.Create("127.0.0.1");
  ASSERT_TRUE(s);
  EXPECT_EQ(started_, std::vector<std::string>{s->Id()});
  EXPECT_EQ(store_.CookieLine(*s),
            "IDHTTPSESSIONID=" + s->Id() + "; Version=\"1\"; Path=/; Max-Age=1200; HttpOnly; SameSite=Lax");
  // Over TLS (directly or through a trusted proxy) the cookie travels over TLS only.
  EXPECT_EQ(store_.CookieLine(*s, true), "IDHTTPSESSIONID=" + s->Id() +
                                             "; Version=\"1\"; Path=/; Max-Age=1200; HttpOnly; SameSite=Lax; Secure");
  EXPECT_EQ(store_.Lookup(Cookie(s), "127.0.0.1"), s);
  // A forged identifier or another address finds nothing, and ends nothing.
  EXPECT_EQ(store_.Lookup({"IDHTTPSESSIONID=AAAAAAAAAAAAAAA"}, "127.0.0.1"), nullptr);
  EXPECT_EQ(store_.Lookup(Cookie(s), "127.0.0.2"), nullptr);
  EXPECT_EQ(store_.Lookup({}, "127.0.0.1"), nullptr);
  EXPECT_TRUE(ended_.empty());
  // Of two cookies, the one of a live session counts.
  EXPECT_EQ(store_.Lookup({"IDHTTPSESSIONID=AAAAAAAAAAAAAAA; IDHTTPSESSIONID=" + s->Id()}, "127.0.0.1"), s);
}

TEST_F(Store, IdleSessionsEndOnLookupAndInTheSweep) {
  THttpSessionPtr a = store_.Create("127.0.0.1"), b = store_.Create("127.0.0.1");
  now_ += std::chrono::seconds(1200);
  EXPECT_EQ(store_.Lookup(Cookie(a), "127.0.0.1"), a);  // exactly the time-out: still alive
  now_ += std::chrono::seconds(1);
  store_.Sweep();
  EXPECT_EQ(ended_, std::vector<std::string>{b->Id()});  // a was seen a second ago
  now_ += std::chrono::seconds(1200);
  EXPECT_EQ(store_.Lookup(Cookie(a), "127.0.0.1"), nullptr);
  EXPECT_EQ(ended_, (std::vector<std::string>{b->Id(), a->Id()}));
  store_.Sweep();
  EXPECT_EQ(ended_.size(), 2u);  // each session ends once
  EXPECT_EQ(store_.Count(), 0u);
}

TEST_F(Store, EndsByIdentifierAndAllAtStop) {
  THttpSessionPtr a = store_.Create("127.0.0.1"), b = store_.Create("10.0.0.9"), c = store_.Create("::1");
  EXPECT_TRUE(store_.EndSession(b->Id()));  // from whatever address
  EXPECT_FALSE(store_.EndSession(b->Id()));
  EXPECT_FALSE(store_.EndSession("nosuchsession00"));
  store_.Stop();
  EXPECT_EQ(ended_.size(), 3u);
  EXPECT_EQ(store_.Count(), 0u);
  EXPECT_EQ(store_.Create("127.0.0.1"), nullptr);  // none while stopped
  store_.Start(1200, false);
  EXPECT_NE(store_.Create("127.0.0.1"), nullptr);
}

TEST(StoreSweep, TheSweepThreadEndsIdleSessions) {
  std::mutex lock;
  std::condition_variable done;
  std::vector<std::string> ended;
  THttpSessionStore store({{}, [&](THttpSession& s) {
                             std::lock_guard<std::mutex> g(lock);
                             ended.push_back(s.Id());
                             done.notify_all();
                           }});
  store.Start(1);
  THttpSessionPtr s = store.Create("127.0.0.1");
  std::unique_lock<std::mutex> g(lock);
  EXPECT_TRUE(done.wait_for(g, std::chrono::seconds(10), [&] { return !ended.empty(); }));
  EXPECT_EQ(ended, std::vector<std::string>{s->Id()});
}

}  // namespace
}  // namespace tessera
