// The HTTP/2 codec over nghttp2's session: bytes from the client become streams whose request
// records are whole, and replies become HEADERS and DATA frames under the flow control of both
// sides; the limits against misbehaving clients are kept here. It owns no socket and no timer:
// its connection (HttpConnection.h) feeds it, takes its bytes and tells it the time. One
// thread's, the connection's loop; a stream's request and reply belong to the handler's thread
// while it runs. Internal to the HTTP layer.
#pragma once

#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "http/Connection.h"

namespace tessera::http_detail {

using TClock = std::chrono::steady_clock;

// One stream: its request while it comes, its reply while it goes.
struct TH2Stream {
  enum class TState {
    Receiving,  // header block or body still coming
    Handling,   // with its connection's handler (a pool thread owns Request, Reply and the bodies)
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
  // The reply, set by the handler: a text, a file part, or (Queue) a body streamed as it comes.
  THttpReply Reply;
  TFileBody File;
  std::shared_ptr<TStreamQueue> Queue;
  // What of the reply's body the codec has taken.
  std::string Text;
  std::size_t TextAt = 0;
  std::string Taken;
  std::size_t TakenAt = 0;
  bool Deferred = false;          // the streamed body waits for its producer
  std::uint64_t WindowBytes = 0;  // sent since the reply deadline was last renewed
  bool Done = false;              // the reply went out whole
  THttpExchangeRecord Record;
  TClock::time_point Started;
};
using TH2StreamPtr = std::shared_ptr<TH2Stream>;

class TH2Codec {
 public:
  // What the codec hands its connection.
  class THost {
   public:
    virtual ~THost() = default;
    // A request is whole and its record filled: the connection runs its handler and then calls
    // Submit (or Refuse) for it.
    virtual void OnRequest(const TH2StreamPtr& stream) = 0;
  };

  virtual ~TH2Codec() = default;
  // Makes the session and queues the server's SETTINGS; false when nghttp2 cannot.
  virtual bool Open(TClock::time_point now) = 0;
  // Called with each piece the client sent. False when the connection is to end now, after the
  // bytes of FinalBytes (the session cannot go on).
  virtual bool Receive(const char* data, std::size_t size) = 0;
  // Appends what is to be sent, up to about `most` bytes; false when the session failed.
  virtual bool Produce(std::string& out, std::size_t most) = 0;
  // True while the session wants to read or to write; once false, the connection ends.
  virtual bool Alive() const = 0;
  // True once the client was sent away for what it did: nothing more is read from it.
  virtual bool Calmed() const = 0;
  // The GOAWAY frame to send, alone, when Receive returned false.
  virtual const std::string& FinalBytes() const = 0;

  // The handler's reply of a stream, in `stream`: its HEADERS and DATA go out from now on. A
  // stream reset or closed meanwhile is left.
  virtual void Submit(TH2Stream& stream) = 0;
  // The layer's own refusal of a stream: a short page with `status`, and an event-log line.
  virtual void Refuse(TH2Stream& stream, int status, const std::string& why, const char* retryAfter) = 0;
  // The streamed body of stream `id` has more to send.
  virtual void Resume(std::int32_t id, TClock::time_point now) = 0;
  // The stop: GOAWAY NO_ERROR; running streams finish.
  virtual void GoAway() = 0;
  // Looks at the deadlines at `now` (`writing`: a write pending since `writeSince`): late streams
  // are reset, an idle session is ended. False when the connection is to close now.
  virtual bool Check(TClock::time_point now, bool writing, TClock::time_point writeSince) = 0;
  // The connection ends: streamed bodies stop, the exchanges not yet reported are.
  virtual void CloseAll() = 0;
};

// A codec for one connection. `shared` gives the limits, the events and the trusted proxies
// (it must outlive the codec); `address`, `port` and `tls` are the peer's, for the client
// origin of each request.
std::unique_ptr<TH2Codec> MakeHttp2Codec(TShared& shared, TH2Codec::THost& host, std::string address,
                                         std::uint16_t port, bool tls);

}  // namespace tessera::http_detail
