// The connection of the event loop (HttpConnection.h): its start and the choice of protocol,
// the writing of replies (texts, files by sendfile or in pieces, small files with their head),
// and its end; with the HTTP/1.1 and HTTP/2 parts, one build of the whole connection.
#include "http/HttpConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "http/FileReply.h"
#include "http/Http1Exchange.h"
#include "http/Http2Session.h"
#include "http/Tls.h"

namespace tessera::http_detail {

using namespace std::chrono_literals;

// ---- the start, and the choice of protocol

template <bool Tls>
void TConnection<Tls>::Open() {
  if (s_->Events.OnConnect) s_->Events.OnConnect();
  if (s_->Stopping) return Close();
  // The TLS handshake and the first header share the header deadline.
  SetDeadline(Limits().ClientTimeout);
  if constexpr (Tls) {
    Watch();
    stream_.async_handshake(asio::ssl::stream_base::server, [self = Self()](error_code ec) {
      if (!ec && self->Limits().Http2 && ChoseHttp2(self->stream_.native_handle())) return self->StartSession();
      if (!ec) return self->ReadHeader();
      if (self->s_->Events.OnTlsStatus)
        self->s_->Events.OnTlsStatus("TLS handshake with " + self->Peer() + " failed: " +
                                     (self->timedOut_ ? std::string("timed out") : ec.message()));
      self->Close();
    });
  } else {
    ReadHeader();
  }
}

template <bool Tls>
void TConnection<Tls>::Stop() {
  if (h2_) {
    if (phase_ != TPhase::Session) return;
    h2_->GoAway();
    return Flush();
  }
  if (phase_ != TPhase::Queued && phase_ != TPhase::Reply) Close();
}

// ---- writing a reply

template <bool Tls>
bool TConnection<Tls>::WriteNow() {
  int fd = Fd();
  // A small file is read into the thread's buffer; what does not go now moves into body_.
  const bool inlined = body_.empty() && ReadSmallFile(InlineScratch(), 0);
  if (inlined) file_ = TFileBody{};
  std::string_view body = inlined ? std::string_view(InlineScratch()) : std::string_view(body_);
  while (!head_.empty() || !body.empty()) {
    iovec pieces[2] = {{head_.data(), head_.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    // The head goes at once, not held back (MSG_MORE) for the file's first bytes: on a
    // connection without delay a held head made the kernel's work for the sendfile after it
    // grow by half for a 100 KiB file, and a closing connection's last bytes leave with the
    // close anyway.
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The loop waits, or meets the failure again, with the rest.
      if (inlined) body_.assign(body);
      else body_.erase(0, body_.size() - body.size());
      return false;
    }
    std::size_t fromHead = std::min(static_cast<std::size_t>(n), head_.size());
    head_.erase(0, fromHead);
    body.remove_prefix(static_cast<std::size_t>(n) - fromHead);
  }
  body_.clear();
  // (What does not go now is left to SendFileDirect, which waits or fails on it.)
  if (file_.Length > 0 && SendFileNow(fd, file_, [](std::uint64_t) {}) != TFileSent::Done) return false;
  file_ = TFileBody{};
  return !linger_;
}

template <bool Tls>
bool TConnection<Tls>::ReadSmallFile(std::string& to, std::size_t at) {
  if (!file_.File || file_.Length == 0 || file_.Length > InlineFileBytes) return false;
  to.resize(at + file_.Length);
  if (ReadFilePart(file_, to.data() + at, file_.Length) == static_cast<ssize_t>(file_.Length)) return true;
  to.resize(at);
  return false;
}

template <bool Tls>
void TConnection<Tls>::Resume() {
  if (Ending()) return;
  Enter(TPhase::Reply);
  if (head_.empty() && body_.empty()) return SendFile();
  // Over TLS a small file goes in the head's write; it is done with once that is out.
  bool inlined = false;
  if constexpr (Tls) inlined = body_.empty() && ReadSmallFile(head_, head_.size());
  // A text reply goes in one write; its deadline grows with its size at the reply rate.
  std::uint64_t windows = (head_.size() + body_.size()) / ReplyWindowBytes;
  Arm(Limits().ClientTimeout * static_cast<long>(1 + windows));
  if (!Attach()) return Close();
  std::array<asio::const_buffer, 2> pieces{asio::buffer(head_), asio::buffer(body_)};
  asio::async_write(stream_, pieces, [self = Self(), inlined](error_code ec, std::size_t) {
    if (ec) return self->WriteFailed();
    if (inlined) self->file_ = TFileBody{};
    self->SendFile();
  });
}

template <bool Tls>
void TConnection<Tls>::SendFile() {
  windowBytes_ = 0;
  if (file_.Length == 0) return Sent();
  Arm(Limits().ClientTimeout);
  if constexpr (Tls) {
    SendFileChunk();
  } else {
    SendFileDirect();
  }
}

template <bool Tls>
void TConnection<Tls>::SendFileDirect() {
  switch (SendFileNow(Fd(), file_, [this](std::uint64_t n) { Progress(n); })) {
    case TFileSent::Done:
      return Sent();
    case TFileSent::Wait:
      if (!Attach()) return Close();
      Socket().async_wait(tcp::socket::wait_write, [self = Self()](error_code ec) {
        if (ec) return self->WriteFailed();
        self->SendFileDirect();
      });
      return;
    case TFileSent::Failed:
      return Close();  // the file shrank, or the client went away
  }
}

template <bool Tls>
void TConnection<Tls>::SendFileChunk() {
  chunk_.resize(ReplyWindowBytes);
  const ssize_t n = ReadFilePart(file_, chunk_.data(), chunk_.size());
  if (n <= 0) return Close();
  asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<std::size_t>(n)),
                    [self = Self()](error_code ec, std::size_t written) {
                      if (ec) return self->WriteFailed();
                      self->file_.Offset += written;
                      self->file_.Length -= written;
                      self->Progress(written);
                      if (self->file_.Length == 0) return self->Sent();
                      self->SendFileChunk();
                    });
}

template <bool Tls>
void TConnection<Tls>::Progress(std::uint64_t bytes) {
  windowBytes_ += bytes;
  if (windowBytes_ >= ReplyWindowBytes) {
    windowBytes_ = 0;
    Arm(Limits().ClientTimeout);
  }
}

template <bool Tls>
void TConnection<Tls>::WriteFailed() {
  if (timedOut_) s_->Status("Client too slow reading the reply: " + Peer() + " closed");
  Close();
}

// ---- the end of a reply, and of the connection

template <bool Tls>
void TConnection<Tls>::Sent() {
  Disarm();
  Report();
  file_ = TFileBody{};
  // The head's buffer serves the thread's next reply.
  head_.clear();
  if (head_.capacity() > SpareHead().capacity() && head_.capacity() <= 4096) head_.swap(SpareHead());
  head_ = std::string();
  body_ = std::string();
  chunk_ = std::vector<char>();
  if (linger_) return Linger(RefusalLinger);
  if (h1_.KeepAlive() && !s_->Stopping) {
    // Idle connections stay small: a buffer that a big request made grow goes, one of the
    // size the wait for the next request takes stays (it would be taken again at once).
    if (buffer_.size() == 0 && buffer_.capacity() > IdleReadBytes) buffer_.shrink_to_fit();
    return ReadNext();
  }
  Finish();
}

template <bool Tls>
void TConnection<Tls>::Finish() {
  if (h2_ && h2_->Calmed()) return Linger(GoAwayLinger);
  Enter(TPhase::Finishing);
  if constexpr (Tls) {
    Arm(1000ms);
    stream_.async_shutdown([self = Self()](error_code) { self->Close(); });
  } else {
    Close();
  }
}

template <bool Tls>
void TConnection<Tls>::Linger(std::chrono::milliseconds time) {
  Enter(TPhase::Lingering);
  ::shutdown(Fd(), SHUT_WR);
  Arm(time);
  Drain(64);
}

template <bool Tls>
void TConnection<Tls>::Drain(int reads) {
  if (reads == 0) return Close();
  if (!Attach()) return Close();
  chunk_.resize(4096);
  Socket().async_read_some(asio::buffer(chunk_), [self = Self(), reads](error_code ec, std::size_t) {
    if (ec) return self->Close();
    self->Drain(reads - 1);
  });
}

template <bool Tls>
void TConnection<Tls>::Report() {
  if (!recording_) return;
  recording_ = false;
  if (record_.Status == 0) return;  // closed without a reply: not an answered request
  record_.Bytes -= std::min(record_.Bytes, file_.Length);
  record_.Duration = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started_);
  s_->Events.OnExchange(record_);
}

template <bool Tls>
void TConnection<Tls>::Close() {
  if (streamQueue_) {
    streamQueue_->Fail();  // a handler waiting to push stops
    streamQueue_.reset();
  }
  if (h2_) h2_->CloseAll();  // streamed bodies stop, the streams' exchanges are reported
  Report();
  Enter(TPhase::Closed);
  StopTimer();
  CloseSocket();
}

void BeginConnection(std::shared_ptr<TShared> shared, tcp::socket socket, int fd, tcp protocol,
                     std::string address, std::uint16_t port, bool tls) {
  if (tls)
    std::make_shared<TConnection<true>>(std::move(shared), std::move(socket), -1, protocol, std::move(address), port)
        ->Begin();
  else
    std::make_shared<TConnection<false>>(std::move(shared), std::move(socket), fd, protocol, std::move(address), port)
        ->Begin();
}

}  // namespace tessera::http_detail
