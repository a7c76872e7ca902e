// Encoding, decoding and socket transfer of worker frames.
#include "phpengine/PhpProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tessera::php {

namespace {

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t GetU32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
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
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 4) return TDecode::Malformed;
    const std::size_t length = GetU32(body, at);
    at += 4;
    if (body.size() - at < length) return TDecode::Malformed;
    out.emplace_back(body.substr(at, length));
    at += length;
  }
  fields = std::move(out);
  consumed = 4 + payload;
  return TDecode::Complete;
}

bool WriteFrame(int fd, const std::vector<std::string>& fields) {
  const std::string bytes = EncodeFrame(fields);
  if (bytes.size() - 4 > MaxFrameBytes) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

TRead ReadFrame(int fd, std::string& buffer, std::vector<std::string>& fields,
                std::chrono::steady_clock::time_point deadline, int cancelFd) {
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
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return TRead::Timeout;
    pollfd p[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    int ready = ::poll(p, cancelFd >= 0 ? 2 : 1,
                       static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return TRead::Closed;
    if (ready <= 0) continue;
    if (cancelFd >= 0 && (p[1].revents & POLLIN)) return TRead::Cancelled;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return TRead::Closed;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace tessera::php
