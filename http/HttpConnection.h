// The connection of the event loop, over plain TCP or TLS: it owns the socket, the one timer of
// its deadlines, its read buffer and the writing of replies (texts, files, streamed bodies), and
// runs one protocol codec chosen once: HTTP/1.1 (Http1Codec.h), or HTTP/2 (Http2Codec.h) after a
// TLS handshake that chose "h2" or, on plain TCP, a first request that is the HTTP/2 preface.
// Its members are declared here in the order a connection uses them; their definitions are in
// HttpConnection.cpp (the start, the writing of replies, the end), Http1Exchange.h (HTTP/1.1
// requests) and Http2Session.h (the HTTP/2 session), which only HttpConnection.cpp includes, so
// that the whole connection is built as one. Internal to the HTTP layer.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cassert>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/Connection.h"
#include "http/Http1Codec.h"
#include "http/Http2Codec.h"
#include "http/LoopSockets.h"

namespace tessera::http_detail {

namespace beast = boost::beast;

// What one read of an HTTP/2 session takes from the socket, and what one write gives it at most.
constexpr std::size_t SessionReadBytes = 16 * 1024;
constexpr std::size_t SessionWriteBytes = 64 * 1024;
// An HTTP/2 session's deadlines (the codec's and its streams') are looked at this often.
constexpr std::chrono::milliseconds SessionTickEvery{1000};
// How long a connection that sent its last bytes reads what the client still sends, so that
// they are not lost to a reset: after an HTTP/1.1 refusal, after an HTTP/2 GOAWAY.
constexpr std::chrono::milliseconds RefusalLinger{500};
constexpr std::chrono::milliseconds GoAwayLinger{1000};

// One connection (BeginConnection starts it). All its work runs in the thread of its loop, except a handler that runs in
// the pool (which owns the connection's request and reply while it runs).
template <bool Tls>
class TConnection final : public TConnectionBase, private TH2Codec::THost {
  using TStream = std::conditional_t<Tls, beast::ssl_stream<tcp::socket>, loop_sockets::TPlainSocket>;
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

  // Begins: the TLS handshake, whose ALPN chooses the protocol, or at once the first request.
  void Open();

  // The stop: a connection that waits for or reads a request ends now, one busy with a request
  // after its reply; an HTTP/2 session sends GOAWAY and lets its streams finish.
  void Stop();

  // ---- HTTP/1.1: a request

  // Waits on a kept-alive connection for the next request; the header deadline starts with
  // its first byte.
  void ReadNext();
  // Starts a request: a fresh record and parser; a header at hand is parsed at once.
  void ReadHeader();

  // A header that is at hand (the bytes that woke a kept-alive connection, the first ones of a
  // new connection, a pipelined request) is read here, before the loop's poll. True when it was
  // handled; false leaves the header to ReadMore, with what was parsed kept in the codec.
  bool ParseNow();

  // Hands what the buffer holds to the codec and goes on from what it made of it: the header,
  // the whole request, a failure, or a read of more.
  void Feed();
  // Reads more of the request (its header or its body) within the phase's deadline.
  void ReadMore();
  // The header is whole: the request is refused, handed off, or its body is read (after leave
  // to send it, where the client waits for that).
  void OnHeader();

  // A read of the request failed, or the codec refused what came.
  void Fail(const error_code& ec);

  // The complete request: answered here when it is quick, else it goes to the pool.
  void Handoff();

  // In a pool thread.
  void RunHandler();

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
  bool AnswerHere();

  // Runs a handler and prepares its reply; false when the handler declined the request. With
  // `streamed` (in a pool thread) the handler may stream its reply, which sets it.
  template <typename THandler>
  bool Answer(const THandler& handler, bool* streamed = nullptr);

  // A streamed reply, after its handler returned: its end (or, when the handler failed half way,
  // its abort; the head is out, so no other reply can follow).
  bool EndStream(TStreamQueue& stream, THttpStream& front, bool whole, bool* streamed);

  // In the pool thread, when the handler starts a streamed reply: the head is formatted here and
  // queued, and the loop starts writing.
  std::shared_ptr<TStreamQueue> OpenStream(const THttpReply& reply);

  // In the loop's thread from here on: the streamed reply is written as its pieces come.
  void StreamBegin(std::shared_ptr<TStreamQueue> stream);

  // Writes what the handler queued, a window at a time so that a reader that keeps taking it
  // keeps its deadline, and ends the reply once the handler has ended it.
  void StreamPump();

  // A refusal of the layer's own: a short page, then a close after reading a little more of
  // what the client still sends, so that the reply is not lost to a reset.
  void Refuse(int status, const std::string& why, const char* retryAfter = nullptr);

  // Prepares the reply and writes it; `linger`: the connection lingers after it.
  void SendReply(THttpReply reply, TFileBody file, bool linger);

  // The bytes of the reply: head, and a text body (taken from `reply`) or a file part.
  void Prepare(THttpReply& reply, TFileBody file, bool linger);

  // ---- HTTP/2: the session

  // The client speaks HTTP/2: the codec's session runs on this connection from now on, fed first
  // with what the buffer holds already (the preface and what followed it, on plain TCP).
  void StartSession();

  // A stream's request is whole: answered here when it is quick, else it goes to the pool.
  void OnRequest(const TH2StreamPtr& stream) override;

  // Runs a handler for the stream: in the loop's thread for the quick one, else (`pooled`) in a
  // pool thread, where it may stream its reply. True when the reply waits in the stream to be
  // submitted; false when the quick handler declined, or the reply streams (it is submitted as
  // its head comes).
  template <typename THandler>
  bool AnswerStream(const TH2StreamPtr& owner, const THandler& handler, bool pooled);

  // In the pool thread, when the handler starts a streamed reply: its head goes out from the
  // loop, and its body as the handler pushes it.
  std::shared_ptr<TStreamQueue> OpenStreamBody(const TH2StreamPtr& stream, const THttpReply& reply);
  // In the loop's thread, from the pool: the reply of a stream, its refusal, more of a body.
  void SubmitStream(TH2Stream& stream);
  void RefuseStream(TH2Stream& stream, int status, const std::string& why, const char* retryAfter);
  void ResumeStream(std::int32_t id);

  // Reads what the client sends and gives it to the codec, until the session ends or the client
  // was sent away.
  void ReadSession();

  // Writes what the codec has to send, a bounded piece at a time; once the codec is done, the
  // connection ends.
  void Flush();

  // The codec cannot go on: its last GOAWAY goes out alone, after the write under way (whose
  // bytes it must neither replace nor cut into).
  void SendFinal();

  // The session's deadlines, at each tick.
  void SessionTick();

  // ---- writing a reply

  // Plain TCP: writes what goes without waiting; true when the whole reply is out.
  bool WriteNow();

  // A small file is read into `to` from `at` to go out with the head of its reply in one send:
  // one segment (or TLS record) instead of two for the kernel and the client, where the file
  // alone is cheaper to copy than a second one. A file that no longer has its length is left to
  // the file's own sending, which ends the connection on it. The part itself does not move.
  bool ReadSmallFile(std::string& to, std::size_t at);

  // Writes the rest of a prepared reply on the loop.
  void Resume();
  // The file part of the reply, after its head.
  void SendFile();

  // Plain TCP: the kernel copies from the file to the socket.
  void SendFileDirect();

  // TLS: the file passes through the program in pieces.
  void SendFileChunk();

  // A reply must keep moving: each window of bytes taken renews the deadline.
  void Progress(std::uint64_t bytes);
  // A write failed or timed out: the connection ends.
  void WriteFailed();

  // ---- the end of a reply, and of the connection

  // The reply is out: the next request, or the end.
  void Sent();

  // Ends the connection after its last reply: TLS says close_notify first, briefly. An HTTP/2
  // client that was sent away for what it did is not written to again: its GOAWAY lingers.
  void Finish();

  // Half-closes the connection and reads what the client still sends for `time`, so that the
  // last reply is not lost to a reset; then the end.
  void Linger(std::chrono::milliseconds time);
  void Drain(int reads);

  // Hands the exchange to the observer once, when a reply was prepared for it; a reply cut
  // short counts only the file bytes that went out. (An HTTP/2 stream's exchange is its codec's.)
  void Report();

  // The end, at once: a streamed body's producer and the session's streams stop.
  void Close();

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

}  // namespace tessera::http_detail
