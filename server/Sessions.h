// What the server does with HTTP sessions: logs their start and end, keeps the list of open
// sessions that the window shows, counts the pages of each session and serves the session page.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/ParserFuncs.h"  // HtmlEscape, with which the pages write visitors' text
#include "server/EventLog.h"
#include "server/HttpSessions.h"
#include "http/HttpTypes.h"

namespace tessera {

// The identifiers of the open sessions, in the order they started, as the window lists them.
// Like the log, the list changes only while the log is on.
class TSessionList {
 public:
  enum class TChange { Added, Removed, Cleared };
  // Receives each change, in order, under the list's lock (so it must not wait for anything
  // that may itself change the list); the window queues it for its own thread.
  using TSink = std::function<void(TChange change, const std::string& id)>;

  explicit TSessionList(const TEventLog& log) : log_(log) {}
  void SetSink(TSink sink);

  // Called when a session starts: appends the identifier unless it is listed already.
  void AddSessionEntry(const std::string& id);
  // Called when a session ends: removes the identifier when it is listed.
  void RemoveSessionEntry(const std::string& id);
  // Called at every start and stop of the server.
  void Clear();
  std::vector<std::string> Items() const;

 private:
  const TEventLog& log_;
  mutable std::mutex lock_;
  std::vector<std::string> ids_;
  TSink sink_;
};

// Called by the store when a session starts: writes "StartTime", logs the start and lists the
// session.
void HTTPServerSessionStart(THttpSession& session, TEventLog& log, TSessionList& list);
// Called by the store when a session ends: logs the end and, when "StartTime" still reads as a
// date and time, the session's duration; then takes the session off the list.
void HTTPServerSessionEnd(THttpSession& session, TEventLog& log, TSessionList& list);

// Called for every pass of a request while sessions are managed: the request's session (a new
// one, whose cookie the reply then carries, when it has none) counts one more page and keeps
// the request's user name.
void CountSessionView(THttpSessionStore& store, THttpRequest& request, THttpReply& reply);

// Answers the documents that begin with "/session": shows the request's session and its
// values, adds the value posted as "ParamName"/"Param", and ends the session on "action=close".
// What a visitor typed is shown as text.
void ServeSessionPage(THttpSessionStore& store, THttpRequest& request, THttpReply& reply);

// Date and time texts of session values and cookie files: "YYYY-MM-DD HH:MM:SS" local time.
std::string DateTimeText(std::time_t moment);
// The moment such a text stands for; nothing when it is no such text.
std::optional<std::time_t> ParseDateTimeText(std::string_view text);
// The time of day, "HH:MM:SS", of the log lines.
std::string TimeOfDayText(std::time_t moment);

}  // namespace tessera
