// Tests of the session events, page counting, the session page and the window's session list.
#include "server/Sessions.h"

#include <gtest/gtest.h>


namespace tessera {
namespace {

// Follows a session from the first page view to its end. The fixture joins a session store to the
// two session events, so that starting or ending a session writes to the event log and changes the
// session list. CountSessionView starts a session for a request that has none and otherwise counts
// the view; ServeSessionPage then shows the session, adds a value to it or closes it. The log must
// be on before the first session starts, because the list ignores changes while it is off. The
// last two tests use the list and the date texts without a store.
struct Fixture {
  // The order of these members matters: they are built from the top down and destroyed in reverse,
  // so Log and List are there for as long as the Store whose events use them.
  TEventLog Log;
  TSessionList List{Log};
  // Both callbacks hold this, so a Fixture must stay where it was built and not be copied or
  // moved.
  THttpSessionStore Store{{[this](THttpSession& s) { HTTPServerSessionStart(s, Log, List); },
                           [this](THttpSession& s) { HTTPServerSessionEnd(s, Log, List); }}};
  Fixture() {
    Log.SetEnabled(true);
    Store.Start(1200, false);
  }
  // Compares only the start of a line, because some lines end with a time that the test cannot
  // know.
  bool Logged(const std::string& start) const {
    for (const auto& line : Log.Lines())
      if (line.starts_with(start)) return true;
    return false;
  }
};

THttpRequest Request(const std::string& document, TParamList params = {}) {
  THttpRequest r;
  r.Method = "GET";
  r.Document = document;
  r.ClientAddress = "127.0.0.1";
  r.Params = std::move(params);
  return r;
}

TEST(CountSessionView, StartsASessionThenCountsItsPages) {
  Fixture f;
  THttpRequest r = Request("/");
  r.UserName = "ann";
  THttpReply reply;
  CountSessionView(f.Store, r, reply);
  ASSERT_TRUE(r.Session);
  // The reply that starts the session carries its cookie; the views counted in the loop below send
  // none.
  EXPECT_EQ(reply.SessionCookie, f.Store.CookieLine(*r.Session));
  EXPECT_TRUE(f.Logged("Starting session " + r.Session->Id() + " at "));
  EXPECT_EQ(f.List.Items(), std::vector<std::string>{r.Session->Id()});
  EXPECT_EQ(r.Session->Values.Value("NumViews"), "1");
  EXPECT_EQ(r.Session->Values.Value("UserName"), "ann");

  // Text that is no number, or too large for 64 bits, starts the count again at 1. The largest
  // signed 64-bit value stays as it is instead of wrapping to a negative one.
  struct Case {
    const char* stored;
    const char* next;
  } cases[] = {{"1", "2"}, {"41", "42"}, {"x7", "1"}, {"", "1"}, {"99999999999999999999999", "1"},
               {"9223372036854775807", "9223372036854775807"}};
  for (const Case& c : cases) {
    r.Session->Values.Set("NumViews", c.stored);
    THttpReply again;
    r.UserName.clear();
    CountSessionView(f.Store, r, again);
    EXPECT_EQ(r.Session->Values.Value("NumViews"), c.next) << c.stored;
    EXPECT_TRUE(again.SessionCookie.empty());
    EXPECT_FALSE(r.Session->Values.Find("UserName"));  // no credentials: no user name
  }
}

TEST(SessionEnd, LogsTheDurationUnlessStartTimeWasOverwritten) {
  Fixture f;
  THttpRequest r = Request("/");
  THttpReply reply;
  CountSessionView(f.Store, r, reply);
  std::string id = r.Session->Id();
  // Moves the start back by 90 seconds, so the duration is known without waiting. The text holds
  // whole seconds, so the clock may pass into the next one before the session ends, which gives
  // 91.
  r.Session->Values.Set("StartTime", DateTimeText(std::time(nullptr) - 90));
  f.Store.EndSession(id);
  std::vector<std::string> lines = f.Log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("Ending session " + id + " at "));
  EXPECT_TRUE(lines.back() == "Session duration was: 90 seconds" ||
              lines.back() == "Session duration was: 91 seconds")
      << lines.back();
  EXPECT_TRUE(f.List.Items().empty());

  // Assigning a fresh request drops the ended session from r, so this call starts a new one.
  CountSessionView(f.Store, r = Request("/"), reply);
  // With a start time that is no date the duration line is left out, so the ending is the last
  // line logged. The session still leaves the list.
  r.Session->Values.Set("StartTime", "yesterday");
  f.Store.EndSession(r.Session->Id());
  EXPECT_TRUE(f.Log.Lines().back().starts_with("Ending session " + r.Session->Id()));
  EXPECT_TRUE(f.List.Items().empty());
}

TEST(SessionPage, ShowsAddsAndClosesWithTheVisitorsTextEscaped) {
  Fixture f;
  THttpRequest r = Request("/session", {"ParamName=a<b", "Param=\"x\" & 'y' </pre>"});
  THttpReply reply;
  CountSessionView(f.Store, r, reply);
  const std::string id = r.Session->Id();
  const std::string start = r.Session->Values.Value("StartTime");
  ServeSessionPage(f.Store, r, reply);
  EXPECT_EQ(reply.ContentType, "text/html");
  // The new value already stands in the raw data, so it is stored before the page is written. The
  // values come in the order they were set, each ended by CR LF.
  EXPECT_EQ(reply.ContentText,
            "<html><head><title>Virtual folder</title></head><body><h1>Session informations</h1>"
            "<table border=1><tr><td>SessionID</td><td>" + id +
            "</td></tr><tr><td>Number of page requested during this session</td><td>1</td></tr>"
            "<tr><td>Session data (raw)</td><td><pre>StartTime=" + start +
            "\r\nNumViews=1\r\na&lt;b=&quot;x&quot; &amp; &#39;y&#39; &lt;/pre&gt;\r\n</pre></td></tr>"
            "</table><h1>Tools:</h1><h2>Add new parameter</h2><form method=\"POST\">"
            "<p>Name: <input type=\"text\" Name=\"ParamName\"></p>"
            "<p>value: <input type=\"text\" Name=\"Param\"></p><p><input type=\"Submit\">"
            "<input type=\"reset\"></p></form><h2>Other:</h2><p><a href=\"/session?action=close\">"
            "Close current session</a></p></body></html>");
  EXPECT_EQ(r.Session->Values.Value("a<b"), "\"x\" & 'y' </pre>");  // kept as entered

  // A visitor's NumViews is shown as text too.
  THttpRequest numViews = Request("/session", {"ParamName=NumViews", "Param=<i>"});
  numViews.Session = r.Session;
  ServeSessionPage(f.Store, numViews, reply);
  EXPECT_NE(reply.ContentText.find("<td>&lt;i&gt;</td>"), std::string::npos);

  // The action is matched whatever its letter case, and the Back link repeats the document that
  // was asked for, here /sessions.
  THttpRequest close = Request("/sessions", {"action=cLoSe"});
  close.Session = r.Session;
  ServeSessionPage(f.Store, close, reply);
  EXPECT_EQ(reply.ContentText,
            "<html><head><title>Virtual folder</title></head><body><h1>Session cleared</h1>"
            "<p><a href=\"/sessions\">Back</a></p></body></html>");
  EXPECT_FALSE(close.Session);
  EXPECT_TRUE(f.Logged("Ending session " + id));
  EXPECT_EQ(f.Store.Count(), 0u);

  THttpRequest none = Request("/session");
  ServeSessionPage(f.Store, none, reply);
  EXPECT_EQ(reply.ContentText,
            "<html><head><title>Virtual folder</title></head><body><p color=#FF000>No session</p>"
            "</body></html>");
}

TEST(SessionList, ChangesOnlyWhileTheLogIsOn) {
  TEventLog log;
  TSessionList list(log);
  std::vector<std::string> changes;
  // Each change is noted as the number of its kind and the id: 0 for added, 1 for removed, 2 for
  // cleared, which has no id. Adding a twice and removing the absent c leave no note.
  list.SetSink([&](TSessionList::TChange c, const std::string& id) {
    changes.push_back(std::to_string(static_cast<int>(c)) + id);
  });
  list.AddSessionEntry("a");
  EXPECT_TRUE(list.Items().empty());
  log.SetEnabled(true);
  list.AddSessionEntry("a");
  list.AddSessionEntry("b");
  list.AddSessionEntry("a");
  list.RemoveSessionEntry("c");
  list.RemoveSessionEntry("a");
  EXPECT_EQ(list.Items(), std::vector<std::string>{"b"});
  list.Clear();
  EXPECT_TRUE(list.Items().empty());
  EXPECT_EQ(changes, (std::vector<std::string>{"0a", "0b", "1a", "2"}));
}

TEST(DateTimeText, ReadsBackWhatItWrites) {
  std::time_t now = std::time(nullptr);
  EXPECT_EQ(ParseDateTimeText(DateTimeText(now)), now);
  // The date and the blank after it take 11 characters, as in "2026-12-01 ", so the rest is the
  // time of day.
  EXPECT_EQ(TimeOfDayText(now), DateTimeText(now).substr(11));
  // Each dated row breaks the form in one place: month 13, hour 24, a T for the blank, a one-digit
  // day, a sign in the year, or a character too many.
  for (const char* bad : {"", "yesterday", "2026-13-01 10:00:00", "2026-12-01 24:00:00", "2026-12-01T10:00:00",
                          "2026-12-1 10:00:00", "+026-12-01 10:00:00", "2026-12-01 10:00:00x"})
    EXPECT_FALSE(ParseDateTimeText(bad)) << bad;
}

}  // namespace
}  // namespace tessera
