// Session events, the session list, page counting and the session page.
#include "server/Sessions.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "parser/ParserFuncs.h"
#include "parser/ParserData.h"
#include "server/Dispatch.h"

namespace tessera {

// Entries already listed are not replayed to the new sink; it hears only of later changes.
void TSessionList::SetSink(TSink sink) {
  std::lock_guard<std::mutex> guard(lock_);
  sink_ = std::move(sink);
}

void TSessionList::AddSessionEntry(const std::string& id) {
  if (!log_.Enabled()) return;
  std::lock_guard<std::mutex> guard(lock_);
  // An identifier that is listed already keeps its place and causes no second notice, so the sink
  // sees one Added for each entry.
  if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return;
  ids_.push_back(id);
  if (sink_) sink_(TChange::Added, id);
}

void TSessionList::RemoveSessionEntry(const std::string& id) {
  if (!log_.Enabled()) return;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = std::find(ids_.begin(), ids_.end(), id);
  if (it == ids_.end()) return;
  ids_.erase(it);
  if (sink_) sink_(TChange::Removed, id);
}

// Does not look at the log, unlike adding and removing, and tells the sink even when the list was
// empty already.
void TSessionList::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  ids_.clear();
  if (sink_) sink_(TChange::Cleared, {});
}

// The copy is made under the lock, so the caller can walk it while other threads change the list.
std::vector<std::string> TSessionList::Items() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ids_;
}

namespace {
// Fills a local structure through localtime_r, because the static one behind localtime would be
// shared between threads. The longer of the two formats in use needs 19 characters and the closing
// NUL.
std::string LocalTimeText(std::time_t moment, const char* format) {
  std::tm tm{};
  ::localtime_r(&moment, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}
}  // namespace

std::string DateTimeText(std::time_t moment) { return LocalTimeText(moment, "%Y-%m-%d %H:%M:%S"); }

std::string TimeOfDayText(std::time_t moment) { return LocalTimeText(moment, "%H:%M:%S"); }

// Works in three steps: the shape is checked character by character, the fields are read from
// fixed offsets, and their ranges are checked before mktime turns them into a moment.
std::optional<std::time_t> ParseDateTimeText(std::string_view text) {
  text = TrimView(text);
  // "YYYY-MM-DD HH:MM:SS": each field its fixed digits, each separator in its place.
  static constexpr std::string_view Shape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != Shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < Shape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (Shape[i] == 'd' ? !digit : text[i] != Shape[i]) return std::nullopt;
  }
  // Needs no error check, since only digits are left at the offsets used below.
  auto field = [&](std::size_t at, std::size_t len) {
    int v = 0;
    std::from_chars(text.data() + at, text.data() + at + len, v);
    return v;
  };
  std::tm tm{};
  // tm counts years from 1900 and months from 0: "2024-03-05" gives 124, 2 and 5.
  tm.tm_year = field(0, 4) - 1900;
  tm.tm_mon = field(5, 2) - 1;
  tm.tm_mday = field(8, 2);
  tm.tm_hour = field(11, 2);
  tm.tm_min = field(14, 2);
  tm.tm_sec = field(17, 2);
  // Hours, minutes and seconds have no lower check, as two digits cannot be negative. Second 60 is
  // let through for a leap second.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  tm.tm_isdst = -1;  // the text is local time, in or out of summer time
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

// "StartTime" is stored as text, which HTTPServerSessionEnd parses again for the duration. The
// session's lock is released before the log and the list are called, so it is not held while the
// list takes its own.
void HTTPServerSessionStart(THttpSession& session, TEventLog& log, TSessionList& list) {
  std::time_t now = std::time(nullptr);
  {
    std::lock_guard<std::mutex> guard(session.Lock);
    session.Values.Set("StartTime", DateTimeText(now));
  }
  log.AddRequestLineF("Starting session %s at %s", session.Id().c_str(), TimeOfDayText(now).c_str());
  list.AddSessionEntry(session.Id());
}

void HTTPServerSessionEnd(THttpSession& session, TEventLog& log, TSessionList& list) {
  std::time_t now = std::time(nullptr);
  log.AddRequestLineF("Ending session %s at %s", session.Id().c_str(), TimeOfDayText(now).c_str());
  std::optional<std::time_t> start;
  {
    // The lock covers only reading the value. A missing or altered "StartTime" gives no moment,
    // and then just the duration line is left out.
    std::lock_guard<std::mutex> guard(session.Lock);
    start = ParseDateTimeText(session.Values.Value("StartTime"));
  }
  // A visitor may have overwritten "StartTime" through the session page.
  if (start)
    log.AddRequestLineF("Session duration was: %lld seconds", static_cast<long long>(now - *start));
  list.RemoveSessionEntry(session.Id());
}

void CountSessionView(THttpSessionStore& store, THttpRequest& request, THttpReply& reply) {
  if (!request.Session) {
    request.Session = store.Create(request.ClientAddress);
    if (!request.Session) return;  // sessions are not kept while the server is stopping
    // Only a session created here sets the cookie; a request that came with one leaves the reply's
    // cookie alone.
    reply.SessionCookie = store.CookieLine(*request.Session, request.Secure);
  }
  // The change works solely from the values handed to it, so running it again on newer values
  // would still add one to the count found there.
  store.Modify(*request.Session, [&](TParamList& values) {
    std::string old = values.Value("NumViews");
    long long views = 0;
    auto [end, ec] = std::from_chars(old.data(), old.data() + old.size(), views);
    // Anything but a whole number counts as 0: a new session's empty value becomes 1, "7" becomes
    // 8 and "7x" becomes 1.
    if (ec != std::errc() || end != old.data() + old.size()) views = 0;
    // The count stays at the largest value, because a signed overflow would be undefined.
    if (views < std::numeric_limits<long long>::max()) ++views;
    values.Set("NumViews", std::to_string(views));
    values.Set("UserName", request.UserName);
  });
}

void ServeSessionPage(THttpSessionStore& store, THttpRequest& request, THttpReply& reply) {
  if (!request.Session) {
    ServeNoSessionPage(request, reply);
    return;
  }
  // Closing is handled first, so a parameter sent in the same request is not stored.
  if (SameTextCp1251(request.Params.Value("action"), "close")) {
    // The local pointer keeps the session at hand for its identifier, while the request has
    // already let go of it when the page without a session is written.
    THttpSessionPtr session = std::move(request.Session);
    request.Session.reset();
    store.EndSession(session->Id());
    ServeNoSessionPage(request, reply);  // "Session cleared"
    return;
  }
  THttpSession& session = *request.Session;
  std::string body = "<html><head><title>Virtual folder</title></head><body>";
  // Without a name nothing is stored and the page is only shown. A new value is stored before the
  // values are read below, so it appears in this same reply.
  std::string name = request.Params.Value("ParamName");
  if (!name.empty())
    store.Modify(session, [&](TParamList& values) { values.Set(name, request.Params.Value("Param")); });
  {
    // Holds the values still while the loop walks over them; another request of the same session
    // may be changing them.
    std::lock_guard<std::mutex> guard(session.Lock);
    body += "<h1>Session informations</h1><table border=1><tr><td>SessionID</td><td>" + session.Id() +
            "</td></tr><tr><td>Number of page requested during this session</td><td>" +
            HtmlEscape(session.Values.Value("NumViews")) +
            "</td></tr><tr><td>Session data (raw)</td><td><pre>";
    // Name and value can both come from the visitor, so the whole line is escaped.
    for (const std::string& line : session.Values) body += HtmlEscape(line) + "\r\n";
  }
  body +=
      "</pre></td></tr></table><h1>Tools:</h1><h2>Add new parameter</h2><form method=\"POST\">"
      "<p>Name: <input type=\"text\" Name=\"ParamName\"></p>"
      "<p>value: <input type=\"text\" Name=\"Param\"></p>"
      "<p><input type=\"Submit\"><input type=\"reset\"></p></form><h2>Other:</h2><p><a href=\"" +
      HtmlEscape(request.Document) + "?action=close\">Close current session</a></p></body></html>";
  reply.ContentType = "text/html";
  reply.ContentText = std::move(body);
}

}  // namespace tessera
