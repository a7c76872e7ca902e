// The listening loops: binding and sharing the listening socket, accepting connections in
// batches, and the plan's checks of the loops' load.
#include "http/ListeningLoops.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace tessera {

using namespace std::chrono_literals;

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
// and listens.
void OpenListener(TListenSocket& socket, const tcp::endpoint& endpoint, bool dualStack, error_code& ec) {
  socket.open(endpoint.protocol(), ec);
  if (!ec && dualStack) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket.set_option(tcp::socket::reuse_address(true), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (!ec && ::listen(socket.native_handle(), asio::socket_base::max_listen_connections) != 0)
    ec = error_code(errno, boost::system::system_category());
}

// The CPU time of the thread whose clock is `clock`, in nanoseconds; false when it cannot be read.
bool ThreadCpuNs(clockid_t clock, std::int64_t& ns) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return false;
  ns = static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  return true;
}

}  // namespace
bool THttpServer::TImpl::Plannable(const std::vector<TLoop>& loops) {
  return loops.size() > 1 && std::all_of(loops.begin(), loops.end(), [](const TLoop& loop) {
    return loop.Listener->CanStopTaking();
  });
}

void THttpServer::TImpl::StartPlan() {
  Listening = Loops.size();
  if (!Plannable(Loops)) return;
  for (std::size_t i = 0; i < Loops.size(); ++i) {
    // Without the loops' CPU clocks there is nothing to plan by: every loop listens.
    if (pthread_getcpuclockid(IoThreads[i].native_handle(), &Loops[i].CpuClock) != 0 ||
        !ThreadCpuNs(Loops[i].CpuClock, Loops[i].CpuNs)) {
      for (auto& loop : Loops) loop.Listener->TakeConnections(true);
      return;
    }
  }
  // (The loops past the plan's first ones were set aside with their copies of the socket.)
  Plan.emplace(Loops.size(), Shared->Limits.ListenBusyShare);
  Listening = Plan->Listening();
  // The timer is the last loop's (and set there): that loop listens only once the others are
  // all taken, so the checks do not wait for the busy or blocked loops they are to relieve.
  PlanTimer = std::make_unique<asio::steady_timer>(*Loops.back().Io);
  LastCheck = std::chrono::steady_clock::now();
  asio::post(*Loops.back().Io, [this] { ScheduleCheck(TListenPlan::CheckEvery); });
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
  // The connections waiting to be accepted (a listening socket's TCP_INFO counts them).
  tcp_info info{};
  socklen_t size = sizeof info;
  const std::size_t queued =
      ::getsockopt(Loops.back().Listener->Descriptor(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? info.tcpi_unacked : 0;
  const std::size_t after = Plan->Update(busy, queued);
  Listening = after;
  for (std::size_t i = std::min(before, after); i < std::max(before, after); ++i)
    Loops[i].Listener->TakeConnections(i < after);
  // An idle server is looked at seldom.
  const bool idle = busy < 0.01 && queued == 0 && after <= TListenPlan::MinListening;
  ScheduleCheck(idle ? TListenPlan::IdleCheckEvery : TListenPlan::CheckEvery);
}

void THttpServer::TImpl::Listen(std::vector<TLoop>& loops, const tcp::endpoint& endpoint, bool dualStack) {
  error_code ec;
  loops[0].Listener = std::make_unique<TListenSocket>(*loops[0].Io);
  OpenListener(*loops[0].Listener, endpoint, dualStack, ec);
  if (ec) throw ESocketError("Could not bind socket. Port " + std::to_string(endpoint.port()) + ": " + ec.message());
  // The loops share the one socket, and so its one queue: connections are taken in the order
  // they came, as the connection limit needs (with a socket a loop, a connection could take
  // the last place while one that came before it still waited in another loop's queue, to be
  // closed when that loop took it).
  if (loops.size() > 1) CopyListener(loops, endpoint.protocol(), loops[0].Listener->ShareExclusively());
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
  // The loops past those that listen at first take no connections until the plan lets them
  // in; set aside before they run, none takes one as it starts (the first wait of each makes
  // no attempt).
  for (std::size_t i = TListenPlan::MinListening; Plannable(loops) && i < loops.size(); ++i) {
    loops[i].Listener->SetAside();
    loops[i].Drained = true;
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
  const int listener = loop.Listener->Descriptor();
  error_code ec;
  // A burst is taken a batch at a time, so that the loop's other connections get their turn
  // in between.
  for (int taken = 0;; ++taken) {
    if (taken == AcceptBatch) return asio::post(*loop.Io, [this, &loop] { AcceptReady(loop); });
    tcp::endpoint peer;
    socklen_t size = static_cast<socklen_t>(peer.capacity());
    int fd = -1, error = 0;
    bool past = false;
    {
      // A connection taken from the queue takes its place under the limit in the same step:
      // loops that accept at once would otherwise give the places out of the queue's order.
      std::lock_guard<std::mutex> guard(AcceptLock);
      fd = ::accept4(listener, peer.data(), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) error = errno;
      else if (s.Connections.load() >= s.Limits.Connections) past = true;
      else ++s.Connections;
    }
    if (fd < 0) {
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        loop.Drained = true;
        break;
      }
      // Out of descriptors, most likely: try again shortly rather than spin.
      s.Status(std::string("Accept failed: ") + std::strerror(error));
      loop.RetryTimer->expires_after(50ms);
      loop.RetryTimer->async_wait([this, &loop](error_code e) {
        if (!e && !Shared->Stopping) Accept(loop);
      });
      return;
    }
    peer.resize(size);
    if (past) {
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
        --s.Connections;
        continue;
      }
    }
    std::string address = AddressText(peer);
    BeginConnection(Shared, std::move(socket), fd, loop.Protocol, std::move(address), peer.port(), tls);
    if (s.Stopping) return;
  }
  Accept(loop);
}

}  // namespace tessera
