// Streamed replies: framing, the head, and the queue between the handler and the connection.
#include "http/StreamReply.h"

#include <cstdio>
#include <memory>

namespace tessera {

namespace {

// Collects the body into the reply's text: the stream of an exchange that cannot send while the
// handler runs, which then sends the reply as a whole.
class TBufferedStream final : public THttpStream {
 public:
  explicit TBufferedStream(THttpReply& reply) : reply_(reply) {}
  bool Push(std::string_view piece) override {
    reply_.ContentText.append(piece);
    return true;
  }
  void End() override {}
  void Abort() override {}

 private:
  THttpReply& reply_;
};

constexpr std::string_view ClosingLine = "Connection: close\r\n\r\n";

}  // namespace

std::shared_ptr<THttpStream> THttpExchange::StartStream(THttpReply& reply) {
  reply.ContentText.clear();
  return std::make_shared<TBufferedStream>(reply);
}

TStreamFraming ChooseStreamFraming(const THttpReply& reply, bool headOnly, bool http11) {
  const int status = reply.AuthRealm.empty() ? reply.Status : 401;
  if (headOnly || status == 204 || status == 304) return TStreamFraming::None;
  if (reply.ContentLength) return TStreamFraming::Length;
  // Chunks also when the connection closes after the reply: a client then tells a reply cut
  // short from a whole one.
  return http11 ? TStreamFraming::Chunked : TStreamFraming::Close;
}

std::string FormatStreamHead(const THttpReply& reply, std::string_view date, TStreamFraming framing,
                             bool keepAlive, std::string_view extra) {
  // The reply's own head without a body of its own and without the length it would state for
  // one; the framing's lines replace its last line.
  THttpReply bare = reply;
  bare.ContentText.clear();
  if (framing != TStreamFraming::Length) bare.ContentLength.reset();
  std::string head = FormatReplyHead(bare, date, false, extra);
  head.resize(head.size() - ClosingLine.size());
  if (framing == TStreamFraming::Chunked) head += "Transfer-Encoding: chunked\r\n";
  head += keepAlive ? "Connection: keep-alive\r\n\r\n" : ClosingLine;
  return head;
}

TStreamQueue::TStreamQueue(std::string head, TStreamFraming framing, std::uint64_t length,
                           std::function<void()> wake)
    : wake_(std::move(wake)), framing_(framing), left_(length), queued_(std::move(head)) {
  pending_ = queued_.size();
}

void TStreamQueue::Notify(std::unique_lock<std::mutex>& guard) {
  if (!idle_) return;
  idle_ = false;
  guard.unlock();
  if (wake_) wake_();
}

bool TStreamQueue::Push(std::string_view piece) {
  std::unique_lock<std::mutex> guard(lock_);
  room_.wait(guard, [this] { return failed_ || pending_ <= StreamQueueBytes; });
  if (failed_) return false;
  if (ended_) return true;  // after the end nothing more belongs to the body
  if (framing_ == TStreamFraming::Length) {
    // Bytes past the length named in the head would be read as the next reply.
    if (piece.size() > left_) piece = piece.substr(0, static_cast<std::size_t>(left_));
    left_ -= piece.size();
  }
  if (piece.empty() || framing_ == TStreamFraming::None) return true;
  const std::size_t before = queued_.size();
  if (framing_ == TStreamFraming::Chunked) {
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    queued_.append(size, static_cast<std::size_t>(n)).append(piece).append("\r\n");
  } else {
    queued_.append(piece);
  }
  queuedBody_ += piece.size();
  pending_ += queued_.size() - before;
  Notify(guard);
  return true;
}

void TStreamQueue::End() {
  std::unique_lock<std::mutex> guard(lock_);
  if (ended_) return;
  ended_ = true;
  if (framing_ == TStreamFraming::Chunked) {
    queued_ += "0\r\n\r\n";
    pending_ += 5;
  }
  // A body shorter than the length its head named is not whole.
  aborted_ = framing_ == TStreamFraming::Length && left_ > 0;
  Notify(guard);
}

void TStreamQueue::Release() {
  std::unique_lock<std::mutex> guard(lock_);
  released_ = true;
  Notify(guard);
}

void TStreamQueue::Abort() {
  std::unique_lock<std::mutex> guard(lock_);
  if (ended_) return;
  ended_ = aborted_ = true;
  Notify(guard);
}

TStreamQueue::TTake TStreamQueue::Take(std::string& out, std::uint64_t& bodyBytes) {
  std::lock_guard<std::mutex> guard(lock_);
  bodyBytes = 0;
  if (failed_) return TTake::Broken;
  if (!queued_.empty()) {
    out.clear();
    out.swap(queued_);
    bodyBytes = queuedBody_;
    queuedBody_ = 0;
    return TTake::Write;
  }
  if (aborted_) return TTake::Broken;
  if (!ended_ || !released_) {
    idle_ = true;
    return TTake::Wait;
  }
  return TTake::Done;
}

void TStreamQueue::Written(std::size_t bytes) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    pending_ -= std::min(pending_, bytes);
  }
  room_.notify_all();
}

void TStreamQueue::Fail() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    failed_ = true;
  }
  room_.notify_all();
}

}  // namespace tessera
