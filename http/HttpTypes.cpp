// Reply head formatting.
#include "http/HttpTypes.h"

#include <ostream>

#include <boost/beast/http/status.hpp>


namespace tessera {

std::string ReasonPhrase(int status) {
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::string(text.data(), text.size());
}

std::string FormatReplyHead(const THttpReply& reply, std::string_view date, bool keepAlive) {
  int status = reply.AuthRealm.empty() ? reply.Status : 401;
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 " + std::to_string(status) + ' ' + ReasonPhrase(status) + "\r\n";
  if (!reply.SessionCookie.empty()) head += "Set-Cookie: " + reply.SessionCookie + "\r\n";
  head += "Server: Tessera 1.0\r\n";
  head.append("Date: ").append(date).append("\r\n");
  if (status != 304) head += "Content-Type: " + reply.ContentType + "\r\n";
  if (reply.ContentLength)
    head += "Content-Length: " + std::to_string(*reply.ContentLength) + "\r\n";
  else if (!reply.ContentText.empty() || (keepAlive && status != 304))
    head += "Content-Length: " + std::to_string(reply.ContentText.size()) + "\r\n";
  for (const auto& [name, value] : reply.Headers) head += name + ": " + value + "\r\n";
  if (!reply.AuthRealm.empty())
    head += "WWW-Authenticate: Basic realm=\"" + reply.AuthRealm + "\"\r\n";
  head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return head;
}

}  // namespace tessera
