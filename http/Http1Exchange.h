// HTTP/1.1 on the connection (HttpConnection.h): each request read into the codec, from the
// bytes at hand or as they come, within its deadlines; answered in the loop or in the pool; its
// reply prepared for the connection to write, or streamed as its handler produces it. Only
// HttpConnection.cpp includes it.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <cerrno>

#include "http/Compression.h"
#include "http/HttpConnection.h"

namespace tessera::http_detail {

template <bool Tls>
void TConnection<Tls>::ReadNext() {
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

template <bool Tls>
void TConnection<Tls>::ReadHeader() {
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

template <bool Tls>
bool TConnection<Tls>::ParseNow() {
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

template <bool Tls>
void TConnection<Tls>::Feed() {
  error_code ec;
  switch (h1_.Put(buffer_, ec)) {
    case TParsed::More: return ReadMore();
    case TParsed::Header: return OnHeader();
    case TParsed::Whole: return Handoff();
    case TParsed::Failed: return Fail(ec);
  }
}

template <bool Tls>
void TConnection<Tls>::ReadMore() {
  ReadSome(buffer_.prepare(beast::read_size(buffer_, 65536)), [self = Self()](error_code ec, std::size_t n) {
    self->buffer_.commit(n);
    if (ec) self->Fail(ec);
    else self->Feed();
    // As after ParseNow: only a reply sent within this round may trust the read's account.
    self->drained_ = false;
  });
}

template <bool Tls>
void TConnection<Tls>::OnHeader() {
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

template <bool Tls>
void TConnection<Tls>::Fail(const error_code& ec) {
  const THttp1Codec::TFailure failure = h1_.Judge(ec, timedOut_, phase_ == TPhase::Header, buffer_);
  switch (failure.Kind) {
    case THttp1Codec::TFailure::TKind::Refuse: return Refuse(failure.Status, failure.Why);
    case THttp1Codec::TFailure::TKind::Close: return Close();
    case THttp1Codec::TFailure::TKind::Again: return ReadHeader();
    case THttp1Codec::TFailure::TKind::Http2: return StartSession();
  }
}

template <bool Tls>
void TConnection<Tls>::Handoff() {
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
  auto self = Self();
  TJob job{[self] { self->RunHandler(); },
           [self] {
             asio::post(self->Socket().get_executor(), [self] {
               self->Refuse(StoppingNotRun.Status, StoppingNotRun.Why, StoppingNotRun.RetryAfter);
             });
           }};
  if (const auto notRun = s_->Push(request_, std::move(job))) Refuse(notRun->Status, notRun->Why, notRun->RetryAfter);
}

template <bool Tls>
void TConnection<Tls>::RunHandler() {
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

template <bool Tls>
bool TConnection<Tls>::AnswerHere() {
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

template <bool Tls>
template <typename THandler>
bool TConnection<Tls>::Answer(const THandler& handler, bool* streamed) {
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

template <bool Tls>
bool TConnection<Tls>::EndStream(TStreamQueue& stream, THttpStream& front, bool whole, bool* streamed) {
  if (whole) front.End();
  else front.Abort();
  Renew(request_);
  *streamed = true;
  // Only now may the loop read the next request into request_.
  stream.Release();
  return true;
}

template <bool Tls>
std::shared_ptr<TStreamQueue> TConnection<Tls>::OpenStream(const THttpReply& reply) {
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

template <bool Tls>
void TConnection<Tls>::StreamBegin(std::shared_ptr<TStreamQueue> stream) {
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

template <bool Tls>
void TConnection<Tls>::StreamPump() {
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

template <bool Tls>
void TConnection<Tls>::Refuse(int status, const std::string& why, const char* retryAfter) {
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

template <bool Tls>
void TConnection<Tls>::SendReply(THttpReply reply, TFileBody file, bool linger) {
  if (Ending()) return;
  Prepare(reply, std::move(file), linger);
  Resume();
}

template <bool Tls>
void TConnection<Tls>::Prepare(THttpReply& reply, TFileBody file, bool linger) {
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

}  // namespace tessera::http_detail
