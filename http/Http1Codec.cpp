// The HTTP/1.1 codec: Beast's request parser fed from the connection's buffer, the refusals its
// failures mean, the request record built from the parsed head, and the heads of replies.
#include "http/Http1Codec.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <iterator>

#include "http/RequestLine.h"
#include "http/RequestParse.h"
#include "parser/ParserData.h"

namespace tessera::http_detail {

namespace http = boost::beast::http;

THttp1Codec::TParsed THttp1Codec::Put(TBuffer& buffer, error_code& ec) {
  ec = {};
  while (buffer.size() > 0) {
    const std::size_t used = parser_->put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) return TParsed::Failed;
    if (parser_->eager()) {
      if (parser_->is_done()) return TParsed::Whole;
    } else if (parser_->is_header_done()) {
      return TParsed::Header;
    }
    if (used == 0) break;  // (nothing taken and nothing wrong: more bytes bring it on)
  }
  ec = {};
  return TParsed::More;
}

bool THttp1Codec::WantsContinue() const {
  return LowerAscii(std::string(Head()[http::field::expect])) == "100-continue";
}

void THttp1Codec::RecordHead(THttpExchangeRecord& record) const {
  const auto& head = Head();
  const auto method = head.method_string(), target = head.target();
  record.RequestLine.append(method.data(), method.size()).append(1, ' ').append(target.data(), target.size());
  record.RequestLine.append(head.version() == 10 ? " HTTP/1.0" : " HTTP/1.1");
  const auto referrer = head[http::field::referer], agent = head[http::field::user_agent];
  record.Referrer.assign(referrer.data(), referrer.size());
  record.Agent.assign(agent.data(), agent.size());
}

THttp1Codec::TFailure THttp1Codec::Judge(const error_code& ec, bool timedOut, bool inHeader,
                                         TBuffer& buffer) const {
  using TKind = TFailure::TKind;
  if (timedOut)
    return {TKind::Refuse, 408, std::string("Client too slow sending the ") + (inHeader ? "header" : "body")};
  // The HTTP/2 preface fails as a request line of an unknown version, before the parser takes
  // any of it: a client that knows the server speaks HTTP/2 on plain TCP.
  if (!tls_ && ec == http::error::bad_version && served_ == 0 && limits_.Http2Cleartext) {
    const std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (received.starts_with("PRI * HTTP/2.0\r\n")) return {TKind::Http2};
  }
  if (ec == http::error::header_limit) {
    // A request line that did not end within the limit was too long. (Whether the parser took
    // the line says nothing: once a header came in pieces, it takes none of it before its end.)
    const std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
    const bool lineWhole = parser_ && !parser_->get().method_string().empty();
    if (!lineWhole && received.substr(0, limits_.HeaderBytes).find('\n') == std::string_view::npos)
      return {TKind::Refuse, 414, "Request target too long"};
    return {TKind::Refuse, 431, "Request header too large"};
  }
  if (ec == http::error::bad_version && inHeader) {
    switch (MendVersion(static_cast<char*>(buffer.data().data()), buffer.size())) {
      case TLineVersion::Mended: return {TKind::Again};  // a later HTTP/1.x is served as 1.1
      case TLineVersion::TooHigh: return {TKind::Refuse, 505, "HTTP version not supported"};
      case TLineVersion::Unreadable: break;
    }
  }
  if (ec == http::error::body_limit) return {TKind::Refuse, 413, "Request body too large"};
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
      ec == boost::asio::error::operation_aborted || ec == boost::asio::ssl::error::stream_truncated)
    return {TKind::Close};
  return {TKind::Refuse, 400, std::string("Bad request (") + ec.message() + ")"};
}

THttp1Codec::TTaken THttp1Codec::Take(THttpRequest& request, THttpExchangeRecord& record,
                                      const TTrustedProxies& proxies, const std::string& address,
                                      std::uint16_t port) {
  const auto& head = parser_->get();
  request.Method = std::string(head.method_string());
  TTarget target = SplitTarget(std::string_view(head.target().data(), head.target().size()));
  request.Document = std::move(target.Document);
  request.Headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
  // The headers the record names are taken on the way, the first of each name, by the
  // parser's own name table (letter case ignored).
  const std::string* host = nullptr;
  const std::string* authorization = nullptr;
  int hosts = 0;
  for (const auto& field : head) {
    const std::string& value =
        request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value())).second;
    switch (field.name()) {
      case http::field::cookie: request.Cookies.push_back(value); break;
      case http::field::host: if (!host) host = &value; ++hosts; break;
      case http::field::authorization: if (!authorization) authorization = &value; break;
      default: break;
    }
  }
  // An HTTP/1.1 request names exactly one host.
  if (head.version() >= 11 && hosts != 1)
    return {TTaken::TKind::Refuse, hosts == 0 ? "Request without Host" : "Request with more than one Host"};
  // The one place where the request learns who its client is.
  TClientOrigin origin = ResolveClientOrigin(proxies, address, port, tls_, request.Headers);
  request.ClientAddress = std::move(origin.Address);
  request.ClientPort = origin.Port;
  request.Secure = origin.Secure;
  request.ForwardedHost = std::move(origin.Host);
  record.Peer = request.ClientAddress;  // the access log names the client, not its proxy
  if (host) request.Host = *host;
  if (request.Host.empty()) request.Host = target.UriHost;
  if (!ParseAuthorization(authorization ? std::string_view(*authorization) : std::string_view(),
                          request.UserName, request.Password))
    return {TTaken::TKind::Close};  // another scheme than Basic: the connection ends without a reply
  record.User = request.UserName;
  SetRequestParams(request, std::move(parser_->get().body()), std::move(target.Query));
  headOnly_ = request.Method == "HEAD";
  http11_ = head.version() >= 11;
  keepAlive_ = limits_.KeepAlive && head.keep_alive() && ++served_ < limits_.KeepAliveRequests;
  parser_.reset();
  return {TTaken::TKind::Ready};
}

void THttp1Codec::AppendHead(std::string& to, const THttpReply& reply, std::string_view date) const {
  AppendReplyHead(to, reply, date, keepAlive_, limits_.ReplyHeaders.LinesFor(reply, tls_));
}

std::string THttp1Codec::StreamHead(const THttpReply& reply, std::string_view date, TStreamFraming& framing) {
  // A HEAD gets the head a GET would get (its length or its chunking); the body the handler
  // still produces is dropped.
  const TStreamFraming chosen = ChooseStreamFraming(reply, false, http11_);
  if (chosen == TStreamFraming::Close) keepAlive_ = false;
  framing = headOnly_ ? TStreamFraming::None : chosen;
  return FormatStreamHead(reply, date, chosen, keepAlive_, limits_.ReplyHeaders.LinesFor(reply, tls_));
}

}  // namespace tessera::http_detail
