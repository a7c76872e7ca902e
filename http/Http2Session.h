// HTTP/2 on the connection (HttpConnection.h): the codec's session fed with what the socket
// brings and its frames written back, each stream's request answered in the loop or in the
// pool, the session's deadlines looked at on the connection's timer. Only HttpConnection.cpp
// includes it.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "http/Compression.h"
#include "http/HttpConnection.h"

namespace tessera::http_detail {

// Bytes read from the socket go into the codec, which calls back into OnRequest for a whole
// request; the answer returns through Submit or Refuse, and Flush turns what the codec has ready
// into socket writes. A handler in a pool thread does not call the codec: it posts to the loop,
// where SubmitStream, RefuseStream and ResumeStream check the phase first, since the session may
// have ended meanwhile. At most one write is pending, marked by writing_, and its completion
// starts the next. SendFinal replaces that cycle when the codec gives up.
template <bool Tls>
void TConnection<Tls>::StartSession() {
  Enter(TPhase::Session);
  if (!Attach()) return Close();
  h2_ = MakeHttp2Codec(*s_, *this, address_, port_, Tls);
  if (!h2_->Open(TClock::now())) return Close();
  // The timer's expiry calls SessionTick in this phase instead of cancelling the socket's
  // operations.
  Arm(SessionTickEvery);
  if (buffer_.size() > 0) {
    const bool going = h2_->Receive(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    // Emptied even when the codec refuses the bytes: nothing is offered to it twice.
    buffer_.consume(buffer_.size());
    if (!going) return SendFinal();
  }
  // A stop that came before the session began: the client is sent away at once.
  if (s_->Stopping) h2_->GoAway();
  Flush();
  ReadSession();
}

template <bool Tls>
void TConnection<Tls>::OnRequest(const TH2StreamPtr& stream) {
  // The quick path is skipped when a session store is set, because only Handler() looks the
  // session up, and that runs in the pool.
  if (s_->Events.OnQuickCommand && !s_->Sessions && !s_->Stopping) {
    // No Flush here: this runs inside Receive, whose caller flushes afterwards.
    if (AnswerStream(stream, s_->Events.OnQuickCommand, false)) return h2_->Submit(*stream);
  }
  auto self = Self();
  TJob job{[self, stream] {
             // False means the reply streams, and OpenStreamBody has already posted its
             // submission; submitting here too would send it twice.
             if (self->AnswerStream(stream, self->Handler(), true))
               asio::post(self->Socket().get_executor(), [self, stream] { self->SubmitStream(*stream); });
           },
           [self, stream] {
             asio::post(self->Socket().get_executor(), [self, stream] {
               self->RefuseStream(*stream, StoppingNotRun.Status, StoppingNotRun.Why, StoppingNotRun.RetryAfter);
             });
           }};
  // (Within the codec's reading: the refusal goes out with the session's next write.)
  if (const auto notRun = s_->Push(stream->Request, std::move(job)))
    h2_->Refuse(*stream, notRun->Status, notRun->Why, notRun->RetryAfter);
}

template <bool Tls>
template <typename THandler>
bool TConnection<Tls>::AnswerStream(const TH2StreamPtr& owner, const THandler& handler, bool pooled) {
  TH2Stream& stream = *owner;
  TFileBody file;
  std::shared_ptr<TStreamQueue> queue;
  std::shared_ptr<THttpStream> front;  // what the handler pushes to: the queue, or a compressor before it
  TStreamStart start;
  if (pooled)
    start = [this, &owner, &queue, &front](THttpReply& rp) {
      // A second call gets the same front, so one request never opens two queues.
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
    // Ended through the front, not the queue, so that a compressor in between learns of the end
    // too.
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

template <bool Tls>
std::shared_ptr<TStreamQueue> TConnection<Tls>::OpenStreamBody(const TH2StreamPtr& stream, const THttpReply& reply) {
  const TStreamFraming framing = ChooseStreamFraming(reply, stream->HeadOnly, false);
  // Weak, because the stream holds the queue and the queue holds this callback: a strong pointer
  // would let an unfinished body keep the connection alive. The stream is named by its id for the
  // same reason.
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
  // A copy, since the handler's own reply stays in the pool thread while the loop takes this one.
  auto head = std::make_shared<THttpReply>(reply);
  // Posted before the queue is returned, so the head's submission is already waiting when the
  // handler pushes its first bytes.
  asio::post(executor, [self = Self(), stream, head, queue] {
    stream->Reply = std::move(*head);
    stream->Queue = queue;
    self->SubmitStream(*stream);
  });
  return queue;
}

template <bool Tls>
void TConnection<Tls>::SubmitStream(TH2Stream& stream) {
  if (phase_ != TPhase::Session) {
    if (stream.Queue) stream.Queue->Fail();  // its producer stops
    return;
  }
  h2_->Submit(stream);
  Flush();
}

template <bool Tls>
void TConnection<Tls>::RefuseStream(TH2Stream& stream, int status, const std::string& why, const char* retryAfter) {
  if (phase_ != TPhase::Session) return;
  h2_->Refuse(stream, status, why, retryAfter);
  Flush();
}

template <bool Tls>
void TConnection<Tls>::ResumeStream(std::int32_t id) {
  if (phase_ != TPhase::Session) return;
  h2_->Resume(id, TClock::now());
  Flush();
}

template <bool Tls>
void TConnection<Tls>::ReadSession() {
  // Flush may have ended the session just before this call, hence the phase check.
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

template <bool Tls>
void TConnection<Tls>::Flush() {
  // out_ must stay untouched while a write reads from it. A call that returns here loses nothing,
  // as the pending write's completion flushes again.
  if (writing_ || finalNext_ || phase_ != TPhase::Session) return;
  out_.clear();
  // With 150 KiB ready, the 64 KiB limit means at least three rounds, and frames that become ready
  // meanwhile can join a later one.
  if (!h2_->Produce(out_, SessionWriteBytes)) return Close();
  if (out_.empty()) {
    // Empty but alive means idle: the next read, reply or tick calls Flush again.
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

template <bool Tls>
void TConnection<Tls>::SendFinal() {
  if (phase_ != TPhase::Session) return;
  // With a write pending this sets the flag and returns; that write's completion calls SendFinal
  // again with writing_ false, which clears the flag and sends. Flush stays blocked throughout,
  // first by finalNext_, then by writing_.
  finalNext_ = writing_;
  if (finalNext_) return;
  out_ = h2_->FinalBytes();
  writing_ = true;
  asio::async_write(stream_, asio::buffer(out_), [self = Self()](error_code, std::size_t) {
    self->writing_ = false;
    // Lingers whether or not the write succeeded, unless a tick closed the connection meanwhile.
    if (self->phase_ == TPhase::Session) self->Linger(GoAwayLinger);
  });
}

template <bool Tls>
void TConnection<Tls>::SessionTick() {
  if (!h2_->Check(TClock::now(), writing_, writeSince_)) return Close();
  Flush();
  // Flush may have moved on to Lingering or Finishing, whose own shorter-lived deadline must not
  // be overwritten by a tick.
  if (phase_ == TPhase::Session) Arm(SessionTickEvery);
}

}  // namespace tessera::http_detail
