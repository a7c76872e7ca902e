// What the connections of one run share, the handler's view of an exchange and the helpers
// every protocol's connection uses. Internal to the HTTP layer.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "http/ClientOrigin.h"
#include "http/Compression.h"
#include "http/FileReply.h"
#include "http/FileSender.h"
#include "http/HttpServer.h"
#include "http/HttpTypes.h"
#include "http/MimeTypes.h"
#include "http/OpenFiles.h"
#include "http/RequestPool.h"
#include "http/StreamReply.h"

namespace tessera::http_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A reply must be taken at least this much at a time within the client time limit.
constexpr std::uint64_t ReplyWindowBytes = 64 * 1024;
// What a kept-alive connection reads at most when its next request comes.
constexpr std::size_t IdleReadBytes = 2048;
// Files up to this size go out in one send with the head of their reply.
constexpr std::uint64_t InlineFileBytes = 16 * 1024;

// The page of a refusal: the status's reason phrase as its heading.
std::string ErrorPage(int status);
// The Date of replies, formatted once a second per thread.
const std::string& NowDate();

// Each thread keeps one buffer for reply heads and one for small files read to go out with
// their head: a reply then allocates neither, and an idle connection holds neither.
inline std::string& SpareHead() {
  thread_local std::string spare;
  return spare;
}
inline std::string& InlineScratch() {
  thread_local std::string scratch;
  return scratch;
}

// Empties a record in place: every request ends with this, and assigning a new record built,
// moved and destroyed a whole second one.
template <typename TRecord>
void Renew(TRecord& record) {
  static_assert(std::is_nothrow_default_constructible_v<TRecord>);
  std::destroy_at(&record);
  std::construct_at(&record);
}

class TConnectionBase;

// The layer's answer to a whole request that no handler runs.
struct TNotRun {
  int Status;
  const char* Why;
  const char* RetryAfter;
};
inline constexpr TNotRun StoppingNotRun{503, "Server stopping, request not run", "5"};
inline constexpr TNotRun QueueFullNotRun{503, "Request queue full", "1"};

// What every connection of one run shares; connections hold it, so it outlives the run for
// handlers that were left behind.
struct TShared {
  THttpEvents Events;
  const TMimeTable* Mime = nullptr;
  THttpLimits Limits;
  TSessionLookup Sessions;
  TTrustedProxies Proxies;
  std::shared_ptr<asio::ssl::context> Tls;  // replaced under TlsLock when the files are read again
  std::mutex TlsLock;
  std::vector<std::weak_ptr<TRequestPool>> Pools;  // the request pool, then the lanes
  std::atomic<bool> Stopping{false};
  bool NoDelay = false;  // connections are accepted without delay already
  std::atomic<int> Connections{0};
  std::mutex RegistryLock;
  std::unordered_map<TConnectionBase*, std::weak_ptr<TConnectionBase>> Registry;

  void Status(const std::string& text) const {
    if (Events.OnStatus) Events.OnStatus(text);
  }
  // The pool of the lane the request is given; a lane that does not exist is the request pool.
  std::shared_ptr<TRequestPool> PoolFor(const THttpRequest& request) const {
    if (Pools.empty()) return nullptr;
    std::size_t lane = Events.OnLane && Pools.size() > 1 ? Events.OnLane(request) : 0;
    if (lane >= Pools.size()) lane = 0;
    return Pools[lane].lock();
  }
  // Gives a whole request's job to the pool of its lane; when the pool does not take it, the
  // answer to send instead.
  std::optional<TNotRun> Push(const THttpRequest& request, TJob job) const {
    auto pool = PoolFor(request);
    if (pool && pool->Push(std::move(job))) return std::nullopt;
    return Stopping ? StoppingNotRun : QueueFullNotRun;
  }
  std::shared_ptr<asio::ssl::context> CurrentTls() {
    std::lock_guard<std::mutex> guard(TlsLock);
    return Tls;
  }
};

class TConnectionBase : public std::enable_shared_from_this<TConnectionBase> {
 public:
  virtual ~TConnectionBase() = default;
  // Ends the connection if it waits for or reads a request; one that is busy with a request
  // ends after its reply. Any thread.
  virtual void StopNow() = 0;
};

// The files a loop keeps open, closed on a timer of the loop once they are no longer asked for.
struct TLoopFiles {
  explicit TLoopFiles(asio::io_context& io) : Sweeper(io) {}

  std::shared_ptr<const TFileFd> Open(const std::string& path, struct stat& st) {
    auto file = Files.Open(path, st, TOpenFiles::TClock::now());
    if (!sweeping_ && Files.Size() > 0) Sweep();
    return file;
  }

  TOpenFiles Files;
  asio::steady_timer Sweeper;

 private:
  void Sweep() {
    sweeping_ = true;
    Sweeper.expires_after(TOpenFiles::IdleTime);
    Sweeper.async_wait([this](error_code ec) {
      sweeping_ = false;
      if (!ec && Files.Sweep(TOpenFiles::TClock::now())) Sweep();
    });
  }
  bool sweeping_ = false;
};
// The kept files of the loop whose thread this is; none in other threads, which open each time.
extern constinit thread_local TLoopFiles* LoopFilesHere;

// Starts a streamed reply on the connection; empty where the handler runs in the loop's thread,
// which must never wait for the client.
using TStreamStart = std::function<std::shared_ptr<THttpStream>(THttpReply&)>;

// The handler's view of the exchange: it chooses the file of the reply, or streams its body.
class TExchange final : public THttpExchange {
 public:
  TExchange(const TMimeTable& mime, const TCompression& compression, const THttpRequest& request, bool head,
            TFileBody& body, TStreamStart stream = {})
      : mime_(mime), compression_(compression), request_(request), head_(head), body_(body), stream_(std::move(stream)) {}

  std::shared_ptr<THttpStream> StartStream(THttpReply& reply) override {
    return stream_ ? stream_(reply) : THttpExchange::StartStream(reply);
  }

  bool OpenFile(const std::string& path) override {
    // A FIFO must not hold the thread up until a writer comes: only regular files are opened.
    opened_ = LoopFilesHere ? LoopFilesHere->Open(path, openStat_) : OpenRegularFile(path, openStat_);
    if (!opened_) return false;
    openedPath_ = path;
    return true;
  }

  std::uint64_t ServeFile(const std::string& path, THttpReply& reply) override {
    std::shared_ptr<const TFileFd> file;
    struct stat st {};
    if (opened_ && path == openedPath_) {
      file = std::move(opened_);
      st = openStat_;
    } else {
      TFileFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!opened || ::fstat(opened.Fd, &st) != 0)
        throw std::runtime_error("Cannot open file " + path + ": " + std::strerror(errno));
      file = std::make_shared<const TFileFd>(std::move(opened));
    }
    TFileConditions conditions{request_.Header("If-None-Match"), request_.Header("If-Modified-Since"),
                               request_.Header("Range"), request_.Header("If-Range"),
                               request_.Header("If-Match"), request_.Header("If-Unmodified-Since")};
    // A file that stands in for another document (the errors page) keeps the status the
    // handler gave it: it is never revalidated or ranged, and tells nothing of its version.
    const bool standIn = reply.Status != 200;
    reply.ContentType = MimeTypeOf(path);
    TFileVariant variant = ChooseFileVariant(path, st, reply.ContentType, request_.Header("Accept-Encoding"), compression_);
    if (!variant.SiblingPath.empty()) {
      // A precompressed sibling goes in the file's place, as it is.
      struct stat siblingStat {};
      if (auto sibling = OpenRegularFile(variant.SiblingPath, siblingStat)) {
        file = std::move(sibling);
        st = siblingStat;
      } else {
        variant.Coding = TCoding::Identity;
      }
    }
    // A body compressed here has no byte positions to offer.
    const bool coded = variant.Coding != TCoding::Identity && variant.SiblingPath.empty();
    TFileVersion version{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                         st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_ino)};
    TFileAnswer answer = AnswerFile(standIn ? TFileConditions{} : conditions, version,
                                    coded ? CodingName(variant.Coding) : std::string_view());
    if (standIn) answer.Headers.clear();
    if (!standIn) reply.Status = answer.Status;
    reply.ContentLength = answer.Length;
    if (answer.Status == 304) reply.ContentLength.reset();
    if (answer.Status == 412) {
      reply.ContentText = ErrorPage(412);
      reply.ContentType = "text/html";
      reply.ContentLength.reset();
      reply.Sent = true;
      return 0;
    }
    if (variant.Varies) reply.Headers.emplace_back("Vary", "Accept-Encoding");
    if (variant.Coding != TCoding::Identity)
      reply.Headers.emplace_back("Content-Encoding", std::string(CodingName(variant.Coding)));
    if (coded && answer.Status == 200) {
      // The reply's body is the compressed file.
      reply.ContentText = CompressFileKept(file->Fd, version, variant.Coding);
      reply.ContentLength = reply.ContentText.size();
      answer.Length = 0;
      file.reset();
    }
    if (reply.Headers.empty()) {
      reply.Headers = std::move(answer.Headers);  // (as a plain file's reply has: no copies)
    } else {
      reply.Headers.insert(reply.Headers.end(), std::make_move_iterator(answer.Headers.begin()),
                           std::make_move_iterator(answer.Headers.end()));
    }
    reply.Sent = true;
    body_.File = std::move(file);
    body_.Offset = answer.Offset;
    body_.Length = head_ || !body_.File ? 0 : answer.Length;
    return body_.File ? body_.Length : (head_ ? 0 : reply.ContentText.size());
  }

 private:
  const std::string& MimeTypeOf(std::string_view path) { return mime_.TypeOf(path); }

  const TMimeTable& mime_;
  const TCompression& compression_;
  const THttpRequest& request_;
  bool head_;
  TFileBody& body_;
  TStreamStart stream_;
  std::shared_ptr<const TFileFd> opened_;  // by OpenFile, for the ServeFile of openedPath_
  std::string openedPath_;
  struct stat openStat_ {};
};

// Called when a handler starts a streamed reply: opens the connection's queue for its head
// (`open`, which sets `queue`) and returns what the handler pushes to, the queue or a compressor
// in front of it in the client's coding (a HEAD's body is dropped, so it is not compressed).
template <typename TOpen>
std::shared_ptr<THttpStream> OpenStreamFront(THttpReply& reply, const THttpRequest& request, const TCompression& compression,
                                             bool headOnly, std::shared_ptr<TStreamQueue>& queue, const TOpen& open) {
  const TCoding coding = StreamCoding(reply, request.Header("Accept-Encoding"), compression);
  queue = open(reply);
  return headOnly ? std::shared_ptr<THttpStream>(queue) : CompressStream(queue, coding);
}

// How a handler's run ended.
enum class TOutcome {
  Declined,  // the (quick) handler left the request to another
  Answered,  // `reply` and `file` are the reply; or the streamed reply is whole
  Cut        // the handler failed after its streamed reply began: it cannot be whole
};

// Runs `handler` on the exchange. A failure it throws before a streamed reply began becomes the
// reply: 503 with a Retry-After when a service it needs is out, else 500 with the failure's
// message (a session started for the request keeps its cookie). `stream` is the streamed reply
// once the handler started one.
template <typename THandler>
TOutcome RunGuarded(const THandler& handler, THttpRequest& request, THttpReply& reply, TExchange& exchange,
                    TFileBody& file, const std::shared_ptr<TStreamQueue>& stream) {
  try {
    if (!handler(request, reply, exchange)) return TOutcome::Declined;
  } catch (const EServiceUnavailable&) {
    if (stream) return TOutcome::Cut;
    // No cookie goes out: a session the store did not take is no session. The service
    // itself reports its outage, once, not once per request.
    reply = THttpReply{};
    reply.Status = 503;
    reply.ContentText = ErrorPage(503);
    reply.Headers.emplace_back("Retry-After", "1");
    file = TFileBody{};
  } catch (const std::exception& e) {
    if (stream) return TOutcome::Cut;
    // A session started for this request keeps its cookie, or the browser starts another.
    std::string cookie = std::move(reply.SessionCookie);
    reply = THttpReply{};
    reply.SessionCookie = std::move(cookie);
    reply.Status = 500;
    reply.ContentText = e.what();
    file = TFileBody{};
  }
  return TOutcome::Answered;
}

// Starts a connection the loop of `socket` accepted: over TLS with `tls` (`socket` then holds
// it), else plain TCP on `fd`, which the socket takes once the loop has to wait for it.
void BeginConnection(std::shared_ptr<TShared> shared, tcp::socket socket, int fd, tcp protocol,
                     std::string address, std::uint16_t port, bool tls);

}  // namespace tessera::http_detail
