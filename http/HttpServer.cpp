// The HTTP layer on Asio and Beast: a few event loops, one a thread, accept connections and do
// every read and write asynchronously under deadlines, so a connection that is reading a
// request or writing a reply holds no thread. A complete request goes to a bounded pool of
// handler threads behind a bounded queue, and its reply comes back to the loop to be written;
// a quick one is answered in the loop itself. This file starts and stops the server; the
// listening loops are in ListeningLoops.cpp, the connections in HttpConnection.h (with their
// codecs in Http1Codec.cpp and Http2Codec.cpp), the pool in RequestPool.h.
#include "http/HttpServer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "http/Connection.h"
#include "http/ListenPlan.h"
#include "http/ListeningLoops.h"
#include "http/LoopSockets.h"
#include "http/MimeTypes.h"
#include "http/OpenFiles.h"
#include "http/RequestLine.h"
#include "http/RequestParse.h"
#include "http/StreamReply.h"
#include "http/Tls.h"
#include "parser/ParserData.h"

namespace tessera {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;
using loop_sockets::TListenSocket;
using namespace http_detail;

int UsableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0) return CPU_COUNT(&cores);
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

namespace {

// Raises the soft open-file limit to the hard one, so that the connection cap can be reached.
void RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

THttpServer::THttpServer(THttpEvents events, const TMimeTable& mime)
    : impl_(std::make_unique<TImpl>(std::move(events), mime)) {}

THttpServer::~THttpServer() { Stop(); }

void THttpServer::SetSessionLookup(TSessionLookup lookup) { impl_->Sessions = std::move(lookup); }
void THttpServer::SetTrustedProxies(TTrustedProxies proxies) { impl_->Proxies = std::move(proxies); }

void THttpServer::UseListenSocket(int fd) { impl_->PassedSocket = fd; }

void THttpServer::ReplaceTls(std::shared_ptr<asio::ssl::context> tls) {
  if (!Listening() || !tls) return;
  std::lock_guard<std::mutex> guard(impl_->Shared->TlsLock);
  if (impl_->Shared->Limits.Http2) OfferHttp2(*tls);
  if (impl_->Shared->Tls) impl_->Shared->Tls = std::move(tls);
}

std::size_t THttpServer::QueueDepth() const {
  std::size_t depth = 0;
  for (const auto& pool : impl_->Pools) depth += pool->Depth();
  return depth;
}

std::size_t THttpServer::RequestsRunning() const {
  std::size_t running = 0;
  for (const auto& pool : impl_->Pools) running += pool->Running();
  return running;
}

std::size_t THttpServer::ListeningLoops() const { return impl_->Listening.load(); }

bool THttpServer::Listening() const { return !impl_->Loops.empty(); }
std::uint16_t THttpServer::Port() const { return impl_->BoundPort; }

void THttpServer::Start(const std::string& address, std::uint16_t port, const THttpLimits& limits,
                        std::shared_ptr<asio::ssl::context> tls) {
  if (Listening()) return;
  // A client that goes away while a reply is written must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  TImpl& s = *impl_;
  auto shared = std::make_shared<TShared>();
  shared->Events = s.Events;
  shared->Mime = &s.Mime;
  shared->Limits = limits;
  shared->Sessions = s.Sessions;
  shared->Proxies = s.Proxies;
  if (tls && limits.Http2) OfferHttp2(*tls);
  shared->Tls = std::move(tls);
  int ioThreads = limits.IoThreads > 0 ? limits.IoThreads : UsableCores();
  std::vector<TImpl::TLoop> loops(static_cast<std::size_t>(ioThreads));
  for (auto& loop : loops) loop.Io = std::make_shared<asio::io_context>(1);
  error_code ec;
  auto failed = [port](const error_code& e) {
    return ESocketError("Could not bind socket. Port " + std::to_string(port) + ": " + e.message());
  };
  if (s.PassedSocket >= 0) {
    // The service manager bound it: the address and port are its, whatever the settings say.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    int copy = ::getsockname(s.PassedSocket, reinterpret_cast<sockaddr*>(&bound), &size) == 0
                   ? ::fcntl(s.PassedSocket, F_DUPFD_CLOEXEC, 3)
                   : -1;
    if (copy < 0) throw ESocketError(std::string("The passed socket cannot be used: ") + std::strerror(errno));
    const tcp protocol = bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    loops[0].Listener = std::make_unique<TListenSocket>(*loops[0].Io);
    loops[0].Listener->assign(protocol, copy, ec);
    if (ec) {
      ::close(copy);
      throw ESocketError("The passed socket cannot be used: " + ec.message());
    }
    if (::listen(copy, asio::socket_base::max_listen_connections) != 0) {
      ec = error_code(errno, boost::system::system_category());
      throw failed(ec);
    }
    // There is only the one socket: the other loops accept on copies of it, and whichever is
    // free takes a connection.
    s.CopyListener(loops, protocol, loops.size() > 1 && loops[0].Listener->ShareExclusively());
  } else {
    tcp::endpoint endpoint;
    bool dualStack = address.empty();
    if (dualStack) {
      // Every IPv4 and IPv6 address on dual-stack sockets; IPv4 alone where IPv6 is off.
      endpoint = tcp::endpoint(tcp::v6(), port);
      tcp::socket probe(*loops[0].Io);
      probe.open(tcp::v6(), ec);
      if (!ec) probe.set_option(asio::ip::v6_only(false), ec);
      if (ec) {
        endpoint = tcp::endpoint(tcp::v4(), port);
        dualStack = false;
        ec = {};
      }
    } else {
      auto ip = asio::ip::make_address(address, ec);
      if (ec) throw ESocketError("Listen address " + address + " is not an IP address");
      endpoint = tcp::endpoint(ip, port);
    }
    s.Listen(loops, endpoint, dualStack);
  }
  // A connection is handed to accept once its first bytes are in (or after about the client
  // time limit), which spares the loop a wake-up per connection. Kept-alive replies must not
  // wait for the client's acknowledgement of the one before: their connections are without
  // delay from the start (a closing one is pushed out by the close anyway).
  int defer = std::max(1, static_cast<int>((limits.ClientTimeout.count() + 999) / 1000));
  int noDelay = 1;
  shared->NoDelay = limits.KeepAlive;
  for (auto& loop : loops) {
    const int fd = loop.Listener->native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
    if (limits.KeepAlive && ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0)
      shared->NoDelay = false;
    // The loops take connections until none is left (a passed socket may come blocking).
    loop.Listener->non_blocking(true, ec);
    if (ec) throw failed(ec);
    loop.Protocol = loop.Listener->local_endpoint(ec).protocol();
  }
  s.BoundPort = loops[0].Listener->local_endpoint(ec).port();

  s.Shared = shared;
  std::vector<std::shared_ptr<asio::io_context>> ios;
  for (auto& loop : loops) {
    loop.RetryTimer = std::make_unique<asio::steady_timer>(*loop.Io);
    loop.Work.emplace(loop.Io->get_executor());
    ios.push_back(loop.Io);
  }
  s.Loops = std::move(loops);
  std::vector<int> poolThreads{limits.Threads};
  poolThreads.insert(poolThreads.end(), limits.LaneThreads.begin(), limits.LaneThreads.end());
  for (int threads : poolThreads) {
    auto pool = std::make_shared<TRequestPool>(ios);
    pool->Start(static_cast<std::size_t>(std::max(1, threads)), static_cast<std::size_t>(std::max(0, limits.Queue)));
    shared->Pools.push_back(pool);
    s.Pools.push_back(std::move(pool));
  }
  for (auto& loop : s.Loops) {
    s.Accept(loop);
    loop.Files = std::make_unique<TLoopFiles>(*loop.Io);
    s.IoThreads.emplace_back([io = loop.Io, files = loop.Files.get()] {
      LoopFilesHere = files;
      io->run();
      LoopFilesHere = nullptr;
    });
  }
  s.StartPlan();
}

void THttpServer::BeginStop() {
  TImpl& s = *impl_;
  if (!Listening()) return;
  s.Shared->Stopping = true;
  for (auto& pool : s.Pools) pool->Close();
}

void THttpServer::Stop() {
  TImpl& s = *impl_;
  if (!Listening()) return;
  TShared& shared = *s.Shared;
  BeginStop();
  s.Listening = 0;  // (the plan's checks end with BeginStop)
  // Each acceptor belongs to its loop: it is closed there, the plan's loop first, so that no
  // check touches a socket closed.
  for (auto it = s.Loops.rbegin(); it != s.Loops.rend(); ++it) {
    auto& loop = *it;
    std::promise<void> closed;
    asio::post(*loop.Io, [&] {
      error_code ignored;
      loop.Listener->CloseCopy(ignored);
      loop.RetryTimer->cancel();
      if (&loop == &s.Loops.back() && s.PlanTimer) s.PlanTimer->cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::vector<std::shared_ptr<TConnectionBase>> open;
  {
    std::lock_guard<std::mutex> guard(shared.RegistryLock);
    for (auto& [raw, weak] : shared.Registry)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->StopNow();
  open.clear();
  // Running handlers get a bounded time, all lanes together: while one pool is waited for, the
  // handlers of the others go on ending.
  const auto waitEnd = std::chrono::steady_clock::now() + shared.Limits.StopWait;
  std::size_t left = 0;
  for (auto& pool : s.Pools) {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(waitEnd - std::chrono::steady_clock::now());
    left += pool->Wait(std::max(rest, std::chrono::milliseconds(0)));
  }
  // The last replies (and the 503s) get a moment to go out.
  auto until = std::chrono::steady_clock::now() + 1s;
  while (shared.Connections.load() > static_cast<int>(left) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  if (left > 0)
    shared.Status(std::to_string(left) + " request(s) still running at the stop were left behind");
  for (auto& loop : s.Loops) {
    loop.Work.reset();
    loop.Io->stop();
  }
  for (auto& t : s.IoThreads) t.join();
  s.IoThreads.clear();
  // Whatever still waits in the loops goes with them, unless a handler left behind keeps them.
  for (auto& loop : s.Loops) {
    loop.Listener.reset();
    loop.RetryTimer.reset();
    loop.Files.reset();
  }
  s.PlanTimer.reset();
  s.Plan.reset();
  s.Pools.clear();
  s.Loops.clear();
  s.Shared.reset();
}

}  // namespace tessera
