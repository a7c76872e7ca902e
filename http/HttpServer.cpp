// The HTTP layer on Asio and Beast: a few event loops, one a thread, accept connections and do
// every read and write asynchronously under deadlines, so a connection that is reading a
// request or writing a reply holds no thread. A complete request goes to a bounded pool of
// handler threads behind a bounded queue, and its reply comes back to the loop to be written;
// a quick one is answered in the loop itself. This file holds the server and its listening
// loops; the connections are in Http1Connection.cpp, the pool in RequestPool.h.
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
#include "http/LoopSockets.h"
#include "http/Tls.h"

namespace tessera {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;
using loop_sockets::TListenSocket;
using namespace http_detail;

namespace {

// Connections a loop takes from its listening socket before it turns to its other work.
constexpr int AcceptBatch = 64;

// The peer's address as logs and the run environment show it: IPv4 clients of a dual-stack
// socket without their IPv6 mapping.
std::string AddressText(const tcp::endpoint& peer) {
  const asio::ip::address address = peer.address();
  asio::ip::address_v4::bytes_type v4;
  if (address.is_v4()) v4 = address.to_v4().to_bytes();
  else if (address.to_v6().is_v4_mapped())
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
  else return address.to_string();  // (with its zone, where it has one)
  // Written digit by digit: the library's text goes through printf, which cost more than the
  // rest of taking the connection.
  char text[16];
  char* out = text;
  for (std::size_t i = 0; i < v4.size(); ++i) {
    if (i > 0) *out++ = '.';
    out = std::to_chars(out, text + sizeof text, v4[i]).ptr;
  }
  return std::string(text, static_cast<std::size_t>(out - text));
}

// Opens `socket`, binds it to `endpoint` (for every IPv4 and IPv6 address with `dualStack`)
// and listens; with `sharePort` other sockets may listen on the same port.
void OpenListener(TListenSocket& socket, const tcp::endpoint& endpoint, bool dualStack, bool sharePort,
                  error_code& ec) {
  socket.open(endpoint.protocol(), ec);
  if (!ec && dualStack) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket.set_option(tcp::socket::reuse_address(true), ec);
  int on = 1;
  if (!ec && sharePort && ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    ec = error_code(errno, boost::system::system_category());
  if (!ec) socket.bind(endpoint, ec);
  if (!ec && ::listen(socket.native_handle(), asio::socket_base::max_listen_connections) != 0)
    ec = error_code(errno, boost::system::system_category());
}

// The cores the program may run on (fewer than the machine has where an affinity mask or a
// container limits it).
int CoresAvailable() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0) return CPU_COUNT(&cores);
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// The CPU time of the thread whose clock is `clock`, in nanoseconds; false when it cannot be read.
bool ThreadCpuNs(clockid_t clock, std::int64_t& ns) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return false;
  ns = static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  return true;
}

// Raises the soft open-file limit to the hard one, so that the connection cap can be reached.
void RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

// The event loops: one a thread, each with its own acceptor on a copy of the one listening
// socket, so that a connection stays on the thread that accepted it and no loop has to wake
// another.
struct THttpServer::TImpl {
  struct TLoop {
    std::shared_ptr<asio::io_context> Io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Work;
    std::unique_ptr<TListenSocket> Listener;
    bool Drained = false;  // the loop's last accept found no connection queued
    std::unique_ptr<TLoopFiles> Files;
    clockid_t CpuClock{};  // of the loop's thread
    std::int64_t CpuNs = 0;  // its CPU time at the last check of the load
    std::unique_ptr<asio::steady_timer> RetryTimer;
    tcp Protocol = tcp::v4();  // of the listening socket and the connections it gives
  };
  THttpEvents Events;
  const TMimeTable& Mime;
  TSessionLookup Sessions;
  TTrustedProxies Proxies;
  std::shared_ptr<TShared> Shared;
  std::vector<TLoop> Loops;
  std::vector<std::shared_ptr<TRequestPool>> Pools;  // the request pool, then the lanes
  std::vector<std::thread> IoThreads;
  std::uint16_t BoundPort = 0;
  std::atomic<std::int64_t> LastCapReport{0};  // steady clock, in milliseconds
  int PassedSocket = -1;
  // With the loops on copies of one socket: how many of them take new connections, looked at
  // on a timer of the first loop.
  std::optional<TListenPlan> Plan;
  std::unique_ptr<asio::steady_timer> PlanTimer;
  std::chrono::steady_clock::time_point LastCheck;
  std::atomic<std::size_t> Listening{0};  // loops taking new connections (read from any thread)

  TImpl(THttpEvents e, const TMimeTable& m) : Events(std::move(e)), Mime(m) {}

  // Listens with a socket for each loop: copies of one socket that wake one idle loop each
  // where the reactor allows it, else sockets of their own that share the port.
  void Listen(std::vector<TLoop>& loops, const tcp::endpoint& endpoint, bool dualStack);
  // Gives the loops after the first a copy of the first loop's listening socket, each in its
  // poll set exclusively with `exclusive`.
  static void CopyListener(std::vector<TLoop>& loops, tcp protocol, bool exclusive);
  // Waits until the loop's listening socket has connections queued, then takes them.
  void Accept(TLoop& loop);
  void AcceptReady(TLoop& loop);
  // Starts the plan of the listening loops, once the loops run (where they share a socket).
  void StartPlan();
  // Measures the listening loops' load and lets loops join or leave as the plan says.
  void CheckLoad();
  void ScheduleCheck(std::chrono::milliseconds after);
};

void THttpServer::TImpl::StartPlan() {
  Listening = Loops.size();
  const bool shared = Loops.size() > 1 && std::all_of(Loops.begin(), Loops.end(), [](const TLoop& loop) {
    return loop.Listener->SharedExclusively();
  });
  if (!shared) return;
  for (std::size_t i = 0; i < Loops.size(); ++i) {
    // Without the loops' CPU clocks there is nothing to plan by: every loop listens.
    if (pthread_getcpuclockid(IoThreads[i].native_handle(), &Loops[i].CpuClock) != 0 ||
        !ThreadCpuNs(Loops[i].CpuClock, Loops[i].CpuNs))
      return;
  }
  Plan.emplace(Loops.size(), Shared->Limits.ListenBusyShare);
  Listening = Plan->Listening();
  for (std::size_t i = Plan->Listening(); i < Loops.size(); ++i) Loops[i].Listener->TakeConnections(false);
  PlanTimer = std::make_unique<asio::steady_timer>(*Loops[0].Io);
  LastCheck = std::chrono::steady_clock::now();
  // (The timer is the first loop's: set there.)
  asio::post(*Loops[0].Io, [this] { ScheduleCheck(TListenPlan::CheckEvery); });
}

void THttpServer::TImpl::ScheduleCheck(std::chrono::milliseconds after) {
  PlanTimer->expires_after(after);
  PlanTimer->async_wait([this](error_code ec) {
    if (!ec) CheckLoad();
  });
}

void THttpServer::TImpl::CheckLoad() {
  if (Shared->Stopping) return;
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - LastCheck).count();
  LastCheck = now;
  const std::size_t before = Plan->Listening();
  double busy = 0;
  for (std::size_t i = 0; i < Loops.size(); ++i) {
    std::int64_t ns = 0;
    if (!ThreadCpuNs(Loops[i].CpuClock, ns)) continue;
    if (i < before && elapsed > 0) busy += static_cast<double>(ns - Loops[i].CpuNs) / 1e9 / elapsed;
    Loops[i].CpuNs = ns;
  }
  const std::size_t after = Plan->Update(busy);
  Listening = after;
  for (std::size_t i = std::min(before, after); i < std::max(before, after); ++i)
    Loops[i].Listener->TakeConnections(i < after);
  // An idle server is looked at seldom.
  const bool idle = busy < 0.01 && after <= TListenPlan::MinListening;
  ScheduleCheck(idle ? TListenPlan::IdleCheckEvery : TListenPlan::CheckEvery);
}

void THttpServer::TImpl::Listen(std::vector<TLoop>& loops, const tcp::endpoint& first, bool dualStack) {
  tcp::endpoint endpoint = first;
  error_code ec;
  auto failed = [&] {
    return ESocketError("Could not bind socket. Port " + std::to_string(first.port()) + ": " + ec.message());
  };
  loops[0].Listener = std::make_unique<TListenSocket>(*loops[0].Io);
  OpenListener(*loops[0].Listener, endpoint, dualStack, false, ec);
  if (ec) throw failed();
  if (loops.size() == 1) return;
  if (loops[0].Listener->ShareExclusively()) return CopyListener(loops, endpoint.protocol(), true);
  // Each loop listens on a socket of its own on the same port: the kernel spreads the
  // connections among them, and a connection wakes only the loop that is to take it. The socket
  // above, which does not share, found the port free (sockets that share a port would join
  // another server's sockets on it without a word); with port 0 it was given one for all.
  endpoint.port(loops[0].Listener->local_endpoint(ec).port());
  loops[0].Listener->close(ec);
  for (auto& loop : loops) {
    loop.Listener = std::make_unique<TListenSocket>(*loop.Io);
    OpenListener(*loop.Listener, endpoint, dualStack, true, ec);
    if (ec) throw failed();
  }
}

void THttpServer::TImpl::CopyListener(std::vector<TLoop>& loops, tcp protocol, bool exclusive) {
  error_code ec;
  for (std::size_t i = 1; i < loops.size(); ++i) {
    int copy = ::fcntl(loops[0].Listener->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw ESocketError(std::string("Could not copy the listening socket: ") + std::strerror(errno));
    loops[i].Listener = std::make_unique<TListenSocket>(*loops[i].Io);
    loops[i].Listener->assign(protocol, copy, ec);
    if (ec) {
      ::close(copy);
      throw ESocketError("Could not copy the listening socket: " + ec.message());
    }
    if (exclusive) loops[i].Listener->ShareExclusively();
  }
}

void THttpServer::TImpl::Accept(TLoop& loop) {
  // The loop waits for the listening socket and takes what is queued itself: accept4 hands
  // the connection over non-blocking already, which spares a system call per connection.
  loop.Listener->WaitConnections(loop.Drained, [this, &loop](error_code ec, std::size_t) {
    if (ec == asio::error::operation_aborted) return;
    AcceptReady(loop);
  });
}

void THttpServer::TImpl::AcceptReady(TLoop& loop) {
  TShared& s = *Shared;
  if (s.Stopping) return;
  const int listener = loop.Listener->native_handle();
  error_code ec;
  // A burst is taken a batch at a time, so that the loop's other connections get their turn
  // in between.
  for (int taken = 0;; ++taken) {
    if (taken == AcceptBatch) return asio::post(*loop.Io, [this, &loop] { AcceptReady(loop); });
    tcp::endpoint peer;
    socklen_t size = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(listener, peer.data(), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        loop.Drained = true;
        break;
      }
      // Out of descriptors, most likely: try again shortly rather than spin.
      s.Status(std::string("Accept failed: ") + std::strerror(errno));
      loop.RetryTimer->expires_after(50ms);
      loop.RetryTimer->async_wait([this, &loop](error_code e) {
        if (!e && !Shared->Stopping) Accept(loop);
      });
      return;
    }
    peer.resize(size);
    if (s.Connections.load() >= s.Limits.Connections) {
      auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
      auto last = LastCapReport.load();
      if (now - last > 1000 && LastCapReport.compare_exchange_strong(last, now)) {
        s.Status("Connection limit of " + std::to_string(s.Limits.Connections) +
                 " reached: new connections are closed");
      }
      ::close(fd);
      continue;
    }
    tcp::socket socket(*loop.Io);
    const bool tls = s.CurrentTls() != nullptr;
    if (tls) {
      socket.assign(loop.Protocol, fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
    }
    ++s.Connections;
    std::string address = AddressText(peer);
    BeginConnection(Shared, std::move(socket), fd, loop.Protocol, std::move(address), peer.port(), tls);
    if (s.Stopping) return;
  }
  Accept(loop);
}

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
  int ioThreads = limits.IoThreads > 0 ? limits.IoThreads : CoresAvailable();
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
  // Each acceptor belongs to its loop: it is closed there.
  for (auto& loop : s.Loops) {
    std::promise<void> closed;
    asio::post(*loop.Io, [&] {
      error_code ignored;
      loop.Listener->CloseCopy(ignored);
      loop.RetryTimer->cancel();
      if (&loop == &s.Loops.front() && s.PlanTimer) s.PlanTimer->cancel();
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
