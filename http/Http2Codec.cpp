// The HTTP/2 codec: nghttp2's session and its callbacks, which turn frames into stream records
// and request records, and replies into frames; the limits against misbehaving clients.
#include "http/Http2Codec.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/FloodBudget.h"
#include "http/RequestParse.h"
#include "parser/ParserData.h"

namespace tessera::http_detail {

namespace {

// The connection's receive window: a client may send this much of its bodies before it waits
// (each stream has the default 64 KiB).
constexpr std::int32_t ConnectionWindow = 1 << 20;
// A header block that decodes to this many times the header limit is no honest request but a
// compression bomb: the connection ends.
constexpr std::size_t BombFactor = 4;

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

struct TSessionFree {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

class TCodec final : public TH2Codec {
 public:
  TCodec(TShared& shared, THost& host, std::string address, std::uint16_t port, bool tls)
      : s_(shared),
        host_(host),
        address_(std::move(address)),
        port_(port),
        tls_(tls),
        resets_(s_.Limits.Http2ResetBudget, s_.Limits.Http2ResetBudget / 10.0, TClock::now()),
        control_(s_.Limits.Http2ControlBudget, s_.Limits.Http2ControlBudget / 10.0, TClock::now()) {}

  bool Open(TClock::time_point now) override {
    lastActive_ = now;
    // The client's preface and first SETTINGS share the header deadline.
    prefaceBy_ = now + Limits().ClientTimeout;
    return OpenSession();
  }

  bool Produce(std::string& out, std::size_t most) override {
    while (out.size() < most) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        Status(std::string("session failed: ") + nghttp2_strerror(static_cast<int>(n)));
        return false;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return true;
  }

  bool Alive() const override {
    return nghttp2_session_want_read(session_.get()) || nghttp2_session_want_write(session_.get());
  }
  bool Calmed() const override { return calm_; }
  const std::string& FinalBytes() const override { return final_; }

  void Resume(std::int32_t id, TClock::time_point now) override {
    TH2Stream* stream = Find(id);
    if (!stream || !stream->Deferred) return;
    stream->Deferred = false;
    stream->Deadline = now + Limits().ClientTimeout;
    nghttp2_session_resume_data(session_.get(), id);
  }

  void CloseAll() override {
    for (auto& [id, stream] : streams_) {
      if (stream->Queue) stream->Queue->Fail();
      Report(*stream);
    }
    streams_.clear();
  }

 private:
  const THttpLimits& Limits() const { return s_.Limits; }
  std::string Peer() const { return address_ + ":" + std::to_string(port_); }
  void Status(const std::string& text) { s_.Status("HTTP/2 client " + Peer() + ": " + text); }
  static TCodec& Of(void* user) { return *static_cast<TCodec*>(user); }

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

  TH2Stream* Find(std::int32_t id) {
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
    TCodec& c = Of(user);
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
    TCodec& c = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<TH2Stream>();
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
    TCodec& c = Of(user);
    if (c.calm_) return NGHTTP2_ERR_PAUSE;
    TH2Stream* stream = c.Find(frame->hd.stream_id);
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
    TCodec& c = Of(user);
    if (c.calm_) return NGHTTP2_ERR_PAUSE;
    TH2Stream* stream = c.Find(id);
    if (!stream || stream->State != TH2Stream::TState::Receiving) return 0;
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
    TCodec& c = Of(user);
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
      if (it != c.streams_.end() && it->second->State == TH2Stream::TState::Receiving) c.Dispatch(it->second);
    } else if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // The body comes: its deadline is the client time plus what the body limit allows a minute
      // for the length it names (or for the limit).
      if (TH2Stream* stream = c.Find(frame->hd.stream_id)) {
        std::uint64_t size = c.Limits().BodyBytes;
        const std::string length = HeaderIn(*stream, "content-length");
        if (!length.empty()) {
          // (nghttp2 has checked that it is a number.)
          const std::uint64_t named = std::strtoull(length.c_str(), nullptr, 10);
          if (named > c.Limits().BodyBytes) {
            // Refused at once, as on HTTP/1.1: the body is not waited for.
            stream->State = TH2Stream::TState::Handling;
            c.Refuse(*stream, 413, "Request body too large", nullptr);
            return 0;
          }
          size = named;
        }
        const std::uint64_t perMinute = std::max<std::uint64_t>(c.Limits().BodyBytes, 1);
        stream->Deadline = TClock::now() + c.Limits().ClientTimeout + std::chrono::milliseconds(size * 60000 / perMinute);
        if (LowerAscii(HeaderIn(*stream, "expect")) == "100-continue") {
          // A client that waits for leave to send its body has it.
          nghttp2_nv go{reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>("100")), 7, 3, NGHTTP2_NV_FLAG_NONE};
          nghttp2_submit_headers(c.session_.get(), NGHTTP2_FLAG_NONE, stream->Id, nullptr, &go, 1, nullptr);
        }
      }
    }
    return 0;
  }

  static std::string HeaderIn(const TH2Stream& stream, std::string_view name) {
    for (const auto& [have, value] : stream.Request.Headers)
      if (have == name) return value;
    return {};
  }

  static int OnFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    TCodec& c = Of(user);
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
    TCodec& c = Of(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    TH2StreamPtr stream = std::move(it->second);
    c.streams_.erase(it);
    if (stream->State == TH2Stream::TState::Receiving) c.receiving_ -= stream->Body.size();
    if (stream->Queue) stream->Queue->Fail();  // a producer waiting to push stops
    c.Report(*stream);
    c.lastActive_ = TClock::now();
    // A stream reset before its reply was out, by either side, spends the reset budget: a
    // client that makes the server start work and cancel it at once must not do it for free.
    if (code != NGHTTP2_NO_ERROR && !stream->Done && !c.resets_.Spend(c.lastActive_))
      c.Calm("more than " + std::to_string(c.Limits().Http2ResetBudget) + " streams reset before their reply");
    return 0;
  }

  // The request is whole: answered here when it is quick, else it goes to the pool.
  void Dispatch(const TH2StreamPtr& stream) {
    THttpRequest& rq = stream->Request;
    receiving_ -= stream->Body.size();
    stream->State = TH2Stream::TState::Handling;
    if (stream->HeadersTooLarge) return Refuse(*stream, 431, "Request header too large", nullptr);
    if (stream->BodyTooLarge) return Refuse(*stream, 413, "Request body too large", nullptr);
    const std::string& method = stream->Method;
    stream->Record.RequestLine = method + " " + stream->Path + " HTTP/2.0";
    stream->Record.Referrer = HeaderIn(*stream, "referer");
    stream->Record.Agent = HeaderIn(*stream, "user-agent");
    // Other methods are the handler's to answer too (405, 501, or a program that takes them).
    if (method != "GET" && method != "POST" && method != "HEAD" && s_.Events.OnCommandOther)
      s_.Events.OnCommandOther(method);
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
    TClientOrigin origin = ResolveClientOrigin(s_.Proxies, address_, port_, tls_, rq.Headers);
    rq.ClientAddress = std::move(origin.Address);
    rq.ClientPort = origin.Port;
    rq.Secure = origin.Secure;
    rq.ForwardedHost = std::move(origin.Host);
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
    host_.OnRequest(stream);
  }

  // A refusal of the layer's own: a short page.
  void Refuse(TH2Stream& stream, int status, const std::string& why, const char* retryAfter) override {
    if (!Find(stream.Id)) return;
    s_.Status(why + " from " + Peer() + " (HTTP/2): " + std::to_string(status) + " " + ReasonPhrase(status));
    stream.State = TH2Stream::TState::Handling;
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
  void Submit(TH2Stream& stream) override {
    if (Find(stream.Id) != &stream) {
      // Reset or closed meanwhile: a streamed body's producer stops.
      if (stream.Queue) stream.Queue->Fail();
      return;
    }
    const THttpReply& reply = stream.Reply;
    const int status = reply.AuthRealm.empty() ? reply.Status : 401;
    stream.Record.Status = status;
    const bool bodyless = stream.HeadOnly || status == 304 || status == 204;
    if (!stream.Queue && !stream.File.File) stream.Text = std::move(stream.Reply.ContentText);
    // (A HEAD states the length the body would have.)
    const std::size_t textLength = stream.Text.size();
    if (!stream.Queue && bodyless) {
      stream.Text.clear();
      stream.File.Length = 0;
    }
    // The fields' texts live until nghttp2 has copied them, at the submit.
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(reply.Headers.size() + 6);
    fields.emplace_back(":status", std::to_string(status));
    if (!reply.SessionCookie.empty()) fields.emplace_back("set-cookie", reply.SessionCookie);
    fields.emplace_back("server", "Tessera 1.0");
    fields.emplace_back("date", NowDate());
    // (A 204 and a 304 have no body to describe.)
    if (status != 304 && status != 204) fields.emplace_back("content-type", reply.ContentType);
    if (status != 204 && reply.ContentLength)
      fields.emplace_back("content-length", std::to_string(*reply.ContentLength));
    else if (status != 204 && !stream.Queue && !stream.File.File && status != 304)
      fields.emplace_back("content-length", std::to_string(textLength));
    for (const auto& [name, value] : reply.Headers) {
      std::string lower = LowerAscii(name);
      if (ConnectionSpecific(lower) || lower == "content-length") continue;
      fields.emplace_back(std::move(lower), value);
    }
    if (!reply.AuthRealm.empty()) fields.emplace_back("www-authenticate", "Basic realm=\"" + reply.AuthRealm + "\"");
    // The lines every reply carries besides its own (nosniff, framing, HSTS, the operator's).
    Limits().ReplyHeaders.FieldsFor(reply, tls_, [&fields](const std::string& name, const std::string& value) {
      std::string lower = LowerAscii(name);
      if (!ConnectionSpecific(lower)) fields.emplace_back(std::move(lower), value);
    });
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size());
    for (auto& [name, value] : fields)
      nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    stream.State = TH2Stream::TState::Replying;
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
  }

  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    TCodec& c = Of(user);
    TH2Stream& stream = *static_cast<TH2Stream*>(source->ptr);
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
      const ssize_t got = ReadFilePart(stream.File, reinterpret_cast<char*>(buf), length);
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

  void Report(TH2Stream& stream) {
    if (stream.Record.Status == 0 || !s_.Events.OnExchange) return;
    stream.Record.Duration =
        std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - stream.Started);
    s_.Events.OnExchange(stream.Record);
    stream.Record.Status = 0;
  }

  // Hands received bytes to the session; false when the connection ends.
  bool Receive(const char* data, std::size_t size) override {
    const ssize_t rv = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(data), size);
    if (rv >= 0) return true;
    // A fault the session cannot go on from: it says so in a GOAWAY of its own making.
    std::uint32_t code = NGHTTP2_PROTOCOL_ERROR;
    if (calm_ || rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) code = NGHTTP2_ENHANCE_YOUR_CALM;
    else if (rv == NGHTTP2_ERR_HEADER_COMP) code = NGHTTP2_COMPRESSION_ERROR;
    if (rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC && !calm_)
      Status(std::string(nghttp2_strerror(static_cast<int>(rv))) + ": GOAWAY " + ErrorName(code));
    calm_ = true;
    // Written by hand: the session is past sending.
    const std::uint32_t last = static_cast<std::uint32_t>(
        std::max(0, nghttp2_session_get_last_proc_stream_id(session_.get())));
    final_.assign({0, 0, 8, NGHTTP2_GOAWAY, 0, 0, 0, 0, 0});
    for (std::uint32_t word : {last, code})
      for (int shift = 24; shift >= 0; shift -= 8) final_.push_back(static_cast<char>((word >> shift) & 0xff));
    return false;
  }

  // The stop: GOAWAY, the streams that run finish, then the connection ends.
  void GoAway() override {
    if (goawaySent_ || stopping_) return;
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    stopping_ = true;
  }

  bool Check(TClock::time_point now, bool writing, TClock::time_point writeSince) override {
    if (writing && now - writeSince > Limits().ClientTimeout) {
      Status("too slow reading the replies: closed");
      return false;
    }
    if (now > prefaceBy_) {
      Status("no HTTP/2 preface in time: closed");
      return false;
    }
    std::vector<TH2StreamPtr> late;
    for (auto& [id, stream] : streams_)
      if (stream->State != TH2Stream::TState::Handling && !stream->Deferred && now > stream->Deadline)
        late.push_back(stream);
    for (auto& stream : late) {
      if (stream->State == TH2Stream::TState::Receiving) {
        Status("too slow sending the request of stream " + std::to_string(stream->Id) + ": RST_STREAM CANCEL");
      } else {
        Status("too slow reading the reply of stream " + std::to_string(stream->Id) + ": RST_STREAM CANCEL");
      }
      stream->Deadline = TClock::time_point::max();
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream->Id, NGHTTP2_CANCEL);
    }
    if (streams_.empty() && !stopping_ && !goawaySent_ && now - lastActive_ > Limits().KeepAliveTimeout) {
      s_.Status("HTTP/2 connection from " + Peer() + " idle too long: closed");
      nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
    }
    return true;
  }

  TShared& s_;
  THost& host_;
  std::string address_;
  std::uint16_t port_;
  bool tls_;
  std::unique_ptr<nghttp2_session, TSessionFree> session_;
  std::unordered_map<std::int32_t, TH2StreamPtr> streams_;
  bool calm_ = false, goawaySent_ = false, stopping_ = false;
  std::size_t blockBytes_ = 0;
  std::uint64_t receiving_ = 0;  // body bytes of the requests still coming
  int served_ = 0;
  TFloodBudget resets_, control_;
  TClock::time_point lastActive_, prefaceBy_ = TClock::time_point::max();
  std::string final_;  // the GOAWAY frame of a session that cannot go on
};

}  // namespace

std::unique_ptr<TH2Codec> MakeHttp2Codec(TShared& shared, TH2Codec::THost& host, std::string address,
                                         std::uint16_t port, bool tls) {
  return std::make_unique<TCodec>(shared, host, std::move(address), port, tls);
}

}  // namespace tessera::http_detail
