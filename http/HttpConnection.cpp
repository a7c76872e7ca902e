// A connection on the event loop, over plain TCP or TLS: it owns the socket, the one timer of its
// deadlines, its read buffer and the writing of replies (texts, files, streamed bodies), and runs
// one protocol codec chosen once: HTTP/1.1 (Http1Codec.h), or HTTP/2 (Http2Codec.h) after a TLS
// handshake that chose "h2" or, on plain TCP, a first request that is the HTTP/2 preface. Each
// whole request goes to the quick handler in the loop or to the pool.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "http/Compression.h"
#include "http/Connection.h"
#include "http/FileReply.h"
#include "http/Http1Codec.h"
#include "http/Http2Codec.h"
#include "http/LoopSockets.h"
#include "http/Tls.h"

namespace tessera::http_detail {

namespace beast = boost::beast;
using namespace std::chrono_literals;
using loop_sockets::TPlainSocket;

namespace {

// What one read of an HTTP/2 session takes from the socket, and what one write gives it at most.
constexpr std::size_t SessionReadBytes = 16 * 1024;
constexpr std::size_t SessionWriteBytes = 64 * 1024;
// An HTTP/2 session's deadlines (the codec's and its streams') are looked at this often.
constexpr auto SessionTickEvery = 1s;
// How long a connection that sent its last bytes reads what the client still sends, so that
// they are not lost to a reset: after an HTTP/1.1 refusal, after an HTTP/2 GOAWAY.
constexpr auto RefusalLinger = 500ms;
constexpr auto GoAwayLinger = 1000ms;

// One connection. All its work runs in the thread of its loop, except a handler that runs in
// the pool (which owns the connection's request and reply while it runs).
template <bool Tls>
class TConnection final : public TConnectionBase, private TH2Codec::THost {
  using TStream = std::conditional_t<Tls, beast::ssl_stream<tcp::socket>, TPlainSocket>;
  using TParsed = THttp1Codec::TParsed;

  // The phases of the connection, what each waits for and under which deadline:
  //   Handshake  the TLS handshake                  the client time (shared with the first header)
  //  HTTP/1.1:
  //   Idle       a kept-alive connection's next request   the kept-alive time
  //   Header     the request line and headers       the client time
  //   Body       the request body                   the client time and the body's own allowance
  //   Queued     the handler, queued or running in the pool  none (the handler's own limits)
  //   Reply      the reply written (head, text, file)  the client time per window of bytes
  //   Stream     a streamed reply, as its handler produces it  likewise while bytes wait
  //  HTTP/2:
  //   Session    reading and writing what the codec has  a tick, at which the codec looks at its
  //              own deadlines and its streams'
  //  Either:
  //   Lingering  the last reply (a refusal, a GOAWAY) is out: what the client still sends is
  //              read a while and dropped                 a short one
  //   Finishing  TLS says close_notify                   a short one
  //   Closed     the socket is closed; what still comes back (a handler's reply) is dropped
  // Every change of phase goes through Enter; the moves it may make are the table below.
  enum class TPhase { Handshake, Idle, Header, Body, Queued, Reply, Stream, Session, Lingering, Finishing, Closed };
  static constexpr unsigned To(TPhase phase) { return 1u << static_cast<int>(phase); }
  static constexpr unsigned Ends = To(TPhase::Lingering) | To(TPhase::Finishing) | To(TPhase::Closed);
  static constexpr unsigned Moves[] = {
      /* Handshake */ To(TPhase::Header) | To(TPhase::Session) | To(TPhase::Closed),
      /* Idle      */ To(TPhase::Header) | To(TPhase::Closed),
      /* Header    */ To(TPhase::Header) | To(TPhase::Body) | To(TPhase::Queued) | To(TPhase::Reply) |
                      To(TPhase::Session) | To(TPhase::Closed),
      /* Body      */ To(TPhase::Queued) | To(TPhase::Reply) | To(TPhase::Closed),
      /* Queued    */ To(TPhase::Idle) | To(TPhase::Header) | To(TPhase::Reply) | To(TPhase::Stream) | Ends,
      /* Reply     */ To(TPhase::Idle) | To(TPhase::Header) | To(TPhase::Reply) | Ends,
      /* Stream    */ To(TPhase::Idle) | To(TPhase::Header) | Ends,
      /* Session   */ Ends,
      /* Lingering */ To(TPhase::Closed),
      /* Finishing */ To(TPhase::Closed),
      /* Closed    */ To(TPhase::Closed),
  };
  void Enter(TPhase next) {
    assert((Moves[static_cast<int>(phase_)] & To(next)) && "a move the phase table does not have");
    phase_ = next;
  }
  // The connection is ending: nothing more is read or answered.
  bool Ending() const { return phase_ >= TPhase::Lingering; }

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
        port_(port),
        h1_(s_->Limits, Tls) {}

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

  // Called from the stopping thread: only the timer's executor is touched here.
  void StopNow() override {
    asio::post(timer_.get_executor(), [self = Self()] { self->Stop(); });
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

  // The one read of the connection: into `space`, what comes. On plain TCP through the loop
  // socket's read, which knows the connection's account of an emptied socket (drained_).
  template <typename THandler>
  void ReadSome(asio::mutable_buffer space, THandler&& handler) {
    if constexpr (Tls) stream_.async_read_some(space, std::forward<THandler>(handler));
    else stream_.ReadIdle(space, drained_, std::forward<THandler>(handler));
  }

  // ---- deadlines

  // The deadline of the current phase: when it passes, the pending operation is cancelled and
  // its handler sees timedOut_ (an HTTP/2 session ticks instead). The timer wakes at or before
  // the deadline and, when the deadline has moved later meanwhile, waits on; so renewing or
  // clearing a deadline, as every request does several times, costs no timer operation.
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
      self->Expired();
    });
  }
  void Expired() {
    if (phase_ == TPhase::Session) return SessionTick();
    timedOut_ = true;
    error_code ignored;
    Socket().cancel(ignored);
  }

  // ---- the start, and the choice of protocol

  void Open() {
    if (s_->Events.OnConnect) s_->Events.OnConnect();
    if (s_->Stopping) return Close();
    // The TLS handshake and the first header share the header deadline.
    SetDeadline(Limits().ClientTimeout);
    if constexpr (Tls) {
      Watch();
      stream_.async_handshake(asio::ssl::stream_base::server, [self = Self()](error_code ec) {
        if (!ec && self->Limits().Http2 && ChoseHttp2(self->stream_.native_handle())) return self->StartSession();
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

  // The stop: a connection that waits for or reads a request ends now, one busy with a request
  // after its reply; an HTTP/2 session sends GOAWAY and lets its streams finish.
  void Stop() {
    if (h2_) {
      if (phase_ != TPhase::Session) return;
      h2_->GoAway();
      return Flush();
    }
    if (phase_ != TPhase::Queued && phase_ != TPhase::Reply) Close();
  }

  // ---- HTTP/1.1: a request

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
    h1_.Begin();
    if (ParseNow()) return;
    if (!Attach()) return Close();
    Watch();
    if (parsingNow_) {
      // A pipelined request within one read here: parsed on the loop's next round, so that
      // requests do not nest.
      return asio::post(Socket().get_executor(), [self = Self()] {
        if (self->phase_ == TPhase::Header) self->Feed();
      });
    }
    ReadMore();
  }

  // A header that is at hand (the bytes that woke a kept-alive connection, the first ones of a
  // new connection, a pipelined request) is read here, before the loop's poll. True when it was
  // handled; false leaves the header to ReadMore, with what was parsed kept in the codec.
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
        if (n <= 0) return false;  // nothing yet (or an end the read meets again)
        buffer_.commit(static_cast<std::size_t>(n));
      }
    }
    if (buffer_.size() == 0) return false;
    error_code ec;
    const TParsed parsed = h1_.Put(buffer_, ec);
    if (parsed == TParsed::More) return false;
    parsingNow_ = true;
    if (parsed == TParsed::Failed) Fail(ec);
    else OnHeader();
    parsingNow_ = false;
    // Only a reply sent before the loop met the socket's events again (above) may trust the
    // last read's account.
    drained_ = false;
    return true;
  }

  // Hands what the buffer holds to the codec and goes on from what it made of it: the header,
  // the whole request, a failure, or a read of more.
  void Feed() {
    error_code ec;
    switch (h1_.Put(buffer_, ec)) {
      case TParsed::More: return ReadMore();
      case TParsed::Header: return OnHeader();
      case TParsed::Whole: return Handoff();
      case TParsed::Failed: return Fail(ec);
    }
  }
  // Reads more of the request (its header or its body) within the phase's deadline.
  void ReadMore() {
    ReadSome(buffer_.prepare(beast::read_size(buffer_, 65536)), [self = Self()](error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      if (ec) self->Fail(ec);
      else self->Feed();
      // As after ParseNow: only a reply sent within this round may trust the read's account.
      self->drained_ = false;
    });
  }

  void OnHeader() {
    if (recording_) h1_.RecordHead(record_);
    // Other methods are the handler's to answer too (405, 501, or a program that takes them).
    const std::string_view method = h1_.Method();
    if (method != "GET" && method != "POST" && method != "HEAD" && s_->Events.OnCommandOther)
      s_->Events.OnCommandOther(std::string(method));
    const auto length = h1_.ContentLength();
    if (length && *length > Limits().BodyBytes) return Refuse(413, "Request body too large");
    if (h1_.Whole()) return Handoff();
    // The body has the client time plus what the body limit allows a minute for its size.
    std::uint64_t size = length ? *length : Limits().BodyBytes;
    std::uint64_t perMinute = std::max<std::uint64_t>(Limits().BodyBytes, 1);
    if (!Attach()) return Close();
    Arm(Limits().ClientTimeout + std::chrono::milliseconds(size * 60000 / perMinute));
    Enter(TPhase::Body);
    h1_.StartBody();
    if (h1_.WantsContinue()) {
      asio::async_write(stream_, asio::buffer(THttp1Codec::Continue.data(), THttp1Codec::Continue.size()),
                        [self = Self()](error_code ec, std::size_t) {
                          if (ec) return self->Close();
                          self->Feed();
                        });
    } else {
      Feed();
    }
  }

  // A read of the request failed, or the codec refused what came.
  void Fail(const error_code& ec) {
    const THttp1Codec::TFailure failure = h1_.Judge(ec, timedOut_, phase_ == TPhase::Header, buffer_);
    switch (failure.Kind) {
      case THttp1Codec::TFailure::TKind::Refuse: return Refuse(failure.Status, failure.Why);
      case THttp1Codec::TFailure::TKind::Close: return Close();
      case THttp1Codec::TFailure::TKind::Again: return ReadHeader();
      case THttp1Codec::TFailure::TKind::Http2: return StartSession();
    }
  }

  // The complete request: answered here when it is quick, else it goes to the pool.
  void Handoff() {
    Disarm();
    // (A request that was answered left the record empty; Method is set for every one.)
    if (!request_.Method.empty()) Renew(request_);
    const THttp1Codec::TTaken taken = h1_.Take(request_, record_, s_->Proxies, address_, port_);
    if (taken.Kind == THttp1Codec::TTaken::TKind::Refuse) return Refuse(400, taken.Why);
    if (taken.Kind == THttp1Codec::TTaken::TKind::Close) return Close();
    if (h1_.KeepAlive() && !noDelay_) {
      // A kept-alive reply must not wait for the client's acknowledgement of the one before;
      // a closing one is pushed out by the close anyway.
      SetNoDelay();
    }
    if (s_->Events.OnQuickCommand && !s_->Sessions && !s_->Stopping && AnswerHere()) return;
    Enter(TPhase::Queued);
    // A connection that closes after this reply is ended by the pool thread, and a pending wait
    // would keep it alive; one that stays open keeps its wait (it finds no deadline meanwhile).
    waitKept_ = h1_.KeepAlive();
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
    Answer(Handler(), &streamed);
    if (streamed) return;  // the loop writes the streamed reply and goes on from there
    // The connection belongs to this thread until the reply is handed back: on plain TCP what
    // goes out without waiting is written from here, which spares the loop a wake-up.
    if constexpr (!Tls) {
      if (WriteNow()) {
        // (The keep-alive may have been ended by a stop meanwhile.)
        if (h1_.KeepAlive() || waitKept_) return asio::post(Socket().get_executor(), [self = Self()] { self->Sent(); });
        Report();
        CloseSocket();  // the last reference ends the connection
        return;
      }
    }
    asio::post(Socket().get_executor(), [self = Self()] { self->Resume(); });
  }

  // The handler of the pool, for either protocol: it finds the request's session first.
  auto Handler() {
    return [this](THttpRequest& rq, THttpReply& rp, THttpExchange& ex) {
      // (Inside the answer: a store that cannot be reached answers 503.)
      if (s_->Sessions) rq.Session = s_->Sessions(rq.Cookies, rq.ClientAddress);
      if (s_->Events.OnCommandGet) s_->Events.OnCommandGet(rq, rp, ex);
      return true;
    };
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
          front = OpenStreamFront(rp, request_, Limits().Compression, h1_.HeadOnly(), stream,
                                  [this](const THttpReply& head) { return OpenStream(head); });
        return front;
      };
    TExchange exchange(*s_->Mime, s_->Limits.Compression, request_, h1_.HeadOnly(), file, std::move(start));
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
    if (s_->Stopping) h1_.EndKeepAlive();
    TStreamFraming framing = TStreamFraming::None;
    std::string head = h1_.StreamHead(reply, NowDate(), framing);
    record_.Status = reply.AuthRealm.empty() ? reply.Status : 401;
    record_.Bytes = 0;
    std::weak_ptr<TConnectionBase> weak = weak_from_this();
    auto executor = Socket().get_executor();
    auto stream = std::make_shared<TStreamQueue>(std::move(head), framing, reply.ContentLength.value_or(0),
                                                 [weak, executor] {
                                                   if (auto self = weak.lock())
                                                     asio::post(executor, [self] {
                                                       static_cast<TConnection&>(*self).StreamPump();
                                                     });
                                                 });
    asio::post(executor, [self = Self(), stream] { self->StreamBegin(stream); });
    return stream;
  }

  // In the loop's thread from here on: the streamed reply is written as its pieces come.
  void StreamBegin(std::shared_ptr<TStreamQueue> stream) {
    if (Ending() || s_->Stopping) {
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
    if (phase_ != TPhase::Stream || writing_) return;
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
          h1_.EndKeepAlive();
          return Close();
      }
    }
    if (!Attach()) return Close();
    if (deadline_ == NoDeadline) Arm(Limits().ClientTimeout);
    const std::size_t size = std::min<std::size_t>(streamOut_.size() - streamAt_, ReplyWindowBytes);
    writing_ = true;
    asio::async_write(stream_, asio::buffer(streamOut_.data() + streamAt_, size),
                      [self = Self()](error_code ec, std::size_t written) {
                        self->writing_ = false;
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
    if (Ending()) return;
    s_->Status(why + " from " + Peer() + ": " + std::to_string(status) + " " + ReasonPhrase(status));
    if (Tls && phase_ == TPhase::Handshake) return Close();
    THttpReply reply;
    reply.Status = status;
    reply.ContentText = ErrorPage(status);
    if (retryAfter) reply.Headers.emplace_back("Retry-After", retryAfter);
    h1_.EndKeepAlive();
    h1_.RefuseBody();
    SendReply(std::move(reply), TFileBody{}, status != 503);
  }

  void SendReply(THttpReply reply, TFileBody file, bool linger) {
    if (Ending()) return;
    Prepare(reply, std::move(file), linger);
    Resume();
  }

  // The bytes of the reply: head, and a text body (taken from `reply`) or a file part.
  void Prepare(THttpReply& reply, TFileBody file, bool linger) {
    linger_ = linger;
    if (s_->Stopping) h1_.EndKeepAlive();
    if (head_.capacity() < SpareHead().capacity()) head_.swap(SpareHead());
    head_.clear();
    h1_.AppendHead(head_, reply, NowDate());
    file_ = std::move(file);
    if (file_.File || h1_.HeadOnly()) body_.clear();
    else body_ = std::move(reply.ContentText);
    record_.Status = reply.Status;
    record_.Bytes = body_.size() + file_.Length;
  }

  // ---- HTTP/2: the session

  // The client speaks HTTP/2: the codec's session runs on this connection from now on, fed first
  // with what the buffer holds already (the preface and what followed it, on plain TCP).
  void StartSession() {
    Enter(TPhase::Session);
    if (!Attach()) return Close();
    h2_ = MakeHttp2Codec(*s_, *this, address_, port_, Tls);
    if (!h2_->Open(TClock::now())) return Close();
    Arm(SessionTickEvery);
    if (buffer_.size() > 0) {
      const bool going = h2_->Receive(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      buffer_.consume(buffer_.size());
      if (!going) return SendFinal();
    }
    // A stop that came before the session began: the client is sent away at once.
    if (s_->Stopping) h2_->GoAway();
    Flush();
    ReadSession();
  }

  // A stream's request is whole: answered here when it is quick, else it goes to the pool.
  void OnRequest(const TH2StreamPtr& stream) override {
    if (s_->Events.OnQuickCommand && !s_->Sessions && !s_->Stopping) {
      if (AnswerStream(stream, s_->Events.OnQuickCommand, false)) return h2_->Submit(*stream);
    }
    auto pool = s_->PoolFor(stream->Request);
    auto self = Self();
    TJob job{[self, stream] {
               if (self->AnswerStream(stream, self->Handler(), true))
                 asio::post(self->Socket().get_executor(), [self, stream] { self->SubmitStream(*stream); });
             },
             [self, stream] {
               asio::post(self->Socket().get_executor(), [self, stream] {
                 self->RefuseStream(*stream, 503, "Server stopping, request not run", "5");
               });
             }};
    if (!pool || !pool->Push(std::move(job))) {
      if (s_->Stopping) h2_->Refuse(*stream, 503, "Server stopping, request not run", "5");
      else h2_->Refuse(*stream, 503, "Request queue full", "1");
    }
  }

  // Runs a handler for the stream: in the loop's thread for the quick one, else (`pooled`) in a
  // pool thread, where it may stream its reply. True when the reply waits in the stream to be
  // submitted; false when the quick handler declined, or the reply streams (it is submitted as
  // its head comes).
  template <typename THandler>
  bool AnswerStream(const TH2StreamPtr& owner, const THandler& handler, bool pooled) {
    TH2Stream& stream = *owner;
    TFileBody file;
    std::shared_ptr<TStreamQueue> queue;
    std::shared_ptr<THttpStream> front;  // what the handler pushes to: the queue, or a compressor before it
    TStreamStart start;
    if (pooled)
      start = [this, &owner, &queue, &front](THttpReply& rp) {
        if (!queue)
          front = OpenStreamFront(rp, owner->Request, s_->Limits.Compression, owner->HeadOnly, queue,
                                  [this, &owner](const THttpReply& head) { return OpenStreamBody(owner, head); });
        return front;
      };
    THttpReply reply;
    TExchange exchange(*s_->Mime, s_->Limits.Compression, stream.Request, stream.HeadOnly, file, std::move(start));
    const TOutcome outcome = RunGuarded(handler, stream.Request, reply, exchange, file, queue);
    if (outcome == TOutcome::Declined) return false;
    Renew(stream.Request);  // the session goes with the request
    if (queue) {
      if (outcome == TOutcome::Cut) front->Abort();
      else front->End();
      queue->Release();
      return false;
    }
    CompressReply(reply, stream.Request.Header("Accept-Encoding"), s_->Limits.Compression);
    stream.Reply = std::move(reply);
    stream.File = std::move(file);
    return true;
  }

  // In the pool thread, when the handler starts a streamed reply: its head goes out from the
  // loop, and its body as the handler pushes it.
  std::shared_ptr<TStreamQueue> OpenStreamBody(const TH2StreamPtr& stream, const THttpReply& reply) {
    const TStreamFraming framing = ChooseStreamFraming(reply, stream->HeadOnly, false);
    std::weak_ptr<TConnectionBase> weak = weak_from_this();
    auto executor = Socket().get_executor();
    const std::int32_t id = stream->Id;
    auto queue = std::make_shared<TStreamQueue>(std::string(), framing, reply.ContentLength.value_or(0),
                                                [weak, executor, id] {
                                                  if (auto self = weak.lock())
                                                    asio::post(executor, [self, id] {
                                                      static_cast<TConnection&>(*self).ResumeStream(id);
                                                    });
                                                });
    auto head = std::make_shared<THttpReply>(reply);
    asio::post(executor, [self = Self(), stream, head, queue] {
      stream->Reply = std::move(*head);
      stream->Queue = queue;
      self->SubmitStream(*stream);
    });
    return queue;
  }
  // In the loop's thread, from the pool: the reply of a stream, its refusal, more of a body.
  void SubmitStream(TH2Stream& stream) {
    if (phase_ != TPhase::Session) {
      if (stream.Queue) stream.Queue->Fail();  // its producer stops
      return;
    }
    h2_->Submit(stream);
    Flush();
  }
  void RefuseStream(TH2Stream& stream, int status, const std::string& why, const char* retryAfter) {
    if (phase_ != TPhase::Session) return;
    h2_->Refuse(stream, status, why, retryAfter);
    Flush();
  }
  void ResumeStream(std::int32_t id) {
    if (phase_ != TPhase::Session) return;
    h2_->Resume(id, TClock::now());
    Flush();
  }

  void ReadSession() {
    if (phase_ != TPhase::Session || h2_->Calmed()) return;
    ReadSome(buffer_.prepare(SessionReadBytes), [self = Self()](error_code ec, std::size_t n) {
      if (ec) return self->Close();  // the client went away
      if (self->phase_ != TPhase::Session) return;
      self->buffer_.commit(n);
      const std::size_t size = self->buffer_.size();
      const bool going = self->h2_->Receive(static_cast<const char*>(self->buffer_.data().data()), size);
      self->buffer_.consume(size);
      if (!going) return self->SendFinal();
      self->Flush();
      self->ReadSession();
    });
  }

  // Writes what the codec has to send, a bounded piece at a time; once the codec is done, the
  // connection ends.
  void Flush() {
    if (writing_ || finalNext_ || phase_ != TPhase::Session) return;
    out_.clear();
    if (!h2_->Produce(out_, SessionWriteBytes)) return Close();
    if (out_.empty()) {
      if (!h2_->Alive()) Finish();
      return;
    }
    writing_ = true;
    writeSince_ = TClock::now();
    asio::async_write(stream_, asio::buffer(out_), [self = Self()](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->Close();
      if (self->finalNext_) return self->SendFinal();
      self->Flush();
    });
  }

  // The codec cannot go on: its last GOAWAY goes out alone, after the write under way (whose
  // bytes it must neither replace nor cut into).
  void SendFinal() {
    if (phase_ != TPhase::Session) return;
    finalNext_ = writing_;
    if (finalNext_) return;
    out_ = h2_->FinalBytes();
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_), [self = Self()](error_code, std::size_t) {
      self->writing_ = false;
      if (self->phase_ == TPhase::Session) self->Linger(GoAwayLinger);
    });
  }

  // The session's deadlines, at each tick.
  void SessionTick() {
    if (!h2_->Check(TClock::now(), writing_, writeSince_)) return Close();
    Flush();
    if (phase_ == TPhase::Session) Arm(SessionTickEvery);
  }

  // ---- writing a reply

  // Plain TCP: writes what goes without waiting; true when the whole reply is out.
  bool WriteNow() {
    int fd = Fd();
    // A small file is read into the thread's buffer; what does not go now moves into body_.
    const bool inlined = body_.empty() && ReadSmallFile(InlineScratch(), 0);
    if (inlined) file_ = TFileBody{};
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

  // A small file is read into `to` from `at` to go out with the head of its reply in one send:
  // one segment (or TLS record) instead of two for the kernel and the client, where the file
  // alone is cheaper to copy than a second one. A file that no longer has its length is left to
  // the file's own sending, which ends the connection on it. The part itself does not move.
  bool ReadSmallFile(std::string& to, std::size_t at) {
    if (!file_.File || file_.Length == 0 || file_.Length > InlineFileBytes) return false;
    to.resize(at + file_.Length);
    if (ReadFilePart(file_, to.data() + at, file_.Length) == static_cast<ssize_t>(file_.Length)) return true;
    to.resize(at);
    return false;
  }

  // Writes the rest of a prepared reply on the loop.
  void Resume() {
    if (Ending()) return;
    Enter(TPhase::Reply);
    if (head_.empty() && body_.empty()) return SendFile();
    // Over TLS a small file goes in the head's write; it is done with once that is out.
    bool inlined = false;
    if constexpr (Tls) inlined = body_.empty() && ReadSmallFile(head_, head_.size());
    // A text reply goes in one write; its deadline grows with its size at the reply rate.
    std::uint64_t windows = (head_.size() + body_.size()) / ReplyWindowBytes;
    Arm(Limits().ClientTimeout * static_cast<long>(1 + windows));
    if (!Attach()) return Close();
    std::array<asio::const_buffer, 2> pieces{asio::buffer(head_), asio::buffer(body_)};
    asio::async_write(stream_, pieces, [self = Self(), inlined](error_code ec, std::size_t) {
      if (ec) return self->WriteFailed();
      if (inlined) self->file_ = TFileBody{};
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

  // ---- the end of a reply, and of the connection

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
    if (linger_) return Linger(RefusalLinger);
    if (h1_.KeepAlive() && !s_->Stopping) {
      // Idle connections stay small: a buffer that a big request made grow goes, one of the
      // size the wait for the next request takes stays (it would be taken again at once).
      if (buffer_.size() == 0 && buffer_.capacity() > IdleReadBytes) buffer_.shrink_to_fit();
      return ReadNext();
    }
    Finish();
  }

  // Ends the connection after its last reply: TLS says close_notify first, briefly. An HTTP/2
  // client that was sent away for what it did is not written to again: its GOAWAY lingers.
  void Finish() {
    if (h2_ && h2_->Calmed()) return Linger(GoAwayLinger);
    Enter(TPhase::Finishing);
    if constexpr (Tls) {
      Arm(1000ms);
      stream_.async_shutdown([self = Self()](error_code) { self->Close(); });
    } else {
      Close();
    }
  }

  void Linger(std::chrono::milliseconds time) {
    Enter(TPhase::Lingering);
    ::shutdown(Fd(), SHUT_WR);
    Arm(time);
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
  // short counts only the file bytes that went out. (An HTTP/2 stream's exchange is its codec's.)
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
    if (h2_) h2_->CloseAll();  // streamed bodies stop, the streams' exchanges are reported
    Report();
    Enter(TPhase::Closed);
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
  beast::flat_buffer buffer_;  // what was read and not yet taken by the codec
  // The protocol: HTTP/1.1 until an HTTP/2 session starts, which then has the connection.
  THttp1Codec h1_;
  std::unique_ptr<TH2Codec> h2_;
  THttpRequest request_;
  bool noDelay_ = false;
  bool waitKept_ = false;  // the deadline's wait stayed pending while the pool runs the request
  bool linger_ = false;
  bool parsingNow_ = false;  // a request read by ParseNow is being handled
  // Plain TCP: a short read of the connection's own emptied the socket, and the loop has not
  // met the socket's events since (the next data raises an event).
  bool drained_ = false;
  std::string head_, body_;
  TFileBody file_;
  std::vector<char> chunk_;
  std::uint64_t windowBytes_ = 0;
  bool writing_ = false;  // a write of a streamed reply's bytes, or of the session's, is pending
  // A streamed reply: its queue, the bytes taken from it and how far they are written.
  std::shared_ptr<TStreamQueue> streamQueue_;
  std::string streamOut_;
  std::size_t streamAt_ = 0;
  std::uint64_t streamBody_ = 0;  // the body's own bytes among those taken
  // HTTP/2: the frames being written, and since when.
  std::string out_;
  TClock::time_point writeSince_;
  bool finalNext_ = false;  // the last GOAWAY waits for the write under way
  bool recording_ = false;  // an exchange is under way and the observer wants it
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
