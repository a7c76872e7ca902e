// The event loop's sockets, the one module of the layer that may go below Asio's public
// interface. Built with TESSERA_ASIO_INTERNALS (the default) it reaches into Asio's epoll
// reactor: waits that a socket known to be empty starts without a system call, and a listening
// socket shared by the loops that wakes one idle loop per connection. Built without, the same
// classes are plain public Asio: every wait is Asio's own, and the loops' copies of the listening
// socket wake every loop that takes connections. CI builds and tests both. Internal to the HTTP
// layer.
#pragma once

#include <sys/socket.h>

#ifndef TESSERA_ASIO_INTERNALS
#define TESSERA_ASIO_INTERNALS 1
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <utility>

#if !TESSERA_ASIO_INTERNALS
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstddef>
#include <functional>
#endif

#if TESSERA_ASIO_INTERNALS
#include <sys/epoll.h>

// (Asio's reactor needs the io_context whole before it.)
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/recycling_allocator.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <memory>
#include <type_traits>
#endif

namespace tessera::loop_sockets {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

#if TESSERA_ASIO_INTERNALS

// An operation on the loop's reactor that knows what the caller's own last attempt found.
// Asio makes an attempt as a wait starts (a read, or for a plain wait a re-arm of the socket
// in the poll set); the sockets are in the poll set edge-triggered, so when the caller's own
// attempt found the socket empty and the loop has not met the socket's events since, nothing
// can come without an event: that attempt is skipped, and the wait costs no system call.
// `TAttempt` makes the attempt after an event: (op, starting) → done or not_done.
template <typename TAttempt, typename THandler>
class TReactorWait final : public asio::detail::reactor_op {
 public:
  TReactorWait(TAttempt attempt, bool& drained, THandler handler)
      : reactor_op(error_code(), &Perform, &Complete),
        attempt_(std::move(attempt)),
        skip_(std::exchange(drained, false)),
        handler_(std::move(handler)) {}

  // Starts the wait on `reactor` for the socket whose reactor data is `data`: the operation is
  // the reactor's from here until it completes or goes. `drained` is the caller's account (set
  // when its own attempt found the socket empty); the wait takes it.
  template <typename TReactor, typename TData>
  static void Start(TReactor& reactor, int socket, TData& data, TAttempt attempt, bool& drained, THandler handler) {
    // (In the loop thread's recycled memory, as Asio's own operations are: no allocation.)
    TPtr op(std::construct_at(TAllocator().allocate(1), std::move(attempt), drained, std::move(handler)));
    starting_ = op.get();
    reactor.start_op(TReactor::read_op, socket, data, op.release(), false, true);
    starting_ = nullptr;
  }

 private:
  using TAllocator = asio::detail::recycling_allocator<TReactorWait, asio::detail::thread_info_base::default_tag>;
  struct TFree {
    void operator()(TReactorWait* op) const {
      std::destroy_at(op);
      TAllocator().deallocate(op, 1);
    }
  };
  using TPtr = std::unique_ptr<TReactorWait, TFree>;

  static status Perform(reactor_op* base) {
    auto* op = static_cast<TReactorWait*>(base);
    // The reactor's attempt as the wait starts, on a socket known empty: wait for the event.
    const bool starting = op == starting_;
    if (starting && op->skip_) return not_done;
    return op->attempt_(*op, starting);
  }
  // Runs the handler; without an owner the loop is being destroyed, and the operation only goes.
  static void Complete(void* owner, asio::detail::operation* base, const error_code&, std::size_t) {
    TPtr op(static_cast<TReactorWait*>(base));
    if (!owner) return;
    THandler handler(std::move(op->handler_));
    const error_code ec = op->ec_;
    const std::size_t n = op->bytes_transferred_;
    op.reset();
    handler(ec, n);
  }

  static inline thread_local TReactorWait* starting_ = nullptr;  // the one being given to the reactor
  TAttempt attempt_;
  bool skip_;
  THandler handler_;
};

// The attempt of a kept-alive connection's wait for its next request: a read into `Space`.
struct TReadAttempt {
  int Fd;
  asio::mutable_buffer Space;
  bool* Drained;  // the connection's account, which outlives the operation (its handler holds it)

  asio::detail::reactor_op::status operator()(asio::detail::reactor_op& op, bool starting) const {
    for (;;) {
      ssize_t n = ::recv(Fd, Space.data(), Space.size(), MSG_DONTWAIT);
      if (n > 0) {
        op.bytes_transferred_ = static_cast<std::size_t>(n);
        // After an event the handler runs next, before the loop meets other events; a read as
        // the wait starts is handled only after such a round.
        *Drained = !starting && static_cast<std::size_t>(n) < Space.size();
        return asio::detail::reactor_op::done;
      }
      if (n == 0) {
        op.ec_ = asio::error::eof;
        return asio::detail::reactor_op::done;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::detail::reactor_op::not_done;
      op.ec_ = error_code(errno, boost::system::system_category());
      return asio::detail::reactor_op::done;
    }
  }
};

// The attempt of a listening socket's wait: the handler takes the connections itself.
struct TReadyAttempt {
  asio::detail::reactor_op::status operator()(asio::detail::reactor_op&, bool) const {
    return asio::detail::reactor_op::done;
  }
};

// The reactor must offer the call the waits above need; where it does not (another version of
// Asio), build with TESSERA_ASIO_INTERNALS off.
static_assert(
    requires(asio::detail::reactor& reactor, asio::detail::reactor::per_descriptor_data& data,
             asio::detail::reactor_op* op) { reactor.start_op(asio::detail::reactor::read_op, 0, data, op, false, true); },
    "this Asio's reactor has no start_op for the loop's waits: build with -DTESSERA_ASIO_INTERNALS=OFF");

// A socket of one loop whose reactor the waits above use.
class TLoopSocket : public tcp::socket {
 public:
  using tcp::socket::socket;
  explicit TLoopSocket(tcp::socket&& socket) : tcp::socket(std::move(socket)) {}

 protected:
  template <typename TAttempt, typename THandler>
  void StartWait(TAttempt attempt, bool& drained, THandler&& handler) {
    auto& impl = impl_.get_implementation();
    TReactorWait<TAttempt, std::decay_t<THandler>>::Start(Reactor(), impl.socket_, impl.reactor_data_,
                                                          std::move(attempt), drained,
                                                          std::forward<THandler>(handler));
  }
  asio::detail::reactor& Reactor() {
    if (!reactor_)
      reactor_ = &asio::use_service<asio::detail::reactor>(asio::query(get_executor(), asio::execution::context));
    return *reactor_;
  }

 private:
  asio::detail::reactor* reactor_ = nullptr;
};

// A plain TCP connection's socket.
class TPlainSocket : public TLoopSocket {
 public:
  using TLoopSocket::TLoopSocket;

  // Reads what comes into `space`. `drained` is the connection's account: set when a short
  // read of its own emptied the socket and the loop has not met the socket's events since;
  // this read takes it and sets it again when it finds the socket empty.
  template <typename THandler>
  void ReadIdle(asio::mutable_buffer space, bool& drained, THandler&& handler) {
    StartWait(TReadAttempt{native_handle(), space, &drained}, drained, std::forward<THandler>(handler));
  }
};

namespace detail {
// The reactor's poll set is private to it; an explicit instantiation may name a private
// member, and this one hands out the pointer to it.
struct TEpollFdTag {
  using TType = int asio::detail::reactor::*;
  friend TType MemberOf(TEpollFdTag);
};
template <typename TTag, typename TTag::TType Member>
struct TMemberOf {
  friend typename TTag::TType MemberOf(TTag) { return Member; }
};
#if !defined(BOOST_ASIO_HAS_EPOLL) || BOOST_VERSION < 107400 || BOOST_VERSION >= 109000
#error "the loop sockets know the epoll reactor of Boost 1.74 to 1.89 only: build with -DTESSERA_ASIO_INTERNALS=OFF"
#endif
template struct TMemberOf<TEpollFdTag, &asio::detail::epoll_reactor::epoll_fd_>;
}  // namespace detail

// A listening socket in one loop. Several loops may listen on copies of one socket; each copy
// is then in its loop's poll set exclusively (EPOLLEXCLUSIVE), so that a new connection wakes
// one idle loop instead of all of them, while loops that are busy see it too and may take it
// first; and a loop can stop taking connections and start again without the socket closing.
class TListenSocket : public TLoopSocket {
 public:
  using TLoopSocket::TLoopSocket;

  // Puts the socket in the loop's poll set exclusively; false where the reactor does not let
  // the layer do so (the socket stays as it was). Before the loop runs.
  bool ShareExclusively() {
    {
      auto& impl = impl_.get_implementation();
      const int poll = Reactor().*MemberOf(detail::TEpollFdTag{});
      // (Asio put it in as ordinary; an exclusive entry can only be added, not changed to.)
      epoll_event ev{};
      if (::epoll_ctl(poll, EPOLL_CTL_DEL, impl.socket_, &ev) != 0) return false;
      poll_ = poll;
      data_ = impl.reactor_data_;
      if (Enter()) {
        inPoll_ = true;
        return true;
      }
      // An old kernel: back as Asio had it.
      poll_ = -1;
      ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
      ev.data.ptr = impl.reactor_data_;
      ::epoll_ctl(poll, EPOLL_CTL_ADD, impl.socket_, &ev);
      return false;
    }
  }

  // Whether TakeConnections acts: the socket is shared exclusively.
  bool CanStopTaking() const { return poll_ >= 0; }
  // The listening descriptor, whether or not the loop takes connections from it.
  int Descriptor() { return native_handle(); }

  // Shared exclusively: takes new connections from now on, or no longer (the socket enters or
  // leaves the poll set; a connection that came meanwhile is met when it enters). From any
  // thread, while the socket is open.
  void TakeConnections(bool take) {
    if (poll_ < 0 || take == inPoll_) return;
    if (take) {
      inPoll_ = Enter();
    } else {
      epoll_event ev{};
      inPoll_ = ::epoll_ctl(poll_, EPOLL_CTL_DEL, native_handle(), &ev) != 0;
    }
  }

  // Takes no connections until TakeConnections(true); before the loop runs.
  void SetAside() { TakeConnections(false); }

  // Closes the socket. A copy of a socket stays in the poll set after it is closed, as long as
  // another copy is open; its entry would then report events for a descriptor gone.
  void CloseCopy(error_code& ec) {
    TakeConnections(false);
    close(ec);
  }

  // Waits until connections may be queued. `drained` is the caller's account: set when its
  // own accept found none and the loop has not met the socket's events since.
  template <typename THandler>
  void WaitConnections(bool& drained, THandler&& handler) {
    StartWait(TReadyAttempt{}, drained, std::forward<THandler>(handler));
  }

 private:
  bool Enter() {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE;
    ev.data.ptr = data_;
    return ::epoll_ctl(poll_, EPOLL_CTL_ADD, native_handle(), &ev) == 0;
  }

  int poll_ = -1;           // the loop's poll set, once shared exclusively
  void* data_ = nullptr;    // the reactor's record of the socket, which its events carry
  bool inPoll_ = false;
};

#else  // plain public Asio

// A plain TCP connection's socket.
class TPlainSocket : public tcp::socket {
 public:
  using tcp::socket::socket;
  explicit TPlainSocket(tcp::socket&& socket) : tcp::socket(std::move(socket)) {}

  // Reads what comes into `space`; `drained` (the connection's account of an emptied socket)
  // is not needed by Asio's own read, which tries first.
  template <typename THandler>
  void ReadIdle(asio::mutable_buffer space, bool& drained, THandler&& handler) {
    drained = false;
    async_read_some(space, std::forward<THandler>(handler));
  }
};

// A listening socket in one loop, one of the copies of a socket that the loops share: each
// copy is in its own loop's poll set, so a connection wakes every idle loop that takes
// connections (the first to accept takes it). A loop stops taking connections by taking its
// copy out of the reactor (the descriptor stays open) and starts again by handing it back.
class TListenSocket : public tcp::socket {
 public:
  using tcp::socket::socket;
  ~TListenSocket() {
    if (parked_ >= 0) ::close(parked_);
  }

  bool ShareExclusively() { return false; }
  bool CanStopTaking() const { return true; }
  int Descriptor() { return parked_ >= 0 ? parked_ : native_handle(); }

  // Takes new connections from now on, or no longer; from any thread (the change is made in
  // the socket's loop). A wait under way when the loop stops is kept until it starts again.
  void TakeConnections(bool take) {
    asio::post(get_executor(), [this, take] { Take(take); });
  }
  // Takes no connections until TakeConnections(true); before the loop runs. (The copy leaves
  // the reactor with the first wait, once the server has set the socket up.)
  void SetAside() { aside_ = true; }

  // Closes the socket (in its loop); a change asked for before and made after is dropped.
  void CloseCopy(error_code& ec) {
    closed_ = true;
    parkedWait_ = nullptr;
    if (parked_ < 0) {
      close(ec);
      return;
    }
    ::close(std::exchange(parked_, -1));
    ec = {};
  }

  template <typename THandler>
  void WaitConnections(bool& drained, THandler&& handler) {
    drained = false;
    if (std::exchange(aside_, false)) Take(false);
    if (parked_ >= 0) {
      parkedWait_ = std::forward<THandler>(handler);
      return;
    }
    async_wait(wait_read, [this, h = std::forward<THandler>(handler)](error_code ec) mutable {
      // Taken out while it waited: the wait goes on once the loop takes connections again.
      if (ec == asio::error::operation_aborted && parked_ >= 0) parkedWait_ = std::move(h);
      else h(ec, 0);
    });
  }

 private:
  void Take(bool take) {
    if (closed_ || take == (parked_ < 0)) return;
    error_code ec;
    if (!take) {
      protocol_ = local_endpoint(ec).protocol();
      const int fd = release(ec);  // (ends a wait under way as aborted)
      if (!ec) parked_ = fd;
      return;
    }
    assign(protocol_, parked_, ec);
    if (ec) return;  // (stays out)
    parked_ = -1;
    if (auto wait = std::exchange(parkedWait_, nullptr)) {
      bool drained = false;
      WaitConnections(drained, std::move(wait));
    }
  }

  int parked_ = -1;  // the descriptor, while the loop takes no connections
  tcp protocol_ = tcp::v4();
  bool closed_ = false;
  bool aside_ = false;  // to leave the reactor with the first wait
  std::function<void(error_code, std::size_t)> parkedWait_;
};

#endif

}  // namespace tessera::loop_sockets
