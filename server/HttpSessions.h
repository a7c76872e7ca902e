// The HTTP layer's session store: a session per browser, known by the cookie "IDHTTPSESSIONID"
// and the client address that created it, ended after a time without requests; kept in this
// server's memory or in a store that several servers share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// Sessions kept in a store that several servers share. Every call may throw
// EServiceUnavailable when the store cannot be reached.
class TSharedSessions {
 public:
  virtual ~TSharedSessions() = default;
  struct TRow {
    std::string Address;  // the client address that created the session
    std::string Values;   // EncodeSessionValues text
    long long IdleSeconds = 0;
  };
  // The session of that identifier; none when there is none.
  virtual std::optional<TRow> Load(const std::string& id) = 0;
  // Adds a new session; false when the identifier is taken.
  virtual bool Insert(const std::string& id, const std::string& address, const std::string& values) = 0;
  // Lets `change` edit the values and writes them back, with no other change of the session
  // (from any server) in between; `known` is the values as last read, which saves a read when
  // they are still so. `change` may run more than once, each time on the current values. The
  // session counts as seen. False when it is gone.
  virtual bool Modify(const std::string& id, const std::string& known,
                      const std::function<void(std::string& values)>& change) = 0;
  // The session counts as seen now (written in a batch, soon).
  virtual void Touch(const std::string& id) = 0;
  // Removes the session; its values, or none when it was gone already.
  virtual std::optional<std::string> Remove(const std::string& id) = 0;
  // Removes the sessions idle for longer than `timeoutSeconds`: their identifiers and values.
  virtual std::vector<std::pair<std::string, std::string>> RemoveIdle(int timeoutSeconds) = 0;
};

// Session values as one text, one "name=value" line each (a backslash, CR or LF inside an
// entry written as a backslash followed by a backslash, "r" or "n"), and back.
std::string EncodeSessionValues(const TParamList& values);
TParamList DecodeSessionValues(std::string_view text);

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
  // Called while stopped: keeps the sessions in `shared` from the next Start on (null: in this
  // server's memory). Shared sessions outlive this server's stop, for the other servers.
  void SetShared(TSharedSessions* shared);
  bool Active() const;

  // Called by the HTTP layer for each request: the live session named by one of the request's
  // "IDHTTPSESSIONID" cookies and created from `clientAddress`; null when there is none. A
  // session found idle for too long is ended here. The session found counts as seen now.
  THttpSessionPtr Lookup(const std::vector<std::string>& cookieHeaders, const std::string& clientAddress);

  // Called when a request that belongs to no session needs one: a new session with a fresh
  // identifier (its start event has run). Null while the store is not active.
  THttpSessionPtr Create(const std::string& clientAddress);
  // The value of the "Set-Cookie" line that hands the session to the browser; a request that
  // came over TLS gets a cookie that only travels over TLS.
  std::string CookieLine(const THttpSession& session, bool secure = false) const;
  // Changes the session's values under its lock (and, shared, with no change of another server
  // in between).
  void Modify(THttpSession& session, const std::function<void(TParamList& values)>& change);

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
  TSharedSessions* SharedStore() const;
  void End(const std::vector<THttpSessionPtr>& ended);

  TEvents events_;
  TClock clock_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool active_ = false;
  std::chrono::seconds timeout_{SessionTimeoutSeconds};
  std::map<std::string, THttpSessionPtr> sessions_;
  TSharedSessions* shared_ = nullptr;
  std::thread sweeper_;
};

// A fresh session identifier: `SessionIdLength` letters and digits from the operating
// system's cryptographic random source.
std::string RandomSessionId();

// The values of every cookie of `name` in the "Cookie" header values, in order.
std::vector<std::string> CookieValues(const std::vector<std::string>& cookieHeaders, std::string_view name);

}  // namespace tessera
