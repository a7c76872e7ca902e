// Sessions and login records in PostgreSQL, so that several servers behind one load balancer
// share them: the tables, a small pool of connections that is rebuilt when the database comes
// back, and the batched writes of "last seen" times.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "server/HttpSessions.h"
#include "server/LoginRecords.h"

namespace tessera {

// The tables it creates (when missing) and uses: tessera_sessions (id, address, vals, seen)
// and tessera_logins (name, auth, seen, passhash); "seen" in seconds since 1970.
class TPgSessionStore {
 public:
  // `connection` is a libpq connection text (keywords or a URI); `log` receives one line when
  // the database is lost and one when it is back.
  TPgSessionStore(std::string connection, std::function<void(const std::string&)> log,
                  std::size_t maxConnections = 8);
  ~TPgSessionStore();
  TPgSessionStore(const TPgSessionStore&) = delete;
  TPgSessionStore& operator=(const TPgSessionStore&) = delete;

  // Called when the server starts: connects and creates the tables when they are missing (true),
  // and starts the writer of batched time stamps. A database out of reach is logged and false;
  // requests try again and are answered 503 until it answers.
  bool Start();
  // Called when the server stops: writes what is pending and closes the connections.
  void Stop();

  // The sessions and the login records in the tables.
  TSharedSessions& Sessions();
  TLoginBackend& Logins();

  // Writes the pending session time stamps now (the writer does it once a second).
  void Flush();

  struct TImpl;

 private:
  std::unique_ptr<TImpl> impl_;
};

}  // namespace tessera
