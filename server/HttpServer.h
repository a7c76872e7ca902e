// The HTTP layer: listens, reads one request per connection within limits, hands it to the
// handler and writes the reply, over plain TCP or TLS alike. It knows nothing of pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "server/HttpTypes.h"

namespace boost::asio::ssl {
class context;
}

namespace tessera {

class TMimeTable;
class THttpSessionStore;

// Listening failed (address in use, no permission for the port).
class ESocketError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct THttpLimits {
  int Threads = 32;                    // connections served at once; further ones wait in the backlog
  std::size_t HeaderBytes = 16 * 1024;  // request line and headers; more gets 431
  std::uint64_t BodyBytes = 8 * 1024 * 1024;  // body; more gets 413
  // The whole header must arrive within this time (else 408), and after it no read or write
  // may wait longer than this.
  std::chrono::milliseconds ClientTimeout{10000};
};

// What the layer raises; every member may be empty. All run in connection threads.
struct THttpEvents {
  THttpHandler OnCommandGet;                                  // GET, POST, HEAD
  std::function<void(const std::string& method)> OnCommandOther;  // then closed without reply
  std::function<void()> OnConnect;
  std::function<void()> OnDisconnect;
  std::function<void(const std::string&)> OnStatus;     // the layer's own reports
  std::function<void(const std::string&)> OnTlsStatus;  // the TLS layer's reports
};

class THttpServer {
 public:
  THttpServer(THttpEvents events, const TMimeTable& mime);
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Binds all local IPv4 addresses on `port` (0 picks a free one) and starts the connection
  // threads. With `tls` every connection starts with a TLS handshake. Throws ESocketError.
  // Session handling: with a store, each request is given the session its cookie names (set
  // while the server is off; null switches it off). The store outlives the server's run.
  void SetSessionStore(THttpSessionStore* store);
  void Start(std::uint16_t port, const THttpLimits& limits,
             std::shared_ptr<boost::asio::ssl::context> tls);
  // Stops accepting, ends the reading of open requests and joins the threads. A handler that
  // is running is waited for (the core ends gateway programs first).
  void Stop();
  bool Listening() const;
  // The port actually bound.
  std::uint16_t Port() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace tessera
