// An HTTP/1.1 connection on the event loop, over plain TCP or TLS: reads each request with
// Beast's parser within its deadlines, answers it in the loop or hands it to the pool, and
// writes the reply (a text, a file, a streamed body).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "http/Compression.h"
#include "http/Connection.h"
#include "http/RequestLine.h"
#include "http/FileReply.h"
#include "http/Http2Connection.h"
#include "http/LoopSockets.h"
#include "http/Tls.h"
#include "http/RequestParse.h"
#include "parser/ParserData.h"

namespace tessera::http_detail {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using loop_sockets::TPlainSocket;

namespace {

// One connection, over plain TCP or TLS: the same request handling for both streams. All its
// work runs in the thread of its loop, except a handler that runs in the pool.
template <bool Tls>
class TConnection final : public TConnectionBase {
  using TStream = std::conditional_t<Tls, beast::ssl_stream<tcp::socket>, TPlainSocket>;
  // The phases of the connection, what each waits for and under which deadline:
  //   Handshake  the TLS handshake                  the client time (shared with the first header)
  //   Idle       a kept-alive connection's next request   the kept-alive time
  //   Header     the request line and headers       the client time
  //   Body       the request body                   the client time and the body's own allowance
  //   Queued     the handler, queued or running in the pool  none (the handler's own limits)
  //   Reply      the reply written (head, text, file)  the client time per window of bytes
  //   Stream     a streamed reply, as its handler produces it  likewise while bytes wait
  //   Closing    the last bytes out, then the end   a short one
  // Every change of phase goes through Enter; the moves it may make are the table below.
  enum class TPhase { Handshake, Idle, Header, Body, Queued, Reply, Stream, Closing };
  static constexpr int Phases = 8;
  static constexpr bool Moves[Phases][Phases] = {
      //             Handshake Idle  Header Body   Queued Reply  Stream Closing
      /* Handshake */ {false, false, true,  false, false, false, false, true},
      /* Idle      */ {false, false, true,  false, false, false, false, true},
      /* Header    */ {false, false, true,  true,  true,  true,  false, true},
      /* Body      */ {false, false, false, false, true,  true,  false, true},
      /* Queued    */ {false, true,  true,  false, false, true,  true,  true},
      /* Reply     */ {false, true,  true,  false, false, true,  false, true},
      /* Stream    */ {false, true,  true,  false, false, false, false, true},
      /* Closing   */ {false, false, false, false, false, false, false, true},
  };
  void Enter(TPhase next) {
    assert(Moves[static_cast<int>(phase_)][static_cast<int>(next)] && "a move the phase table does not have");
    phase_ = next;
  }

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
    if (handedOver_) return;  // the connection lives on as HTTP/2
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

  // Called from the stopping thread, while the loop may be handing the socket over: only the
  // timer, which stays, is touched here. A connection handed over has no socket left; the
  // HTTP/2 connection that took it is stopped on its own.
  void StopNow() override {
    asio::post(timer_.get_executor(), [self = Self()] {
      if (self->handedOver_) return;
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
      stream_.async_handshake(asio::ssl::stream_base::server, [self = Self()](error_code ec) {
        if (!ec && self->Limits().Http2 && ChoseHttp2(self->stream_.native_handle())) return self->HandOver({});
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
    Enter(TPhase::Idle);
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
    Enter(TPhase::Header);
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
    // Other methods are the handler's to answer too (405, 501, or a program that takes them).
    if (method != "GET" && method != "POST" && method != "HEAD" && s_->Events.OnCommandOther)
      s_->Events.OnCommandOther(method);
    auto length = parser_->content_length();
    if (length && *length > Limits().BodyBytes) return Refuse(413, "Request body too large");
    if (parser_->is_done()) return Handoff();
    // The body has the client time plus what the body limit allows a minute for its size.
    std::uint64_t size = length ? *length : Limits().BodyBytes;
    std::uint64_t perMinute = std::max<std::uint64_t>(Limits().BodyBytes, 1);
    if (!Attach()) return Close();
    Arm(Limits().ClientTimeout + std::chrono::milliseconds(size * 60000 / perMinute));
    Enter(TPhase::Body);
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
    // The HTTP/2 preface fails as a request line of an unknown version, before the parser takes
    // any of it: a client that knows the server speaks HTTP/2 on plain TCP.
    if (!Tls && ec == http::error::bad_version && served_ == 0 && Limits().Http2Cleartext) {
      const auto data = buffer_.data();
      std::string received(static_cast<const char*>(data.data()), data.size());
      if (received.starts_with("PRI * HTTP/2.0\r\n")) return HandOver(std::move(received));
    }
    if (ec == http::error::header_limit) {
      // The parser takes the request line once it is whole: one it never took was too long.
      if (parser_ && parser_->get().method_string().empty()) return Refuse(414, "Request target too long");
      return Refuse(431, "Request header too large");
    }
    if (ec == http::error::bad_version && phase_ == TPhase::Header) {
      switch (MendVersion(static_cast<char*>(buffer_.data().data()), buffer_.size())) {
        case TLineVersion::Mended: return ReadHeader();  // a later HTTP/1.x is served as 1.1
        case TLineVersion::TooHigh: return Refuse(505, "HTTP version not supported");
        case TLineVersion::Unreadable: break;
      }
    }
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
    int hosts = 0;
    for (const auto& field : head) {
      const std::string& value =
          request_.Headers.emplace_back(std::string(field.name_string()), std::string(field.value())).second;
      switch (field.name()) {
        case http::field::cookie: request_.Cookies.push_back(value); break;
        case http::field::host: if (!host) host = &value; ++hosts; break;
        case http::field::authorization: if (!authorization) authorization = &value; break;
        default: break;
      }
    }
    // An HTTP/1.1 request names exactly one host.
    if (head.version() >= 11 && hosts != 1)
      return Refuse(400, hosts == 0 ? "Request without Host" : "Request with more than one Host");
    // The one place where the request learns who its client is.
    TClientOrigin origin = ResolveClientOrigin(s_->Proxies, address_, port_, Tls, request_.Headers);
    request_.ClientAddress = std::move(origin.Address);
    request_.ClientPort = origin.Port;
    request_.Secure = origin.Secure;
    request_.ForwardedHost = std::move(origin.Host);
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
    Enter(TPhase::Queued);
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

  // The client speaks HTTP/2: the connection goes on as an HTTP/2 one, with the socket, the
  // peer and the bytes `received` already (plain TCP).
  void HandOver(std::string received) {
    StopTimer();
    Enter(TPhase::Closing);
    if (!Attach()) return Close();
    handedOver_ = true;
    if constexpr (Tls) {
      BeginHttp2(s_, std::move(stream_), tls_, address_, port_);
    } else {
      BeginHttp2(s_, tcp::socket(std::move(static_cast<tcp::socket&>(stream_))), address_, port_, std::move(received));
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
    Enter(TPhase::Reply);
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
    std::shared_ptr<THttpStream> front;  // what the handler pushes to: the queue, or a compressor before it
    TStreamStart start;
    if (streamed)
      start = [this, &stream, &front](THttpReply& rp) {
        if (!stream)
          front = OpenStreamFront(rp, request_, Limits().Compression, headOnly_, stream,
                                  [this](const THttpReply& head) { return OpenStream(head); });
        return front;
      };
    TExchange exchange(*s_->Mime, s_->Limits.Compression, request_, headOnly_, file, std::move(start));
    switch (RunGuarded(handler, request_, reply, exchange, file, stream)) {
      case TOutcome::Declined: return false;
      case TOutcome::Cut: return EndStream(*stream, *front, false, streamed);
      case TOutcome::Answered: break;
    }
    if (stream) return EndStream(*stream, *front, true, streamed);
    CompressReply(reply, request_.Header("Accept-Encoding"), Limits().Compression);
    Renew(request_);  // an idle connection holds no session
    Prepare(reply, std::move(file), false);
    return true;
  }

  // A streamed reply, after its handler returned: its end (or, when the handler failed half way,
  // its abort; the head is out, so no other reply can follow).
  bool EndStream(TStreamQueue& stream, THttpStream& front, bool whole, bool* streamed) {
    if (whole) front.End();
    else front.Abort();
    Renew(request_);
    *streamed = true;
    // Only now may the loop read the next request into request_.
    stream.Release();
    return true;
  }

  // In the pool thread, when the handler starts a streamed reply: the head is formatted here and
  // queued, and the loop starts writing.
  std::shared_ptr<TStreamQueue> OpenStream(const THttpReply& reply) {
    // A HEAD gets the head a GET would get (its length or its chunking); the body the handler
    // still produces is dropped.
    const TStreamFraming framing = ChooseStreamFraming(reply, false, http11_);
    if (framing == TStreamFraming::Close || s_->Stopping) keepAlive_ = false;
    record_.Status = reply.AuthRealm.empty() ? reply.Status : 401;
    record_.Bytes = 0;
    std::weak_ptr<TConnectionBase> weak = weak_from_this();
    auto executor = Socket().get_executor();
    auto stream = std::make_shared<TStreamQueue>(
        FormatStreamHead(reply, NowDate(), framing, keepAlive_, s_->Limits.ReplyHeaders.LinesFor(reply, Tls)),
        headOnly_ ? TStreamFraming::None : framing,
        reply.ContentLength.value_or(0),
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
    Enter(TPhase::Stream);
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
    AppendReplyHead(head_, reply, NowDate(), keepAlive_, s_->Limits.ReplyHeaders.LinesFor(reply, Tls));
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
    // (What does not go now is left to SendFileDirect, which waits or fails on it.)
    if (file_.Length > 0 && SendFileNow(fd, file_, [](std::uint64_t) {}) != TFileSent::Done) return false;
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
    if (ReadFilePart(file_, to.data(), to.size()) != static_cast<ssize_t>(to.size())) return false;
    file_ = TFileBody{};
    return true;
  }

  // Writes the rest of a prepared reply on the loop.
  void Resume() {
    if (phase_ == TPhase::Closing) return;
    Enter(TPhase::Reply);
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
    switch (SendFileNow(Fd(), file_, [this](std::uint64_t n) { Progress(n); })) {
      case TFileSent::Done:
        return Sent();
      case TFileSent::Wait:
        if (!Attach()) return Close();
        Socket().async_wait(tcp::socket::wait_write, [self = Self()](error_code ec) {
          if (ec) return self->WriteFailed();
          self->SendFileDirect();
        });
        return;
      case TFileSent::Failed:
        return Close();  // the file shrank, or the client went away
    }
  }

  // TLS: the file passes through the program in pieces.
  void SendFileChunk() {
    chunk_.resize(ReplyWindowBytes);
    const ssize_t n = ReadFilePart(file_, chunk_.data(), chunk_.size());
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
    Enter(TPhase::Closing);
    if constexpr (Tls) {
      Arm(1000ms);
      stream_.async_shutdown([self = Self()](error_code) { self->Close(); });
    } else {
      Close();
    }
  }

  void Linger() {
    Enter(TPhase::Closing);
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
    Enter(TPhase::Closing);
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
  TPhase phase_ = Tls ? TPhase::Handshake : TPhase::Header;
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
  bool handedOver_ = false;  // to an HTTP/2 connection
  THttpExchangeRecord record_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

void BeginConnection(std::shared_ptr<TShared> shared, tcp::socket socket, int fd, tcp protocol,
                     std::string address, std::uint16_t port, bool tls) {
  if (tls)
    std::make_shared<TConnection<true>>(std::move(shared), std::move(socket), -1, protocol, std::move(address), port)
        ->Begin();
  else
    std::make_shared<TConnection<false>>(std::move(shared), std::move(socket), fd, protocol, std::move(address), port)
        ->Begin();
}

}  // namespace tessera::http_detail
