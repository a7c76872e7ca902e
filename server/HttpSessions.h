// The HTTP layer's session store: a session per browser, known by the cookie "IDHTTPSESSIONID"
// and the client address that created it, ended after a time without requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "parser/ParamList.h"

namespace tessera {

inline constexpr const char* SessionCookieName = "IDHTTPSESSIONID";
inline constexpr int SessionTimeoutSeconds = 1200;
inline constexpr std::size_t SessionIdLength = 15;

// One HTTP session. The identifier and the address never change; the values are touched only
// under the session's own lock.
class THttpSession {
 public:
  THttpSession(std::string id, std::string clientAddress)
      : id_(std::move(id)), clientAddress_(std::move(clientAddress)) {}
  const std::string& Id() const { return id_; }
  const std::string& ClientAddress() const { return clientAddress_; }

  std::mutex Lock;
  TParamList Values;  // "name=value" lines; guarded by Lock

 private:
  friend class THttpSessionStore;
  std::string id_, clientAddress_;
  std::chrono::steady_clock::time_point lastSeen_;  // guarded by the store's lock
};

using THttpSessionPtr = std::shared_ptr<THttpSession>;

// Every live session of a running server. The start and end events run outside the store's
// lock, in whichever thread starts or ends the session; each session ends exactly once.
class THttpSessionStore {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  struct TEvents {
    std::function<void(THttpSession&)> OnStart;  // the session is new; its cookie is not sent yet
    std::function<void(THttpSession&)> OnEnd;    // the session has left the store
  };

  // `clock` replaces the steady clock (for tests).
  explicit THttpSessionStore(TEvents events, TClock clock = {});
  ~THttpSessionStore();
  THttpSessionStore(const THttpSessionStore&) = delete;
  THttpSessionStore& operator=(const THttpSessionStore&) = delete;

  // Called when the server starts with sessions managed: sessions may be created from now on
  // and idle ones are ended after `timeoutSeconds`. With `sweep` a thread ends idle sessions
  // once a second.
  void Start(int timeoutSeconds = SessionTimeoutSeconds, bool sweep = true);
  bool Active() const;

  // Called by the HTTP layer for each request: the live session named by one of the request's
  // "IDHTTPSESSIONID" cookies and created from `clientAddress`; null when there is none. A
  // session found idle for too long is ended here. The session found counts as seen now.
  THttpSessionPtr Lookup(const std::vector<std::string>& cookieHeaders, const std::string& clientAddress);

  // Called when a request that belongs to no session needs one: a new session with a fresh
  // identifier (its start event has run). Null while the store is not active.
  THttpSessionPtr Create(const std::string& clientAddress);
  // The value of the "Set-Cookie" line that hands the session to the browser.
  std::string CookieLine(const THttpSession& session) const;

  // Ends the session with this identifier, whatever address it belongs to (the session page,
  // the window's list). False when there is no such session.
  bool EndSession(const std::string& id);
  // Ends idle sessions now; the sweep thread calls it once a second.
  void Sweep();
  // Called when the server stops: ends every session and the sweep; no session is created
  // until the next Start.
  void Stop();

  std::size_t Count() const;

 private:
  std::string NewId();  // under lock_
  void End(const std::vector<THttpSessionPtr>& ended);

  TEvents events_;
  TClock clock_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool active_ = false;
  std::chrono::seconds timeout_{SessionTimeoutSeconds};
  std::map<std::string, THttpSessionPtr> sessions_;
  std::thread sweeper_;
};

// A fresh session identifier: `SessionIdLength` letters and digits from the operating
// system's cryptographic random source.
std::string RandomSessionId();

// The values of every cookie of `name` in the "Cookie" header values, in order.
std::vector<std::string> CookieValues(const std::vector<std::string>& cookieHeaders, std::string_view name);

}  // namespace tessera
