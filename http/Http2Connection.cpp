// An HTTP/2 connection over nghttp2's session: the session's callbacks turn each stream into the
// same request record an HTTP/1.1 request becomes, which goes through the same quick handler,
// pool and lanes; its reply goes out as HEADERS and DATA under the flow control of both sides,
// each stream on its own, so that a slow one holds up no other. The connection owns the
// socket, the one timer of its deadlines and the buffers; nghttp2 owns the framing, the header
// compression and the flow-control windows.
#include "http/Http2Connection.h"

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <optional>
#include <unordered_map>

#include "http/FloodBudget.h"
#include "http/RequestParse.h"
#include "parser/ParserData.h"

namespace tessera::http_detail {

namespace beast = boost::beast;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

// What one read takes from the socket, and what one write gives it at most.
constexpr std::size_t ReadBytes = 16 * 1024;
constexpr std::size_t WriteBytes = 64 * 1024;
// The connection's receive window: a client may send this much of its bodies before it waits
// (each stream has the default 64 KiB).
constexpr std::int32_t ConnectionWindow = 1 << 20;
// A header block that decodes to this many times the header limit is no honest request but a
// compression bomb: the connection ends.
constexpr std::size_t BombFactor = 4;
// The deadlines are looked at this often.
constexpr auto TickEvery = 1s;

std::string_view View(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Header fields that belong to one HTTP/1.1 connection and mean nothing in HTTP/2 (a program's
// own head may name them).
bool ConnectionSpecific(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
         lowerName == "transfer-encoding" || lowerName == "upgrade";
}

const char* ErrorName(std::uint32_t code) { return nghttp2_http2_strerror(code); }

// One stream: its request while it comes, its reply while it goes.
struct TStreamRecord {
  enum class TState {
    Receiving,  // header block or body still coming
    Handling,   // in the handler (the pool's thread owns Request, Reply and the bodies)
    Replying,   // reply submitted; DATA goes out as the window allows
  };
  std::int32_t Id = 0;
  TState State = TState::Receiving;
  THttpRequest Request;
  std::string Method, Path, Authority;
  std::size_t HeaderBytes = 0;  // of the header block decoded so far (as the header list counts)
  bool HeadersTooLarge = false, BodyTooLarge = false;
  std::string Body;
  TClock::time_point Deadline;  // of the request while it comes, of each reply window after
  bool HeadOnly = false;
  // The reply's body: a text, a file part, or a streamed body taken from its queue.
  THttpReply Reply;
  std::string Text;
  std::size_t TextAt = 0;
  TFileBody File;
  std::shared_ptr<TStreamQueue> Queue;
  std::string Taken;
  std::size_t TakenAt = 0;
  bool Deferred = false;  // the streamed body waits for its producer
  std::uint64_t WindowBytes = 0;  // sent since the reply deadline was last renewed
  bool Done = false;     // the reply went out whole
  THttpExchangeRecord Record;
  TClock::time_point Started;
};
using TStreamPtr = std::shared_ptr<TStreamRecord>;

struct TSessionFree {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

template <bool Tls>
class TH2Connection final : public TConnectionBase {
  using TStream = std::conditional_t<Tls, beast::ssl_stream<tcp::socket>, tcp::socket>;

 public:
  TH2Connection(std::shared_ptr<TShared> shared, TStream stream, std::shared_ptr<asio::ssl::context> tls,
                std::string address, std::uint16_t port)
      : s_(std::move(shared)),
        tls_(std::move(tls)),
        stream_(std::move(stream)),
        timer_(Socket().get_executor()),
        address_(std::move(address)),
        port_(port),
        resets_(s_->Limits.Http2ResetBudget, s_->Limits.Http2ResetBudget / 10.0, TClock::now()),
        control_(s_->Limits.Http2ControlBudget, s_->Limits.Http2ControlBudget / 10.0, TClock::now()) {}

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
    if (!OpenSession()) return Close();
    lastActive_ = TClock::now();
    // The client's preface and first SETTINGS share the header deadline.
    prefaceBy_ = lastActive_ + Limits().ClientTimeout;
    Tick();
    if (!received.empty() && !Receive(received.data(), received.size())) return;
    Flush();
    Read();
  }

  void StopNow() override {
    asio::post(Socket().get_executor(), [self = Self()] { self->GoAway(); });
  }

 private:
  std::shared_ptr<TH2Connection> Self() { return std::static_pointer_cast<TH2Connection>(shared_from_this()); }
  tcp::socket& Socket() {
    if constexpr (Tls) return stream_.next_layer();
    else return stream_;
  }
  const THttpLimits& Limits() const { return s_->Limits; }
  std::string Peer() const { return address_ + ":" + std::to_string(port_); }
  void Status(const std::string& text) { s_->Status("HTTP/2 client " + Peer() + ": " + text); }

  // ---- the session

  bool OpenSession() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrame);
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &OnBeginFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &OnFrameSent);
    nghttp2_option* options = nullptr;
    if (nghttp2_option_new(&options) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    nghttp2_option_set_max_deflate_dynamic_table_size(options, Limits().Http2HeaderTableBytes);
    nghttp2_option_set_max_continuations(options, static_cast<std::size_t>(std::max(0, Limits().Http2HeaderFrames)));
    // The reset budget is this connection's own (it counts the server's resets too, and logs).
    nghttp2_option_set_stream_reset_rate_limit(options, UINT32_MAX, UINT32_MAX);
    nghttp2_session* session = nullptr;
    const int made = nghttp2_session_server_new2(&session, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) return false;
    session_.reset(session);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<std::uint32_t>(std::max(1, Limits().Http2Streams))},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, Limits().Http2HeaderTableBytes},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(Limits().HeaderBytes)},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, ConnectionWindow);
    return true;
  }

  static TH2Connection& Of(void* user) { return *static_cast<TH2Connection*>(user); }
  TStreamRecord* Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Ends the connection for a client that went past a limit: GOAWAY with ENHANCE_YOUR_CALM, and
  // nothing more is read.
  void Calm(const std::string& why) {
    if (calm_) return;
    calm_ = true;
    Status(why + ": GOAWAY " + ErrorName(NGHTTP2_ENHANCE_YOUR_CALM));
    nghttp2_session_terminate_session(session_.get(), NGHTTP2_ENHANCE_YOUR_CALM);
  }

  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    TH2Connection& c = Of(user);
    // A header block's bytes are counted before they are decoded: CONTINUATION frames can
    // carry no more than the header list may hold (and the frames are counted by nghttp2).
    if (hd->type == NGHTTP2_HEADERS) c.blockBytes_ = hd->length;
    else if (hd->type == NGHTTP2_CONTINUATION) c.blockBytes_ += hd->length;
    if ((hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_CONTINUATION) &&
        c.blockBytes_ > c.Limits().HeaderBytes + 16384) {
      c.Calm("header block of " + std::to_string(c.blockBytes_) + " bytes before its end");
      return NGHTTP2_ERR_CALLBACK_FAILURE;  // not one byte of it is decoded
    }
    return 0;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    TH2Connection& c = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<TStreamRecord>();
    stream->Id = frame->hd.stream_id;
    stream->Started = TClock::now();
    stream->Deadline = stream->Started + c.Limits().ClientTimeout;
    stream->Record.Peer = c.address_;
    stream->Record.Received = std::chrono::system_clock::now();
    c.streams_.emplace(stream->Id, std::move(stream));
    c.lastActive_ = TClock::now();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameSize,
                      const std::uint8_t* value, std::size_t valueSize, std::uint8_t, void* user) {
    TH2Connection& c = Of(user);
    if (c.calm_) return NGHTTP2_ERR_PAUSE;
    TStreamRecord* stream = c.Find(frame->hd.stream_id);
    if (!stream || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not kept
    // As SETTINGS_MAX_HEADER_LIST_SIZE counts: name, value and 32 bytes a field.
    stream->HeaderBytes += nameSize + valueSize + 32;
    if (stream->HeaderBytes > c.Limits().HeaderBytes * BombFactor) {
      c.Calm("header block decoding to more than " + std::to_string(c.Limits().HeaderBytes * BombFactor) + " bytes");
      return NGHTTP2_ERR_PAUSE;
    }
    if (stream->HeadersTooLarge || stream->HeaderBytes > c.Limits().HeaderBytes) {
      stream->HeadersTooLarge = true;
      return 0;
    }
    const std::string_view n = View(name, nameSize), v = View(value, valueSize);
    if (n == ":method") stream->Method = v;
    else if (n == ":path") stream->Path = v;
    else if (n == ":authority") stream->Authority = v;
    else if (n.starts_with(':')) return 0;  // (:scheme; nghttp2 has checked them all)
    else if (n == "cookie") {
      // A client may split its cookies into fields of their own: they are one header again.
      for (auto& [have, text] : stream->Request.Headers)
        if (have == "cookie") {
          text.append("; ").append(v);
          return 0;
        }
      stream->Request.Headers.emplace_back(n, v);
    } else {
      stream->Request.Headers.emplace_back(n, v);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t size,
                         void* user) {
    TH2Connection& c = Of(user);
    if (c.calm_) return NGHTTP2_ERR_PAUSE;
    TStreamRecord* stream = c.Find(id);
    if (!stream || stream->State != TStreamRecord::TState::Receiving) return 0;
    // Each body within the body limit, and the bodies that come at once on one connection within
    // twice that: streams multiply what one HTTP/1.1 connection may make the server hold.
    if (stream->BodyTooLarge || stream->Body.size() + size > c.Limits().BodyBytes ||
        c.receiving_ + size > 2 * c.Limits().BodyBytes) {
      stream->BodyTooLarge = true;
      return 0;
    }
    stream->Body.append(reinterpret_cast<const char*>(data), size);
    c.receiving_ += size;
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    TH2Connection& c = Of(user);
    c.lastActive_ = TClock::now();
    c.prefaceBy_ = TClock::time_point::max();
    bool control = false;
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
      case NGHTTP2_PING:
        control = !(frame->hd.flags & NGHTTP2_FLAG_ACK);
        break;
      case NGHTTP2_PRIORITY:
      case NGHTTP2_WINDOW_UPDATE:
        control = true;
        break;
      case NGHTTP2_DATA:
        control = frame->hd.length == 0 && !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
        break;
      default:
        break;
    }
    if (control && !c.control_.Spend(c.lastActive_)) {
      c.Calm("more than " + std::to_string(c.Limits().Http2ControlBudget) +
             " SETTINGS, PING, PRIORITY, WINDOW_UPDATE or empty DATA frames");
      return 0;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto it = c.streams_.find(frame->hd.stream_id);
      if (it != c.streams_.end() && it->second->State == TStreamRecord::TState::Receiving) c.Dispatch(it->second);
    } else if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // The body comes: its deadline is the client time plus what the body limit allows a minute
      // for the length it names (or for the limit).
      if (TStreamRecord* stream = c.Find(frame->hd.stream_id)) {
        std::uint64_t size = c.Limits().BodyBytes;
        const std::string length = HeaderIn(*stream, "content-length");
        if (!length.empty()) size = std::min<std::uint64_t>(size, std::strtoull(length.c_str(), nullptr, 10));
        const std::uint64_t perMinute = std::max<std::uint64_t>(c.Limits().BodyBytes, 1);
        stream->Deadline = TClock::now() + c.Limits().ClientTimeout + std::chrono::milliseconds(size * 60000 / perMinute);
      }
    }
    return 0;
  }

  static std::string HeaderIn(const TStreamRecord& stream, std::string_view name) {
    for (const auto& [have, value] : stream.Request.Headers)
      if (have == name) return value;
    return {};
  }

  static int OnFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    TH2Connection& c = Of(user);
    // Frames that answer for the client's WINDOW_UPDATEs: the data they open the window for.
    if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0) c.control_.Refund(1);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      c.goawaySent_ = true;
      if (frame->goaway.error_code != NGHTTP2_NO_ERROR && !c.calm_)
        c.Status(std::string("GOAWAY ") + ErrorName(frame->goaway.error_code));
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    TH2Connection& c = Of(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    TStreamPtr stream = std::move(it->second);
    c.streams_.erase(it);
    if (stream->State == TStreamRecord::TState::Receiving) c.receiving_ -= stream->Body.size();
    if (stream->Queue) stream->Queue->Fail();  // a producer waiting to push stops
    c.Report(*stream);
    c.lastActive_ = TClock::now();
    // A stream reset before its reply was out, by either side, spends the reset budget: a
    // client that makes the server start work and cancel it at once must not do it for free.
    if (code != NGHTTP2_NO_ERROR && !stream->Done && !c.resets_.Spend(c.lastActive_))
      c.Calm("more than " + std::to_string(c.Limits().Http2ResetBudget) + " streams reset before their reply");
    return 0;
  }

  // ---- a request

  // The request is whole: answered here when it is quick, else it goes to the pool.
  void Dispatch(const TStreamPtr& stream) {
    THttpRequest& rq = stream->Request;
    receiving_ -= stream->Body.size();
    stream->State = TStreamRecord::TState::Handling;
    if (stream->HeadersTooLarge) return Refuse(*stream, 431, "Request header too large");
    if (stream->BodyTooLarge) return Refuse(*stream, 413, "Request body too large");
    const std::string& method = stream->Method;
    stream->Record.RequestLine = method + " " + stream->Path + " HTTP/2.0";
    stream->Record.Referrer = HeaderIn(*stream, "referer");
    stream->Record.Agent = HeaderIn(*stream, "user-agent");
    if (method != "GET" && method != "POST" && method != "HEAD") {
      // As on HTTP/1.1 no reply; the stream alone ends, not the others of the connection.
      if (s_->Events.OnCommandOther) s_->Events.OnCommandOther(method);
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream->Id, NGHTTP2_CANCEL);
      return;
    }
    rq.Method = method;
    TTarget target = SplitTarget(stream->Path);
    rq.Document = std::move(target.Document);
    // The authority stands for the Host header, which an HTTP/1.1 request always has.
    std::string host = HeaderIn(*stream, "host");
    if (host.empty() && !stream->Authority.empty()) {
      host = stream->Authority;
      rq.Headers.emplace_back("host", host);
    }
    rq.Host = host.empty() ? target.UriHost : host;
    for (const auto& [name, value] : rq.Headers)
      if (name == "cookie") rq.Cookies.push_back(value);
    TClientOrigin origin = ResolveClientOrigin(s_->Proxies, address_, port_, Tls, rq.Headers);
    rq.ClientAddress = std::move(origin.Address);
    rq.ClientPort = origin.Port;
    rq.Secure = origin.Secure;
    stream->Record.Peer = rq.ClientAddress;
    if (!ParseAuthorization(HeaderIn(*stream, "authorization"), rq.UserName, rq.Password)) {
      // Another scheme than Basic: no reply, as on HTTP/1.1.
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream->Id, NGHTTP2_CANCEL);
      return;
    }
    stream->Record.User = rq.UserName;
    SetRequestParams(rq, std::move(stream->Body), std::move(target.Query));
    stream->Body = std::string();
    stream->HeadOnly = method == "HEAD";
    if (++served_ >= Limits().KeepAliveRequests && !goawaySent_) {
      // As many requests as one connection takes: the client opens another for more.
      nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, stream->Id, NGHTTP2_NO_ERROR, nullptr, 0);
    }
    if (s_->Events.OnQuickCommand && !s_->Sessions && !s_->Stopping) {
      if (Answer(stream, s_->Events.OnQuickCommand, false)) return Submit(*stream);
    }
    auto pool = s_->PoolFor(rq);
    auto self = Self();
    TJob job{[self, stream] {
               if (self->Answer(stream, self->Handler(), true))
                 asio::post(self->Socket().get_executor(), [self, stream] { self->Submit(*stream); });
             },
             [self, stream] {
               asio::post(self->Socket().get_executor(),
                          [self, stream] { self->Refuse(*stream, 503, "Server stopping, request not run", "5"); });
             }};
    if (!pool || !pool->Push(std::move(job))) {
      if (s_->Stopping) Refuse(*stream, 503, "Server stopping, request not run", "5");
      else Refuse(*stream, 503, "Request queue full", "1");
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
  bool Answer(const TStreamPtr& owner, const THandler& handler, bool pooled) {
    TStreamRecord& stream = *owner;
    TFileBody file;
    std::shared_ptr<TStreamQueue> queue;
    TStreamStart start;
    if (pooled)
      start = [this, &owner, &queue](THttpReply& rp) {
        if (!queue) queue = OpenStream(owner, rp);
        return std::static_pointer_cast<THttpStream>(queue);
      };
    THttpReply reply;
    TExchange exchange(*s_->Mime, stream.Request, stream.HeadOnly, file, std::move(start));
    const TOutcome outcome = RunGuarded(handler, stream.Request, reply, exchange, file, queue);
    if (outcome == TOutcome::Declined) return false;
    Renew(stream.Request);  // the session goes with the request
    if (queue) {
      if (outcome == TOutcome::Cut) queue->Abort();
      else queue->End();
      queue->Release();
      return false;
    }
    stream.Reply = std::move(reply);
    stream.File = std::move(file);
    return true;
  }

  // In the pool thread, when the handler starts a streamed reply: its head goes out from the
  // loop, and its body as the handler pushes it.
  std::shared_ptr<TStreamQueue> OpenStream(const TStreamPtr& stream, const THttpReply& reply) {
    const TStreamFraming framing = ChooseStreamFraming(reply, stream->HeadOnly, false, false);
    std::weak_ptr<TConnectionBase> weak = weak_from_this();
    auto executor = Socket().get_executor();
    const std::int32_t id = stream->Id;
    auto queue = std::make_shared<TStreamQueue>(std::string(), framing, reply.ContentLength.value_or(0),
                                                [weak, executor, id] {
                                                  if (auto self = weak.lock())
                                                    asio::post(executor, [self, id] {
                                                      static_cast<TH2Connection&>(*self).ResumeStream(id);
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
  void ResumeStream(std::int32_t id) {
    TStreamRecord* stream = Find(id);
    if (!stream || !stream->Deferred || closed_) return;
    stream->Deferred = false;
    stream->Deadline = TClock::now() + Limits().ClientTimeout;
    nghttp2_session_resume_data(session_.get(), id);
    Flush();
  }

  // A refusal of the layer's own: a short page.
  void Refuse(TStreamRecord& stream, int status, const std::string& why, const char* retryAfter = nullptr) {
    if (closed_ || !Find(stream.Id)) return;
    s_->Status(why + " from " + Peer() + " (HTTP/2): " + std::to_string(status) + " " + ReasonPhrase(status));
    stream.State = TStreamRecord::TState::Handling;
    stream.Reply = THttpReply{};
    stream.Reply.Status = status;
    stream.Reply.ContentText = ErrorPage(status);
    if (retryAfter) stream.Reply.Headers.emplace_back("Retry-After", retryAfter);
    stream.File = TFileBody{};
    stream.HeadOnly = false;
    Submit(stream);
  }

  // ---- a reply

  // Sends the reply's HEADERS, and its body as DATA under flow control. In the loop's thread.
  void Submit(TStreamRecord& stream) {
    if (closed_ || Find(stream.Id) != &stream) return;  // reset or closed meanwhile
    const THttpReply& reply = stream.Reply;
    const int status = reply.AuthRealm.empty() ? reply.Status : 401;
    stream.Record.Status = status;
    const bool bodyless = stream.HeadOnly || status == 304 || status == 204;
    if (!stream.Queue) {
      if (!stream.File.File) stream.Text = std::move(stream.Reply.ContentText);
      if (bodyless) {
        stream.Text.clear();
        stream.File.Length = 0;
      }
    }
    // The fields' texts live until nghttp2 has copied them, at the submit.
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(reply.Headers.size() + 6);
    fields.emplace_back(":status", std::to_string(status));
    if (!reply.SessionCookie.empty()) fields.emplace_back("set-cookie", reply.SessionCookie);
    fields.emplace_back("server", "Tessera 1.0");
    fields.emplace_back("date", NowDate());
    if (status != 304) fields.emplace_back("content-type", reply.ContentType);
    if (reply.ContentLength) fields.emplace_back("content-length", std::to_string(*reply.ContentLength));
    else if (!stream.Queue && !stream.File.File && status != 304) fields.emplace_back("content-length", std::to_string(stream.Text.size()));
    for (const auto& [name, value] : reply.Headers) {
      std::string lower = LowerAscii(name);
      if (ConnectionSpecific(lower) || lower == "content-length") continue;
      fields.emplace_back(std::move(lower), value);
    }
    if (!reply.AuthRealm.empty()) fields.emplace_back("www-authenticate", "Basic realm=\"" + reply.AuthRealm + "\"");
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size());
    for (auto& [name, value] : fields)
      nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    stream.State = TStreamRecord::TState::Replying;
    stream.Deadline = TClock::now() + Limits().ClientTimeout;
    const bool hasBody = stream.Queue ? !bodyless : (!stream.Text.empty() || stream.File.Length > 0);
    nghttp2_data_provider body{};
    body.source.ptr = &stream;
    body.read_callback = &ReadBody;
    if (!hasBody) {
      stream.Done = true;
      if (stream.Queue) stream.Queue->Fail();  // (a HEAD's producer has nothing to send)
    }
    const int rv = nghttp2_submit_response(session_.get(), stream.Id, nv.data(), nv.size(), hasBody ? &body : nullptr);
    if (rv != 0) Status(std::string("reply not sent: ") + nghttp2_strerror(rv));
    Flush();
  }

  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    TH2Connection& c = Of(user);
    TStreamRecord& stream = *static_cast<TStreamRecord*>(source->ptr);
    std::size_t n = 0;
    if (stream.Queue) {
      if (stream.TakenAt == stream.Taken.size()) {
        std::uint64_t bodyBytes = 0;
        switch (stream.Queue->Take(stream.Taken, bodyBytes)) {
          case TStreamQueue::TTake::Write:
            stream.TakenAt = 0;
            break;
          case TStreamQueue::TTake::Wait:
            stream.Deferred = true;  // the handler is slow now, not the client
            return NGHTTP2_ERR_DEFERRED;
          case TStreamQueue::TTake::Done:
            stream.Done = true;
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
          case TStreamQueue::TTake::Broken:
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset: not whole
        }
      }
      n = std::min(length, stream.Taken.size() - stream.TakenAt);
      std::memcpy(buf, stream.Taken.data() + stream.TakenAt, n);
      stream.TakenAt += n;
      stream.Queue->Written(n);
    } else if (stream.File.File) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, stream.File.Length));
      ssize_t got;
      do got = ::pread(stream.File.File->Fd, buf, want, static_cast<off_t>(stream.File.Offset));
      while (got < 0 && errno == EINTR);
      if (got <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the file shrank
      n = static_cast<std::size_t>(got);
      stream.File.Offset += n;
      stream.File.Length -= n;
      if (stream.File.Length == 0) {
        stream.Done = true;
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
    } else {
      n = std::min(length, stream.Text.size() - stream.TextAt);
      std::memcpy(buf, stream.Text.data() + stream.TextAt, n);
      stream.TextAt += n;
      if (stream.TextAt == stream.Text.size()) {
        stream.Done = true;
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
    }
    stream.Record.Bytes += n;
    // A reply must keep moving: each window of bytes taken renews its deadline.
    stream.WindowBytes += n;
    if (stream.WindowBytes >= ReplyWindowBytes) {
      stream.WindowBytes = 0;
      stream.Deadline = TClock::now() + c.Limits().ClientTimeout;
    }
    return static_cast<ssize_t>(n);
  }

  void Report(TStreamRecord& stream) {
    if (stream.Record.Status == 0 || !s_->Events.OnExchange) return;
    stream.Record.Duration =
        std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - stream.Started);
    s_->Events.OnExchange(stream.Record);
    stream.Record.Status = 0;
  }

  // ---- bytes in and out

  void Read() {
    if (closed_ || calm_) return;
    stream_.async_read_some(asio::buffer(in_), [self = Self()](error_code ec, std::size_t n) {
      if (ec) return self->Close();  // the client went away
      if (!self->Receive(self->in_.data(), n)) return;
      self->Flush();
      self->Read();
    });
  }

  // Hands received bytes to the session; false when the connection ends.
  bool Receive(const char* data, std::size_t size) {
    const ssize_t rv = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(data), size);
    if (rv >= 0) return true;
    // A fault the session cannot go on from: it says so in a GOAWAY of its own making.
    std::uint32_t code = NGHTTP2_PROTOCOL_ERROR;
    if (calm_ || rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) code = NGHTTP2_ENHANCE_YOUR_CALM;
    else if (rv == NGHTTP2_ERR_HEADER_COMP) code = NGHTTP2_COMPRESSION_ERROR;
    if (rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC && !calm_)
      Status(std::string(nghttp2_strerror(static_cast<int>(rv))) + ": GOAWAY " + ErrorName(code));
    calm_ = true;
    LastGoAway(code);
    return false;
  }

  // Writes a GOAWAY frame by hand, then closes: the session is past sending.
  void LastGoAway(std::uint32_t code) {
    const std::uint32_t last = static_cast<std::uint32_t>(
        std::max(0, nghttp2_session_get_last_proc_stream_id(session_.get())));
    out_.assign({0, 0, 8, NGHTTP2_GOAWAY, 0, 0, 0, 0, 0});
    for (std::uint32_t word : {last, code})
      for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((word >> shift) & 0xff));
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_), [self = Self()](error_code, std::size_t) { self->Linger(); });
  }

  // Writes what the session has to send, a bounded piece at a time; once the session wants
  // neither to read nor to write, the connection ends.
  void Flush() {
    if (writing_ || closed_) return;
    out_.clear();
    while (out_.size() < WriteBytes) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        Status(std::string("session failed: ") + nghttp2_strerror(static_cast<int>(n)));
        return Close();
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) {
      if (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get())) Finish();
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

  // The stop: GOAWAY, the streams that run finish, then the connection ends.
  void GoAway() {
    if (closed_ || goawaySent_) return;
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    stopping_ = true;
    Flush();
  }

  // One timer for every deadline of the connection and its streams.
  void Tick() {
    timer_.expires_after(TickEvery);
    timer_.async_wait([self = Self()](error_code ec) {
      if (ec || self->closed_) return;
      self->Check(TClock::now());
      if (!self->closed_) self->Tick();
    });
  }

  void Check(TClock::time_point now) {
    if (writing_ && now - writeSince_ > Limits().ClientTimeout) {
      Status("too slow reading the replies: closed");
      return Close();
    }
    if (now > prefaceBy_) {
      Status("no HTTP/2 preface in time: closed");
      return Close();
    }
    if (finishBy_ && now > *finishBy_) return Close();
    std::vector<TStreamPtr> late;
    for (auto& [id, stream] : streams_)
      if (stream->State != TStreamRecord::TState::Handling && !stream->Deferred && now > stream->Deadline)
        late.push_back(stream);
    for (auto& stream : late) {
      if (stream->State == TStreamRecord::TState::Receiving) {
        Status("too slow sending the request of stream " + std::to_string(stream->Id) + ": RST_STREAM CANCEL");
      } else {
        Status("too slow reading the reply of stream " + std::to_string(stream->Id) + ": RST_STREAM CANCEL");
      }
      stream->Deadline = TClock::time_point::max();
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream->Id, NGHTTP2_CANCEL);
    }
    if (streams_.empty() && !stopping_ && !goawaySent_ && now - lastActive_ > Limits().KeepAliveTimeout) {
      s_->Status("HTTP/2 connection from " + Peer() + " idle too long: closed");
      nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
    }
    Flush();
  }

  // Ends the connection once the session is done: TLS says close_notify first, briefly. A
  // client sent away for what it did goes on sending: what it sends is read a while and dropped,
  // so that its GOAWAY is not lost to a reset.
  void Finish() {
    if (closed_ || finishBy_) return;
    if (calm_) return Linger();
    finishBy_ = TClock::now() + 1s;
    if constexpr (Tls) {
      stream_.async_shutdown([self = Self()](error_code) { self->Close(); });
    } else {
      Close();
    }
  }

  void Linger() {
    if (closed_ || lingering_) return;
    lingering_ = true;
    finishBy_ = TClock::now() + 1s;
    ::shutdown(Socket().native_handle(), SHUT_WR);
    Drain(64);
  }
  void Drain(int reads) {
    if (reads == 0 || closed_) return Close();
    Socket().async_read_some(asio::buffer(in_), [self = Self(), reads](error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Drain(reads - 1);
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, stream] : streams_) {
      if (stream->Queue) stream->Queue->Fail();
      Report(*stream);
    }
    streams_.clear();
    timer_.cancel();
    error_code ignored;
    Socket().close(ignored);
  }

  std::shared_ptr<TShared> s_;
  std::shared_ptr<asio::ssl::context> tls_;  // the context it was accepted with, kept for its life
  TStream stream_;
  asio::steady_timer timer_;
  std::string address_;
  std::uint16_t port_;
  std::unique_ptr<nghttp2_session, TSessionFree> session_;
  std::unordered_map<std::int32_t, TStreamPtr> streams_;
  std::array<char, ReadBytes> in_;
  std::string out_;
  bool writing_ = false, closed_ = false, calm_ = false, goawaySent_ = false, stopping_ = false, lingering_ = false;
  std::size_t blockBytes_ = 0;
  std::uint64_t receiving_ = 0;  // body bytes of the requests still coming
  int served_ = 0;
  TFloodBudget resets_, control_;
  TClock::time_point lastActive_, writeSince_, prefaceBy_ = TClock::time_point::max();
  std::optional<TClock::time_point> finishBy_;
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
