// The session store: identifiers, lookup by cookie and address, time-out and sweep.
#include "server/HttpSessions.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "parser/ParserData.h"

namespace tessera {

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
    for (ssize_t i = 0; i < n && id.size() < SessionIdLength; ++i)
      if (buf[i] < Limit) id += Alphabet[buf[i] % Size];
  }
  return id;
}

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
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      values.emplace_back(value);
    }
  }
  return values;
}

THttpSessionStore::THttpSessionStore(TEvents events, TClock clock)
    : events_(std::move(events)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

THttpSessionStore::~THttpSessionStore() { Stop(); }

void THttpSessionStore::Start(int timeoutSeconds, bool sweep) {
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
      guard.unlock();
      Sweep();
      guard.lock();
    }
  });
}

bool THttpSessionStore::Active() const {
  std::lock_guard<std::mutex> guard(lock_);
  return active_;
}

std::size_t THttpSessionStore::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sessions_.size();
}

THttpSessionPtr THttpSessionStore::Lookup(const std::vector<std::string>& cookieHeaders,
                                          const std::string& clientAddress) {
  std::vector<std::string> ids = CookieValues(cookieHeaders, SessionCookieName);
  if (ids.empty()) return nullptr;
  std::vector<THttpSessionPtr> ended;
  THttpSessionPtr found;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto now = clock_();
    for (const std::string& id : ids) {
      auto it = sessions_.find(id);
      // A cookie of another address is no key to the session: it is neither used nor ended.
      if (it == sessions_.end() || it->second->ClientAddress() != clientAddress) continue;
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

std::string THttpSessionStore::NewId() {
  for (;;) {
    std::string id = RandomSessionId();
    if (!sessions_.contains(id)) return id;
  }
}

THttpSessionPtr THttpSessionStore::Create(const std::string& clientAddress) {
  THttpSessionPtr session;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!active_) return nullptr;
    session = std::make_shared<THttpSession>(NewId(), clientAddress);
    session->lastSeen_ = clock_();
    sessions_.emplace(session->Id(), session);
  }
  if (events_.OnStart) events_.OnStart(*session);
  return session;
}

std::string THttpSessionStore::CookieLine(const THttpSession& session) const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::string(SessionCookieName) + "=" + session.Id() + "; Version=\"1\"; Path=/; Max-Age=" +
         std::to_string(timeout_.count());
}

bool THttpSessionStore::EndSession(const std::string& id) {
  THttpSessionPtr session;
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
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto now = clock_();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second->lastSeen_ > timeout_) {
        ended.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  End(ended);
}

void THttpSessionStore::Stop() {
  std::vector<THttpSessionPtr> ended;
  {
    std::lock_guard<std::mutex> guard(lock_);
    active_ = false;
    for (auto& [id, session] : sessions_) ended.push_back(session);
    sessions_.clear();
  }
  wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  End(ended);
}

void THttpSessionStore::End(const std::vector<THttpSessionPtr>& ended) {
  if (!events_.OnEnd) return;
  for (const auto& session : ended) events_.OnEnd(*session);
}

}  // namespace tessera
