// Encoding, decoding and socket transfer of worker frames.
#include "phpengine/PhpProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tessera::php {

namespace {

// Lengths travel little-endian; on a little-endian machine that is a plain copy, which matters
// for a request of many short fields.
void PutU32(std::string& out, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  char bytes[4];
  std::memcpy(bytes, &v, 4);
  out.append(bytes, 4);
}

std::uint32_t GetU32(std::string_view in, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, in.data() + at, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

}  // namespace

std::string EncodeFrame(const std::vector<std::string>& fields) {
  std::size_t payload = 0;
  for (const auto& f : fields) payload += 4 + f.size();
  std::string out;
  out.reserve(4 + payload);
  PutU32(out, static_cast<std::uint32_t>(payload));
  for (const auto& f : fields) {
    PutU32(out, static_cast<std::uint32_t>(f.size()));
    out += f;
  }
  return out;
}

TDecode DecodeFrame(std::string_view buffer, std::vector<std::string>& fields,
                    std::size_t& consumed) {
  if (buffer.size() < 4) return TDecode::Incomplete;
  const std::size_t payload = GetU32(buffer, 0);
  if (payload > MaxFrameBytes) return TDecode::Malformed;
  if (buffer.size() - 4 < payload) return TDecode::Incomplete;
  std::string_view body = buffer.substr(4, payload);
  // Checked whole first, so that a malformed frame leaves `fields` as it was; then decoded into
  // the strings `fields` already has, whose room a worker reuses from one request to the next.
  std::size_t count = 0;
  for (std::size_t at = 0; at < body.size(); ++count) {
    if (body.size() - at < 4) return TDecode::Malformed;
    const std::size_t length = GetU32(body, at);
    at += 4;
    if (body.size() - at < length) return TDecode::Malformed;
    at += length;
  }
  fields.resize(count);
  std::size_t at = 0;
  for (std::string& field : fields) {
    const std::size_t length = GetU32(body, at);
    field.assign(body.data() + at + 4, length);
    at += 4 + length;
  }
  consumed = 4 + payload;
  return TDecode::Complete;
}

bool WriteFrame(int fd, const std::vector<std::string_view>& fields, int passFd) {
  // Small fields are copied beside their lengths, so that a request of many short variables is
  // one piece for the socket; a large one (a script's output, a posted body) goes out from
  // where it is.
  constexpr std::size_t kCopiedField = 1024;
  std::size_t payload = 0, copied = 4;
  for (const auto& f : fields) {
    payload += 4 + f.size();
    copied += 4 + (f.size() <= kCopiedField ? f.size() : 0);
  }
  if (payload > MaxFrameBytes) return false;
  std::string packed;
  packed.reserve(copied);
  struct TLarge {
    std::size_t After;  // the bytes of `packed` that go before it
    std::string_view Field;
  };
  std::vector<TLarge> large;
  PutU32(packed, static_cast<std::uint32_t>(payload));
  for (const auto& f : fields) {
    PutU32(packed, static_cast<std::uint32_t>(f.size()));
    if (f.size() <= kCopiedField)
      packed.append(f);
    else
      large.push_back({packed.size(), f});
  }
  std::vector<iovec> parts;
  parts.reserve(2 * large.size() + 1);
  std::size_t from = 0;
  for (const TLarge& l : large) {
    if (l.After > from) parts.push_back({packed.data() + from, l.After - from});
    parts.push_back({const_cast<char*>(l.Field.data()), l.Field.size()});
    from = l.After;
  }
  if (packed.size() > from) parts.push_back({packed.data() + from, packed.size() - from});
  // The descriptor rides with the frame's first bytes.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  std::size_t at = 0;
  while (at < parts.size()) {
    msghdr message{};
    message.msg_iov = parts.data() + at;
    message.msg_iovlen = std::min<std::size_t>(parts.size() - at, IOV_MAX);
    if (passFd >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    passFd = -1;
    // Skips what went out; a part sent in half keeps its rest.
    auto sent = static_cast<std::size_t>(n);
    while (at < parts.size() && sent >= parts[at].iov_len) sent -= parts[at++].iov_len;
    if (sent > 0) {
      parts[at].iov_base = static_cast<char*>(parts[at].iov_base) + sent;
      parts[at].iov_len -= sent;
    }
  }
  return true;
}

namespace {

// Receives what the socket has, and the descriptors passed with it (see ReadFrame).
ssize_t ReceiveWithFd(int fd, char* into, std::size_t size, int& passedFd) {
  iovec part{into, size};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (passedFd < 0)
        passedFd = got;
      else
        ::close(got);
    }
  }
  return n;
}

}  // namespace

TRead ReadFrame(int fd, std::string& buffer, std::vector<std::string>& fields,
                std::chrono::steady_clock::time_point deadline, int cancelFd, int* passedFd) {
  char chunk[65536];
  for (;;) {
    std::size_t consumed = 0;
    switch (DecodeFrame(buffer, fields, consumed)) {
      case TDecode::Complete:
        buffer.erase(0, consumed);
        return TRead::Ok;
      case TDecode::Malformed:
        return TRead::Malformed;
      case TDecode::Incomplete:
        break;
    }
    // With no deadline and nothing to cancel, the read itself waits: one call a frame.
    if (deadline != std::chrono::steady_clock::time_point::max() || cancelFd >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return TRead::Timeout;
      pollfd p[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
      int ready = ::poll(p, cancelFd >= 0 ? 2 : 1,
                         static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (ready < 0 && errno != EINTR) return TRead::Closed;
      if (ready <= 0) continue;
      if (cancelFd >= 0 && (p[1].revents & POLLIN)) return TRead::Cancelled;
    }
    ssize_t n = passedFd ? ReceiveWithFd(fd, chunk, sizeof chunk, *passedFd)
                         : ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return TRead::Closed;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace tessera::php
