// The request and reply values that pass between the HTTP layer and the dispatcher, and the
// operations the layer offers a handler while it runs: serving a file, streaming a body.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parser/RequestRecord.h"

namespace tessera {

// One request as the dispatcher sees it: the record that travels on to the pages.
using THttpRequest = TRequestRecord;

// What the dispatcher sets; the HTTP layer writes it once the handler returns.
struct THttpReply {
  int Status = 200;
  std::string ContentType = "text/html";
  bool OwnContentType = false;  // named by a program's own head: it goes out as the program said
  std::string ContentText;
  std::optional<std::uint64_t> ContentLength;  // when unset: the length of ContentText, if any
  std::string AuthRealm;      // when set, the reply goes out as 401 with a Basic challenge
  std::string SessionCookie;  // when set, a Set-Cookie line with this value
  // Further header lines (validators, ranges, Retry-After), in order.
  std::vector<std::pair<std::string, std::string>> Headers;
  bool Sent = false;  // set by ServeFile: the layer sends the file as the body, ContentText is unused
};

class THttpStream;  // http/StreamReply.h

// Thrown by a handler when a service the request needs (the shared session store) cannot be
// reached: the layer answers 503 with a Retry-After, never a page built without it.
class EServiceUnavailable : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The standard reason phrase of a status number.
std::string ReasonPhrase(int status);

// The status line and headers of a reply, ending with the empty line, with `date` (an HTTP
// date) as its Date. "Connection: keep-alive" when the connection stays open for another
// request, else "Connection: close". A reply that stays open always states its length. `extra`:
// whole header lines (each ending in CR LF) that go after the reply's own.
std::string FormatReplyHead(const THttpReply& reply, std::string_view date, bool keepAlive = false,
                            std::string_view extra = {});
// The same head appended to `head` (whose buffer may be one kept for the purpose).
void AppendReplyHead(std::string& head, const THttpReply& reply, std::string_view date, bool keepAlive,
                     std::string_view extra = {});

// The layer's side of one exchange, offered to the handler while it runs.
class THttpExchange {
 public:
  virtual ~THttpExchange() = default;
  // Opens the file and makes it the reply: the content type from its extension, its validators,
  // and by the request's conditional and Range headers 200, 206, 304 or 416 with the matching
  // length. The layer sends the head and the file once the handler returns (without copying it
  // through the program on plain TCP). Returns the file bytes that go out; throws when the file
  // cannot be opened.
  virtual std::uint64_t ServeFile(const std::string& path, THttpReply& reply) = 0;
  // Opens `path` when it is a regular file, for a ServeFile of the same path in this exchange:
  // the open then stands in for a look-up before it. False (nothing kept) when it is missing,
  // cannot be opened or is no regular file; this default, for exchanges that keep nothing, is
  // always false.
  virtual bool OpenFile(const std::string& path);
  // Sends the reply's status and headers now (ContentText unused; a ContentLength, when set, is
  // the body's exact length) and returns the stream that takes the body piece by piece while the
  // handler runs (http/StreamReply.h). The reply is then the stream's: the layer sends nothing
  // else for the request. This default, for exchanges that cannot send before the handler
  // returns, collects the pieces into ContentText.
  virtual std::shared_ptr<THttpStream> StartStream(THttpReply& reply);
};

// Handles one GET, POST or HEAD request. The handler may change the request (the
// authentication step clears the credentials of an idle user). Anything it throws becomes a
// 500 reply with the failure's message.
using THttpHandler = std::function<void(THttpRequest&, THttpReply&, THttpExchange&)>;

}  // namespace tessera
