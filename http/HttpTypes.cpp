// Reply head formatting.
#include "http/HttpTypes.h"

#include <charconv>
#include <cstring>
#include <ostream>

#include <boost/beast/http/status.hpp>


namespace tessera {

// Builds the status line and header lines of a reply in one string. FormatReplyHead passes an
// empty string to AppendReplyHead, which first settles the status and the length to state, then
// runs PutReplyHead twice with the same arguments. The second run copies without checking the room
// left, so both runs must hand out identical pieces.
std::string ReasonPhrase(int status) {
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::string(text.data(), text.size());
}

std::string FormatReplyHead(const THttpReply& reply, std::string_view date, bool keepAlive,
                            std::string_view extra) {
  std::string head;
  head.reserve(320);
  AppendReplyHead(head, reply, date, keepAlive, extra);
  return head;
}

namespace {

// The pieces of a reply head in order, each handed to `put`: run once to count the bytes and
// once to copy them, so that the head is written into place with one resize, not appended to
// piece by piece (every reply has a head).
template <typename TPut>
void PutReplyHead(const TPut& put, const THttpReply& reply, int status, std::string_view statusDigits,
                  std::string_view date, std::string_view lengthDigits, bool keepAlive, std::string_view extra) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  put("HTTP/1.1 ");
  put(statusDigits);
  put(" ");
  put(std::string_view(reason.data(), reason.size()));
  put("\r\n");
  if (!reply.SessionCookie.empty()) {
    put("Set-Cookie: ");
    put(reply.SessionCookie);
    put("\r\n");
  }
  put("Server: Tessera 1.0\r\nDate: ");
  put(date);
  put("\r\n");
  // (A 204 and a 304 carry no body to have a type.)
  if (status != 304 && status != 204) {
    put("Content-Type: ");
    put(reply.ContentType);
    put("\r\n");
  }
  if (!lengthDigits.empty()) {
    put("Content-Length: ");
    put(lengthDigits);
    put("\r\n");
  }
  for (const auto& [name, value] : reply.Headers) {
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }
  if (!reply.AuthRealm.empty()) {
    put("WWW-Authenticate: Basic realm=\"");
    put(reply.AuthRealm);
    put("\"\r\n");
  }
  if (!extra.empty()) put(extra);
  put(keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
}

}  // namespace

void AppendReplyHead(std::string& head, const THttpReply& reply, std::string_view date, bool keepAlive,
                     std::string_view extra) {
  const int status = reply.AuthRealm.empty() ? reply.Status : 401;
  char statusText[24], lengthText[24];
  const auto digits = [](char* to, std::uint64_t n) {
    return std::string_view(to, static_cast<std::size_t>(std::to_chars(to, to + 24, n).ptr - to));
  };
  const std::string_view statusDigits = digits(statusText, static_cast<std::uint64_t>(status));
  std::string_view lengthDigits;
  if (reply.ContentLength)
    lengthDigits = digits(lengthText, *reply.ContentLength);
  else if (status == 204)
    ;  // never a length: the reply has no body by its status
  else if (!reply.ContentText.empty() || (keepAlive && status != 304))
    lengthDigits = digits(lengthText, reply.ContentText.size());
  std::size_t size = 0;
  PutReplyHead([&size](std::string_view piece) { size += piece.size(); }, reply, status, statusDigits, date,
               lengthDigits, keepAlive, extra);
  const std::size_t at = head.size();
  head.resize(at + size);
  char* out = head.data() + at;
  PutReplyHead(
      [&out](std::string_view piece) {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
      },
      reply, status, statusDigits, date, lengthDigits, keepAlive, extra);
}

bool THttpExchange::OpenFile(const std::string&) { return false; }

}  // namespace tessera
