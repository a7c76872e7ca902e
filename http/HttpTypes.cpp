// Reply head formatting.
#include "http/HttpTypes.h"

#include <charconv>
#include <ostream>

#include <boost/beast/http/status.hpp>


namespace tessera {

std::string ReasonPhrase(int status) {
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::string(text.data(), text.size());
}

std::string FormatReplyHead(const THttpReply& reply, std::string_view date, bool keepAlive) {
  std::string head;
  head.reserve(320);
  AppendReplyHead(head, reply, date, keepAlive);
  return head;
}

void AppendReplyHead(std::string& head, const THttpReply& reply, std::string_view date, bool keepAlive) {
  int status = reply.AuthRealm.empty() ? reply.Status : 401;
  auto number = [](std::string& to, std::uint64_t n) {
    char digits[24];
    to.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
  };
  // Appended piece by piece into one buffer: every reply has a head, and temporaries cost.
  head.append("HTTP/1.1 ");
  number(head, static_cast<std::uint64_t>(status));
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  head.append(1, ' ').append(reason.data(), reason.size()).append("\r\n");
  if (!reply.SessionCookie.empty()) head.append("Set-Cookie: ").append(reply.SessionCookie).append("\r\n");
  head.append("Server: Tessera 1.0\r\nDate: ").append(date).append("\r\n");
  if (status != 304) head.append("Content-Type: ").append(reply.ContentType).append("\r\n");
  if (reply.ContentLength) {
    head.append("Content-Length: ");
    number(head, *reply.ContentLength);
    head.append("\r\n");
  } else if (!reply.ContentText.empty() || (keepAlive && status != 304)) {
    head.append("Content-Length: ");
    number(head, reply.ContentText.size());
    head.append("\r\n");
  }
  for (const auto& [name, value] : reply.Headers) head.append(name).append(": ").append(value).append("\r\n");
  if (!reply.AuthRealm.empty())
    head.append("WWW-Authenticate: Basic realm=\"").append(reply.AuthRealm).append("\"\r\n");
  head.append(keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
}

bool THttpExchange::OpenFile(const std::string&) { return false; }

}  // namespace tessera
