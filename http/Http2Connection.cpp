// An HTTP/2 connection on the event loop: it owns the socket (plain or TLS), the one timer of
// its deadlines and its buffers, and runs the HTTP/2 codec (Http2Codec.h) over them. Each whole
// request the codec gives goes through the same quick handler, pool and lanes as an HTTP/1.1
// one; its reply goes back to the codec, which sends it as the client's windows allow.
#include "http/Http2Connection.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>

#include "http/Compression.h"
#include "http/Http2Codec.h"

namespace tessera::http_detail {

namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

// What one read takes from the socket, and what one write gives it at most.
constexpr std::size_t ReadBytes = 16 * 1024;
constexpr std::size_t WriteBytes = 64 * 1024;
// The deadlines are looked at this often.
constexpr auto TickEvery = 1s;

template <bool Tls>
class TH2Connection final : public TConnectionBase, private TH2Codec::THost {
  using TStream = std::conditional_t<Tls, beast::ssl_stream<tcp::socket>, tcp::socket>;

 public:
  // The phases of the connection; every change goes through Enter.
  //   Open       reading and writing what the codec has
  //   Lingering  the client was sent away: its last GOAWAY is out, what it still sends is
  //              read a while and dropped, so that the GOAWAY is not lost to a reset
  //   Finishing  the codec is done: TLS says close_notify, briefly
  //   Closed     the socket is closed; what still comes back (a handler's reply) is dropped
  enum class TPhase { Open, Lingering, Finishing, Closed };

  TH2Connection(std::shared_ptr<TShared> shared, TStream stream, std::shared_ptr<asio::ssl::context> tls,
                std::string address, std::uint16_t port)
      : s_(std::move(shared)),
        tls_(std::move(tls)),
        stream_(std::move(stream)),
        timer_(Socket().get_executor()),
        codec_(MakeHttp2Codec(*s_, *this, std::move(address), port, Tls)) {}

  ~TH2Connection() override {
    {
      std::lock_guard<std::mutex> guard(s_->RegistryLock);
      s_->Registry.erase(this);
    }
    --s_->Connections;
    if (s_->Events.OnDisconnect) s_->Events.OnDisconnect();
  }

  void Begin(std::string received) {
    {
      std::lock_guard<std::mutex> guard(s_->RegistryLock);
      s_->Registry.emplace(this, weak_from_this());
    }
    if (!codec_->Open(TClock::now())) return Close();
    Tick();
    if (!received.empty() && !codec_->Receive(received.data(), received.size())) return SendFinal();
    // Handed over after the stop listed the open connections: it is sent away here. (The stop
    // is marked before the list is taken, under the same lock as the entry above.)
    if (s_->Stopping) codec_->GoAway();
    Flush();
    Read();
  }

  void StopNow() override {
    asio::post(Socket().get_executor(), [self = Self()] {
      if (self->phase_ != TPhase::Open) return;
      self->codec_->GoAway();
      self->Flush();
    });
  }

 private:
  std::shared_ptr<TH2Connection> Self() { return std::static_pointer_cast<TH2Connection>(shared_from_this()); }
  tcp::socket& Socket() {
    if constexpr (Tls) return stream_.next_layer();
    else return stream_;
  }
  void Enter(TPhase next) {
    // (Phases only go forward.)
    if (next > phase_) phase_ = next;
  }

  // ---- a request, from the codec

  // The request is whole: answered here when it is quick, else it goes to the pool.
  void OnRequest(const TH2StreamPtr& stream) override {
    if (s_->Events.OnQuickCommand && !s_->Sessions && !s_->Stopping) {
      if (Answer(stream, s_->Events.OnQuickCommand, false)) return codec_->Submit(*stream);
    }
    auto pool = s_->PoolFor(stream->Request);
    auto self = Self();
    TJob job{[self, stream] {
               if (self->Answer(stream, self->Handler(), true))
                 asio::post(self->Socket().get_executor(), [self, stream] { self->Submit(*stream); });
             },
             [self, stream] {
               asio::post(self->Socket().get_executor(), [self, stream] {
                 self->Refuse(*stream, 503, "Server stopping, request not run", "5");
               });
             }};
    if (!pool || !pool->Push(std::move(job))) {
      if (s_->Stopping) codec_->Refuse(*stream, 503, "Server stopping, request not run", "5");
      else codec_->Refuse(*stream, 503, "Request queue full", "1");
    }
  }

  auto Handler() {
    return [this](THttpRequest& rq, THttpReply& rp, THttpExchange& ex) {
      if (s_->Sessions) rq.Session = s_->Sessions(rq.Cookies, rq.ClientAddress);
      if (s_->Events.OnCommandGet) s_->Events.OnCommandGet(rq, rp, ex);
      return true;
    };
  }

  // Runs a handler for the stream: in the loop's thread for the quick one, else (`pooled`) in a
  // pool thread, where it may stream its reply. True when the reply waits in the stream to be
  // submitted; false when the quick handler declined, or the reply streams (it is submitted as
  // its head comes).
  template <typename THandler>
  bool Answer(const TH2StreamPtr& owner, const THandler& handler, bool pooled) {
    TH2Stream& stream = *owner;
    TFileBody file;
    std::shared_ptr<TStreamQueue> queue;
    std::shared_ptr<THttpStream> front;  // what the handler pushes to: the queue, or a compressor before it
    TStreamStart start;
    if (pooled)
      start = [this, &owner, &queue, &front](THttpReply& rp) {
        if (!queue)
          front = OpenStreamFront(rp, owner->Request, s_->Limits.Compression, owner->HeadOnly, queue,
                                  [this, &owner](const THttpReply& head) { return OpenStream(owner, head); });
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
  std::shared_ptr<TStreamQueue> OpenStream(const TH2StreamPtr& stream, const THttpReply& reply) {
    const TStreamFraming framing = ChooseStreamFraming(reply, stream->HeadOnly, false);
    std::weak_ptr<TConnectionBase> weak = weak_from_this();
    auto executor = Socket().get_executor();
    const std::int32_t id = stream->Id;
    auto queue = std::make_shared<TStreamQueue>(std::string(), framing, reply.ContentLength.value_or(0),
                                                [weak, executor, id] {
                                                  if (auto self = weak.lock())
                                                    asio::post(executor, [self, id] {
                                                      static_cast<TH2Connection&>(*self).Resume(id);
                                                    });
                                                });
    auto head = std::make_shared<THttpReply>(reply);
    asio::post(executor, [self = Self(), stream, head, queue] {
      stream->Reply = std::move(*head);
      stream->Queue = queue;
      self->Submit(*stream);
    });
    return queue;
  }
  // In the loop's thread, from the pool: the reply of a stream, its refusal, more of a body.
  void Submit(TH2Stream& stream) {
    if (phase_ != TPhase::Open) {
      if (stream.Queue) stream.Queue->Fail();  // its producer stops
      return;
    }
    codec_->Submit(stream);
    Flush();
  }
  void Refuse(TH2Stream& stream, int status, const std::string& why, const char* retryAfter) {
    if (phase_ != TPhase::Open) return;
    codec_->Refuse(stream, status, why, retryAfter);
    Flush();
  }
  void Resume(std::int32_t id) {
    if (phase_ != TPhase::Open) return;
    codec_->Resume(id, TClock::now());
    Flush();
  }

  // ---- bytes in and out

  void Read() {
    if (phase_ != TPhase::Open || codec_->Calmed()) return;
    stream_.async_read_some(asio::buffer(in_), [self = Self()](error_code ec, std::size_t n) {
      if (ec) return self->Close();  // the client went away
      if (self->phase_ != TPhase::Open) return;
      if (!self->codec_->Receive(self->in_.data(), n)) return self->SendFinal();
      self->Flush();
      self->Read();
    });
  }

  // Writes what the codec has to send, a bounded piece at a time; once the codec is done, the
  // connection ends.
  void Flush() {
    if (writing_ || phase_ != TPhase::Open) return;
    out_.clear();
    if (!codec_->Produce(out_, WriteBytes)) return Close();
    if (out_.empty()) {
      if (!codec_->Alive()) Finish();
      return;
    }
    writing_ = true;
    writeSince_ = TClock::now();
    asio::async_write(stream_, asio::buffer(out_), [self = Self()](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->Close();
      self->Flush();
    });
  }

  // The codec cannot go on: its last GOAWAY goes out alone.
  void SendFinal() {
    if (phase_ != TPhase::Open) return;
    out_ = codec_->FinalBytes();
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_), [self = Self()](error_code, std::size_t) {
      self->writing_ = false;
      self->Linger();
    });
  }

  // One timer for every deadline of the connection and its streams.
  void Tick() {
    timer_.expires_after(TickEvery);
    timer_.async_wait([self = Self()](error_code ec) {
      if (ec || self->phase_ == TPhase::Closed) return;
      const auto now = TClock::now();
      if (self->phase_ != TPhase::Open) {
        if (now > self->finishBy_) return self->Close();
      } else if (!self->codec_->Check(now, self->writing_, self->writeSince_)) {
        return self->Close();
      } else {
        self->Flush();
      }
      self->Tick();
    });
  }

  void Finish() {
    if (codec_->Calmed()) return Linger();
    Enter(TPhase::Finishing);
    finishBy_ = TClock::now() + 1s;
    if constexpr (Tls) {
      stream_.async_shutdown([self = Self()](error_code) { self->Close(); });
    } else {
      Close();
    }
  }

  void Linger() {
    if (phase_ != TPhase::Open) return;
    Enter(TPhase::Lingering);
    finishBy_ = TClock::now() + 1s;
    ::shutdown(Socket().native_handle(), SHUT_WR);
    Drain(64);
  }
  void Drain(int reads) {
    if (reads == 0 || phase_ == TPhase::Closed) return Close();
    Socket().async_read_some(asio::buffer(in_), [self = Self(), reads](error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Drain(reads - 1);
    });
  }

  void Close() {
    if (phase_ == TPhase::Closed) return;
    Enter(TPhase::Closed);
    codec_->CloseAll();
    timer_.cancel();
    error_code ignored;
    Socket().close(ignored);
  }

  std::shared_ptr<TShared> s_;
  std::shared_ptr<asio::ssl::context> tls_;  // the context it was accepted with, kept for its life
  TStream stream_;
  asio::steady_timer timer_;
  std::unique_ptr<TH2Codec> codec_;
  TPhase phase_ = TPhase::Open;
  std::array<char, ReadBytes> in_;
  std::string out_;
  bool writing_ = false;
  TClock::time_point writeSince_, finishBy_;
};

}  // namespace

void BeginHttp2(std::shared_ptr<TShared> shared, beast::ssl_stream<tcp::socket> stream,
                std::shared_ptr<asio::ssl::context> tls, std::string address, std::uint16_t port) {
  // (The connection was counted when it was accepted, and the HTTP/1.1 one that handed it over
  // left the count to it.)
  std::make_shared<TH2Connection<true>>(std::move(shared), std::move(stream), std::move(tls), std::move(address), port)
      ->Begin({});
}

void BeginHttp2(std::shared_ptr<TShared> shared, tcp::socket socket, std::string address, std::uint16_t port,
                std::string received) {
  std::make_shared<TH2Connection<false>>(std::move(shared), std::move(socket), nullptr, std::move(address), port)
      ->Begin(std::move(received));
}

}  // namespace tessera::http_detail
