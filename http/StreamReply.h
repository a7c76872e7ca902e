// A reply whose body a handler hands over in pieces while it produces them: the handler's side
// (THttpStream), how such a body is delimited on the wire, and the bounded queue between the
// handler's thread and the connection that writes it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "http/HttpTypes.h"

namespace tessera {

// The handler's side of a streamed body, given by THttpExchange::StartStream. Every call comes
// from the handler's thread.
class THttpStream {
 public:
  virtual ~THttpStream() = default;
  // Called with each next piece of the body: queues it for the connection, and waits while more
  // than StreamQueueBytes are queued and not yet written. False once the reply cannot go on (the
  // client went away or stopped reading, the server stops): the piece is dropped, and the
  // caller should stop producing.
  virtual bool Push(std::string_view piece) = 0;
  // Called when the body is whole: what is queued goes out, then the end of the body. The
  // layer calls it when the handler returns without it.
  virtual void End() = 0;
  // Called when the producer failed half way: what is queued goes out, then the connection is
  // closed without the end of the body, so that a client that can tell sees an incomplete reply.
  virtual void Abort() = 0;
};

// A handler waits in Push while this many bytes are queued and not yet written: a slow reader
// holds no more of a large reply in the server than this.
inline constexpr std::size_t StreamQueueBytes = 256 * 1024;

// How a streamed body is delimited on the wire.
enum class TStreamFraming {
  Length,   // the reply names its length: exactly that many bytes go out
  Chunked,  // HTTP/1.1: chunks, then the empty last chunk (whether or not the connection stays)
  Close,    // HTTP/1.0: the body ends where the connection closes
  None      // HEAD, 204 and 304 have no body
};

// The framing of a reply: a length the reply gives is kept; chunks for an HTTP/1.1 client.
TStreamFraming ChooseStreamFraming(const THttpReply& reply, bool headOnly, bool http11);

// The head of a streamed reply: the reply's own head (FormatReplyHead) with the framing's lines.
// `keepAlive` must be false for the Close framing.
std::string FormatStreamHead(const THttpReply& reply, std::string_view date, TStreamFraming framing,
                             bool keepAlive,
                             std::string_view extra = {});

// The queue between a producing handler and the connection. The handler pushes (THttpStream);
// the connection takes what waits, writes it, reports it written, and fails the queue when the
// connection fails.
class TStreamQueue final : public THttpStream {
 public:
  // `head` goes out first; `length` is the body's length for the Length framing. `wake` is
  // called, in the handler's thread and outside the queue's lock, when something waits for a
  // connection that found nothing the last time it took.
  TStreamQueue(std::string head, TStreamFraming framing, std::uint64_t length, std::function<void()> wake);

  bool Push(std::string_view piece) override;
  void End() override;
  void Abort() override;
  // Called by the connection in the handler's thread once the handler has returned. The body
  // may be out whole before that (a producer ends it, then its caller goes on reading the
  // request), so the connection moves on to the next request only after both.
  void Release();

  // What the connection is to do next.
  enum class TTake {
    Write,  // write `out`
    Wait,   // nothing waits yet: `wake` comes when something does
    Done,   // the body is out whole and the handler has returned
    Broken  // the producer failed or the body fell short: close the connection
  };
  // Called by the connection: moves what waits into `out` (its old content is dropped, its
  // room reused) and tells how many of those bytes are the body's own in `bodyBytes`.
  TTake Take(std::string& out, std::uint64_t& bodyBytes);
  // Called by the connection when `bytes` of what it took have been written.
  void Written(std::size_t bytes);
  // Called by the connection when it fails or closes: pushes fail from now on.
  void Fail();

 private:
  void Notify(std::unique_lock<std::mutex>& guard);

  std::mutex lock_;
  std::condition_variable room_;
  std::function<void()> wake_;
  TStreamFraming framing_;
  std::uint64_t left_;          // Length framing: body bytes still to come
  std::string queued_;          // bytes not yet taken
  std::uint64_t queuedBody_ = 0;  // of them the body's own
  std::size_t pending_ = 0;     // bytes pushed and not yet written
  bool idle_ = false;           // the connection found nothing the last time it took
  bool ended_ = false, aborted_ = false, failed_ = false, released_ = false;
};

}  // namespace tessera
