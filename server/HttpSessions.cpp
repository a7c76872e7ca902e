// The session store: identifiers, lookup by cookie and address, time-out and sweep.
#include "server/HttpSessions.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "parser/ParserData.h"

namespace tessera {

// Keeps client sessions either in a local map or, when a shared store is set, as encoded text in
// that store. A request's cookies are parsed into candidate identifiers, and Lookup accepts the
// first one that exists, has not timed out and belongs to the same client address. Start opens the
// store and may launch a thread that calls Sweep about once a second, while Stop ends that thread
// and the local sessions. One mutex guards the map, the timeout, the active flag and the shared
// pointer, and it is released before start and end handlers run.
std::string RandomSessionId() {
  static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned Size = sizeof Alphabet - 1;  // 62
  // Bytes at or above the largest multiple of 62 are dropped, so every character is equally
  // likely.
  constexpr unsigned Limit = 256 / Size * Size;
  std::string id;
  unsigned char buf[32];
  while (id.size() < SessionIdLength) {
    ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("No random source: ") + std::strerror(errno));
    }
    // Limit is 4 * 62 = 248: byte 247 gives index 61, the last character, while 248 would give
    // index 0 a fifth time and is dropped. Dropped bytes can leave the identifier short, so the
    // outer loop draws again.
    for (ssize_t i = 0; i < n && id.size() < SessionIdLength; ++i)
      if (buf[i] < Limit) id += Alphabet[buf[i] % Size];
  }
  return id;
}

// Returns the values of all cookies with this name in the order sent, duplicates included, so that
// a caller can try each in turn.
std::vector<std::string> CookieValues(const std::vector<std::string>& cookieHeaders, std::string_view name) {
  std::vector<std::string> values;
  for (const std::string& header : cookieHeaders) {
    std::string_view rest = header;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view pair = TrimView(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || TrimView(pair.substr(0, eq)) != name) continue;
      std::string_view value = TrimView(pair.substr(eq + 1));
      // The length check keeps a value that is one lone quote from counting as both the opening
      // and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      values.emplace_back(value);
    }
  }
  return values;
}

// Each entry ends in a raw newline, and newlines inside entries are escaped, so a raw newline is
// always a boundary. An empty list gives empty text, while a list holding one empty entry gives a
// single newline; decoding keeps the two apart.
std::string EncodeSessionValues(const TParamList& values) {
  std::string out;
  for (const std::string& entry : values) {
    for (char c : entry) {
      if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else out += c;
    }
    out += '\n';
  }
  return out;
}

TParamList DecodeSessionValues(std::string_view text) {
  TParamList values;
  std::string entry;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      values.Append(std::move(entry));
      entry.clear();
    } else if (c == '\\' && i + 1 < text.size()) {
      char e = text[++i];
      entry += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    } else {
      entry += c;
    }
  }
  // Text without a final newline still yields its last entry.
  if (!entry.empty()) values.Append(std::move(entry));
  return values;
}

THttpSessionStore::THttpSessionStore(TEvents events, TClock clock)
    : events_(std::move(events)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

THttpSessionStore::~THttpSessionStore() { Stop(); }

void THttpSessionStore::Start(int timeoutSeconds, bool sweep) {
  // Joins a sweeper left from an earlier Start; assigning to a thread object that is still
  // joinable would terminate the program.
  Stop();
  {
    std::lock_guard<std::mutex> guard(lock_);
    active_ = true;
    timeout_ = std::chrono::seconds(timeoutSeconds);
  }
  if (!sweep) return;
  sweeper_ = std::thread([this] {
    std::unique_lock<std::mutex> guard(lock_);
    while (active_) {
      wake_.wait_for(guard, std::chrono::seconds(1));
      if (!active_) break;
      // Sweep takes the same non-recursive mutex, so holding it here would deadlock.
      guard.unlock();
      try {
        Sweep();
      } catch (const std::exception&) {
        // The shared store is out of reach; it says so itself, and the next round tries again.
      }
      guard.lock();
    }
  });
}

bool THttpSessionStore::Active() const {
  std::lock_guard<std::mutex> guard(lock_);
  return active_;
}

// Counts the local map only; sessions created in a shared store are not in it.
std::size_t THttpSessionStore::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sessions_.size();
}

void THttpSessionStore::SetShared(TSharedSessions* shared) {
  std::lock_guard<std::mutex> guard(lock_);
  shared_ = shared;
}

THttpSessionPtr THttpSessionStore::Lookup(const std::vector<std::string>& cookieHeaders,
                                          const std::string& clientAddress) {
  std::vector<std::string> ids = CookieValues(cookieHeaders, SessionCookieName);
  if (ids.empty()) return nullptr;
  if (TSharedSessions* shared = SharedStore()) {
    std::vector<THttpSessionPtr> ended;
    THttpSessionPtr found;
    for (const std::string& id : ids) {
      // Identifiers are ours only when they look like ours; anything else is no key.
      if (id.size() != SessionIdLength) continue;
      auto row = shared->Load(id);
      if (!row || row->Address != clientAddress) continue;
      auto session = std::make_shared<THttpSession>(id, clientAddress);
      session->Values = DecodeSessionValues(row->Values);
      if (row->IdleSeconds > timeout_.count()) {
        // Whichever server removes it ends it, once.
        if (auto values = shared->Remove(id)) {
          // The values may have changed since Load, so the end handler gets those the removal
          // returned.
          session->Values = DecodeSessionValues(*values);
          ended.push_back(session);
        }
        continue;
      }
      shared->Touch(id);
      found = session;
      break;
    }
    End(ended);
    return found;
  }
  std::vector<THttpSessionPtr> ended;
  THttpSessionPtr found;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto now = clock_();
    for (const std::string& id : ids) {
      auto it = sessions_.find(id);
      // A cookie of another address is no key to the session: it is neither used nor ended.
      if (it == sessions_.end() || it->second->ClientAddress() != clientAddress) continue;
      // A session idle for exactly the timeout still lives; only a longer pause ends it. The
      // pointer is copied before the erase, which keeps the session alive until its end handler
      // has run.
      if (now - it->second->lastSeen_ > timeout_) {
        ended.push_back(it->second);
        sessions_.erase(it);
        continue;
      }
      found = it->second;
      found->lastSeen_ = now;
      break;
    }
  }
  End(ended);
  return found;
}

// Reads the map without locking: the caller must hold the mutex and keep it until the identifier
// is inserted, or another thread could take the same one.
std::string THttpSessionStore::NewId() {
  for (;;) {
    std::string id = RandomSessionId();
    if (!sessions_.contains(id)) return id;
  }
}

// Copies the pointer and releases the mutex, so calls to the shared store do not hold up local
// work. The pointer is borrowed and must stay valid while such calls run.
TSharedSessions* THttpSessionStore::SharedStore() const {
  std::lock_guard<std::mutex> guard(lock_);
  return shared_;
}

THttpSessionPtr THttpSessionStore::Create(const std::string& clientAddress) {
  THttpSessionPtr session;
  if (TSharedSessions* shared = SharedStore()) {
    if (!Active()) return nullptr;
    std::string id = RandomSessionId();
    session = std::make_shared<THttpSession>(id, clientAddress);
    // Runs before Insert, so values the handler sets are part of the stored row.
    if (events_.OnStart) events_.OnStart(*session);
    std::string values;
    {
      std::lock_guard<std::mutex> guard(session->Lock);
      values = EncodeSessionValues(session->Values);
    }
    // Fifteen random letters and digits do not meet an identifier in use: a clash is a fault.
    if (!shared->Insert(id, clientAddress, values))
      throw std::runtime_error("Session identifier " + id + " is in use already");
    return session;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Checked under the same lock as the insertion, so a session cannot slip in after Stop has
    // emptied the map.
    if (!active_) return nullptr;
    session = std::make_shared<THttpSession>(NewId(), clientAddress);
    session->lastSeen_ = clock_();
    sessions_.emplace(session->Id(), session);
  }
  if (events_.OnStart) events_.OnStart(*session);
  return session;
}

std::string THttpSessionStore::CookieLine(const THttpSession& session, bool secure) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Scripts of the page never see the cookie, and other sites' pages do not send it along.
  return std::string(SessionCookieName) + "=" + session.Id() + "; Version=\"1\"; Path=/; Max-Age=" +
         std::to_string(timeout_.count()) + "; HttpOnly; SameSite=Lax" + (secure ? "; Secure" : "");
}

// The session's lock is held throughout, so the change must not lock the same session again. The
// store's mutex is taken inside it, so code holding that mutex must not wait for a session's lock.
void THttpSessionStore::Modify(THttpSession& session, const std::function<void(TParamList&)>& change) {
  std::lock_guard<std::mutex> guard(session.Lock);
  TSharedSessions* shared = SharedStore();
  if (!shared) {
    change(session.Values);
    return;
  }
  bool changed = false;
  shared->Modify(session.Id(), EncodeSessionValues(session.Values), [&](std::string& values) {
    // The change is applied to the values the shared store passes in, not to this request's
    // possibly older copy.
    session.Values = DecodeSessionValues(values);
    change(session.Values);
    values = EncodeSessionValues(session.Values);
    changed = true;
  });
  // Ended meanwhile (elsewhere): the request still sees its own change.
  if (!changed) change(session.Values);
}

bool THttpSessionStore::EndSession(const std::string& id) {
  THttpSessionPtr session;
  if (TSharedSessions* shared = SharedStore()) {
    auto values = shared->Remove(id);
    if (!values) return false;
    // Removal returns only the values, so the end handler sees an empty client address.
    session = std::make_shared<THttpSession>(id, std::string());
    session->Values = DecodeSessionValues(*values);
    End({session});
    return true;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    session = it->second;
    sessions_.erase(it);
  }
  End({session});
  return true;
}

void THttpSessionStore::Sweep() {
  std::vector<THttpSessionPtr> ended;
  if (TSharedSessions* shared = SharedStore()) {
    for (auto& [id, values] : shared->RemoveIdle(static_cast<int>(timeout_.count()))) {
      auto session = std::make_shared<THttpSession>(id, std::string());
      session->Values = DecodeSessionValues(values);
      ended.push_back(std::move(session));
    }
    End(ended);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto now = clock_();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second->lastSeen_ > timeout_) {
        ended.push_back(it->second);
        // Erasing returns the next element, so only the other branch advances the iterator.
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  End(ended);
}

// Can be called repeatedly. Sessions in a shared store are left there.
void THttpSessionStore::Stop() {
  std::vector<THttpSessionPtr> ended;
  {
    std::lock_guard<std::mutex> guard(lock_);
    active_ = false;
    for (auto& [id, session] : sessions_) ended.push_back(session);
    sessions_.clear();
  }
  wake_.notify_all();
  // Joined without the mutex, which the sweeper needs in order to see the flag and leave. An end
  // handler running on the sweeper must not call Stop, since a thread cannot join itself.
  if (sweeper_.joinable()) sweeper_.join();
  End(ended);
}

// Call without the store's mutex held: a handler that calls back into the store would otherwise
// deadlock.
void THttpSessionStore::End(const std::vector<THttpSessionPtr>& ended) {
  if (!events_.OnEnd) return;
  for (const auto& session : ended) events_.OnEnd(*session);
}

}  // namespace tessera
