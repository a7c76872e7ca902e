// The HTTP layer on Boost.Beast: a fixed pool of threads takes turns at a blocking accept, and
// each thread serves its connection from accept to close with plain blocking reads and writes
// that are bounded by deadlines.
#include "server/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "parser/ParserData.h"
#include "server/HttpSessions.h"
#include "server/MimeTypes.h"
#include "server/RequestParse.h"

namespace tessera {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// A connected socket whose blocking reads and writes give up at a deadline: poll() waits for
// readiness, so a client that sends or reads too slowly cannot hold a thread for longer than
// the limits allow. It meets Asio's synchronous stream requirements, so Beast's reader and the
// TLS stream both run on it.
class TDeadlineSocket {
 public:
  using executor_type = asio::io_context::executor_type;
  using lowest_layer_type = TDeadlineSocket;

  // `io` only lends its executor to the TLS stream's machinery; no I/O runs through it.
  TDeadlineSocket(int fd, asio::io_context& io) : fd_(fd), io_(io) {}
  executor_type get_executor() { return io_.get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  int Fd() const { return fd_; }

  // Every wait ends at `total` (when set) and none lasts longer than `each`.
  void SetDeadline(std::chrono::milliseconds each, std::optional<Clock::time_point> total) {
    each_ = each;
    total_ = total;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    asio::mutable_buffer b = First<asio::mutable_buffer>(buffers);
    if (b.size() == 0) return ec = {}, 0;
    for (;;) {
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) return ec = {}, static_cast<std::size_t>(n);
      if (n == 0) return ec = asio::error::eof, 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ec = error_code(errno, boost::system::system_category()), 0;
      if (!Wait(POLLIN, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    asio::const_buffer b = First<asio::const_buffer>(buffers);
    if (b.size() == 0) return ec = {}, 0;
    for (;;) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n >= 0) return ec = {}, static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ec = error_code(errno, boost::system::system_category()), 0;
      if (!Wait(POLLOUT, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends all of `bytes` with the send() `flags`.
  void SendAll(std::string_view bytes, int flags, error_code& ec) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno == EAGAIN) {
        if (!Wait(POLLOUT, ec)) return;
      } else if (errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return;
      }
    }
    ec = {};
  }

  // Waits until the socket is ready for `events`; false with a timed_out code at the deadline.
  bool Wait(short events, error_code& ec) {
    auto now = Clock::now();
    auto wait = each_;
    if (total_) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*total_ - now));
    if (wait.count() <= 0) {
      ec = asio::error::timed_out;
      return false;
    }
    pollfd pfd{fd_, events, 0};
    int n;
    do n = ::poll(&pfd, 1, static_cast<int>(wait.count()));
    while (n < 0 && errno == EINTR);
    if (n == 0) {
      ec = asio::error::timed_out;
      return false;
    }
    ec = {};
    return true;
  }

 private:
  // The first non-empty buffer of a sequence: a read or write may always do less than asked.
  template <class Buffer, class Buffers>
  static Buffer First(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (Buffer b(*it); b.size() > 0) return b;
    return Buffer();
  }

  int fd_;
  asio::io_context& io_;
  std::chrono::milliseconds each_{10000};
  std::optional<Clock::time_point> total_;
};

using TTlsStream = asio::ssl::stream<TDeadlineSocket&>;

std::string ErrorPage(int status) {
  return "<html><head><title>Error</title></head><body><h1>" + ReasonPhrase(status) +
         "</h1></body></html>";
}

// Owns a file descriptor opened for serving.
struct TFileFd {
  int Fd;
  ~TFileFd() {
    if (Fd >= 0) ::close(Fd);
  }
};

}  // namespace

struct THttpServer::TImpl {
  THttpEvents Events;
  const TMimeTable& Mime;
  THttpLimits Limits;
  std::shared_ptr<asio::ssl::context> Tls;
  THttpSessionStore* Sessions = nullptr;
  int ListenFd = -1;
  std::uint16_t BoundPort = 0;
  std::atomic<bool> Stopping{false};
  std::vector<std::thread> Workers;
  // The connection each worker serves, so that Stop can end it.
  std::mutex SlotsLock;
  std::vector<int> Slots;

  TImpl(THttpEvents e, const TMimeTable& m) : Events(std::move(e)), Mime(m) {}

  void Status(const std::string& text) {
    if (Events.OnStatus) Events.OnStatus(text);
  }

  void Worker(std::size_t index);
  void Serve(int fd, const sockaddr_in& peer, asio::io_context& io);
  template <class Stream>
  void Exchange(Stream& stream, TDeadlineSocket& raw, const std::string& address,
                std::uint16_t port);
};

namespace {

// The layer's serve-file over one connection.
template <class Stream>
class TExchange final : public THttpExchange {
 public:
  TExchange(Stream& stream, TDeadlineSocket& raw, const TMimeTable& mime, bool head)
      : stream_(stream), raw_(raw), mime_(mime), head_(head) {}

  std::uint64_t ServeFile(const std::string& path, THttpReply& reply) override {
    TFileFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (file.Fd < 0 || ::fstat(file.Fd, &st) != 0)
      throw std::runtime_error("Cannot open file " + path + ": " + std::strerror(errno));
    reply.ContentType = mime_.GetMimeType(path);
    reply.ContentLength = static_cast<std::uint64_t>(st.st_size);
    std::string head = FormatReplyHead(reply);
    reply.Sent = true;
    constexpr bool plain = std::is_same_v<Stream, TDeadlineSocket>;
    std::uint64_t sent = 0, size = head_ ? 0 : *reply.ContentLength;
    error_code ec;
    if constexpr (plain) {
      // MSG_MORE holds the head back until the file's first bytes join it in one segment.
      raw_.SendAll(head, size > 0 ? MSG_MORE : 0, ec);
    } else {
      asio::write(stream_, asio::buffer(head), ec);
    }
    if (ec) throw boost::system::system_error(ec);
    if constexpr (plain) {
      off_t offset = 0;
      while (sent < size) {
        ssize_t n = ::sendfile(raw_.Fd(), file.Fd, &offset, size - sent);
        if (n > 0) {
          sent += static_cast<std::uint64_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          if (errno == EAGAIN && !raw_.Wait(POLLOUT, ec)) throw boost::system::system_error(ec);
        } else {
          break;  // the file shrank, or the client went away
        }
      }
    } else {
      std::vector<char> buf(64 * 1024);
      while (sent < size) {
        ssize_t n = ::read(file.Fd, buf.data(), std::min<std::uint64_t>(buf.size(), size - sent));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        asio::write(stream_, asio::buffer(buf.data(), static_cast<std::size_t>(n)), ec);
        if (ec) throw boost::system::system_error(ec);
        sent += static_cast<std::uint64_t>(n);
      }
    }
    if (sent < size) throw std::runtime_error("File " + path + " sent in part only");
    return sent;
  }

 private:
  Stream& stream_;
  TDeadlineSocket& raw_;
  const TMimeTable& mime_;
  bool head_;
};

}  // namespace

THttpServer::THttpServer(THttpEvents events, const TMimeTable& mime)
    : impl_(std::make_unique<TImpl>(std::move(events), mime)) {}

THttpServer::~THttpServer() { Stop(); }

void THttpServer::SetSessionStore(THttpSessionStore* store) { impl_->Sessions = store; }

bool THttpServer::Listening() const { return impl_->ListenFd >= 0; }
std::uint16_t THttpServer::Port() const { return impl_->BoundPort; }

void THttpServer::Start(std::uint16_t port, const THttpLimits& limits,
                        std::shared_ptr<asio::ssl::context> tls) {
  if (Listening()) return;
  // A client that goes away while a reply is written must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  TImpl& s = *impl_;
  s.Limits = limits;
  s.Tls = std::move(tls);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ESocketError(std::string("Cannot create socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A connection is handed to accept once its first bytes are in, so a serving thread does not
  // go to sleep waiting for the request right after accepting it. A client that sends nothing
  // is held by the kernel for about the client time limit, then accepted and timed out as usual.
  int defer = std::max(1, static_cast<int>((limits.ClientTimeout.count() + 999) / 1000));
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    throw ESocketError("Could not bind socket. Port " + std::to_string(port) + ": " + why);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.BoundPort = ntohs(addr.sin_port);
  s.ListenFd = fd;
  s.Stopping = false;
  std::size_t threads = static_cast<std::size_t>(std::max(1, limits.Threads));
  s.Slots.assign(threads, -1);
  for (std::size_t i = 0; i < threads; ++i) s.Workers.emplace_back([&s, i] { s.Worker(i); });
}

void THttpServer::Stop() {
  TImpl& s = *impl_;
  if (s.ListenFd < 0) return;
  s.Stopping = true;
  // Shutting the listening socket down wakes every thread blocked in accept.
  ::shutdown(s.ListenFd, SHUT_RDWR);
  // Connections still reading their request see its end at once; a reply being written still
  // goes out.
  {
    std::lock_guard<std::mutex> guard(s.SlotsLock);
    for (int fd : s.Slots)
      if (fd >= 0) ::shutdown(fd, SHUT_RD);
  }
  for (auto& t : s.Workers) t.join();
  s.Workers.clear();
  ::close(s.ListenFd);
  s.ListenFd = -1;
  s.Tls.reset();
}

void THttpServer::TImpl::Worker(std::size_t index) {
  asio::io_context io;
  while (!Stopping) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Non-blocking: every wait goes through poll() with a deadline.
    int fd = ::accept4(ListenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (Stopping) break;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EINVAL) break;  // the listening socket was shut down
      Status(std::string("Accept failed: ") + std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // e.g. out of descriptors
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(SlotsLock);
      if (Stopping) {
        ::close(fd);
        break;
      }
      Slots[index] = fd;
    }
    Serve(fd, peer, io);
    std::lock_guard<std::mutex> guard(SlotsLock);
    Slots[index] = -1;
    ::close(fd);
  }
}

void THttpServer::TImpl::Serve(int fd, const sockaddr_in& peer, asio::io_context& io) {
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  std::string address = text;
  std::uint16_t port = ntohs(peer.sin_port);
  if (Events.OnConnect) Events.OnConnect();
  try {
    TDeadlineSocket raw(fd, io);
    raw.SetDeadline(Limits.ClientTimeout, Clock::now() + Limits.ClientTimeout);
    if (Tls) {
      TTlsStream stream(raw, *Tls);
      error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) {
        if (Events.OnTlsStatus)
          Events.OnTlsStatus("TLS handshake with " + address + ":" + std::to_string(port) +
                             " failed: " + ec.message());
      } else {
        Exchange(stream, raw, address, port);
        raw.SetDeadline(std::chrono::milliseconds(1000), std::nullopt);
        stream.shutdown(ec);  // sends close_notify; the peer's answer is not waited for long
      }
    } else {
      Exchange(raw, raw, address, port);
    }
  } catch (const std::exception& e) {
    Status(std::string("Connection error: ") + e.what());
  }
  if (Events.OnDisconnect) Events.OnDisconnect();
}

template <class Stream>
void THttpServer::TImpl::Exchange(Stream& stream, TDeadlineSocket& raw, const std::string& address,
                                  std::uint16_t port) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(Limits.HeaderBytes));
  parser.body_limit(Limits.BodyBytes);
  error_code ec;

  // A refusal of the layer's own: a short page, then a close after reading a little more of
  // what the client still sends, so the reply is not lost to a reset.
  auto refuse = [&](int status, const std::string& why) {
    Status(why + " from " + address + ":" + std::to_string(port) + ": " +
           std::to_string(status) + " " + ReasonPhrase(status));
    THttpReply reply;
    reply.Status = status;
    reply.ContentText = ErrorPage(status);
    std::string bytes = FormatReplyHead(reply) + reply.ContentText;
    raw.SetDeadline(Limits.ClientTimeout, Clock::now() + Limits.ClientTimeout);
    error_code wec;
    asio::write(stream, asio::buffer(bytes), wec);
    if (wec) return;
    ::shutdown(raw.Fd(), SHUT_WR);
    raw.SetDeadline(std::chrono::milliseconds(200), Clock::now() + std::chrono::milliseconds(500));
    char sink[4096];
    for (int i = 0; i < 64; ++i) {
      error_code rec;
      raw.read_some(asio::buffer(sink), rec);
      if (rec) break;
    }
  };
  auto refuseFor = [&](const error_code& e, const char* phase) {
    if (e == asio::error::timed_out) refuse(408, std::string("Client too slow sending the ") + phase);
    else if (e == http::error::header_limit) refuse(431, "Request header too large");
    else if (e == http::error::body_limit) refuse(413, "Request body too large");
    else if (e == http::error::end_of_stream || e == http::error::partial_message ||
             e == asio::error::eof || e == asio::error::connection_reset)
      return;  // the client went away: nobody to answer
    else refuse(400, std::string("Bad request (") + e.message() + ")");
  };

  http::read_header(stream, buffer, parser, ec);
  if (ec) return refuseFor(ec, "header");
  const auto& head = parser.get();
  std::string method(head.method_string());
  if (method != "GET" && method != "POST" && method != "HEAD") {
    if (Events.OnCommandOther) Events.OnCommandOther(method);
    return;
  }
  if (auto length = parser.content_length(); length && *length > Limits.BodyBytes)
    return refuse(413, "Request body too large");
  // After the header, each read may pause up to the limit; a body may be long.
  raw.SetDeadline(Limits.ClientTimeout, std::nullopt);
  if (!parser.is_done()) {
    if (LowerAscii(std::string(head[http::field::expect])) == "100-continue") {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(stream, asio::buffer(cont.data(), cont.size()), ec);
      if (ec) return;
    }
    http::read(stream, buffer, parser, ec);
    if (ec) return refuseFor(ec, "body");
  }

  THttpRequest request;
  request.Method = method;
  request.ClientAddress = address;
  request.ClientPort = port;
  TTarget target = SplitTarget(std::string_view(head.target().data(), head.target().size()));
  request.Document = std::move(target.Document);
  for (const auto& field : head)
    request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.Host = request.Header("Host");
  if (request.Host.empty()) request.Host = target.UriHost;
  if (!ParseAuthorization(request.Header("Authorization"), request.UserName, request.Password))
    return;  // another scheme than Basic: the connection ends without a reply
  request.RawParams = RawParamText(parser.get().body(), target.Query);
  SplitParams(request.RawParams, request.Params);
  if (Sessions) {
    std::vector<std::string> cookies;
    for (const auto& [name, value] : request.Headers)
      if (SameTextCp1251(name, "Cookie")) cookies.push_back(value);
    request.Session = Sessions->Lookup(cookies, address);
  }

  THttpReply reply;
  TExchange<Stream> exchange(stream, raw, Mime, method == "HEAD");
  try {
    if (Events.OnCommandGet) Events.OnCommandGet(request, reply, exchange);
  } catch (const std::exception& e) {
    if (reply.Sent) return;
    // A session started for this request keeps its cookie, or the browser starts another.
    std::string cookie = std::move(reply.SessionCookie);
    reply = THttpReply{};
    reply.SessionCookie = std::move(cookie);
    reply.Status = 500;
    reply.ContentText = e.what();
  }
  if (reply.Sent) return;
  std::string bytes = FormatReplyHead(reply);
  if (method != "HEAD") bytes += reply.ContentText;
  asio::write(stream, asio::buffer(bytes), ec);
}

}  // namespace tessera
