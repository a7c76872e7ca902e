// Folder http/: the transport (event loop, connections, request parsing, replies, TLS, files).
// It includes parser/ for byte helpers, Boost and OpenSSL, and never pages/, plugins/ or server/:
// what a request means is the handler's business.
//
// The HTTP layer: listens, reads requests on an event loop within deadlines, hands complete
// requests to a bounded pool where the handler runs, and writes the replies, over plain TCP or
// TLS alike. It knows nothing of pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/ClientOrigin.h"
#include "http/Compression.h"
#include "http/HttpTypes.h"
#include "http/ReplyHeaders.h"

namespace boost::asio::ssl {
class context;
}

namespace tessera {

class TMimeTable;

// Listening failed (address in use, no permission for the port, not a local address).
class ESocketError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The cores this process may run on: its affinity mask, so a program pinned to two cores or held
// by a container counts those; at least 1. The event loops follow it, and so may the caller's
// pool sizes.
int UsableCores();

struct THttpLimits {
  int IoThreads = 0;      // threads of the event loop; 0: one per core (UsableCores)
  int Threads = 32;       // requests handled at once (the request pool)
  int Queue = 1000;       // complete requests waiting for the pool; past it 503
  // Request lanes: further pools, lane n (from 1) with LaneThreads[n - 1] threads of its own
  // and a queue of its own of Queue requests, so that a burst in one lane neither waits behind
  // nor fills the queue of another. THttpEvents::OnLane picks the lane of each request.
  std::vector<int> LaneThreads;
  // The loops share one listening socket where the system allows it: MinListening of them take
  // new connections at first, and more join while those are busy for more than this share of
  // their time on average (see TListenPlan).
  double ListenBusyShare = 0.7;
  int Connections = 10000;  // open connections; past it new ones are closed at once
  std::size_t HeaderBytes = 16 * 1024;        // request line and headers; more gets 431
  std::uint64_t BodyBytes = 8 * 1024 * 1024;  // body; more gets 413
  // The TLS handshake and the whole request header must arrive within this time (else 408).
  // The body must come at least at the rate of BodyBytes a minute on top of it (else 408), and
  // a reply must be taken at least 64 KiB at a time within it (else the connection is closed).
  std::chrono::milliseconds ClientTimeout{10000};
  bool KeepAlive = false;                              // persistent connections
  std::chrono::milliseconds KeepAliveTimeout{15000};  // idle time between requests
  int KeepAliveRequests = 1000;                        // requests on one connection
  // How long Stop waits for running handlers before it leaves them behind.
  std::chrono::milliseconds StopWait{3000};
  // Which replies go out compressed.
  TCompression Compression;
  // HTTP/2: offered by ALPN next to HTTP/1.1 on TLS; on plain TCP only to clients that start
  // with its preface (prior knowledge), and only with Http2Cleartext. Its requests keep the
  // header, body and time limits above; an idle connection closes after KeepAliveTimeout.
  bool Http2 = true;
  bool Http2Cleartext = false;
  int Http2Streams = 100;                      // streams open at once on one connection
  std::uint32_t Http2HeaderTableBytes = 4096;  // the header compression table of either side
  int Http2HeaderFrames = 8;                   // CONTINUATION frames after one HEADERS frame
  // Budgets against floods, each a burst regained at a tenth of it a second; a client past one
  // is sent GOAWAY (ENHANCE_YOUR_CALM): streams reset before their reply was out (by either
  // side), and frames that cost the server work but carry no request (SETTINGS, PING,
  // PRIORITY, WINDOW_UPDATE, empty DATA).
  int Http2ResetBudget = 200;
  int Http2ControlBudget = 1000;
  // The header lines every reply gets besides its own.
  TReplyHeaderRules ReplyHeaders;
};

// The session of a request, looked up from its Cookie headers and the client address.
using TSessionLookup = std::function<std::shared_ptr<THttpSession>(
    const std::vector<std::string>& cookies, const std::string& address)>;

// Answers a request at once when it can and returns true; false leaves the request and the
// reply untouched. Anything it throws becomes a 500 reply, as with THttpHandler.
using THttpQuickHandler = std::function<bool(THttpRequest&, THttpReply&, THttpExchange&)>;

// One exchange as the layer saw it once its reply was written or given up: what an access log
// line and the request counters need.
struct THttpExchangeRecord {
  std::string Peer;         // the client's address
  std::string User;         // the Basic user name; empty without credentials
  std::string RequestLine;  // method, target and version; empty when no request header was read
  int Status = 0;
  std::uint64_t Bytes = 0;  // body bytes sent
  std::string Referrer, Agent;
  std::chrono::system_clock::time_point Received;  // when the layer began to read the request
  std::chrono::microseconds Duration{0};           // from then until the reply was out
};

// What the layer raises; every member may be empty. OnCommandGet runs in a pool thread, the
// others in event-loop threads and must not block.
struct THttpEvents {
  THttpHandler OnCommandGet;  // GET, POST, HEAD
  // Asked first, while no session lookup is set: it answers the requests that need no waiting
  // but for file metadata and a file to send, in the thread that read them, which spares them
  // two thread hops; the request pool, its queue and its cap do not concern those. What it
  // declines goes to OnCommandGet.
  THttpQuickHandler OnQuickCommand;
  std::function<void(const std::string& method)> OnCommandOther;  // then closed without reply
  std::function<void()> OnConnect;
  std::function<void()> OnDisconnect;
  std::function<void(const std::string&)> OnStatus;     // the layer's own reports
  std::function<void(const std::string&)> OnTlsStatus;  // the TLS layer's reports
  // Each answered request, once its reply is out or the connection failed under it; in an
  // event-loop or pool thread, so it must not block.
  std::function<void(const THttpExchangeRecord&)> OnExchange;
  // The lane of a complete request that goes to a pool (0: the request pool; one without a
  // pool in THttpLimits::LaneThreads: the request pool too). In the event loop's thread, so it
  // must be quick and must not block; empty: every request goes to the request pool.
  std::function<std::size_t(const THttpRequest&)> OnLane;
};

class THttpServer {
 public:
  THttpServer(THttpEvents events, const TMimeTable& mime);
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Session handling: with a lookup, each request is given the session its cookie names (set
  // while the server is off; an empty one switches it off).
  void SetSessionLookup(TSessionLookup lookup);
  // The peers whose forwarding headers name the client (set while the server is off; empty:
  // every request's client is its peer).
  void SetTrustedProxies(TTrustedProxies proxies);
  // A socket that is bound and listening already (handed over by the service manager): Start
  // listens on a copy of it instead of binding its address and port. -1: bind as usual.
  void UseListenSocket(int fd);
  // Binds `address` (empty: every IPv4 and IPv6 address) on `port` (0 picks a free one), raises
  // the open-file limit as far as allowed, and starts the event loop, the request pool and the
  // lanes. With `tls` every connection starts with a TLS handshake. Throws ESocketError.
  void Start(const std::string& address, std::uint16_t port, const THttpLimits& limits,
             std::shared_ptr<boost::asio::ssl::context> tls);
  // The first step of a stop: no queued request starts any more in any lane, each is answered
  // 503 (the caller then raises its cancel signal, which ends running handlers early, without a
  // queued one taking their place). Stop does it too when it has not been done.
  void BeginStop();
  // Stops in bounded time: no more accepting, idle and reading connections closed, queued
  // requests answered 503, running handlers of every lane waited for up to StopWait in all (the
  // caller raises its cancel signal first so that they end soon) and left behind after it.
  void Stop();
  bool Listening() const;
  // Called when the TLS files were read again: connections accepted from now on use `tls`,
  // open ones keep theirs. Only while listening with TLS.
  void ReplaceTls(std::shared_ptr<boost::asio::ssl::context> tls);
  // Complete requests waiting for a pool thread, and requests being handled, in all lanes.
  std::size_t QueueDepth() const;
  std::size_t RequestsRunning() const;
  // Event loops taking new connections now (the others serve the connections they have).
  std::size_t ListeningLoops() const;
  // The port actually bound.
  std::uint16_t Port() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace tessera
