// The HTTP layer on Asio and Beast: a few event loops, one a thread, accept connections and do
// every read and write asynchronously under deadlines, so a connection that is reading a
// request or writing a reply holds no thread. A complete request goes to a bounded pool of
// handler threads behind a bounded queue, and its reply comes back to the loop to be written;
// a quick one is answered in the loop itself.
#include "http/HttpServer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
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
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/FileReply.h"
#include "http/ListenPlan.h"
#include "http/LoopSockets.h"
#include "http/MimeTypes.h"
#include "http/OpenFiles.h"
#include "http/RequestParse.h"
#include "http/StreamReply.h"
#include "parser/ParserData.h"
#include "parser/ThreadMemo.h"

namespace tessera {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;
using loop_sockets::TListenSocket;
using loop_sockets::TPlainSocket;

namespace {

// A reply must be taken at least this much at a time within the client time limit.
constexpr std::uint64_t ReplyWindowBytes = 64 * 1024;
// What a kept-alive connection reads at most when its next request comes.
constexpr std::size_t IdleReadBytes = 2048;
// Connections a loop takes from its listening socket before it turns to its other work.
constexpr int AcceptBatch = 64;
// Files up to this size go out in one send with the head of their reply.
constexpr std::uint64_t InlineFileBytes = 16 * 1024;

std::string ErrorPage(int status) {
  return "<html><head><title>Error</title></head><body><h1>" + ReasonPhrase(status) +
         "</h1></body></html>";
}

// The Date of replies, formatted once a second per thread.
const std::string& NowDate() {
  thread_local TThreadMemo<std::time_t, std::string> memo;
  const std::time_t now = std::time(nullptr);
  return memo.Get(now, [now] { return HttpDate(now); });
}

// Each thread keeps one buffer for reply heads and one for small files read to go out with
// their head: a reply then allocates neither, and an idle connection holds neither.
std::string& SpareHead() {
  thread_local std::string spare;
  return spare;
}
std::string& InlineScratch() {
  thread_local std::string scratch;
  return scratch;
}

// Empties a record in place: every request ends with this, and assigning a new record built,
// moved and destroyed a whole second one.
template <typename TRecord>
void Renew(TRecord& record) {
  static_assert(std::is_nothrow_default_constructible_v<TRecord>);
  std::destroy_at(&record);
  std::construct_at(&record);
}

// The file part of a reply: chosen by ServeFile in the handler, sent by the connection.
struct TFileBody {
  std::shared_ptr<const TFileFd> File;  // (a loop's kept file is shared with its other replies)
  std::uint64_t Offset = 0, Length = 0;
};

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

// One complete request, waiting for or running in the pool. Drop answers it when the pool
// stops before running it.
struct TJob {
  std::function<void()> Run;
  std::function<void()> Drop;
};

// The handler threads and the bounded queue in front of them: the request pool, and each lane
// another instance. Its threads share its ownership, and it keeps the event loops alive, so
// that handlers that outlive a stop still find both.
class TRequestPool : public std::enable_shared_from_this<TRequestPool> {
 public:
  explicit TRequestPool(std::vector<std::shared_ptr<asio::io_context>> loops) : loops_(std::move(loops)) {}

  void Start(std::size_t threads, std::size_t queue) {
    capacity_ = queue;
    for (std::size_t i = 0; i < threads; ++i)
      threads_.emplace_back([self = shared_from_this()] { self->Loop(); });
  }

  // Queues a job; false when the queue is full or the pool stops.
  bool Push(TJob job) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
  }

  // Takes no more jobs and drops the queued ones.
  void Close() {
    std::deque<TJob> dropped;
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
      dropped.swap(queue_);
    }
    wake_.notify_all();
    for (TJob& job : dropped)
      if (job.Drop) job.Drop();
  }

  std::size_t Depth() {
    std::lock_guard<std::mutex> guard(lock_);
    return queue_.size();
  }
  std::size_t Running() {
    std::lock_guard<std::mutex> guard(lock_);
    return running_;
  }

  // Waits up to `wait` for the running jobs and returns how many still run (their threads are
  // then left to end by themselves).
  std::size_t Wait(std::chrono::milliseconds wait) {
    std::size_t left;
    {
      std::unique_lock<std::mutex> guard(lock_);
      idle_.wait_for(guard, wait, [this] { return running_ == 0; });
      left = running_;
    }
    for (auto& t : threads_) {
      if (left == 0) t.join();
      else t.detach();
    }
    threads_.clear();
    return left;
  }

 private:
  void Loop() {
    for (;;) {
      TJob job;
      {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
      }
      job.Run();
      job = {};  // what the job holds goes before it counts as done
      std::lock_guard<std::mutex> guard(lock_);
      if (--running_ == 0) idle_.notify_all();
    }
  }

  std::vector<std::shared_ptr<asio::io_context>> loops_;
  std::mutex lock_;
  std::condition_variable wake_, idle_;
  std::deque<TJob> queue_;
  std::size_t capacity_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class TConnectionBase;

// What every connection of one run shares; connections hold it, so it outlives the run for
// handlers that were left behind.
struct TShared {
  THttpEvents Events;
  const TMimeTable* Mime = nullptr;
  THttpLimits Limits;
  TSessionLookup Sessions;
  TTrustedProxies Proxies;
  std::shared_ptr<asio::ssl::context> Tls;  // replaced under TlsLock when the files are read again
  std::mutex TlsLock;
  std::vector<std::weak_ptr<TRequestPool>> Pools;  // the request pool, then the lanes
  std::atomic<bool> Stopping{false};
  bool NoDelay = false;  // connections are accepted without delay already
  std::atomic<int> Connections{0};
  std::mutex RegistryLock;
  std::unordered_map<TConnectionBase*, std::weak_ptr<TConnectionBase>> Registry;

  void Status(const std::string& text) const {
    if (Events.OnStatus) Events.OnStatus(text);
  }
  // The pool of the lane the request is given; a lane that does not exist is the request pool.
  std::shared_ptr<TRequestPool> PoolFor(const THttpRequest& request) const {
    if (Pools.empty()) return nullptr;
    std::size_t lane = Events.OnLane && Pools.size() > 1 ? Events.OnLane(request) : 0;
    if (lane >= Pools.size()) lane = 0;
    return Pools[lane].lock();
  }
  std::shared_ptr<asio::ssl::context> CurrentTls() {
    std::lock_guard<std::mutex> guard(TlsLock);
    return Tls;
  }
};

class TConnectionBase : public std::enable_shared_from_this<TConnectionBase> {
 public:
  virtual ~TConnectionBase() = default;
  // Ends the connection if it waits for or reads a request; one that is busy with a request
  // ends after its reply. Any thread.
  virtual void StopNow() = 0;
};

// The files a loop keeps open, closed on a timer of the loop once they are no longer asked for.
struct TLoopFiles {
  explicit TLoopFiles(asio::io_context& io) : Sweeper(io) {}

  std::shared_ptr<const TFileFd> Open(const std::string& path, struct stat& st) {
    auto file = Files.Open(path, st, TOpenFiles::TClock::now());
    if (!sweeping_ && Files.Size() > 0) Sweep();
    return file;
  }

  TOpenFiles Files;
  asio::steady_timer Sweeper;

 private:
  void Sweep() {
    sweeping_ = true;
    Sweeper.expires_after(TOpenFiles::IdleTime);
    Sweeper.async_wait([this](error_code ec) {
      sweeping_ = false;
      if (!ec && Files.Sweep(TOpenFiles::TClock::now())) Sweep();
    });
  }
  bool sweeping_ = false;
};
// The kept files of the loop whose thread this is; none in other threads, which open each time.
thread_local TLoopFiles* LoopFilesHere = nullptr;

// Starts a streamed reply on the connection; empty where the handler runs in the loop's thread,
// which must never wait for the client.
using TStreamStart = std::function<std::shared_ptr<THttpStream>(THttpReply&)>;

// The handler's view of the exchange: it chooses the file of the reply, or streams its body.
class TExchange final : public THttpExchange {
 public:
  TExchange(const TMimeTable& mime, const THttpRequest& request, bool head, TFileBody& body,
            TStreamStart stream = {})
      : mime_(mime), request_(request), head_(head), body_(body), stream_(std::move(stream)) {}

  std::shared_ptr<THttpStream> StartStream(THttpReply& reply) override {
    return stream_ ? stream_(reply) : THttpExchange::StartStream(reply);
  }

  bool OpenFile(const std::string& path) override {
    // A FIFO must not hold the thread up until a writer comes: only regular files are opened.
    opened_ = LoopFilesHere ? LoopFilesHere->Open(path, openStat_) : OpenRegularFile(path, openStat_);
    if (!opened_) return false;
    openedPath_ = path;
    return true;
  }

  std::uint64_t ServeFile(const std::string& path, THttpReply& reply) override {
    std::shared_ptr<const TFileFd> file;
    struct stat st {};
    if (opened_ && path == openedPath_) {
      file = std::move(opened_);
      st = openStat_;
    } else {
      TFileFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!opened || ::fstat(opened.Fd, &st) != 0)
        throw std::runtime_error("Cannot open file " + path + ": " + std::strerror(errno));
      file = std::make_shared<const TFileFd>(std::move(opened));
    }
    TFileVersion version{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                         st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_ino)};
    TFileConditions conditions{request_.Header("If-None-Match"), request_.Header("If-Modified-Since"),
                               request_.Header("Range"), request_.Header("If-Range")};
    // A file that stands in for another document (the errors page) keeps the status the
    // handler gave it: it is never revalidated or ranged.
    const bool standIn = reply.Status != 200;
    TFileAnswer answer = AnswerFile(standIn ? TFileConditions{} : conditions, version);
    if (!standIn) reply.Status = answer.Status;
    reply.ContentType = MimeTypeOf(path);
    reply.ContentLength = answer.Length;
    if (answer.Status == 304) reply.ContentLength.reset();
    if (reply.Headers.empty()) {
      reply.Headers = std::move(answer.Headers);  // (as a plain file's reply has: no copies)
    } else {
      reply.Headers.insert(reply.Headers.end(), std::make_move_iterator(answer.Headers.begin()),
                           std::make_move_iterator(answer.Headers.end()));
    }
    reply.Sent = true;
    body_.File = std::move(file);
    body_.Offset = answer.Offset;
    body_.Length = head_ ? 0 : answer.Length;
    return body_.Length;
  }

 private:
  const std::string& MimeTypeOf(std::string_view path) { return mime_.TypeOf(path); }

  const TMimeTable& mime_;
  const THttpRequest& request_;
  bool head_;
  TFileBody& body_;
  TStreamStart stream_;
  std::shared_ptr<const TFileFd> opened_;  // by OpenFile, for the ServeFile of openedPath_
  std::string openedPath_;
  struct stat openStat_ {};
};

// One connection, over plain TCP or TLS: the same request handling for both streams. All its
// work runs in the thread of its loop, except a handler that runs in the pool.
template <bool Tls>
class TConnection final : public TConnectionBase {
  using TStream = std::conditional_t<Tls, beast::ssl_stream<tcp::socket>, TPlainSocket>;
  enum class TPhase { Handshake, Idle, Header, Body, Queued, Reply, Stream, Closing };

 public:
  // `socket` is not open yet where `fd`, the connection, is given: it takes the connection
  // once the loop has to wait for it (TLS always does, at once).
  TConnection(std::shared_ptr<TShared> shared, tcp::socket socket, int fd, tcp protocol, std::string address,
              std::uint16_t port)
      : s_(std::move(shared)),
        tls_(Tls ? s_->CurrentTls() : nullptr),
        stream_(MakeStream(std::move(socket))),
        timer_(Socket().get_executor()),
        loose_(fd),
        protocol_(protocol),
        address_(std::move(address)),
        port_(port) {}

  ~TConnection() override {
    {
      std::lock_guard<std::mutex> guard(s_->RegistryLock);
      s_->Registry.erase(this);
    }
    --s_->Connections;
    if (s_->Events.OnDisconnect) s_->Events.OnDisconnect();
  }

  void Begin() {
    {
      std::lock_guard<std::mutex> guard(s_->RegistryLock);
      s_->Registry.emplace(this, weak_from_this());
    }
    noDelay_ = s_->NoDelay;
    if (Tls && !noDelay_) {
      // The handshake's flights must not wait for acknowledgements.
      SetNoDelay();
    }
    // Nothing else knows the connection yet, so it may start on the accepting thread.
    Open();
  }

  void StopNow() override {
    asio::post(Socket().get_executor(), [self = Self()] {
      if (self->phase_ != TPhase::Queued && self->phase_ != TPhase::Reply) self->Close();
    });
  }

 private:
  std::shared_ptr<TConnection> Self() {
    return std::static_pointer_cast<TConnection>(shared_from_this());
  }
  TStream MakeStream(tcp::socket socket) {
    if constexpr (Tls) return TStream(std::move(socket), *tls_);
    else return TStream(std::move(socket));
  }
  tcp::socket& Socket() {
    if constexpr (Tls) return stream_.next_layer();
    else return stream_;
  }
  void SetNoDelay() {
    int on = 1;
    ::setsockopt(Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    noDelay_ = true;
  }
  int Fd() { return loose_.Fd >= 0 ? loose_.Fd : Socket().native_handle(); }
  // Hands the connection to the loop's poll set before the first wait on it: a connection that
  // is answered without waiting never enters it (nor leaves it), which spares two system calls.
  bool Attach() {
    if (loose_.Fd < 0) return true;
    error_code ec;
    Socket().assign(protocol_, loose_.Fd, ec);
    if (ec) return false;
    loose_.Fd = -1;
    return true;
  }
  void CloseSocket() {
    if (loose_.Fd >= 0) {
      ::close(loose_.Fd);
      loose_.Fd = -1;
      return;
    }
    error_code ignored;
    Socket().close(ignored);
  }
  std::string Peer() const { return address_ + ":" + std::to_string(port_); }
  const THttpLimits& Limits() const { return s_->Limits; }

  // The deadline of the current phase: when it passes, the pending operation is cancelled and
  // its handler sees timedOut_. The timer wakes at or before the deadline and, when the deadline
  // has moved later meanwhile, waits on; so renewing or clearing a deadline, as every request
  // does several times, costs no timer operation.
  void Arm(std::chrono::milliseconds after) {
    SetDeadline(after);
    Watch();
  }
  // A deadline not yet watched: a request that is answered without waiting for the client
  // needs no timer at all. Watch before waiting.
  void SetDeadline(std::chrono::milliseconds after) {
    timedOut_ = false;
    deadline_ = std::chrono::steady_clock::now() + after;
  }
  void Watch() {
    if (deadline_ != NoDeadline && (!waiting_ || wakeAt_ > deadline_)) Wait();
  }
  void Disarm() { deadline_ = NoDeadline; }
  // Disarms and ends a pending wait, which would keep the connection alive until it ends.
  void StopTimer() {
    Disarm();
    ++armed_;
    waiting_ = false;
    timer_.cancel();
  }
  void Wait() {
    waiting_ = true;
    wakeAt_ = deadline_;
    timer_.expires_at(wakeAt_);  // a wait still pending ends as cancelled and is ignored
    timer_.async_wait([self = Self(), gen = ++armed_](error_code ec) {
      if (gen != self->armed_) return;
      self->waiting_ = false;
      if (ec || self->deadline_ == NoDeadline) return;
      if (std::chrono::steady_clock::now() < self->deadline_) return self->Wait();
      self->timedOut_ = true;
      error_code ignored;
      self->Socket().cancel(ignored);
    });
  }

  void Open() {
    if (s_->Events.OnConnect) s_->Events.OnConnect();
    if (s_->Stopping) return Close();
    // The TLS handshake and the first header share the header deadline.
    SetDeadline(Limits().ClientTimeout);
    if constexpr (Tls) {
      Watch();
      phase_ = TPhase::Handshake;
      stream_.async_handshake(asio::ssl::stream_base::server, [self = Self()](error_code ec) {
        if (!ec) return self->ReadHeader();
        if (self->s_->Events.OnTlsStatus)
          self->s_->Events.OnTlsStatus("TLS handshake with " + self->Peer() + " failed: " +
                                       (self->timedOut_ ? std::string("timed out") : ec.message()));
        self->Close();
      });
    } else {
      ReadHeader();
    }
  }

  // Waits on a kept-alive connection for the next request; the header deadline starts with
  // its first byte.
  void ReadNext() {
    if (s_->Stopping) return Close();
    if (buffer_.size() > 0) {
      Arm(Limits().ClientTimeout);
      return ReadHeader();
    }
    phase_ = TPhase::Idle;
    if (!Attach()) return Close();
    Arm(Limits().KeepAliveTimeout);
    auto next = [self = Self()](error_code ec, std::size_t n) {
      if (ec) {
        if (self->timedOut_)
          self->s_->Status("Keep-alive connection from " + self->Peer() + " idle too long: closed");
        return self->Close();
      }
      self->buffer_.commit(n);
      self->Arm(self->Limits().ClientTimeout);
      self->ReadHeader();
    };
    if constexpr (Tls) stream_.async_read_some(buffer_.prepare(IdleReadBytes), std::move(next));
    else stream_.ReadIdle(buffer_.prepare(IdleReadBytes), drained_, std::move(next));
  }

  void ReadHeader() {
    phase_ = TPhase::Header;
    if (s_->Events.OnExchange) {
      // (The request line keeps its room: every request has one, of much the same length.)
      std::string line = std::move(record_.RequestLine);
      record_ = THttpExchangeRecord{};
      line.clear();
      record_.RequestLine = std::move(line);
      record_.Peer = address_;
      record_.Received = std::chrono::system_clock::now();
      started_ = std::chrono::steady_clock::now();
      recording_ = true;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(Limits().HeaderBytes));
    parser_->body_limit(Limits().BodyBytes);
    if (ParseNow()) return;
    if (!Attach()) return Close();
    Watch();
    drained_ = false;  // the loop meets the socket's events before the header is in
    http::async_read_header(stream_, buffer_, *parser_, [self = Self()](error_code ec, std::size_t) {
      if (ec) return self->Fail(ec, "header");
      self->OnHeader();
    });
  }

  // A header that is at hand (the bytes that woke a kept-alive connection, the first ones of a
  // new connection, a pipelined request) is read here: the read operation would hand it over
  // only after another round of the loop. True when it was handled; false leaves the header to
  // the read operation, with what was parsed kept in the parser.
  bool ParseNow() {
    // Not within a request that was read here: pipelined requests would nest without bound.
    if (parsingNow_) return false;
    if constexpr (!Tls) {
      if (buffer_.size() == 0) {
        // (The socket is non-blocking from its accept on; Asio does not know it.)
        auto space = buffer_.prepare(4096);
        ssize_t n = ::recv(Fd(), space.data(), space.size(), MSG_DONTWAIT);
        // A short read took all there was: what comes next raises an event.
        if (n < 0) drained_ = errno == EAGAIN || errno == EWOULDBLOCK;
        else drained_ = n > 0 && static_cast<std::size_t>(n) < space.size();
        if (n <= 0) return false;  // nothing yet (or an end the read operation meets again)
        buffer_.commit(static_cast<std::size_t>(n));
      }
    }
    if (buffer_.size() == 0) return false;
    error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec == http::error::need_more || (!ec && !parser_->is_header_done())) return false;
    parsingNow_ = true;
    if (ec) Fail(ec, "header");
    else OnHeader();
    parsingNow_ = false;
    // Only a reply sent before the loop met the socket's events again (above) may trust the
    // last read's account.
    drained_ = false;
    return true;
  }

  void OnHeader() {
    const auto& head = parser_->get();
    std::string method(head.method_string());
    if (recording_) {
      const auto target = head.target();
      record_.RequestLine.append(method).append(1, ' ').append(target.data(), target.size());
      record_.RequestLine.append(head.version() == 10 ? " HTTP/1.0" : " HTTP/1.1");
      const auto referrer = head[http::field::referer], agent = head[http::field::user_agent];
      record_.Referrer.assign(referrer.data(), referrer.size());
      record_.Agent.assign(agent.data(), agent.size());
    }
    if (method != "GET" && method != "POST" && method != "HEAD") {
      if (s_->Events.OnCommandOther) s_->Events.OnCommandOther(method);
      return Close();
    }
    auto length = parser_->content_length();
    if (length && *length > Limits().BodyBytes) return Refuse(413, "Request body too large");
    if (parser_->is_done()) return Handoff();
    // The body has the client time plus what the body limit allows a minute for its size.
    std::uint64_t size = length ? *length : Limits().BodyBytes;
    std::uint64_t perMinute = std::max<std::uint64_t>(Limits().BodyBytes, 1);
    if (!Attach()) return Close();
    Arm(Limits().ClientTimeout + std::chrono::milliseconds(size * 60000 / perMinute));
    phase_ = TPhase::Body;
    auto read = [self = Self()] {
      http::async_read(self->stream_, self->buffer_, *self->parser_, [self](error_code ec, std::size_t) {
        if (ec) return self->Fail(ec, "body");
        self->Handoff();
      });
    };
    if (LowerAscii(std::string(head[http::field::expect])) == "100-continue") {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(cont.data(), cont.size()),
                        [self = Self(), read](error_code ec, std::size_t) {
                          if (ec) return self->Close();
                          read();
                        });
    } else {
      read();
    }
  }

  void Fail(const error_code& ec, const char* phase) {
    if (timedOut_) return Refuse(408, std::string("Client too slow sending the ") + phase);
    if (ec == http::error::header_limit) return Refuse(431, "Request header too large");
    if (ec == http::error::body_limit) return Refuse(413, "Request body too large");
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated)
      return Close();  // the client went away, or the server stops: nobody to answer
    Refuse(400, std::string("Bad request (") + ec.message() + ")");
  }

  // The complete request: answered here when it is quick, else it goes to the pool.
  void Handoff() {
    Disarm();
    const auto& head = parser_->get();
    // (A request that was answered left the record empty; Method is set for every one.)
    if (!request_.Method.empty()) Renew(request_);
    request_.Method = std::string(head.method_string());
    TTarget target = SplitTarget(std::string_view(head.target().data(), head.target().size()));
    request_.Document = std::move(target.Document);
    request_.Headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
    // The headers the record names are taken on the way, the first of each name, by the
    // parser's own name table (letter case ignored).
    const std::string* host = nullptr;
    const std::string* authorization = nullptr;
    for (const auto& field : head) {
      const std::string& value =
          request_.Headers.emplace_back(std::string(field.name_string()), std::string(field.value())).second;
      switch (field.name()) {
        case http::field::cookie: request_.Cookies.push_back(value); break;
        case http::field::host: if (!host) host = &value; break;
        case http::field::authorization: if (!authorization) authorization = &value; break;
        default: break;
      }
    }
    // The one place where the request learns who its client is.
    TClientOrigin origin = ResolveClientOrigin(s_->Proxies, address_, port_, Tls, request_.Headers);
    request_.ClientAddress = std::move(origin.Address);
    request_.ClientPort = origin.Port;
    request_.Secure = origin.Secure;
    record_.Peer = request_.ClientAddress;  // the access log names the client, not its proxy
    if (host) request_.Host = *host;
    if (request_.Host.empty()) request_.Host = target.UriHost;
    if (!ParseAuthorization(authorization ? std::string_view(*authorization) : std::string_view(),
                            request_.UserName, request_.Password))
      return Close();  // another scheme than Basic: the connection ends without a reply
    record_.User = request_.UserName;
    SetRequestParams(request_, std::move(parser_->get().body()), std::move(target.Query));
    headOnly_ = request_.Method == "HEAD";
    http11_ = head.version() >= 11;
    keepAlive_ = Limits().KeepAlive && head.keep_alive() && ++served_ < Limits().KeepAliveRequests;
    parser_.reset();
    if (keepAlive_ && !noDelay_) {
      // A kept-alive reply must not wait for the client's acknowledgement of the one before;
      // a closing one is pushed out by the close anyway.
      SetNoDelay();
    }
    if (s_->Events.OnQuickCommand && !s_->Sessions && !s_->Stopping && AnswerHere()) return;
    phase_ = TPhase::Queued;
    // A connection that closes after this reply is ended by the pool thread, and a pending wait
    // would keep it alive; one that stays open keeps its wait (it finds no deadline meanwhile).
    waitKept_ = keepAlive_;
    if (!waitKept_) StopTimer();
    auto pool = s_->PoolFor(request_);
    auto self = Self();
    TJob job{[self] { self->RunHandler(); },
             [self] {
               asio::post(self->Socket().get_executor(),
                          [self] { self->Refuse(503, "Server stopping, request not run", "5"); });
             }};
    if (!pool || !pool->Push(std::move(job))) {
      if (s_->Stopping) Refuse(503, "Server stopping, request not run", "5");
      else Refuse(503, "Request queue full", "1");
    }
  }

  // In a pool thread.
  void RunHandler() {
    bool streamed = false;
    Answer([this](THttpRequest& rq, THttpReply& rp, THttpExchange& ex) {
      // (Inside the answer: a store that cannot be reached answers 503.)
      if (s_->Sessions) rq.Session = s_->Sessions(rq.Cookies, rq.ClientAddress);
      if (s_->Events.OnCommandGet) s_->Events.OnCommandGet(rq, rp, ex);
      return true;
    }, &streamed);
    if (streamed) return;  // the loop writes the streamed reply and goes on from there
    // The connection belongs to this thread until the reply is handed back: on plain TCP what
    // goes out without waiting is written from here, which spares the loop a wake-up.
    if constexpr (!Tls) {
      if (WriteNow()) {
        // (keepAlive_ may have been cleared by a stop meanwhile.)
        if (keepAlive_ || waitKept_) return asio::post(Socket().get_executor(), [self = Self()] { self->Sent(); });
        Report();
        CloseSocket();  // the last reference ends the connection
        return;
      }
    }
    asio::post(Socket().get_executor(), [self = Self()] { self->Resume(); });
  }

  // Offers the request to the quick handler, in the loop's thread; false when it declined.
  bool AnswerHere() {
    if (!Answer(s_->Events.OnQuickCommand)) return false;
    phase_ = TPhase::Reply;
    if constexpr (!Tls) {
      if (WriteNow()) {
        Sent();
        return true;
      }
    }
    Resume();
    return true;
  }

  // Runs a handler and prepares its reply; false when the handler declined the request. With
  // `streamed` (in a pool thread) the handler may stream its reply, which sets it.
  template <typename THandler>
  bool Answer(const THandler& handler, bool* streamed = nullptr) {
    THttpReply reply;
    TFileBody file;
    std::shared_ptr<TStreamQueue> stream;
    TStreamStart start;
    if (streamed)
      start = [this, &stream](THttpReply& rp) {
        if (!stream) stream = OpenStream(rp);
        return std::static_pointer_cast<THttpStream>(stream);
      };
    TExchange exchange(*s_->Mime, request_, headOnly_, file, std::move(start));
    try {
      if (!handler(request_, reply, exchange)) return false;
    } catch (const EServiceUnavailable&) {
      if (stream) return EndStream(*stream, false, streamed);
      // No cookie goes out: a session the store did not take is no session. The service
      // itself reports its outage, once, not once per request.
      reply = THttpReply{};
      reply.Status = 503;
      reply.ContentText = ErrorPage(503);
      reply.Headers.emplace_back("Retry-After", "1");
      file = TFileBody{};
    } catch (const std::exception& e) {
      if (stream) return EndStream(*stream, false, streamed);
      // A session started for this request keeps its cookie, or the browser starts another.
      std::string cookie = std::move(reply.SessionCookie);
      reply = THttpReply{};
      reply.SessionCookie = std::move(cookie);
      reply.Status = 500;
      reply.ContentText = e.what();
      file = TFileBody{};
    }
    if (stream) return EndStream(*stream, true, streamed);
    Renew(request_);  // an idle connection holds no session
    Prepare(reply, std::move(file), false);
    return true;
  }

  // A streamed reply, after its handler returned: its end (or, when the handler failed half way,
  // its abort; the head is out, so no other reply can follow).
  bool EndStream(TStreamQueue& stream, bool whole, bool* streamed) {
    if (whole) stream.End();
    else stream.Abort();
    Renew(request_);
    *streamed = true;
    // Only now may the loop read the next request into request_.
    stream.Release();
    return true;
  }

  // In the pool thread, when the handler starts a streamed reply: the head is formatted here and
  // queued, and the loop starts writing.
  std::shared_ptr<TStreamQueue> OpenStream(const THttpReply& reply) {
    const TStreamFraming framing = ChooseStreamFraming(reply, headOnly_, http11_, keepAlive_ && !s_->Stopping);
    if (framing == TStreamFraming::Close || s_->Stopping) keepAlive_ = false;
    record_.Status = reply.AuthRealm.empty() ? reply.Status : 401;
    record_.Bytes = 0;
    std::weak_ptr<TConnectionBase> weak = weak_from_this();
    auto executor = Socket().get_executor();
    auto stream = std::make_shared<TStreamQueue>(
        FormatStreamHead(reply, NowDate(), framing, keepAlive_), framing, reply.ContentLength.value_or(0),
        [weak, executor] {
          if (auto self = weak.lock())
            asio::post(executor, [self] { static_cast<TConnection&>(*self).StreamPump(); });
        });
    asio::post(executor, [self = Self(), stream] { self->StreamBegin(stream); });
    return stream;
  }

  // In the loop's thread from here on: the streamed reply is written as its pieces come.
  void StreamBegin(std::shared_ptr<TStreamQueue> stream) {
    if (phase_ == TPhase::Closing || s_->Stopping) {
      // A stopping server cuts the reply, and its producer stops with it.
      stream->Fail();
      return Close();
    }
    phase_ = TPhase::Stream;
    streamQueue_ = std::move(stream);
    streamOut_.clear();
    streamAt_ = 0;
    windowBytes_ = 0;
    linger_ = false;
    StreamPump();
  }

  // Writes what the handler queued, a window at a time so that a reader that keeps taking it
  // keeps its deadline, and ends the reply once the handler has ended it.
  void StreamPump() {
    if (phase_ != TPhase::Stream || streamWriting_) return;
    if (streamAt_ == streamOut_.size()) {
      std::uint64_t body = 0;
      switch (streamQueue_->Take(streamOut_, body)) {
        case TStreamQueue::TTake::Write:
          streamAt_ = 0;
          streamBody_ = body;
          break;
        case TStreamQueue::TTake::Wait:
          Disarm();  // the handler is slow now, not the client
          return;
        case TStreamQueue::TTake::Done:
          streamQueue_.reset();
          streamOut_ = std::string();
          return Sent();
        case TStreamQueue::TTake::Broken:
          keepAlive_ = false;
          return Close();
      }
    }
    if (!Attach()) return Close();
    if (deadline_ == NoDeadline) Arm(Limits().ClientTimeout);
    const std::size_t size = std::min<std::size_t>(streamOut_.size() - streamAt_, ReplyWindowBytes);
    streamWriting_ = true;
    asio::async_write(stream_, asio::buffer(streamOut_.data() + streamAt_, size),
                      [self = Self()](error_code ec, std::size_t written) {
                        self->streamWriting_ = false;
                        if (ec) return self->WriteFailed();
                        self->streamAt_ += written;
                        // The access log counts the body bytes that went out.
                        if (self->streamAt_ == self->streamOut_.size()) self->record_.Bytes += self->streamBody_;
                        self->streamQueue_->Written(written);
                        self->Progress(written);
                        self->StreamPump();
                      });
  }

  // A refusal of the layer's own: a short page, then a close after reading a little more of
  // what the client still sends, so that the reply is not lost to a reset.
  void Refuse(int status, const std::string& why, const char* retryAfter = nullptr) {
    if (phase_ == TPhase::Closing) return;
    s_->Status(why + " from " + Peer() + ": " + std::to_string(status) + " " + ReasonPhrase(status));
    if (Tls && phase_ == TPhase::Handshake) return Close();
    THttpReply reply;
    reply.Status = status;
    reply.ContentText = ErrorPage(status);
    if (retryAfter) reply.Headers.emplace_back("Retry-After", retryAfter);
    keepAlive_ = false;
    headOnly_ = false;
    SendReply(std::move(reply), TFileBody{}, status != 503);
  }

  void SendReply(THttpReply reply, TFileBody file, bool linger) {
    if (phase_ == TPhase::Closing) return;
    Prepare(reply, std::move(file), linger);
    Resume();
  }

  // The bytes of the reply: head, and a text body (taken from `reply`) or a file part.
  void Prepare(THttpReply& reply, TFileBody file, bool linger) {
    linger_ = linger;
    if (s_->Stopping) keepAlive_ = false;
    if (head_.capacity() < SpareHead().capacity()) head_.swap(SpareHead());
    head_.clear();
    AppendReplyHead(head_, reply, NowDate(), keepAlive_);
    file_ = std::move(file);
    if (file_.File || headOnly_) body_.clear();
    else body_ = std::move(reply.ContentText);
    record_.Status = reply.Status;
    record_.Bytes = body_.size() + file_.Length;
  }

  // Plain TCP: writes what goes without waiting; true when the whole reply is out.
  bool WriteNow() {
    int fd = Fd();
    // A small file is read into the thread's buffer; what does not go now moves into body_.
    const bool inlined = body_.empty() && InlineSmallFile(InlineScratch());
    std::string_view body = inlined ? std::string_view(InlineScratch()) : std::string_view(body_);
    while (!head_.empty() || !body.empty()) {
      iovec pieces[2] = {{head_.data(), head_.size()}, {const_cast<char*>(body.data()), body.size()}};
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = 2;
      // The head goes at once, not held back (MSG_MORE) for the file's first bytes: on a
      // connection without delay a held head made the kernel's work for the sendfile after it
      // grow by half for a 100 KiB file, and a closing connection's last bytes leave with the
      // close anyway.
      ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The loop waits, or meets the failure again, with the rest.
        if (inlined) body_.assign(body);
        else body_.erase(0, body_.size() - body.size());
        return false;
      }
      std::size_t fromHead = std::min(static_cast<std::size_t>(n), head_.size());
      head_.erase(0, fromHead);
      body.remove_prefix(static_cast<std::size_t>(n) - fromHead);
    }
    body_.clear();
    while (file_.Length > 0) {
      off_t offset = static_cast<off_t>(file_.Offset);
      ssize_t n = ::sendfile(fd, file_.File->Fd, &offset, std::min<std::uint64_t>(file_.Length, 1 << 30));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      file_.Offset += static_cast<std::uint64_t>(n);
      file_.Length -= static_cast<std::uint64_t>(n);
    }
    file_ = TFileBody{};
    return !linger_;
  }

  // A small file is read into the reply to go out with its head in one send: one segment
  // instead of two for the kernel and the client, where the file alone is cheaper to copy than
  // a second segment. A file that no longer has its length is left to sendfile, which ends the
  // connection on it.
  bool InlineSmallFile(std::string& to) {
    if (!file_.File || file_.Length == 0 || file_.Length > InlineFileBytes) return false;
    to.resize(file_.Length);
    ssize_t n;
    do n = ::pread(file_.File->Fd, to.data(), to.size(), static_cast<off_t>(file_.Offset));
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(to.size())) return false;
    file_ = TFileBody{};
    return true;
  }

  // Writes the rest of a prepared reply on the loop.
  void Resume() {
    if (phase_ == TPhase::Closing) return;
    phase_ = TPhase::Reply;
    if (head_.empty() && body_.empty()) return SendFile();
    // A text reply goes in one write; its deadline grows with its size at the reply rate.
    std::uint64_t windows = (head_.size() + body_.size()) / ReplyWindowBytes;
    Arm(Limits().ClientTimeout * static_cast<long>(1 + windows));
    if (!Attach()) return Close();
    std::array<asio::const_buffer, 2> pieces{asio::buffer(head_), asio::buffer(body_)};
    asio::async_write(stream_, pieces, [self = Self()](error_code ec, std::size_t) {
      if (ec) return self->WriteFailed();
      self->SendFile();
    });
  }

  void SendFile() {
    windowBytes_ = 0;
    if (file_.Length == 0) return Sent();
    Arm(Limits().ClientTimeout);
    if constexpr (Tls) {
      SendFileChunk();
    } else {
      SendFileDirect();
    }
  }

  // Plain TCP: the kernel copies from the file to the socket.
  void SendFileDirect() {
    int fd = Fd();
    while (file_.Length > 0) {
      off_t offset = static_cast<off_t>(file_.Offset);
      ssize_t n = ::sendfile(fd, file_.File->Fd, &offset, std::min<std::uint64_t>(file_.Length, 1 << 30));
      if (n > 0) {
        file_.Offset += static_cast<std::uint64_t>(n);
        file_.Length -= static_cast<std::uint64_t>(n);
        Progress(static_cast<std::uint64_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!Attach()) return Close();
        Socket().async_wait(tcp::socket::wait_write, [self = Self()](error_code ec) {
          if (ec) return self->WriteFailed();
          self->SendFileDirect();
        });
        return;
      }
      return Close();  // the file shrank, or the client went away
    }
    Sent();
  }

  // TLS: the file passes through the program in pieces.
  void SendFileChunk() {
    chunk_.resize(ReplyWindowBytes);
    ssize_t n;
    do n = ::pread(file_.File->Fd, chunk_.data(), std::min<std::uint64_t>(chunk_.size(), file_.Length),
                   static_cast<off_t>(file_.Offset));
    while (n < 0 && errno == EINTR);
    if (n <= 0) return Close();
    asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<std::size_t>(n)),
                      [self = Self()](error_code ec, std::size_t written) {
                        if (ec) return self->WriteFailed();
                        self->file_.Offset += written;
                        self->file_.Length -= written;
                        self->Progress(written);
                        if (self->file_.Length == 0) return self->Sent();
                        self->SendFileChunk();
                      });
  }

  // A reply must keep moving: each window of bytes taken renews the deadline.
  void Progress(std::uint64_t bytes) {
    windowBytes_ += bytes;
    if (windowBytes_ >= ReplyWindowBytes) {
      windowBytes_ = 0;
      Arm(Limits().ClientTimeout);
    }
  }

  void WriteFailed() {
    if (timedOut_) s_->Status("Client too slow reading the reply: " + Peer() + " closed");
    Close();
  }

  // The reply is out: the next request, or the end.
  void Sent() {
    Disarm();
    Report();
    file_ = TFileBody{};
    // The head's buffer serves the thread's next reply.
    head_.clear();
    if (head_.capacity() > SpareHead().capacity() && head_.capacity() <= 4096) head_.swap(SpareHead());
    head_ = std::string();
    body_ = std::string();
    chunk_ = std::vector<char>();
    if (linger_) return Linger();
    if (keepAlive_ && !s_->Stopping) {
      // Idle connections stay small: a buffer that a big request made grow goes, one of the
      // size the wait for the next request takes stays (it would be taken again at once).
      if (buffer_.size() == 0 && buffer_.capacity() > IdleReadBytes) buffer_.shrink_to_fit();
      return ReadNext();
    }
    Finish();
  }

  // Ends the connection after a reply: TLS says close_notify first, briefly.
  void Finish() {
    phase_ = TPhase::Closing;
    if constexpr (Tls) {
      Arm(1000ms);
      stream_.async_shutdown([self = Self()](error_code) { self->Close(); });
    } else {
      Close();
    }
  }

  void Linger() {
    phase_ = TPhase::Closing;
    ::shutdown(Fd(), SHUT_WR);
    Arm(500ms);
    Drain(64);
  }
  void Drain(int reads) {
    if (reads == 0) return Close();
    if (!Attach()) return Close();
    chunk_.resize(4096);
    Socket().async_read_some(asio::buffer(chunk_), [self = Self(), reads](error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Drain(reads - 1);
    });
  }

  // Hands the exchange to the observer once, when a reply was prepared for it; a reply cut
  // short counts only the file bytes that went out.
  void Report() {
    if (!recording_) return;
    recording_ = false;
    if (record_.Status == 0) return;  // closed without a reply: not an answered request
    record_.Bytes -= std::min(record_.Bytes, file_.Length);
    record_.Duration = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started_);
    s_->Events.OnExchange(record_);
  }

  void Close() {
    if (streamQueue_) {
      streamQueue_->Fail();  // a handler waiting to push stops
      streamQueue_.reset();
    }
    Report();
    phase_ = TPhase::Closing;
    StopTimer();
    CloseSocket();
  }

  std::shared_ptr<TShared> s_;
  std::shared_ptr<asio::ssl::context> tls_;  // the context it was accepted with, kept for its life
  TStream stream_;
  static constexpr auto NoDeadline = std::chrono::steady_clock::time_point::max();
  asio::steady_timer timer_;
  TFileFd loose_;  // the connection while the socket does not hold it yet
  tcp protocol_;
  std::chrono::steady_clock::time_point deadline_ = NoDeadline, wakeAt_;
  bool waiting_ = false;  // a wait for wakeAt_ is pending
  std::uint64_t armed_ = 0;
  bool timedOut_ = false;
  std::string address_;
  std::uint16_t port_;
  TPhase phase_ = TPhase::Header;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  THttpRequest request_;
  int served_ = 0;  // requests taken on this connection
  bool keepAlive_ = false;
  bool noDelay_ = false;
  bool waitKept_ = false;  // the deadline's wait stayed pending while the pool runs the request
  bool headOnly_ = false;
  bool http11_ = true;
  bool linger_ = false;
  bool parsingNow_ = false;  // a request read by ParseNow is being handled
  // Plain TCP: a short read of the connection's own emptied the socket, and the loop has not
  // met the socket's events since (the next data raises an event).
  bool drained_ = false;
  std::string head_, body_;
  TFileBody file_;
  std::vector<char> chunk_;
  std::uint64_t windowBytes_ = 0;
  // A streamed reply: its queue, the bytes taken from it and how far they are written.
  std::shared_ptr<TStreamQueue> streamQueue_;
  std::string streamOut_;
  std::size_t streamAt_ = 0;
  std::uint64_t streamBody_ = 0;  // the body's own bytes among those taken
  bool streamWriting_ = false;
  bool recording_ = false;  // an exchange is under way and the observer wants it
  THttpExchangeRecord record_;
  std::chrono::steady_clock::time_point started_;
};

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
    if (tls)
      std::make_shared<TConnection<true>>(Shared, std::move(socket), -1, loop.Protocol, address, peer.port())->Begin();
    else
      std::make_shared<TConnection<false>>(Shared, std::move(socket), fd, loop.Protocol, address, peer.port())->Begin();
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
