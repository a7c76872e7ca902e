// The HTTP/1.1 codec: bytes from the client become request records through Beast's request
// parser, within the header and body limits; replies become heads with the framing and the
// keep-alive the request allows. It owns no socket and no timer: its connection feeds it from
// its read buffer and writes what it formats. Internal to the HTTP layer.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/ClientOrigin.h"
#include "http/HttpServer.h"
#include "http/HttpTypes.h"
#include "http/StreamReply.h"

namespace tessera::http_detail {

class THttp1Codec {
 public:
  using TBuffer = boost::beast::flat_buffer;
  using error_code = boost::system::error_code;

  // `limits` must outlive the codec; `tls`: the connection's, for the reply header rules.
  THttp1Codec(const THttpLimits& limits, bool tls) : limits_(limits), tls_(tls) {}

  // ---- a request

  // Starts the next request: a fresh parser within the header and body limits.
  void Begin() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.HeaderBytes));
    parser_->body_limit(limits_.BodyBytes);
  }

  // What Put made of the bytes.
  enum class TParsed {
    More,    // the bytes end before the header (or the body) does: read more
    Header,  // the header is whole (the body, if any, is not parsed yet)
    Whole,   // the body is whole too (after StartBody)
    Failed   // `ec` says why
  };
  // Feeds the parser what `buffer` holds; what it takes is consumed, a pipelined request after
  // this one stays. Until StartBody only the header is parsed.
  TParsed Put(TBuffer& buffer, error_code& ec);

  // After the header:
  std::string_view Method() const {
    const auto method = Head().method_string();
    return {method.data(), method.size()};
  }
  // The body's length, when the header names one.
  std::optional<std::uint64_t> ContentLength() const {
    const auto length = parser_->content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }
  // The request has no body still to come.
  bool Whole() const { return parser_->is_done(); }
  // The client waits for leave (Continue) to send its body.
  bool WantsContinue() const;
  static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
  // The access log's view of the head: request line, referrer, agent.
  void RecordHead(THttpExchangeRecord& record) const;
  // From here on Put parses the body.
  void StartBody() { parser_->eager(true); }

  // What a failed read of the request means for the client.
  struct TFailure {
    enum class TKind {
      Refuse,  // answer Status, with Why in the event log
      Close,   // the client went away, or the server stops: nobody to answer
      Again,   // the request line was mended in the buffer: parse it anew
      Http2    // the client began with the HTTP/2 preface (plain TCP, Http2Cleartext)
    } Kind;
    int Status = 0;
    std::string Why = {};
  };
  // `ec` from Put or from the read; `timedOut`: the read's deadline passed; `inHeader`: the
  // header was being read. May rewrite the request line's version in `buffer`.
  TFailure Judge(const error_code& ec, bool timedOut, bool inHeader, TBuffer& buffer) const;

  // What Take made of the whole request.
  struct TTaken {
    enum class TKind { Ready, Refuse, Close } Kind;
    const char* Why = nullptr;  // Refuse: the event log's reason for a 400
  };
  // Builds the request record from the parsed head and body: the target, the headers, the
  // client's origin (`address`, `port`: the peer), the credentials and the parameters; counts
  // the request against the keep-alive limits. The parser is done with afterwards.
  TTaken Take(THttpRequest& request, THttpExchangeRecord& record, const TTrustedProxies& proxies,
              const std::string& address, std::uint16_t port);
  // Of the request taken last.
  bool HeadOnly() const { return headOnly_; }
  bool KeepAlive() const { return keepAlive_; }
  // The connection ends after this reply (a refusal, a stop, a broken stream).
  void EndKeepAlive() { keepAlive_ = false; }
  // A refusal of the layer's own has its body even for a HEAD.
  void RefuseBody() { headOnly_ = false; }

  // ---- a reply

  // Appends the reply's head to `to`, its framing and connection as the request allows.
  void AppendHead(std::string& to, const THttpReply& reply, std::string_view date) const;
  // The head of a streamed reply, which ends the keep-alive where its framing needs the close;
  // `framing` is set to how its body goes on the wire (none for a HEAD).
  std::string StreamHead(const THttpReply& reply, std::string_view date, TStreamFraming& framing);

 private:
  using TParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  const TParser::value_type& Head() const { return parser_->get(); }

  const THttpLimits& limits_;
  bool tls_;
  std::optional<TParser> parser_;
  int served_ = 0;  // requests taken on this connection
  bool keepAlive_ = false;
  bool headOnly_ = false;
  bool http11_ = true;
};

}  // namespace tessera::http_detail
